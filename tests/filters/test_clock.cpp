/*
 * Makes the board clock a plain counter, so time stands still between steps.
 */
#include "tests/filters/test_clock.h"

#include "core/hal/system.h"

uint32_t test_clock_ms = 0;

uint32_t ZV_HAL::millis()
{
    return test_clock_ms;
}
