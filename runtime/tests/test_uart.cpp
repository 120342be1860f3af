#include "zarn_uart.h"
#include <gtest/gtest.h>
