#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink_types.h"
#include "platform/notify/NotifyDevice.h"
#include "platform/notify/ZV_Notify_Hooks.h"

// The hub between the unit's state and its lights and sounds. Writers anywhere in the system
// set ZV_Notify::flags and raise ZV_Notify::events; the registered devices read them at 50 Hz.
// This header is meant for system code: it pulls in no board or kernel header.
class ZV_Notify {
public:
    ZV_Notify();
    virtual ~ZV_Notify();
    ZV_Notify(const ZV_Notify &) = delete;
    ZV_Notify &operator=(const ZV_Notify &) = delete;

    static ZV_Notify *get_singleton() { return _singleton; }

    static constexpr uint8_t MAX_DEVICES = 6;
    static constexpr uint8_t TEXT_LEN = 50;
    static constexpr uint32_t BUZZER_HOLD_MS = 3300;
    static constexpr size_t PLAY_TUNE_PAYLOAD_LEN = 232;
    static constexpr size_t TUNE_LEN = 30;
    static constexpr size_t TUNE2_LEN = 200;
    static constexpr size_t TUNE_MAX_CHARS = 99;

    // NTF_LED_TYPES bits.
    enum LedType : uint32_t {
        LED_TOSHIBA_BUS0 = 1U << 1,
        LED_TOSHIBA_BUS1 = 1U << 2,
        LED_PCA9685 = 1U << 3,
        LED_DRONECAN = 1U << 5,
        LED_NEOPIXEL = 1U << 8,
        LED_PROFILED = 1U << 9,
        LED_DSHOT = 1U << 11,
        LED_LP5562_EXTERNAL = 1U << 13,
        LED_LP5562_INTERNAL = 1U << 14,
        LED_IS31FL3195_EXTERNAL = 1U << 15,
        LED_IS31FL3195_INTERNAL = 1U << 16,
        LED_NEOPIXEL_RGB = 1U << 18,
    };
    static constexpr uint32_t LED_TYPE_FIRST = 1U << 1;
    static constexpr uint32_t LED_TYPE_LAST = 1U << 18;
    // The bits that name a device; the others create nothing.
    static constexpr uint32_t LED_TYPES_WITH_DEVICE = LED_TOSHIBA_BUS0 | LED_TOSHIBA_BUS1 | LED_PCA9685 |
                                                      LED_DRONECAN | LED_NEOPIXEL | LED_PROFILED | LED_DSHOT |
                                                      LED_LP5562_EXTERNAL | LED_LP5562_INTERNAL |
                                                      LED_IS31FL3195_EXTERNAL | LED_IS31FL3195_INTERNAL |
                                                      LED_NEOPIXEL_RGB;

    // One byte per field, in this order: readers on other threads see whole values.
    struct notify_flags_and_values_type {
        uint8_t initialising;
        uint8_t gps_status;
        uint8_t gps_num_sats;
        uint8_t unused_3;
        uint8_t armed;
        uint8_t flying;
        uint8_t pre_arm_check;
        uint8_t pre_arm_gps_check;
        uint8_t flag_byte_8;
        uint8_t flag_byte_9;
        uint8_t failsafe_radio;
        uint8_t failsafe_battery;
        uint8_t failsafe_gcs;
        uint8_t failsafe_ekf;
        uint8_t parachute_release;
        uint8_t ekf_bad;
        uint8_t unused_16;
        uint8_t firmware_update;
        uint8_t compass_cal_running;
        uint8_t flag_byte_19;
        uint8_t gps_fusion;
        uint8_t gps_glitching;
        uint8_t have_pos_abs;
        uint8_t vehicle_lost;
        uint8_t flag_byte_24;
        uint8_t powering_off;
        uint8_t flag_byte_26;
        uint8_t flag_byte_27;
        uint8_t gyro_calibrated;
    };

