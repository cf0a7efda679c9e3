#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"

class Compass;

// Field offset caused by each of four motors, scaled by its output.
class Compass_PerMotor {
public:
    explicit Compass_PerMotor(Compass &compass);
    Compass_PerMotor(const Compass_PerMotor &) = delete;
    Compass_PerMotor &operator=(const Compass_PerMotor &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    bool enabled() const { return _enable.get() > 0; }
    // offset := the sum of the motor factors times each motor's scaled output (mGauss).
    void compensate(Vector3f &offset);

    // A motor output 0..1 as the compensation uses it: (output x voltage scale) ^ expo.
    static float scale_output(float output, float voltage_scale, float expo);

    // Scale from motor output to compensation input; nothing in this system sets it.
    void set_voltage_scale(float scale) { _voltage_scale = scale; }

private:
    float scaled_output(uint8_t motor);

    Compass &_compass;
    ZV_Int8 _enable;
    ZV_Float _expo;
    ZV_Vector3f _compensation[4];

    uint8_t _motor_map[4] = {};
    bool _have_motor_map = false;
    float _voltage_scale = 0.0f;
    // Set while a compensation measurement runs; nothing in this system starts one.
    bool _running = false;
};
