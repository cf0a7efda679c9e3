/*
 * Stores and runs the main-thread delay callback, and brackets a scope with an expected delay.
 */
#include "core/hal/Scheduler.h"

#include "core/hal/ZV_HAL.h"

void ZV_HAL::Scheduler::register_delay_callback(ZV_HAL::Proc proc, uint16_t min_time_ms)
{
    _delay_cb = proc;
    // Only stored here: call_delay_cb does not compare it with the delay length.
    _min_delay_cb_ms = min_time_ms;
}

void ZV_HAL::Scheduler::call_delay_cb()
{
    // Stops recursion when the callback itself delays.
    if (_delay_cb == nullptr || _in_delay_callback) {
        return;
    }
    _in_delay_callback = true;
    _delay_cb();
    _in_delay_callback = false;
}

ExpectDelay::ExpectDelay(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

ExpectDelay::~ExpectDelay()
{
    hal.scheduler->expect_delay_ms(0);
}
