/*
 * Turns the pulse width of one RC input into control values, switch positions and auxiliary
 * actions. update() picks an override or the receiver as source, stores the raw pulse in _radio_in
 * and scales it into _control_in by the type that set_angle() or set_range() chose. The norm,
 * percent and switch readers work from the same _radio_in, so their results are as fresh as the
 * last update(). Auxiliary functions go through run_aux_function(), which calls the virtual
 * do_aux_function() and records the outcome through the hooks. The channel set returned by rc()
 * supplies options, timeouts and hooks, so it must exist before those paths run.
 */
#include "core/rc/RC_Channel.h"

#include <float.h>

#include "core/hal/ZV_HAL.h"
#include "core/rc/RC_Channels.h"
#include "core/servo/SRV_Channels.h"

namespace {

// Levels for send_status_text on the syslog scale, where a lower number is more severe.
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint8_t SEVERITY_INFO = 6;

// Both limits are exclusive: pulses of exactly 1200 and 1800 read as MIDDLE.
constexpr uint16_t SWITCH_LOW_BELOW = 1200;
constexpr uint16_t SWITCH_HIGH_ABOVE = 1800;
// Upper edges of six-position switch positions 0..4; above the last is position 5.
constexpr uint16_t SIX_POS_EDGES[] = {1230, 1360, 1490, 1620, 1749};

constexpr float COMPASS_CAL_DELAY_S = 5.0f;

struct FunctionRange {
    uint16_t first;
    uint16_t last;
};

// Both ends of a range are inclusive, so a single option is written {n, n}. The scan is linear and
// needs no sorted table.
bool in_ranges(uint16_t f, const FunctionRange *ranges, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (f >= ranges[i].first && f <= ranges[i].last) {
            return true;
        }
    }
    return false;
}

// Functions that take no action at start.
constexpr FunctionRange NO_INIT_ACTION[] = {
    {0, 0},     {9, 9},     {28, 30},   {34, 36},   {58, 58},   {62, 62},   {66, 67},   {80, 81},
    {85, 85},   {90, 90},   {94, 94},   {103, 104}, {111, 111}, {153, 153}, {156, 156}, {158, 158},
    {161, 161}, {171, 172}, {174, 174}, {177, 177}, {212, 218}, {300, 307},
};
// Functions run at start with the switch position.
constexpr FunctionRange INIT_WITH_POSITION[] = {
    {11, 11}, {15, 15}, {24, 24},   {31, 31},   {38, 38},   {40, 40},   {46, 46},   {65, 65},   {78, 79},
    {105, 106}, {112, 112}, {162, 162}, {164, 169}, {175, 175},
};
// Accepted by do_aux_function without an action.
constexpr FunctionRange ACCEPTED_NO_ACTION[] = {
    {38, 38}, {78, 79}, {111, 112}, {162, 162}, {212, 218}, {300, 307},
};

bool pos_is_middle(RC_Channel::AuxSwitchPos pos)
{
    return pos == RC_Channel::AuxSwitchPos::MIDDLE;
}

// N is deduced from the array type, so table rows can be added or removed without maintaining a
// count.
template <size_t N>
bool in_table(uint16_t f, const FunctionRange (&table)[N])
{
    return in_ranges(f, table, N);
}

} // namespace

// The limits and trim are in the same pulse units as _radio_in. With the defaults the trim lies
// halfway between the limits, giving 400 units of travel on either side.
const ZV_Param::GroupInfo RC_Channel::var_info[] = {
    ZV_GROUPINFO("MIN", 1, RC_Channel, _radio_min, 1100),
    ZV_GROUPINFO("TRIM", 2, RC_Channel, _radio_trim, 1500),
    ZV_GROUPINFO("MAX", 3, RC_Channel, _radio_max, 1900),
    ZV_GROUPINFO("REVERSED", 4, RC_Channel, _reversed, 0),
    ZV_GROUPINFO("DZ", 5, RC_Channel, _dead_zone, 0),
    ZV_GROUPINFO("OPTION", 6, RC_Channel, _option, 0),
    ZV_GROUPEND,
};

RC_Channel::RC_Channel()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

// Selects the signed scaling around trim for update(). Until this or set_range() is called,
// _high_in is 0 and _control_in therefore comes out as 0. The angle has to fit in int16_t.
void RC_Channel::set_angle(uint16_t angle)
{
    _type_in = ControlType::ANGLE;
    _high_in = int16_t(angle);
}

