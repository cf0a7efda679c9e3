/*
 * Estimates the magnetic field of four motors from the outputs last sent to them, so that it can
 * be compensated. compensate() sums a stored factor vector per motor times scaled_output(), which
 * finds the motor's channel, reads its PWM value and shapes it with scale_output(). The channel
 * map is looked up on first use and kept once all four motors are found.
 */
#include "sensors/compass/Compass_PerMotor.h"

#include <math.h>

#include "core/hal/ZV_HAL.h"
#include "sensors/compass/Compass.h"

#include <type_traits>

// Describes one element of an array member, taking its offset and value type from the element
// itself. Each defaults to 0, which adds no offset.
#define PMOT_PARAM(name, idx, element)                                                                      \
    {                                                                                                       \
        name, uint32_t(offsetof(Compass_PerMotor, element)), ZV_Param::ParamDefault(0.0f), 0, idx,         \
            std::remove_reference<decltype(static_cast<Compass_PerMotor *>(nullptr)->element)>::type::vtype \
    }

const ZV_Param::GroupInfo Compass_PerMotor::var_info[] = {
    ZV_GROUPINFO_FLAGS("_EN", 1, Compass_PerMotor, _enable, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("_EXP", 2, Compass_PerMotor, _expo, 0.65f),
    PMOT_PARAM("1", 3, _compensation[0]),
    PMOT_PARAM("2", 4, _compensation[1]),
    PMOT_PARAM("3", 5, _compensation[2]),
    PMOT_PARAM("4", 6, _compensation[3]),
    ZV_GROUPEND,
};

Compass_PerMotor::Compass_PerMotor(Compass &compass) : _compass(compass)
{
    ZV_Param::setup_object_defaults(this, var_info);
}

float Compass_PerMotor::scaled_output(uint8_t motor)
{
    if (!_have_motor_map) {
        // Servo functions 33..36 are motors 1..4.
        bool all = true;
        // The lookup stands before "&& all", so it runs for all four motors even after one was not
        // found. An incomplete map is looked up again on the next call.
        for (uint8_t i = 0; i < 4; i++) {
            all = _compass.hooks().find_function_channel(uint8_t(33 + i), _motor_map[i]) && all;
        }
        _have_motor_map = all;
        if (!_have_motor_map) {
            return 0.0f;
        }
    }
    if (hal.rcout == nullptr) {
        return 0.0f;
    }
    const uint16_t pwm = hal.rcout->read_last_sent(_motor_map[motor]);
    // Maps -1..1 to 0..1: a centred PWM gives 0.5, which with voltage scale 1 and exponent 0.65
    // becomes about 0.64.
    return scale_output((hal.rcout->scale_esc_to_unity(pwm) + 1.0f) * 0.5f, _voltage_scale, _expo.get());
}

float Compass_PerMotor::scale_output(float output, float voltage_scale, float expo)
{
    const float base = output * voltage_scale;
    // powf(0, e) is 1 for e == 0 and infinite for e < 0: no scaled output gives no offset.
    if (output <= 0.0f || base <= 0.0f) {
        return 0.0f;
    }
    return powf(base, expo);
}

void Compass_PerMotor::compensate(Vector3f &offset)
{
    // Cleared first, so the caller gets a zero offset, not an old one, while a measurement runs.
    offset.zero();
    if (_running) {
        return;
    }
    for (uint8_t i = 0; i < 4; i++) {
        offset += _compensation[i].get() * scaled_output(i);
    }
}
