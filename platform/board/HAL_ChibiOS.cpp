/*
 * Builds the board's driver objects as statics, joins their addresses into the single HAL object
 * behind hal, and runs the main thread from start-up to the endless loop. run starts the drivers
 * in a fixed order: console, pins, analog input, service hooks, scheduler, and then the caller's
 * setup. The main thread runs at PRIO_MAIN while drivers start, at PRIO_STARTUP during setup and
 * at PRIO_MAIN again for the loop. After a watchdog reset, the record kept from the former run is
 * loaded before setup and the reset itself is reported after it.
 */
#include "platform/board/HAL_ChibiOS.h"

#include "core/frame/ZV_InternalError.h"
#include "core/hal/Empty_UARTDriver.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/Absent.h"
#include "platform/board/AnalogIn.h"
#include "platform/board/Flash.h"
#include "platform/board/GPIO.h"
#include "platform/board/I2CDevice.h"
#include "platform/board/RCInput.h"
#include "platform/board/RCOutput.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Storage.h"
#include "platform/board/shared_dma.h"
#include "platform/board/Scheduler.h"
#include "platform/board/UARTDriver.h"
#include "platform/board/Util.h"
#include "platform/board/board_options.h"
#include "platform/board/malloc.h"
#include "platform/board/sdcard.h"
#include "platform/board/system.h"
#include "platform/board/watchdog.h"

namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;
// Given as the line of the watchdog_rst error in place of the call's real position, so the
// reported number stays the same when this file is edited.
constexpr uint16_t WATCHDOG_RESET_ERROR_LINE = 279;

zk::Thread *main_thread;

// Internal errors are mirrored into the record that survives a watchdog reset.
void mirror_internal_error(uint32_t mask, uint16_t count, uint16_t line)
{
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    pd.internal_errors = mask;
    pd.internal_error_count = count;
    pd.internal_error_last_line = line;
}

/*
 * The board's objects. They are built before any other static object so that constructors
 * elsewhere may already use hal; none of them touches hardware.
 */
#define BOARD_OBJECT __attribute__((init_priority(200)))

ChibiOS::UARTDriver serial0_driver BOARD_OBJECT(ChibiOS::serial_table[0]);
ChibiOS::UARTDriver serial1_driver BOARD_OBJECT(ChibiOS::serial_table[1]);
ChibiOS::UARTDriver serial2_driver BOARD_OBJECT(ChibiOS::serial_table[2]);
ChibiOS::UARTDriver serial3_driver BOARD_OBJECT(ChibiOS::serial_table[3]);
// Ports 4 to 9 have no row of serial_table here; an empty driver fills each slot so that all ten
// serial ports have an object behind them.
Empty::UARTDriver serial4_driver BOARD_OBJECT;
Empty::UARTDriver serial5_driver BOARD_OBJECT;
Empty::UARTDriver serial6_driver BOARD_OBJECT;
Empty::UARTDriver serial7_driver BOARD_OBJECT;
Empty::UARTDriver serial8_driver BOARD_OBJECT;
Empty::UARTDriver serial9_driver BOARD_OBJECT;
ChibiOS::I2CDeviceManager i2c_mgr_instance BOARD_OBJECT;
ChibiOS::SPIDeviceManager spi_mgr_instance BOARD_OBJECT;
ChibiOS::AnalogIn analog_in_instance BOARD_OBJECT;
ChibiOS::Flash flash_instance BOARD_OBJECT;
// Storage takes a reference to flash_instance. Objects of equal priority in one file are built in
// order of definition, so flash must stay above it.
ChibiOS::Storage storage_instance BOARD_OBJECT(flash_instance);
ChibiOS::GPIO gpio_instance BOARD_OBJECT;
ChibiOS::RCInput rcin_instance BOARD_OBJECT;
ChibiOS::RCOutput rcout_instance BOARD_OBJECT;
ChibiOS::Scheduler scheduler_instance BOARD_OBJECT;
ChibiOS::Util util_instance BOARD_OBJECT;
Absent::OpticalFlow opticalflow_instance BOARD_OBJECT;

HAL_ChibiOS hal_chibios BOARD_OBJECT;

} // namespace

// Bound at compile time, so it is valid for every static constructor.
const ZV_HAL::HAL &hal = hal_chibios;

const ZV_HAL::HAL &ZV_HAL::get_HAL()
{
    return hal_chibios;
}

ZV_HAL::HAL &ZV_HAL::get_HAL_mutable()
{
    return hal_chibios;
}

