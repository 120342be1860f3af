// Serial port set-up shared by the bus bridge and the mesh component.
#pragma once
