/*
 * Chooses a colour at every update and passes it to hw_set_rgb when it differs from the last one
 * accepted. The override parameter picks the source: a state sequence, a traffic-light sequence, a
 * fixed pair for armed and disarmed, or the colour stored by rgb_control. Sequence colours take
 * their level from get_brightness and go through set_rgb, while update_override uses the stored
 * values at full scale and calls _set_rgb directly. The sequence functions read the shared flags,
 * and the first matching condition wins.
 */
#include "platform/notify/RGBLed.h"

#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/notify/ZV_Notify.h"

namespace {
// Fix status values of the GPS front end.
constexpr uint8_t GPS_OK_FIX_3D = 3;
constexpr uint8_t GPS_OK_FIX_3D_DGPS = 4;
constexpr size_t LED_CONTROL_PAYLOAD_LEN = 29;
constexpr uint8_t LED_CONTROL_CUSTOM_LEN = 4;
constexpr uint8_t LED_CONTROL_CUSTOM_BYTES = 5;
} // namespace

RGBLed::RGBLed(uint8_t led_off, uint8_t led_bright, uint8_t led_medium, uint8_t led_dim)
    : _led_off(led_off), _led_bright(led_bright), _led_medium(led_medium), _led_dim(led_dim)
{
}

int8_t RGBLed::source() const
{
    return pNotify != nullptr ? pNotify->get_led_override() : int8_t(SOURCE_STATE);
}

void RGBLed::_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    if (r == _red_curr && g == _green_curr && b == _blue_curr) {
        return;
    }
    // The current colour changes only on success; otherwise the comparison above would swallow the
    // next attempt.
    if (hw_set_rgb(r, g, b)) {
        _red_curr = r;
        _green_curr = g;
        _blue_curr = b;
    }
}

void RGBLed::set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    // While the ground station owns the output, colours from other callers are dropped;
    // update_override has to bypass this check.
    if (source() == SOURCE_MAVLINK) {
        return;
    }
    _set_rgb(r, g, b);
}

uint8_t RGBLed::get_brightness() const
{
    uint8_t level;
    switch (pNotify != nullptr ? pNotify->get_led_brightness() : 3) {
    case 0:
        level = _led_off;
        break;
    case 1:
        level = _led_dim;
        break;
    case 2:
        level = _led_medium;
        break;
    default:
        level = _led_bright;
        break;
    }
    if (hal.gpio != nullptr && hal.gpio->usb_connected()) {
        // The dimmer of the two in light terms: on an active-low chip that is the larger value.
        if (active_low()) {
            // With off 255, bright 0 and dim 79, a bright 0 becomes 79 and an off 255 stays dark.
            level = level > _led_dim ? level : _led_dim;
        } else {
            level = level < _led_dim ? level : _led_dim;
        }
    }
    return level;
}

// With or without a failsafe, flag_byte_19 outranks ekf_bad, which outranks gps_glitching; the
// plain failsafe sequence is left for when none of them is set. Arming and GPS states show only
// once all of these are clear.
uint32_t RGBLed::get_colour_sequence() const
{
    const ZV_Notify::notify_flags_and_values_type &f = ZV_Notify::flags;
    if (f.initialising) {
        return SEQ_INITIALISING;
    }
    if (f.flag_byte_8 || f.flag_byte_9 || f.compass_cal_running || f.flag_byte_27) {
        return SEQ_CALIBRATING;
    }
    if (f.failsafe_radio || f.failsafe_gcs || f.failsafe_battery) {
        if (f.flag_byte_19) {
            return SEQ_FAILSAFE_BYTE_19;
        }
        if (f.ekf_bad) {
            return SEQ_FAILSAFE_EKF_BAD;
        }
        return f.gps_glitching ? SEQ_GPS_GLITCHING : SEQ_FAILSAFE;
    }
    if (f.ekf_bad) {
        return f.flag_byte_19 ? SEQ_FAILSAFE_BYTE_19 : SEQ_FAILSAFE_EKF_BAD;
    }
    if (f.gps_glitching) {
        return f.flag_byte_19 ? SEQ_FAILSAFE_BYTE_19 : SEQ_GPS_GLITCHING;
    }
    if (f.flag_byte_19) {
        return SEQ_FAILSAFE_BYTE_19;
    }
    if (f.armed) {
        return f.gps_status >= GPS_OK_FIX_3D ? SEQ_ARMED_GPS : SEQ_ARMED_NO_GPS;
    }
    if (!f.pre_arm_check) {
        return SEQ_PRE_ARM_FAILING;
    }
    if (f.gps_status >= GPS_OK_FIX_3D_DGPS && f.pre_arm_gps_check) {
        return SEQ_DISARMED_DGPS;
    }
    if (f.gps_status == GPS_OK_FIX_3D && f.pre_arm_gps_check) {
        return SEQ_DISARMED_3D_FIX;
    }
    return SEQ_DISARMED_NO_FIX;
}