// The base class takes these by position. serial0_driver is passed twice, so opening serial(0) in
// run opens the same driver for its other use as well.
HAL_ChibiOS::HAL_ChibiOS()
    : ZV_HAL::HAL(&i2c_mgr_instance, &spi_mgr_instance, &analog_in_instance, &storage_instance, &serial0_driver,
                  &gpio_instance, &rcin_instance, &rcout_instance, &scheduler_instance, &util_instance,
                  &opticalflow_instance, &flash_instance, nullptr, &serial0_driver, &serial1_driver,
                  &serial2_driver, &serial3_driver, &serial4_driver, &serial5_driver, &serial6_driver,
                  &serial7_driver, &serial8_driver, &serial9_driver)
{
}

void __late_init(void)
{
    static bool done;
    // run calls this again after the start-up code may have done so; a second pass would save an
    // already cleared reset cause and set up heaps that are in use.
    if (done) {
        return;
    }
    done = true;
    // Saving must come before clearing, which wipes the flags. Left set, they would still show
    // this reset's cause after the next one.
    stm32_watchdog_save_reason();
    stm32_watchdog_clear_reason();
    malloc_init();
    ZV::internalerror().set_mirror(mirror_internal_error);
    zk::set_stack_overflow_hook(stack_overflow);
}

void hal_chibios_set_priority(uint8_t priority)
{
    zk::set_priority(priority);
}

zk::Thread *get_main_thread()
{
    return main_thread;
}

void set_main_thread_to_self()
{
    main_thread = zk::self();
}

void HAL_ChibiOS::run(int argc, char *const argv[], Callbacks *callbacks) const
{
    // Where the chip's start-up code has not run it already.
    __late_init();

    ChibiOS::Shared_DMA::init();
    ChibiOS::UARTDriver::usb_initialise();
    // Recorded before the scheduler starts, so get_main_thread is no longer null for code that
    // runs from then on.
    main_thread = zk::self();
    hal_chibios_set_priority(ChibiOS::PRIO_MAIN);

    serial(0)->begin(CONSOLE_BAUD);
    gpio->init();
    analogin->init();

    // The hooks tie the scheduler to the driver objects without it knowing their types. They are
    // filled in and handed over before scheduler->init, so nothing started there can find them
    // unset.
    ChibiOS::ServiceHooks hooks {};
    hooks.analog_tick = FUNCTOR_BIND(&analog_in_instance, &ChibiOS::AnalogIn::_timer_tick, void);
    hooks.rcout_thread = FUNCTOR_BIND(&rcout_instance, &ChibiOS::RCOutput::rcout_thread, void);
    hooks.rcin_tick = FUNCTOR_BIND(&rcin_instance, &ChibiOS::RCInput::_timer_tick, void);
    hooks.flash_recent_erase = FUNCTOR_BIND(&flash_instance, &ChibiOS::Flash::recent_erase, bool);
    ChibiOS::sdcard_attach_filesystem(hooks);
    ChibiOS::Flash::attach_filesystem();
    static_cast<ChibiOS::Scheduler *>(scheduler)->set_service_hooks(hooks);
    scheduler->init();

    // Set-up may take its time without holding off the service threads.
    hal_chibios_set_priority(ChibiOS::PRIO_STARTUP);

    ChibiOS::Util *board_util = static_cast<ChibiOS::Util *>(util);
    if (board_util->was_watchdog_reset()) {
        // Two copies are needed: last_persistent_data keeps what the former run left, for setup
        // and later code to read, while persistent_data goes on changing in this run.
        stm32_watchdog_load_record(board_util->persistent_data);
        board_util->last_persistent_data = board_util->persistent_data;
    }

    ChibiOS::Scheduler *sched = static_cast<ChibiOS::Scheduler *>(scheduler);
    sched->hal_initialized();

    callbacks->setup();

    // Started only after setup, so that slow set-up work cannot cause a reset.
    if (ChibiOS::board_config_present() && ChibiOS::board_option_watchdog()) {
        stm32_watchdog_init();
    }
    if (board_util->was_watchdog_reset()) {
        // The mirror writes this error into persistent_data alone; last_persistent_data still
        // shows the errors of the former run.
        ZV::internalerror().error(ZV_InternalError::error_t::watchdog_rst, WATCHDOG_RESET_ERROR_LINE);
    }

    sched->watchdog_pat();
    sched->set_system_initialized();

    zk::set_name(MAIN_THREAD_NAME);
    hal_chibios_set_priority(ChibiOS::PRIO_MAIN);

    for (;;) {
        callbacks->loop();
        // A pass that waited boosted for its sample has given the other threads their turn.
        if (!sched->check_called_boost()) {
            // Without this short sleep, a loop that never waits would keep threads of lower
            // priority from running.
            sched->delay_microseconds(50);
        }
        // One pat for each pass: if loop() hangs, the pats stop and a running watchdog resets the
        // board.
        sched->watchdog_pat();
    }
}
