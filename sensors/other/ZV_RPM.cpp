/*
 * Answers RPM queries through a chain in which get_rpm needs healthy and healthy needs enabled,
 * and checks pin settings before arming. Sensors start with no type, no pin and a minimum quality
 * of 0.5.
 */
#include "sensors/other/ZV_RPM.h"

#include "core/hal/ZV_HAL.h"

ZV_RPM::ZV_RPM()
{
    for (Params &p : _params) {
        p.type.set(RPM_TYPE_NONE);
        p.pin.set(-1);
        p.quality_min.set(0.5f);
    }
}

bool ZV_RPM::enabled(uint8_t instance) const
{
    return instance < _num_instances && _params[instance].type.get() != RPM_TYPE_NONE;
}

bool ZV_RPM::healthy(uint8_t instance) const
{
    // The limit is inclusive: a quality of exactly 0.5 passes the default.
    return enabled(instance) && _state[instance].signal_quality >= _params[instance].quality_min.get();
}

bool ZV_RPM::get_rpm(uint8_t instance, float &rpm_value) const
{
    // On false, rpm_value keeps whatever the caller had in it.
    if (!healthy(instance)) {
        return false;
    }
    rpm_value = _state[instance].rate_rpm;
    return true;
}

bool ZV_RPM::arming_checks(size_t buflen, char *buffer) const
{
    // Covers all possible instances, not just those counted in _num_instances, so a type set
    // without a running sensor is checked too.
    for (uint8_t i = 0; i < RPM_MAX_INSTANCES; i++) {
        const int8_t type = _params[i].type.get();
        if (type != RPM_TYPE_PWM && type != RPM_TYPE_PIN) {
            continue;
        }
        const unsigned n = unsigned(i + 1);
        const int8_t pin = _params[i].pin.get();
        if (pin == -1) {
            ZV_HAL::Util::snprintf(buffer, buflen, "RPM%u_PIN not set", n);
            return false;
        }
        if (!hal.gpio->valid_pin(uint8_t(pin))) {
            uint8_t servo_ch;
            if (hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
                // The channel is printed plus one: channel 8 appears as SERVO9.
                ZV_HAL::Util::snprintf(buffer, buflen, "RPM%u_PIN=%d, set SERVO%u_FUNCTION=-1", n, int(pin),
                                       unsigned(servo_ch + 1));
            } else {
                ZV_HAL::Util::snprintf(buffer, buflen, "RPM%u_PIN=%d invalid", n, int(pin));
            }
            return false;
        }
    }
    return true;
}

ZV_RPM *ZV::rpm()
{
    return ZV_RPM::get_singleton();
}
