#include "zarn_uart.h"