// Selects the one-sided scaling, 0 at the low end and high at the other. As with angles, the value
// has to fit in int16_t.
void RC_Channel::set_range(uint16_t high)
{
    _type_in = ControlType::RANGE;
    _high_in = int16_t(high);
}

// Returns true when a source was found, even if the pulse is the same as before. On false,
// _radio_in and _control_in keep their previous values.
bool RC_Channel::update()
{
    RC_Channels &channels = rc();
    // A live override wins over the receiver. If overrides are ignored by option, or the override
    // has lapsed, control falls through to the receiver branch.
    if (has_override() && !channels.option_is_enabled(RC_Channels::OPTION_IGNORE_OVERRIDES)) {
        _radio_in = _override_value;
    } else if (channels.has_had_rc_receiver() && !channels.option_is_enabled(RC_Channels::OPTION_IGNORE_RECEIVER)) {
        _radio_in = hal.rcin->read(_ch_in);
    } else {
        return false;
    }
    // Scaling depends on _radio_in, so it has to follow the assignment above.
    _control_in = is_range() ? pwm_to_range() : pwm_to_angle();
    return true;
}

// Limits the pulse to the calibrated span so that the scaled results stay within _high_in. The
// stored _radio_in is not changed.
uint16_t RC_Channel::clamped_input() const
{
    int32_t in = _radio_in;
    if (in < _radio_min.get()) {
        in = _radio_min.get();
    } else if (in > _radio_max.get()) {
        in = _radio_max.get();
    }
    return uint16_t(in);
}

int16_t RC_Channel::pwm_to_angle() const
{
    return pwm_to_angle_dz(uint16_t(_dead_zone.get()));
}

int16_t RC_Channel::pwm_to_angle_dz(uint16_t dead_zone) const
{
    return pwm_to_angle_dz_trim(dead_zone, uint16_t(_radio_trim.get()));
}

// Each side of the dead zone is scaled on its own, so an off-centre trim still reaches full output
// at both limits. For limits 1100 and 1900, trim 1500, dead zone 30 and _high_in 4500, a pulse of
// 1715 gives 4500 * (1715 - 1530) / 370 = 2250.
int16_t RC_Channel::pwm_to_angle_dz_trim(uint16_t dead_zone, uint16_t trim) const
{
    const int32_t in = clamped_input();
    // Done in 32 bits so that trim minus dead zone can go below zero without wrapping.
    const int32_t trim_high = int32_t(trim) + dead_zone;
    const int32_t trim_low = int32_t(trim) - dead_zone;
    const int32_t rev = reverse_sign();
    if (in > trim_high) {
        const int32_t span = _radio_max.get() - trim_high;
        // A zero span means the dead zone reaches the limit; returning 0 avoids a division by
        // zero.
        return span == 0 ? 0 : int16_t(rev * _high_in * (in - trim_high) / span);
    }
    if (in < trim_low) {
        const int32_t span = trim_low - _radio_min.get();
        // The difference is negative here, which gives the lower side its negative sign before any
        // reversal.
        return span == 0 ? 0 : int16_t(rev * _high_in * (in - trim_low) / span);
    }
    return 0;
}

int16_t RC_Channel::pwm_to_range() const
{
    return pwm_to_range_dz(uint16_t(_dead_zone.get()));
}

// Integer scaling from the low limit plus dead zone up to the high limit. For limits 1100 and
// 1900, dead zone 30 and _high_in 1000, a pulse of 1515 gives 1000 * 385 / 770 = 500.
int16_t RC_Channel::pwm_to_range_dz(uint16_t dead_zone) const
{
    int32_t in = clamped_input();
    // The pulse is mirrored within its limits before the dead zone is applied, so the dead zone
    // stays at the zero end of the output for a reversed channel too.
    if (get_reverse()) {
        in = _radio_max.get() - (in - _radio_min.get());
    }
    const int32_t low = int32_t(_radio_min.get()) + dead_zone;
    if (in > low) {
        const int32_t span = _radio_max.get() - low;
        return span == 0 ? 0 : int16_t(int32_t(_high_in) * (in - low) / span);
    }
    return 0;
}