    // One-shot requests, live until the end of the next update. Raisers and update run in
    // the main thread; update clears only the bits it saw, so a late raise is not lost.
    union notify_events_type {
        struct {
            uint32_t event_0 : 1;
            uint32_t event_1 : 1;
            uint32_t event_2 : 1;
            uint32_t event_3 : 1;
            uint32_t event_4 : 1;
            uint32_t event_5 : 1;
            uint32_t event_6 : 1;
            uint32_t event_7 : 1;
            uint32_t event_8 : 1;
            uint32_t compass_cal_started : 1;
            uint32_t compass_cal_saved : 1;
            uint32_t compass_cal_failed : 1;
            uint32_t compass_cal_canceled : 1;
            uint32_t event_13 : 1;
            uint32_t event_count : 3;
            uint32_t event_17 : 1;
            uint32_t event_18 : 1;
            uint32_t event_19 : 1;
            uint32_t event_20 : 1;
            uint32_t event_21 : 1;
            uint32_t unused : 10;
        };
        uint32_t value;
    };

    static notify_flags_and_values_type flags;
    static notify_events_type events;

    // Creates the devices asked for by NTF_LED_TYPES and NTF_BUZZ_TYPES.
    void init();
    // 50 Hz: every device in slot order, then the events seen at the start are cleared.
    void update();
    // MAVLink LED_CONTROL and PLAY_TUNE from the receive dispatch.
    void handle_led_control(const mavlink_message_t &msg);
    void handle_play_tune(const mavlink_message_t &msg);
    void play_tune(const char *tune);
    // Every status text sent to the ground stations, kept for a display.
    void send_text(const char *text);

    // Copies of the parameters for the devices.
    int8_t get_led_brightness() const { return _rgb_led_brightness.get(); }
    int8_t get_buzz_types() const { return _buzzer_type.get(); }
    int8_t get_led_override() const { return _rgb_led_override.get(); }
    int8_t get_buzz_pin() const { return _buzzer_pin.get(); }
    uint32_t get_led_types() const { return uint32_t(_led_type.get()); }
    int8_t get_buzz_level() const { return _buzzer_level.get(); }
    int8_t get_buzz_volume() const { return _buzzer_volume.get(); }
    int8_t get_led_len() const { return _led_len.get(); }

    // Answers from the rest of the unit; the vehicle installs them before init.
    void set_hooks(const ZV_Notify_Hooks *hooks) { _hooks = hooks != nullptr ? hooks : &_no_hooks; }
    const ZV_Notify_Hooks &hooks() const { return *_hooks; }

    const char *get_text() const { return _send_text; }
    uint32_t get_text_updated_millis() const { return _send_text_updated_millis; }

    static uint8_t num_devices() { return _num_devices; }
    static NotifyDevice *device(uint8_t i) { return i < _num_devices ? _devices[i] : nullptr; }

    static const struct ZV_Param::GroupInfo var_info[];

protected:
    // Factories for the outputs of this board; null when the kind is not built. An LED kind
    // that sits on every bus of a mask is asked once per bus, lowest first.
    virtual NotifyDevice *create_led_device(uint32_t led_type, uint8_t bus);
    virtual NotifyDevice *create_buzzer();
    virtual NotifyDevice *create_tone_alarm();
    // Bus masks for the per-bus LED kinds.
    virtual uint32_t i2c_bus_mask(bool external) const;

    void add_backends();
    // False once every slot is taken.
    bool add_backend_helper(NotifyDevice *device);

private:
    // False once every slot is taken.
    bool add_led_type(uint32_t led_type);

    static ZV_Notify *_singleton;
    static NotifyDevice *_devices[MAX_DEVICES];
    static uint8_t _num_devices;

    ZV_Int8 _rgb_led_brightness;
    ZV_Int8 _buzzer_type;
    ZV_Int8 _rgb_led_override;
    ZV_Int8 _buzzer_pin;
    ZV_Int32 _led_type;
    ZV_Int8 _buzzer_level;
    ZV_Int8 _buzzer_volume;
    ZV_Int8 _led_len;

    ZV_Notify_Hooks _no_hooks;
    const ZV_Notify_Hooks *_hooks = &_no_hooks;

    char _send_text[TEXT_LEN + 1] = {};
    uint32_t _send_text_updated_millis = 0;
};

namespace ZV {
ZV_Notify &notify();
}
