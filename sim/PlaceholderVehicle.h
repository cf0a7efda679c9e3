/*
 * The callbacks the board runs until the vehicle exists: set-up prints the start-up banner
 * and, after a watchdog reset, what the record of the run before it held; the loop reports
 * new internal errors and sleeps about a millisecond. It can be told to stop looping (and so
 * stop patting the watchdog) after a while.
 */
#pragma once

#include <stdint.h>

#include "core/hal/HAL.h"

namespace zavik {

class PlaceholderVehicle : public ZV_HAL::HAL::Callbacks {
public:
    // hang_after_us < 0: never hang.
    PlaceholderVehicle(bool watchdog, int64_t hang_after_us) : _hang_after_us(hang_after_us) { _watchdog = watchdog; }

    void setup() override;
    void loop() override;

    // BRD_OPTIONS as the board reads it.
    static uint32_t board_options();

    // What a stuck loop leaves in the record: the task it was in and the lock it waited on.
    static constexpr int8_t HANG_TASK = 7;
    static constexpr uint16_t HANG_SEM_LINE = 1234;

private:
    static bool _watchdog;
    int64_t _hang_after_us;
    uint32_t _reported_errors = 0;

    [[noreturn]] void hang();
};

} // namespace zavik
