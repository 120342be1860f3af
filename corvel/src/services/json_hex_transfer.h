// Converter plug-in calls of the host: the loader is the runtime's, shared with pontel.
#pragma once

#include "zarn_plugin.h"
