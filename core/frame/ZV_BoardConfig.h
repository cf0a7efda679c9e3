#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/frame/ZV_RTC.h"
#include "core/hal/BetterStream.h"
#include "core/param/ZV_Param.h"

/*
 * The board's own settings (BRD_): start of the board drivers, the clock's first setting,
 * the start-up delay, the SD card's first mount, the safety switch at start-up and the rules
 * for the safety button. Also the two endless loops a subsystem falls into on a fatal set-up
 * problem; they keep the ground-station links serviced so that the board can still be read
 * and rebooted.
 */
class ZV_BoardConfig {
public:
    // BRD_SAFETYOPTION bits.
    enum board_safety_button_option : uint16_t {
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_OFF = 1U << 0,
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_SAFETY_ON = 1U << 1,
        BOARD_SAFETY_OPTION_BUTTON_ACTIVE_ARMED = 1U << 2,
        BOARD_SAFETY_OPTION_SAFETY_ON_DISARM = 1U << 3,
    };

    // BRD_OPTIONS bits.
    enum board_options : uint32_t {
        BOARD_OPTION_WATCHDOG = 1U << 0,
    };

    // The output driver counts one per 100 ms check while the button is held: a hold of one
    // second acts once.
    static constexpr uint8_t SAFETY_BUTTON_PRESS_COUNT = 10;
    static constexpr uint8_t SD_MOUNT_MAX_SLOWDOWN = 7;
    static constexpr uint8_t SD_SLOWDOWN_LIMIT = 32;
    static constexpr uint16_t WATCHDOG_ARMED_BOOT_DELAY_MS = 200;
    static constexpr uint32_t ERROR_REPORT_INTERVAL_MS = 5000;
    // Room of one error-loop report, terminator included; longer texts are cut.
    static constexpr uint8_t ERROR_TEXT_SIZE = 52;

    // One SD card mount attempt; true when the card is mounted.
    typedef bool (*SdMountFn)();

    ZV_BoardConfig();
    ~ZV_BoardConfig();
    ZV_BoardConfig(const ZV_BoardConfig &) = delete;
    ZV_BoardConfig &operator=(const ZV_BoardConfig &) = delete;

    static ZV_BoardConfig *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // Once, from the vehicle's start-up, after the parameters are loaded.
    void init();
    // Once, from the first main-loop pass, after the output channels are set up.
    void init_safety();

    // Never return.
    [[noreturn]] static void config_error(const char *format, ...) ZV_FORMAT_PRINTF(1, 2);
    [[noreturn]] static void allocation_error(const char *format, ...) ZV_FORMAT_PRINTF(1, 2);
    // True once either loop has started.
    static bool in_error_loop() { return _in_error_loop; }

    // Asked by the output driver for every reading of the pressed button.
    bool safety_button_handle_pressed(uint8_t press_count);

    // Plain functions for the board runtime to read the configuration through: BRD_OPTIONS,
    // BRD_SAFETY_MASK, the safety button rule and BRD_ALT_CONFIG. Each answers 0 or false
    // while there is no board configuration.
    static uint32_t board_options_source();
    static uint32_t safety_mask_source();
    static bool safety_press_source(uint8_t press_count);
    static uint8_t alt_config_source();

    // The file-system layer installs its mount attempt; without one the card is not mounted.
    static void set_sdcard_mount(SdMountFn fn) { _sdcard_mount = fn; }

    uint32_t get_safety_mask() const { return uint32_t(_safety_mask.get()); }
    int32_t get_serial_number() const { return _serial_number.get(); }
    uint32_t get_options() const { return uint32_t(_options.get()); }
    uint16_t get_safety_button_options() const { return uint16_t(_safety_option.get()); }
    int8_t get_sdcard_slowdown() const { return _sdcard_slowdown.get(); }
    uint8_t get_alt_config() const { return uint8_t(_alt_config.get()); }
    bool safety_default_on() const { return _safety_enable.get() != 0; }

    ZV_RTC &rtc() { return _rtc; }

private:
    static ZV_BoardConfig *_singleton;
    static bool _in_error_loop;
    static SdMountFn _sdcard_mount;

    ZV_RTC _rtc;

    ZV_Int8 _safety_enable;
    ZV_Int32 _serial_number;
    ZV_Int32 _safety_mask;
    ZV_Int16 _safety_option;
    ZV_Int8 _sdcard_slowdown;
    ZV_Int32 _options;
    ZV_Int16 _boot_delay_ms;
    ZV_Int8 _alt_config;

    void board_setup_drivers();
    void apply_boot_delay();
    void sdcard_start();
    // Empty; a place to hang board-specific checks after the safety start-up.
    void board_init_debug() {}

    [[noreturn]] static void throw_error(const char *title, const char *message);
};

namespace ZV {
// Null until the board configuration is built.
ZV_BoardConfig *boardConfig();
}
