/*
 * Defines the interface that a board's PWM, DShot, serial and LED output driver implements,
 * together with helpers that do not depend on the board. Pure virtual methods must be supplied by
 * each driver; the others have defaults that do nothing or report that a feature is absent, so
 * callers can use them on any board. Channels are passed either as a single number or as a 32-bit
 * mask, which can name at most 32 of them. The only state kept here is the ESC pulse range,
 * written by set_esc_scaling and used by scale_esc_to_unity.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

class ZV_HAL::RCOutput {
public:
    virtual ~RCOutput() {}

    // The values are also indexes into the name table of get_output_mode_string, so a new mode
    // needs a name at the same position or it shows as "Unknown".
    enum output_mode : uint8_t {
        MODE_PWM_NONE = 0,
        MODE_PWM_NORMAL = 1,
        MODE_PWM_ONESHOT = 2,
        MODE_PWM_ONESHOT125 = 3,
        MODE_PWM_BRUSHED = 4,
        // Keep the DShot modes together and in this order: is_dshot_protocol tests the range from
        // the first to the last of them.
        MODE_PWM_DSHOT150 = 5,
        MODE_PWM_DSHOT300 = 6,
        MODE_PWM_DSHOT600 = 7,
        MODE_PWM_DSHOT1200 = 8,
        MODE_NEOPIXEL = 9,
        MODE_PROFILED = 10,
        MODE_NEOPIXELRGB = 11,
    };

    enum DshotEscType : uint8_t {
        DSHOT_ESC_NONE = 0,
        DSHOT_ESC_BLHELI = 1,
        DSHOT_ESC_BLHELI_S = 2,
        DSHOT_ESC_BLHELI_EDT = 3,
    };

    // DShot commands (the beeps are 1..5).
    enum BLHeliDshotCommand : uint8_t {
        // The values are spelled out because they are the command numbers themselves and have
        // gaps, such as 11 and 13 to 19; renumbering would change which command is sent.
        DSHOT_RESET = 0,
        DSHOT_BEEP1 = 1,
        DSHOT_BEEP2 = 2,
        DSHOT_BEEP3 = 3,
        DSHOT_BEEP4 = 4,
        DSHOT_BEEP5 = 5,
        DSHOT_ESC_INFO = 6,
        DSHOT_ROTATE = 7,
        DSHOT_ROTATE_ALTERNATE = 8,
        DSHOT_3D_OFF = 9,
        DSHOT_3D_ON = 10,
        DSHOT_SAVE = 12,
        DSHOT_NORMAL = 20,
        DSHOT_REVERSE = 21,
        DSHOT_LED0_ON = 22,
        DSHOT_LED1_ON = 23,
        DSHOT_LED2_ON = 24,
        DSHOT_LED3_ON = 25,
        DSHOT_LED0_OFF = 26,
        DSHOT_LED1_OFF = 27,
        DSHOT_LED2_OFF = 28,
        DSHOT_LED3_OFF = 29,
    };

    // Channel number meaning every output.
    static constexpr uint8_t ALL_CHANNELS = 255;

    virtual void init() = 0;
    virtual void set_freq(uint32_t chmask, uint16_t freq_hz) = 0;
    virtual uint16_t get_freq(uint8_t chan) = 0;
    virtual void enable_ch(uint8_t chan) = 0;
    virtual void disable_ch(uint8_t chan) = 0;
    virtual void write(uint8_t chan, uint16_t period_us) = 0;
    virtual void set_reversible_mask(uint32_t chanmask) = 0;
    virtual void set_reversed_mask(uint32_t chanmask) = 0;
    virtual uint32_t get_reversed_mask() = 0;
    virtual void update_channel_masks() = 0;
    virtual void disable_channel_mask_updates() = 0;
    virtual void enable_channel_mask_updates() = 0;
    // Between cork and push, writes are collected and sent together.
    virtual void cork() = 0;
    // Each cork needs a matching push, or the collected writes are not sent.
    virtual void push() = 0;
    virtual uint16_t read(uint8_t chan) = 0;
    virtual void read(uint16_t *period_us, uint8_t len) = 0;
    virtual uint16_t read_last_sent(uint8_t chan) = 0;
    virtual void read_last_sent(uint16_t *period_us, uint8_t len) = 0;
    virtual void set_failsafe_pwm(uint32_t chmask, uint16_t period_us) = 0;
    virtual bool force_safety_on(void) = 0;
    virtual void force_safety_off(void) = 0;
    // This default reports 0 for every channel, so 0 alone does not tell a stopped motor from a
    // driver without speed telemetry.
    virtual uint16_t get_erpm(uint8_t chan) const { return 0; }
    // The default is 100 rather than 0, so that a driver without telemetry does not look free of
    // errors.
    virtual float get_erpm_error_rate(uint8_t chan) const { return 100.0f; }
    virtual bool new_erpm() { return false; }
    // The default returns 0 and leaves the erpm array untouched, so callers must not use its
    // contents after a 0.
    virtual uint32_t read_erpm(uint16_t *erpm, uint8_t len) { return 0; }
    virtual bool enable_px4io_sbus_out(uint16_t rate_hz) = 0;
    virtual void timer_tick(void) {}
    virtual bool serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask) = 0;
    virtual bool serial_write_bytes(const uint8_t *bytes, uint16_t len) = 0;
    virtual uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) = 0;
    virtual void serial_end(void) = 0;
    virtual void set_output_mode(uint32_t mask, enum output_mode mode) = 0;
    // The last non-PWM mode; mask gets the outputs in such modes.
    virtual enum output_mode get_output_mode(uint32_t &mask) = 0;
    virtual bool get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const = 0;
    virtual uint32_t get_disabled_channels(uint32_t digital_mask) = 0;
    virtual void set_default_rate(uint16_t rate_hz) = 0;
    virtual void set_telem_request_mask(uint32_t mask) = 0;
    virtual void set_bidir_dshot_mask(uint32_t mask) = 0;
    virtual void set_active_escs_mask(uint32_t mask) = 0;
    virtual void set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz) = 0;
    // The default ignores the request, and get_dshot_period_us then reports 0; a driver that keeps
    // a period has to override both.
    virtual void set_dshot_period(uint32_t period_us, uint8_t dshot_rate) {}
    virtual uint32_t get_dshot_period_us() const { return 0; }
    virtual void set_dshot_esc_type(DshotEscType dshot_esc_type) = 0;
    virtual DshotEscType get_dshot_esc_type() const = 0;
    // The command is a plain uint8_t, so BLHeliDshotCommand values convert to it without a cast,
    // but other numbers are accepted by the compiler too.
    virtual void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms,
                                    uint16_t repeat_count, bool priority) = 0;
    virtual void set_motor_poles(uint8_t poles) {}
    virtual bool set_serial_led_num_LEDs(const uint16_t chan, uint8_t num_leds, output_mode mode,
                                         uint32_t clock_mask) = 0;
    virtual void set_serial_led_rgb_data(const uint16_t chan, int8_t led, uint8_t red, uint8_t green,
                                         uint8_t blue) = 0;
    virtual void serial_led_send(const uint16_t chan) = 0;
    virtual void timer_info(ExpandingString &str) = 0;
    // Ask this before using write_gpio: the default there drops the request without telling the
    // caller.
    virtual bool supports_gpio() { return false; }
    virtual void write_gpio(uint8_t chan, bool active) {}

    // Banner name of a mode; "Unknown" for any other value.
    static const char *get_output_mode_string(enum output_mode out_mode);
    // Appends " <mode>:<first>" or " <mode>:<first>-<last>" to the text in banner_msg.
    void append_to_banner(char banner_msg[], uint8_t banner_msg_len, output_mode out_mode, uint8_t low_ch,
                          uint8_t high_ch) const;
    static bool is_dshot_protocol(const enum output_mode mode);
    // Timer prescaler for a target bit rate; 0 when the clock is slower than the target.
    static uint32_t calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_frequency, bool floor_it);

    // ESC pulse range used by scale_esc_to_unity.
    void set_esc_scaling(uint16_t min_pwm, uint16_t max_pwm)
    {
        // The two ends must differ, because scale_esc_to_unity divides by max minus min. A min
        // above max is not rejected and turns the direction of the scale round.
        _esc_pwm_min = min_pwm;
        _esc_pwm_max = max_pwm;
    }
    bool get_esc_scaling(uint16_t &min_pwm, uint16_t &max_pwm) const
    {
        min_pwm = _esc_pwm_min;
        max_pwm = _esc_pwm_max;
        // The result is true even before set_esc_scaling has been called, when both values are
        // still 0, so it does not show that a range was set.
        return true;
    }
    // Maps the ESC range onto -1..1.
    float scale_esc_to_unity(uint16_t pwm) const;

protected:
    // Both ends start at 0, which is no usable range; set_esc_scaling has to run before the first
    // scale_esc_to_unity.
    uint16_t _esc_pwm_min = 0;
    uint16_t _esc_pwm_max = 0;
};
