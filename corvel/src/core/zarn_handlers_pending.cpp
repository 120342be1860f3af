// Stand-ins for the inbound handlers whose modules are not built yet: each logs that it was
// reached and answers nothing, so the dispatcher's table is complete and every type it names
// is accepted or refused by the table's own rules meanwhile.
#include "zarn_handlers.h"

#include "zarn_log.h"

namespace {

int placeholder(const char *name, const cJSON *jroot)
{
    const char *type = cJSON_GetStringValue(cJSON_GetObjectItem(jroot, "t"));
    ZARN_LOGI("[placeholder] %s type %s", name, type != nullptr ? type : "");
    return -1;
}

} // namespace

#define ZARN_PLACEHOLDER(name)                                                                     \
    ZARN_HANDLER(name)                                                                             \
    {                                                                                              \
        (void)data;                                                                                \
        (void)dev_list;                                                                            \
        return placeholder(#name, jroot);                                                          \
    }

ZARN_PLACEHOLDER(request_handle_devCheck)
ZARN_PLACEHOLDER(request_handle_485Configure)
ZARN_PLACEHOLDER(request_handle_activation)
ZARN_PLACEHOLDER(request_handle_updown)
ZARN_PLACEHOLDER(request_handle_getLoginInfo)
