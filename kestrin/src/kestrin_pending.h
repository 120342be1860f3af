// Stand-ins for the parts of the bus bridge that the start-up already calls but that are not
// built yet: the RS-485 side. Each logs "[placeholder] <name>" and reports success.
#pragma once

#include "can_request.h"
#include "can_timer.h"
#include "protocol.h"

// Starts the RS-485 side; 0.
int rs485_main_thread(void);