// Gives -1 to 1 around trim, with 0 inside the dead zone. It starts from the raw pulse, not the
// clamped one.
float RC_Channel::norm_input_dz() const
{
    const int32_t dz_min = int32_t(_radio_trim.get()) - _dead_zone.get();
    const int32_t dz_max = int32_t(_radio_trim.get()) + _dead_zone.get();
    const int32_t in = _radio_in;
    const float rev = float(reverse_sign());
    float ret = 0.0f;
    if (in < dz_min) {
        const int32_t span = dz_min - _radio_min.get();
        ret = span == 0 ? 0.0f : rev * float(in - dz_min) / float(span);
    } else if (in > dz_max) {
        const int32_t span = _radio_max.get() - dz_max;
        ret = span == 0 ? 0.0f : rev * float(in - dz_max) / float(span);
    }
    // The clamp handles pulses beyond the limits: 1000 with minimum 1100, trim 1500 and no dead
    // zone gives -500 / 400 = -1.25, returned as -1.
    return ret < -1.0f ? -1.0f : (ret > 1.0f ? 1.0f : ret);
}

float RC_Channel::norm_input_ignore_trim() const
{
    // Equal or swapped limits have no usable span, so the result is neutral.
    if (_radio_max.get() <= _radio_min.get()) {
        return 0.0f;
    }
    const float span = float(_radio_max.get() - _radio_min.get());
    // The position within the span is shifted to -0.5..0.5 and then doubled. With limits 1100 and
    // 1900, 1300 gives (0.25 - 0.5) * 2 = -0.5, or 0.5 when reversed.
    const float ret = ((float(_radio_in) - float(_radio_min.get())) / span - 0.5f) * (get_reverse() ? -2.0f : 2.0f);
    return ret < -1.0f ? -1.0f : (ret > 1.0f ? 1.0f : ret);
}

uint8_t RC_Channel::percent_input() const
{
    const bool rev = get_reverse();
    // The two end checks also protect the division below: a pulse strictly between the limits
    // implies that maximum exceeds minimum.
    if (_radio_in <= _radio_min.get()) {
        return rev ? 100 : 0;
    }
    if (_radio_in >= _radio_max.get()) {
        return rev ? 0 : 100;
    }
    // The division truncates before the reversal: 1499 within 1100 to 1900 gives 49, and 51 when
    // reversed.
    const uint8_t pct = uint8_t(100 * (int32_t(_radio_in) - _radio_min.get()) / (_radio_max.get() - _radio_min.get()));
    return rev ? uint8_t(100 - pct) : pct;
}

// The value is dropped silently while ground-station overrides are disabled. A value of 0 releases
// the channel, since has_override() treats 0 as no override.
void RC_Channel::set_override(uint16_t v, uint32_t timestamp_ms)
{
    RC_Channels &channels = rc();
    if (!channels.gcs_overrides_enabled()) {
        return;
    }
    _last_override_time = timestamp_ms != 0 ? timestamp_ms : ZV_HAL::millis();
    _override_value = v;
    // Lets the next read_input() run even without new receiver data; a release with 0 is picked up
    // the same way.
    channels.new_override_received();
}

void RC_Channel::clear_override()
{
    _last_override_time = 0;
    _override_value = 0;
}

bool RC_Channel::has_override() const
{
    if (_override_value == 0) {
        return false;
    }
    // This test comes before the timeout because override_timeout_ms() returns 0 for a negative
    // setting, which would otherwise count as overrides being off.
    const RC_Channels &channels = rc();
    if (channels.override_never_expires()) {
        return true;
    }
    const uint32_t timeout_ms = channels.override_timeout_ms();
    // The unsigned subtraction gives the right age across a wrap of the millisecond counter. An
    // override exactly as old as the timeout has expired.
    return timeout_ms != 0 && ZV_HAL::millis() - _last_override_time < timeout_ms;
}

bool RC_Channel::switch_pulse_valid() const
{
    return _radio_in > SWITCH_INVALID_LOW && _radio_in < SWITCH_INVALID_HIGH;
}

bool RC_Channel::read_3pos_switch(AuxSwitchPos &ret) const
{
    if (!switch_pulse_valid()) {
        return false;
    }
    if (_radio_in < SWITCH_LOW_BELOW) {
        ret = AuxSwitchPos::LOW;
    } else if (_radio_in > SWITCH_HIGH_ABOVE) {
        ret = AuxSwitchPos::HIGH;
    } else {
        ret = AuxSwitchPos::MIDDLE;
    }
    // Reversal affects switches only when the channel set enables it. MIDDLE is its own mirror
    // image and stays put.
    if (get_reverse() && rc().option_is_enabled(RC_Channels::OPTION_SWITCH_REVERSED)) {
        if (ret == AuxSwitchPos::LOW) {
            ret = AuxSwitchPos::HIGH;
        } else if (ret == AuxSwitchPos::HIGH) {
            ret = AuxSwitchPos::LOW;
        }
    }
    return true;
}

