/*
 * Supplies the function range and the per-channel setup call with which the shared serial LED code
 * prepares ProfiLED outputs.
 */
#include "platform/notify/ProfiLED.h"

#include "platform/notify/ZV_SerialLED.h"

namespace {
constexpr uint8_t FUNCTION_FIRST = 129;
constexpr uint8_t FUNCTION_LAST = 131;

bool configure(uint8_t chan, int16_t n)
{
    return ZV_SerialLED::get_singleton()->set_num_profiled(chan, n);
}
} // namespace

uint16_t ProfiLED::init_ports()
{
    return ports_of_functions(FUNCTION_FIRST, FUNCTION_LAST, configure);
}
