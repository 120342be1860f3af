// The converter plug-ins' binary interface lives in the runtime beside its loader; this name
// stays for the plug-ins built against the services folder.
#pragma once

#include "../../../runtime/zarn_plugin_abi.h"