// _new_position is the candidate and _current_position the accepted one. If 2 is accepted and the
// pulse moves to 4 at time 1000, calls keep returning true with 2 until one at 1200 or later
// accepts 4. The method must be called repeatedly for a change to come through. An invalid pulse
// leaves both positions as they were.
bool RC_Channel::read_6pos_switch(int8_t &position)
{
    if (!switch_pulse_valid()) {
        return false;
    }
    int8_t pos = 5;
    for (int8_t i = 0; i < 5; i++) {
        // The edges are inclusive: 1749 is position 4 and 1750 is position 5.
        if (_radio_in <= SIX_POS_EDGES[i]) {
            pos = i;
            break;
        }
    }
    const uint32_t now = ZV_HAL::millis();
    // A change of candidate restarts the timer, so a bouncing switch does not accumulate stable
    // time.
    if (pos != _new_position) {
        _new_position = pos;
        _last_edge_time_ms = now;
    }
    if (pos != _current_position && now - _last_edge_time_ms >= SWITCH_DEBOUNCE_MS) {
        _current_position = pos;
    }
    // Nothing has been accepted since construction or reset_switch_position().
    if (_current_position < 0) {
        return false;
    }
    position = _current_position;
    return true;
}

RC_Channel::AuxSwitchPos RC_Channel::get_aux_switch_pos() const
{
    // read_3pos_switch() leaves its argument alone on an invalid pulse, so a channel without a
    // signal reads as LOW.
    AuxSwitchPos pos = AuxSwitchPos::LOW;
    read_3pos_switch(pos);
    return pos;
}

void RC_Channel::init_aux()
{
    init_aux_function(option(), get_aux_switch_pos());
}

// Decides by table whether an option is left alone, run with the current position or reported. A
// channel that has no pulse yet passes LOW, so functions in the second table must cope with LOW at
// start.
void RC_Channel::init_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos)
{
    const uint16_t f = uint16_t(ch_option);
    if (in_table(f, NO_INIT_ACTION)) {
        return;
    }
    if (in_table(f, INIT_WITH_POSITION)) {
        run_aux_function(ch_option, pos, AuxFuncTriggerSource::INIT);
        return;
    }
    // _ch_in counts from 0, while the reported parameter name counts from 1.
    ZV_HAL::send_status_text(SEVERITY_WARNING, "Failed to init: RC%u_OPTION: %u\n", unsigned(_ch_in + 1), unsigned(f));
}

bool RC_Channel::run_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos, AuxFuncTriggerSource source)
{
    // The function runs first because its result is part of the record written below.
    const bool ret = do_aux_function(ch_option, pos);
    rc().aux_hooks().write_auxf(ZV_HAL::micros64(), uint16_t(ch_option), uint8_t(pos), uint8_t(source),
                                uint8_t(ret));
    return ret;
}

// The instance counts from 0, so RELAY2 passes 1. MIDDLE switches the relay off, just as LOW does.
void RC_Channel::relay_aux(uint8_t instance, AuxSwitchPos pos)
{
    rc().aux_hooks().relay_set(instance, pos == AuxSwitchPos::HIGH);
}

