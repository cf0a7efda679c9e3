/*
 * Gives the one-line text that an empty port slot reports.
 */
#include "core/hal/Empty_UARTDriver.h"

#include "core/common/ExpandingString.h"

void Empty::UARTDriver::uart_info(ExpandingString &str)
{
    str.printf("EMPTY\n");
}
