/*
 * Brings a board up from its stored settings and halts it, still talking, when set-up fails for
 * good. At start-up init() starts the drivers, sets the clock, waits, then tries the card;
 * init_safety() comes later and decides whether the outputs go live. Both consult the watchdog's
 * persistent data, so a restart in the middle of a run is treated differently from a cold start.
 * The static source functions let code without an instance read settings through the singleton.
 * The error functions format their text and end in one shared loop that does not return.
 */
#include "core/frame/ZV_BoardConfig.h"

#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"

// Starts false and is set by throw_error(); nothing here clears it, as that loop has no way out.
bool ZV_BoardConfig::_in_error_loop;

const ZV_Param::GroupInfo ZV_BoardConfig::var_info[] = {
    // 0: safety is switched off at start-up.
    ZV_GROUPINFO("SAFETY_DEFLT", 3, ZV_BoardConfig, _safety_enable, 1),
    ZV_GROUPINFO("SERIAL_NUM", 5, ZV_BoardConfig, _serial_number, 0),
    // Output channels that follow their commands while safety is on.
    ZV_GROUPINFO("SAFETY_MASK", 7, ZV_BoardConfig, _safety_mask, 0),
    ZV_GROUPINFO("SAFETYOPTION", 13, ZV_BoardConfig, _safety_option,
                 ZV_BoardConfig::BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_OFF |
                     ZV_BoardConfig::BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_ON),
    ZV_SUBGROUPINFO(_rtc, "RTC", 14, ZV_BoardConfig, ZV_RTC),
    ZV_GROUPINFO("SD_SLOWDOWN", 17, ZV_BoardConfig, _sdcard_slowdown, 0),
    ZV_GROUPINFO("OPTIONS", 19, ZV_BoardConfig, _options, ZV_BoardConfig::BOARD_OPTION_WATCHDOG),
    // Milliseconds before the SD card is mounted.
    ZV_GROUPINFO("BOOT_DELAY", 20, ZV_BoardConfig, _boot_delay_ms, 0),
    ZV_GROUPINFO("ALT_CONFIG", 22, ZV_BoardConfig, _alt_config, 0),
    ZV_GROUPEND,
};

namespace {

constexpr uint8_t SAFETY_READ_ATTEMPTS = 21;
constexpr uint16_t SAFETY_READ_INTERVAL_MS = 20;
constexpr uint16_t SD_RETRY_DELAY_MS = 5;
constexpr uint16_t ERROR_LOOP_SLEEP_MS = 5;
constexpr uint32_t ERROR_LOOP_EXPECTED_DELAY_MS = 10;
// The caller's formatted text, before it is joined with the title and cut to the report size.
constexpr size_t ERROR_MESSAGE_SIZE = 128;
constexpr size_t ALLOCATION_TEXT_SIZE = 64;

} // namespace

