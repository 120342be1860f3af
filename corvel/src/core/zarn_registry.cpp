// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_registry.h"

#include "zarn_log.h"

int product_subdev_info_list_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
