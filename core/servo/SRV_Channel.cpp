/*
 * Converts a scaled output value into a servo pulse width for one output. The type and full scale
 * come from set_angle() or set_range(), called directly or by aux_servo_function_setup() according
 * to the assigned function number. calc_pwm() then scales between the servo limits, unless a raw
 * pulse has been marked in SRV_Channels for this output.
 */
#include "core/servo/SRV_Channel.h"

#include "core/servo/SRV_Channels.h"

const ZV_Param::GroupInfo SRV_Channel::var_info[] = {
    ZV_GROUPINFO("MIN", 1, SRV_Channel, _servo_min, 1100),
    ZV_GROUPINFO("MAX", 2, SRV_Channel, _servo_max, 1900),
    ZV_GROUPINFO("TRIM", 3, SRV_Channel, _servo_trim, 1500),
    ZV_GROUPINFO("REVERSED", 4, SRV_Channel, _reversed, 0),
    ZV_GROUPINFO("FUNCTION", 5, SRV_Channel, _function, 0),
    ZV_GROUPEND,
};

SRV_Channel::SRV_Channel()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

// Full deflection is plus or minus angle around trim. The setup flag keeps
// aux_servo_function_setup() from replacing this choice later.
void SRV_Channel::set_angle(int16_t angle)
{
    _type_flags = TYPE_ANGLE | TYPE_SETUP;
    _high_out = uint16_t(angle);
}

void SRV_Channel::set_range(uint16_t high)
{
    _type_flags = TYPE_SETUP;
    _high_out = high;
}

// Clamps to 0..._high_out, then interpolates. With limits 1100 and 1900 and full scale 100, 25
// gives 1300, or 1700 when reversed.
uint16_t SRV_Channel::pwm_from_range(float scaled_value) const
{
    const int32_t lo = _servo_min.get();
    const int32_t hi = _servo_max.get();
    // Without a usable span or scale the lower limit is returned, which also avoids dividing by
    // zero.
    if (lo >= hi || _high_out == 0) {
        return uint16_t(lo);
    }
    const float top = float(_high_out);
    float v = scaled_value < 0.0f ? 0.0f : (scaled_value > top ? top : scaled_value);
    if (get_reversed()) {
        v = top - v;
    }
    return uint16_t(lo + int32_t(float(hi - lo) * v / top));
}

// Each side of trim has its own slope. With limits 1100 and 1900, trim 1500 and full scale 4500,
// 2250 gives 1700 and -2250 gives 1300; zero gives exactly trim.
uint16_t SRV_Channel::pwm_from_angle(float scaled_value) const
{
    const int32_t trim = _servo_trim.get();
    if (_high_out == 0) {
        return uint16_t(trim);
    }
    const float top = float(_high_out);
    float v = get_reversed() ? -scaled_value : scaled_value;
    // Clamping follows the sign flip and is symmetric, so reversal cannot exceed the limits.
    v = v < -top ? -top : (v > top ? top : v);
    if (v > 0.0f) {
        return uint16_t(trim + int32_t(float(_servo_max.get() - trim) * v / top));
    }
    return uint16_t(trim - int32_t(-v * float(trim - _servo_min.get()) / top));
}

uint16_t SRV_Channel::pwm_from_scaled_value(float scaled_value) const
{
    return is_angle_type() ? pwm_from_angle(scaled_value) : pwm_from_range(scaled_value);
}

void SRV_Channel::calc_pwm(float output_scaled)
{
    // A pulse given through set_output_pwm() takes priority and is not overwritten by the scaled
    // value.
    if (SRV_Channels::have_pwm(_ch_num)) {
        return;
    }
    if (SRV_Channels::get_emergency_stop() && should_e_stop(_function.get())) {
        // Zero passes through normal scaling: trim for an angle output, the minimum for a range
        // output, or the maximum if that is reversed.
        output_scaled = 0.0f;
    }
    _output_pwm = pwm_from_scaled_value(output_scaled);
}

void SRV_Channel::set_output_pwm(uint16_t pwm)
{
    _output_pwm = pwm;
    // Without this mark the next calc_pwm() would replace the raw pulse.
    SRV_Channels::mark_have_pwm(_ch_num);
}

bool SRV_Channel::is_motor(int16_t function)
{
    return (function >= k_motor1 && function <= k_motor8) || (function >= k_motor9 && function <= k_motor12);
}

// Classifies by function number alone; the caller checks separately whether a stop is active.
bool SRV_Channel::should_e_stop(int16_t function)
{
    return (function >= 30 && function <= 40) || function == 69 || function == 70 || function == 73 ||
           function == 74 || (function >= 81 && function <= 85);
}

// Supplies a default type and scale for known function numbers, and leaves an output alone once
// its type is set.
void SRV_Channel::aux_servo_function_setup()
{
    if (type_setup()) {
        return;
    }
    switch (_function.get()) {
    case 2:
    case 3:
    case 11:
    case 70:
    case 73:
    case 74:
    case 110:
        // Full scale is 100 here, so these functions take their value in percent of travel.
        set_range(100);
        break;
    case 31:
    case 32:
    case 41:
    case 81:
    case 126:
        set_range(1000);
        break;
    case 4:
    case 16 ... 21:
    case 24 ... 26:
    case 45 ... 47:
    case 75 ... 80:
    case 86:
    case 87:
    case 94 ... 109:
    case 124:
    case 125:
    case 127:
    case 140 ... 155:
        set_angle(4500);
        break;
    default:
        // Other functions stay without a type, so a later call can still set one up if the
        // function number changes.
        break;
    }
}