uint32_t RGBLed::get_colour_sequence_traffic_light() const
{
    const ZV_Notify::notify_flags_and_values_type &f = ZV_Notify::flags;
    if (f.initialising) {
        return SEQ_TRAFFIC_INITIALISING;
    }
    if (f.armed) {
        return SEQ_TRAFFIC_ARMED;
    }
    // A missing hal.util counts as safety off.
    const bool safety_on = hal.util != nullptr && hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_DISARMED;
    if (safety_on) {
        return f.pre_arm_check ? SEQ_TRAFFIC_SAFETY_ON_OK : SEQ_TRAFFIC_SAFETY_ON_FAILING;
    }
    return f.pre_arm_check ? SEQ_TRAFFIC_SAFETY_OFF_OK : SEQ_TRAFFIC_SAFETY_OFF_FAILING;
}

void RGBLed::update()
{
    uint32_t sequence;
    switch (source()) {
    case SOURCE_STATE:
        sequence = get_colour_sequence();
        break;
    case SOURCE_MAVLINK:
        update_override();
        return;
    case SOURCE_ARMED_FIXED:
        sequence = ZV_Notify::flags.armed ? SEQ_FIXED_ARMED : SEQ_FIXED_DISARMED;
        break;
    case SOURCE_TRAFFIC_LIGHT:
        sequence = get_colour_sequence_traffic_light();
        break;
    default:
        sequence = 0;
        break;
    }
    const uint8_t brightness = get_brightness();
    const uint8_t slot = uint8_t((ZV_HAL::millis() / STEP_MS) % STEPS);
    // The step moves by one per update instead of jumping to the clock's slot, so after a delay no
    // step is skipped: from 3 with slot 6 it takes three updates.
    if (slot != _step) {
        _step = uint8_t((_step + 1) % STEPS);
    }
    // SEQ_FAILSAFE, 0x6DB6, yields 6 (red and green) for steps 0 to 4 and 0 (dark) for steps 5 to
    // 9.
    const uint8_t colour = uint8_t((sequence >> (_step * 3)) & 7U);
    set_rgb((colour & 4) ? brightness : _led_off, (colour & 2) ? brightness : _led_off,
            (colour & 1) ? brightness : _led_off);
}

void RGBLed::rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz)
{
    _led_override.r = r;
    _led_override.g = g;
    _led_override.b = b;
    _led_override.rate_hz = rate_hz;
}

void RGBLed::handle_led_control(const mavlink_message_t &msg)
{
    if (source() != SOURCE_MAVLINK) {
        return;
    }
    // Short payloads read as zeros past their end.
    uint8_t p[LED_CONTROL_PAYLOAD_LEN] = {};
    memcpy(p, msg.payload64, msg.len < sizeof(p) ? msg.len : sizeof(p));
    // Restarts the blink phase, even when the custom length below is not handled and the old
    // colour stays.
    _led_override.start_ms = ZV_HAL::millis();
    const uint8_t *custom = &p[LED_CONTROL_CUSTOM_BYTES];
    switch (p[LED_CONTROL_CUSTOM_LEN]) {
    case 3:
        rgb_control(custom[0], custom[1], custom[2], 0);
        break;
    case 4:
        rgb_control(custom[0], custom[1], custom[2], custom[3]);
        break;
    default:
        break;
    }
}

void RGBLed::update_override()
{
    uint8_t r = _led_override.r;
    uint8_t g = _led_override.g;
    uint8_t b = _led_override.b;
    if (_led_override.rate_hz != 0) {
        // A rate of 2 gives a period of 500 ms, dark for phases 0 to 250 and lit from 251 to 499.
        // The highest rate, 255, still gives 3, so the modulo never divides by zero.
        const uint32_t period = 1000U / _led_override.rate_hz;
        if ((ZV_HAL::millis() - _led_override.start_ms) % period <= period / 2) {
            r = g = b = 0;
        }
    }
    // Colours arrive in light terms; an active-low chip needs them the other way up.
    if (active_low()) {
        r = uint8_t(255 - r);
        g = uint8_t(255 - g);
        b = uint8_t(255 - b);
    }
    _set_rgb(r, g, b);
}
