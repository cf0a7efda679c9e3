/*
 * Replaces the temperature step of the generic timer.
 */
#include "sensors/battery/ZV_BattMonitor_SMBus_Rotoye.h"

void ZV_BattMonitor_SMBus_Rotoye::read_temp()
{
    uint16_t internal = 0;
    uint16_t external = 0;
    const bool have_internal = read_word(TEMP, internal);
    const bool have_external = read_word(TEMP_EXT, external);
    if (have_internal || have_external) {
        // A failed read leaves its value at 0, so the other sensor wins: 2982 against 3051 gives
        // 3051.
        set_temperature_raw(internal > external ? internal : external);
    } else {
        keep_recent_temperature();
    }
}
