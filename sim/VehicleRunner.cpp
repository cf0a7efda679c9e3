/*
 * Wraps the vehicle's setup and loop. Setup first prints the record kept from before a watchdog
 * reset, and loop can stop for good once a set time has passed.
 */
#include "sim/VehicleRunner.h"

#include "core/hal/ZV_HAL.h"

namespace zavik {

void VehicleRunner::setup()
{
    if (hal.util->was_watchdog_reset()) {
        const ZV_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
        hal.console->printf("WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s\n",
                            int(pd.scheduler_task), unsigned(pd.semaphore_line), unsigned(pd.fault_line),
                            unsigned(pd.fault_type), unsigned(pd.fault_addr), unsigned(pd.fault_thd_prio),
                            unsigned(pd.fault_lr), unsigned(pd.fault_icsr), unsigned(pd.last_mavlink_msgid),
                            unsigned(pd.last_mavlink_cmd), unsigned(pd.internal_errors),
                            unsigned(pd.internal_error_count), pd.thread_name4);
    }
    _vehicle.setup();
}

void VehicleRunner::loop()
{
    // A run that follows a watchdog reset does not hang again, so one hang cannot turn into
    // endless resets.
    if (_hang_after_us >= 0 && ZV_HAL::micros64() >= uint64_t(_hang_after_us) && !hal.util->was_watchdog_reset()) {
        hang();
    }
    _vehicle.loop();
}

void VehicleRunner::hang()
{
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    pd.scheduler_task = HANG_TASK;
    pd.semaphore_line = HANG_SEM_LINE;
    hal.console->printf("main loop stopped\n");
    // Sleeping instead of spinning lets other tasks run while the main loop never returns.
    for (;;) {
        hal.scheduler->delay(1);
    }
}

} // namespace zavik
