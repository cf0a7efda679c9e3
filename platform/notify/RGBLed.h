#pragma once

#include <stdint.h>

#include "platform/notify/NotifyDevice.h"

/*
 * One RGB output that shows the unit's state as ten-step colour sequences (100 ms a step, so
 * a sequence repeats every second), or the colour a ground station asks for. Chip drivers
 * supply hw_set_rgb.
 */
class RGBLed : public NotifyDevice {
public:
    RGBLed(uint8_t led_off, uint8_t led_bright, uint8_t led_medium, uint8_t led_dim);

    void update() override;
    void handle_led_control(const mavlink_message_t &msg) override;
    void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz) override;

    void set_rgb(uint8_t r, uint8_t g, uint8_t b);

    // A sequence is ten 3-bit steps, step 0 lowest; in a step bit 2 is red, 1 green, 0 blue.
    static constexpr uint32_t SEQ_INITIALISING = 0x0C30C30C;
    static constexpr uint32_t SEQ_CALIBRATING = 0x0231188C;
    static constexpr uint32_t SEQ_FAILSAFE_BYTE_19 = 0x3FFFEDB6;
    static constexpr uint32_t SEQ_FAILSAFE_EKF_BAD = 0x24926DB6;
    static constexpr uint32_t SEQ_GPS_GLITCHING = 0x0924EDB6;
    static constexpr uint32_t SEQ_FAILSAFE = 0x6DB6;
    static constexpr uint32_t SEQ_ARMED_GPS = 0x12492492;
    static constexpr uint32_t SEQ_ARMED_NO_GPS = 0x09249249;
    static constexpr uint32_t SEQ_PRE_ARM_FAILING = 0x36036;
    static constexpr uint32_t SEQ_DISARMED_DGPS = 0x02082082;
    static constexpr uint32_t SEQ_DISARMED_3D_FIX = 0x2492;
    static constexpr uint32_t SEQ_DISARMED_NO_FIX = 0x1249;
    static constexpr uint32_t SEQ_FIXED_ARMED = 0x24924924;
    static constexpr uint32_t SEQ_FIXED_DISARMED = 0x12492492;
    static constexpr uint32_t SEQ_TRAFFIC_INITIALISING = 0x0150A854;
    static constexpr uint32_t SEQ_TRAFFIC_ARMED = 0x4924;
    static constexpr uint32_t SEQ_TRAFFIC_SAFETY_ON_OK = 0x2492;
    static constexpr uint32_t SEQ_TRAFFIC_SAFETY_ON_FAILING = 0x02082082;
    static constexpr uint32_t SEQ_TRAFFIC_SAFETY_OFF_OK = 0x6DB6;
    static constexpr uint32_t SEQ_TRAFFIC_SAFETY_OFF_FAILING = 0x06186186;

    // NTF_LED_OVERRIDE values.
    enum Source : int8_t { SOURCE_STATE = 0, SOURCE_MAVLINK = 1, SOURCE_ARMED_FIXED = 2, SOURCE_TRAFFIC_LIGHT = 3 };

    static constexpr uint8_t STEPS = 10;
    static constexpr uint32_t STEP_MS = 100;

    uint32_t get_colour_sequence() const;
    uint32_t get_colour_sequence_traffic_light() const;
    uint8_t get_brightness() const;

    uint8_t step() const { return _step; }
    void last_rgb(uint8_t &r, uint8_t &g, uint8_t &b) const
    {
        r = _red_curr;
        g = _green_curr;
        b = _blue_curr;
    }

protected:
    // True when the chip took the colour; a refused colour is offered again next update.
    virtual bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) = 0;
    virtual void _set_rgb(uint8_t r, uint8_t g, uint8_t b);

    void update_override();
    // A chip whose outputs are dark at high values (off above bright).
    bool active_low() const { return _led_off > _led_bright; }

    const uint8_t _led_off;
    const uint8_t _led_bright;
    const uint8_t _led_medium;
    const uint8_t _led_dim;

private:
    int8_t source() const;

    uint8_t _red_curr = 0;
    uint8_t _green_curr = 0;
    uint8_t _blue_curr = 0;
    uint8_t _step = 0;

    struct {
        uint8_t r, g, b;
        uint8_t rate_hz;
        uint32_t start_ms;
    } _led_override{};
};
