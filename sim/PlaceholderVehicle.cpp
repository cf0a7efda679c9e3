/*
 * Stands in for a vehicle by implementing the board's set-up and loop callbacks. Set-up supplies
 * the board options and prints the banner and any watchdog record; the loop watches for internal
 * errors and can stop for good on a timer.
 */
#include "sim/PlaceholderVehicle.h"

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/board_options.h"
#include "platform/board/malloc.h"

namespace zavik {

// Static because board_options is handed over as a plain function and has no object to read from.
bool PlaceholderVehicle::_watchdog = true;

uint32_t PlaceholderVehicle::board_options()
{
    return _watchdog ? ChibiOS::BOARD_OPTION_WATCHDOG : 0;
}

void PlaceholderVehicle::setup()
{
    ChibiOS::set_board_options_source(board_options);
    hal.console->printf("\n\nInit %s\n\nFree RAM: %u\n", "Vanemast", unsigned(mem_available()));
    if (hal.util->was_watchdog_reset()) {
        const ZV_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
        // "%.4s" stops after four characters, so the thread name needs no terminating null.
        hal.console->printf("WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s\n",
                            int(pd.scheduler_task), unsigned(pd.semaphore_line), unsigned(pd.fault_line),
                            unsigned(pd.fault_type), unsigned(pd.fault_addr), unsigned(pd.fault_thd_prio),
                            unsigned(pd.fault_lr), unsigned(pd.fault_icsr), unsigned(pd.last_mavlink_msgid),
                            unsigned(pd.last_mavlink_cmd), unsigned(pd.internal_errors),
                            unsigned(pd.internal_error_count), pd.thread_name4);
    }
    hal.console->printf("Zavik Ready\n");
}

void PlaceholderVehicle::loop()
{
    const uint32_t errors = ZV::internalerror().errors();
    // Prints when the value changes, not on every pass while an error stands.
    if (errors != _reported_errors) {
        _reported_errors = errors;
        hal.console->printf("Internal Errors 0x%x\n", unsigned(errors));
    }
    // The watchdog-reset test keeps the restarted run from stopping again.
    if (_hang_after_us >= 0 && ZV_HAL::micros64() >= uint64_t(_hang_after_us) && !hal.util->was_watchdog_reset()) {
        hang();
    }
    hal.scheduler->delay(1);
}

void PlaceholderVehicle::hang()
{
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    // Written before the endless loop, as nothing after it runs.
    pd.scheduler_task = HANG_TASK;
    pd.semaphore_line = HANG_SEM_LINE;
    hal.console->printf("main loop stopped\n");
    for (;;) {
        hal.scheduler->delay(1);
    }
}

} // namespace zavik