// Returns true for a recognised option even when the position calls for no action. One-shot
// functions act on HIGH, several on/off functions leave the state alone at MIDDLE, and others
// treat MIDDLE like LOW; check which form a case uses before changing it.
bool RC_Channel::do_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos)
{
    RC_AuxHooks &hooks = rc().aux_hooks();
    const bool high = pos == AuxSwitchPos::HIGH;
    const bool low = pos == AuxSwitchPos::LOW;
    const uint16_t f = uint16_t(ch_option);
    if (in_table(f, ACCEPTED_NO_ACTION)) {
        return true;
    }
    switch (ch_option) {
    case AUX_FUNC::CAMERA_TRIGGER:
    case AUX_FUNC::CAMERA_MODE_TOGGLE:
    case AUX_FUNC::CAMERA_REC_VIDEO:
    case AUX_FUNC::CAMERA_ZOOM:
    case AUX_FUNC::CAMERA_MANUAL_FOCUS:
    case AUX_FUNC::CAMERA_AUTO_FOCUS:
    case AUX_FUNC::CAMERA_IMAGE_TRACKING:
    case AUX_FUNC::FENCE:
    case AUX_FUNC::AVOID_PROXIMITY:
        // No camera, fence or avoidance object in this system.
        break;
    case AUX_FUNC::MISSION_RESET:
        if (high) {
            hooks.mission_reset();
        }
        break;
    case AUX_FUNC::RELAY:
        relay_aux(0, pos);
        break;
    case AUX_FUNC::RELAY2:
        relay_aux(1, pos);
        break;
    case AUX_FUNC::RELAY3:
        relay_aux(2, pos);
        break;
    case AUX_FUNC::RELAY4:
        relay_aux(3, pos);
        break;
    case AUX_FUNC::RELAY5:
        relay_aux(4, pos);
        break;
    case AUX_FUNC::RELAY6:
        relay_aux(5, pos);
        break;
    case AUX_FUNC::LOST_VEHICLE_SOUND:
        if (!pos_is_middle(pos)) {
            hooks.lost_vehicle_sound(high);
        }
        break;
    case AUX_FUNC::MOTOR_ESTOP:
        if (!pos_is_middle(pos)) {
            SRV_Channels::set_emergency_stop(high);
        }
        break;
    case AUX_FUNC::RC_OVERRIDE_ENABLE:
        if (high) {
            // Goes through the channel set because disabling must also clear overrides already in
            // effect.
            rc().set_gcs_overrides_enabled(true);
        } else if (low) {
            rc().set_gcs_overrides_enabled(false);
        }
        break;
    case AUX_FUNC::CLEAR_WP:
        if (high) {
            hooks.mission_clear();
        }
        break;
    case AUX_FUNC::COMPASS_LEARN:
        if (high) {
            hooks.compass_learn_type3();
        }
        break;
    case AUX_FUNC::GPS_DISABLE:
        hooks.gps_force_disable(high);
        break;
    case AUX_FUNC::VISODOM_ALIGN:
        if (high) {
            hooks.visual_odometry_align_yaw();
        }
        break;
    case AUX_FUNC::DISARM:
        if (high) {
            hooks.disarm();
        }
        break;
    case AUX_FUNC::EKF_SOURCE_SET:
        // Passes the position as a number: 0 for LOW, 1 for MIDDLE and 2 for HIGH.
        hooks.estimator_source_set(uint8_t(pos));
        break;
    case AUX_FUNC::EKF_LANE_SWITCH:
        if (high) {
            hooks.estimator_lane_switch();
        }
        break;
    case AUX_FUNC::EKF_YAW_RESET:
        if (high) {
            hooks.estimator_yaw_reset();
        }
        break;
    case AUX_FUNC::GPS_DISABLE_YAW:
        hooks.gps_disable_yaw(high);
        break;
    case AUX_FUNC::DISABLE_AIRSPEED_USE:
        if (!pos_is_middle(pos)) {
            hooks.airspeed_use(high);
        }
        break;
    case AUX_FUNC::ARM_DISARM_AIRMODE:
        if (high) {
            hooks.arm();
        } else if (low) {
            hooks.disarm();
        }
        break;
    case AUX_FUNC::OPTFLOW_CAL:
        // The optical-flow front end never has a sensor here.
        ZV_HAL::send_status_text(SEVERITY_CRITICAL, "OptFlow Cal: failed sensor not enabled");
        break;
    case AUX_FUNC::PAUSE_LOGGING:
        hooks.logging_pause(high);
        break;
    case AUX_FUNC::ARM_EMERGENCY_STOP:
        if (low) {
            SRV_Channels::set_emergency_stop(true);
        } else {
            // The stop is released at both MIDDLE and HIGH, and before the arm request. MIDDLE
            // therefore lifts the stop without arming.
            SRV_Channels::set_emergency_stop(false);
            if (high) {
                hooks.arm();
            }
        }
        break;
    case AUX_FUNC::MAG_CAL:
        if (high) {
            // Calibration is refused while armed. MIDDLE neither starts nor cancels one.
            if (hal.util->get_soft_armed()) {
                ZV_HAL::send_status_text(SEVERITY_NOTICE, "Disarm to allow compass calibration");
            } else {
                hooks.compass_cal_start(true, true, COMPASS_CAL_DELAY_S);
            }
        } else if (low) {
            hooks.compass_cal_cancel();
        }
        break;
    case AUX_FUNC::BATTERY_MPPT_ENABLE:
        if (!pos_is_middle(pos)) {
            hooks.battery_mppt_power(high);
        }
        break;
    default:
        ZV_HAL::send_status_text(SEVERITY_INFO, "Invalid channel option (%u)", unsigned(f));
        return false;
    }
    return true;
}