ZV_BoardConfig::ZV_BoardConfig()
{
    // The first instance becomes the singleton; a later one leaves it alone, and its destructor
    // does too.
    if (_singleton == nullptr) {
        _singleton = this;
    }
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_BoardConfig::~ZV_BoardConfig()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Without an instance this gives 0, so the watchdog bit reads as clear although the parameter's
// default sets it.
uint32_t ZV_BoardConfig::board_options_source()
{
    return _singleton != nullptr ? _singleton->get_options() : 0;
}

uint32_t ZV_BoardConfig::safety_mask_source()
{
    return _singleton != nullptr ? _singleton->get_safety_mask() : 0;
}

bool ZV_BoardConfig::safety_press_source(uint8_t press_count)
{
    return _singleton != nullptr && _singleton->safety_button_handle_pressed(press_count);
}

uint8_t ZV_BoardConfig::alt_config_source()
{
    return _singleton != nullptr ? _singleton->get_alt_config() : 0;
}

void ZV_BoardConfig::board_setup_drivers()
{
    if (hal.gpio != nullptr) {
        hal.gpio->init();
    }
    if (hal.rcin != nullptr) {
        hal.rcin->init();
    }
    if (hal.rcout != nullptr) {
        hal.rcout->init();
    }
}

void ZV_BoardConfig::apply_boot_delay()
{
    if (_boot_delay_ms.get() <= 0) {
        return;
    }
    uint16_t delay_ms = uint16_t(_boot_delay_ms.get());
    // A unit that was armed when the watchdog fired must get its outputs back quickly.
    if (hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed &&
        delay_ms > WATCHDOG_ARMED_BOOT_DELAY_MS) {
        delay_ms = WATCHDOG_ARMED_BOOT_DELAY_MS;
    }
    hal.scheduler->delay(delay_ms);
}

void ZV_BoardConfig::sdcard_start()
{
    if (_sdcard_mount == nullptr) {
        return;
    }
    const int8_t slowdown = _sdcard_slowdown.get();
    // Clamped to 0..32 before the narrowing to unsigned, so a negative setting starts at 0.
    uint8_t counter = slowdown < 0 ? 0 : (slowdown > int8_t(SD_SLOWDOWN_LIMIT) ? SD_SLOWDOWN_LIMIT : uint8_t(slowdown));
    for (;;) {
        if (_sdcard_mount()) {
            // The counter that worked is stored, so the next call starts from it. A setting above
            // 7 gets one attempt and is left unchanged even if that succeeds.
            if (counter <= SD_MOUNT_MAX_SLOWDOWN) {
                _sdcard_slowdown.set(int8_t(counter));
            }
            return;
        }
        counter++;
        // Bounds the retries: starting from 5, attempts are made at 5, 6 and 7, then 8 gives up
        // and start-up goes on without the card.
        if (counter > SD_MOUNT_MAX_SLOWDOWN) {
            hal.console->printf("SDCard failed to start\n");
            return;
        }
        hal.scheduler->delay(SD_RETRY_DELAY_MS);
    }
}

void ZV_BoardConfig::init()
{
    _serial_number._convert_parameter_width(ZV_PARAM_INT16);

    board_setup_drivers();

    _rtc.set_utc_usec(hal.util->get_hw_rtc(), ZV_RTC::SOURCE_HW);

    apply_boot_delay();

    sdcard_start();
}

void ZV_BoardConfig::init_safety()
{
    // SAFETY_ARMED means that safety is off and the outputs are live. With the parameter at 0, or
    // after a watchdog reset from that state, control falls through to forcing safety off.
    if (_safety_enable.get() != 0) {
        // Safety stays as it is, unless the watchdog cut short a run that had it off.
        if (!(hal.util->was_watchdog_reset() &&
              hal.util->last_persistent_data.safety_state == ZV_HAL::Util::SAFETY_ARMED)) {
            board_init_debug();
            return;
        }
        GCS *g = GCS::get_singleton();
        if (g != nullptr) {
            g->send_text(MAV_SEVERITY_INFO, "Forcing safety off for watchdog\n");
        }
    }

    hal.rcout->force_safety_off();
    // Waits for the switch state to follow the request: up to 21 readings with 20 pauses of 20 ms,
    // about 400 ms. If it never follows, start-up continues anyway.
    for (uint8_t i = 0; i < SAFETY_READ_ATTEMPTS; i++) {
        if (hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_ARMED) {
            break;
        }
        if (i + 1 < SAFETY_READ_ATTEMPTS) {
            hal.scheduler->delay(SAFETY_READ_INTERVAL_MS);
        }
    }
    board_init_debug();
}

bool ZV_BoardConfig::safety_button_handle_pressed(uint8_t press_count)
{
    // Equality, not a minimum: the count passes 10 once during a hold, so holding longer does not
    // toggle safety again.
    if (press_count != SAFETY_BUTTON_PRESS_COUNT) {
        return false;
    }
    const uint16_t opts = uint16_t(_safety_option.get());
    // The default options are 1 | 2 = 3, which leaves the armed bit clear, so by default the
    // button is ignored while the vehicle is armed.
    if ((opts & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_ARMED) == 0 && hal.util->get_soft_armed()) {
        return false;
    }
    // The bit tested is that of the change the press would make: with safety on (SAFETY_DISARMED)
    // it is the permission to switch it off, and the reverse. Any other state accepts the press.
    switch (hal.util->safety_switch_state()) {
    case ZV_HAL::Util::SAFETY_DISARMED:
        return (opts & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_OFF) != 0;
    case ZV_HAL::Util::SAFETY_ARMED:
        return (opts & BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_ON) != 0;
    default:
        return true;
    }
}

// The message may live in the caller's stack frame, because this function never returns and the
// frame stays valid.
void ZV_BoardConfig::throw_error(const char *title, const char *message)
{
    _in_error_loop = true;

    uint32_t last_report_ms = 0;
    for (;;) {
        const uint32_t now_ms = ZV_HAL::millis();
        // Unsigned subtraction keeps the interval right when the millisecond counter wraps.
        if (now_ms - last_report_ms >= ERROR_REPORT_INTERVAL_MS) {
            last_report_ms = now_ms;
            char text[ERROR_TEXT_SIZE];
            ZV_HAL::Util::snprintf(text, sizeof(text), "%s: %s\n", title, message);
            hal.console->printf("%s", text);
            GCS *g = GCS::get_singleton();
            if (g != nullptr) {
                ZV_HAL::Util::snprintf(text, sizeof(text), "%s: %s", title, message);
                // Passed as an argument, not as the format, so a percent sign in the message is
                // not taken as a conversion.
                g->send_text(MAV_SEVERITY_CRITICAL, "%s", text);
            }
        }
        // A ground station can still read parameters and reboot the board.
        GCS *g = GCS::get_singleton();
        if (g != nullptr) {
            g->update_receive();
            g->update_send();
        }
        // The announced 10 ms exceeds the 5 ms sleep that follows, leaving a margin.
        EXPECT_DELAY_MS(ERROR_LOOP_EXPECTED_DELAY_MS);
        hal.scheduler->delay(ERROR_LOOP_SLEEP_MS);
    }
}

// The caller's text is formatted whole before it is joined with the title and cut, so a cut
// can never leave half a conversion behind.
void ZV_BoardConfig::config_error(const char *format, ...)
{
    char message[ERROR_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    ZV_HAL::Util::vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    throw_error("Config Error", message);
}

void ZV_BoardConfig::allocation_error(const char *format, ...)
{
    char message[ERROR_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    ZV_HAL::Util::vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    char text[ALLOCATION_TEXT_SIZE] = {};
    // The two fixed prefixes take 18 and 19 characters of the 51 that a report can hold, so about
    // 14 remain for the caller's text; keep names short.
    ZV_HAL::Util::snprintf(text, sizeof(text), "Unable to allocate %s", message);
    throw_error("Allocation Error", text);
}

