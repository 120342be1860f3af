// Device registry: sub-devices, rooms and the linking lists of line-bus devices.
#pragma once

int product_subdev_info_list_init(void);
