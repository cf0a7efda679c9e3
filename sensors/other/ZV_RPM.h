#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * Engine or rotor speed sensors. No object is built in this system (ZV::rpm() is null), so
 * none of this is reached; the interface is what callers test against.
 */
class ZV_RPM {
public:
    static constexpr uint8_t RPM_MAX_INSTANCES = 2;

    enum RPM_Type : int8_t {
        RPM_TYPE_NONE = 0,
        RPM_TYPE_PWM = 1,
        RPM_TYPE_PIN = 2,
    };

    ZV_RPM();
    ZV_RPM(const ZV_RPM &) = delete;
    ZV_RPM &operator=(const ZV_RPM &) = delete;

    // Never set in this system.
    static ZV_RPM *get_singleton() { return nullptr; }

    uint8_t num_sensors() const { return _num_instances; }
    bool enabled(uint8_t instance) const;
    bool healthy(uint8_t instance) const;
    bool get_rpm(uint8_t instance, float &rpm_value) const;
    bool arming_checks(size_t buflen, char *buffer) const;

private:
    struct State {
        float rate_rpm = 0.0f;
        float signal_quality = 0.0f;
    };
    struct Params {
        ZV_Int8 type;
        ZV_Int8 pin;
        ZV_Float quality_min;
    };

    Params _params[RPM_MAX_INSTANCES];
    State _state[RPM_MAX_INSTANCES];
    uint8_t _num_instances = 0;
};

namespace ZV {
ZV_RPM *rpm();
}
