/*
 * The callbacks the host program hands to the board: the vehicle's own, plus what the host
 * program adds for its tests. After a watchdog reset the console shows what the record of the
 * run before it held, and the main loop can be told to stop (and so stop patting the
 * watchdog) after a while.
 */
#pragma once

#include <stdint.h>

#include "core/hal/HAL.h"

namespace zavik {

class VehicleRunner : public ZV_HAL::HAL::Callbacks {
public:
    // hang_after_us < 0: never hang.
    VehicleRunner(ZV_HAL::HAL::Callbacks &vehicle, int64_t hang_after_us)
        : _vehicle(vehicle), _hang_after_us(hang_after_us)
    {
    }

    void setup() override;
    void loop() override;

    // What a stuck loop leaves in the record: the task it was in and the lock it waited on.
    static constexpr int8_t HANG_TASK = 7;
    static constexpr uint16_t HANG_SEM_LINE = 1234;

private:
    ZV_HAL::HAL::Callbacks &_vehicle;
    int64_t _hang_after_us;

    [[noreturn]] void hang();
};

} // namespace zavik
