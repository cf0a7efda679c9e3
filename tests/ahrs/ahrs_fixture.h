#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "estimation/ahrs/ZV_AHRS.h"
#include "tests/ahrs/ahrs_sim.h"
#include "tests/hal/support/test_hal.h"

namespace ahrs_test {

// A started AHRS on the synthetic world, one update per simulated pass.
class AhrsFixture : public testing::Test {
protected:
    // Also run again by the table tests between their cases.
    void SetUp() override
    {
        test_hal::reset();
        sim = SimSensors();
        hooks = RecordingHooks();
        hal.util->persistent_data = {};
        hal.util->last_persistent_data = {};
    }

    // Construction, init and reset as the vehicle's start-up does them.
    ZV_AHRS &start(int8_t ekf_type = 3)
    {
        ahrs.reset(new ZV_AHRS());
        if (ekf_type != 3) {
            set_param("EKF_TYPE", ekf_type);
        }
        ahrs->set_sensors(&sim);
        ahrs->set_hooks(&hooks);
        ahrs->init();
        sim.sample();
        ahrs->reset();
        return *ahrs;
    }

    void run(float seconds)
    {
        const int steps = int(seconds / sim.loop_dt + 0.5f);
        for (int i = 0; i < steps; i++) {
            sim.step();
            ahrs->update(true);
        }
    }

    // An AHRS_ parameter by its name in the group.
    void set_param(const char *name, float value);

    float true_roll() const { return euler().x; }
    float true_pitch() const { return euler().y; }
    float true_yaw() const { return euler().z; }
    Vector3f euler() const
    {
        Vector3f e;
        sim.body_to_ned.to_euler(&e.x, &e.y, &e.z);
        return e;
    }

    SimSensors sim;
    RecordingHooks hooks;
    std::unique_ptr<ZV_AHRS> ahrs;
};

inline void AhrsFixture::set_param(const char *name, float value)
{
    for (const ZV_Param::GroupInfo *g = ZV_AHRS::var_info; g->type != ZV_PARAM_NONE; g++) {
        if (strcmp(g->name, name) == 0) {
            ZV_Param::set_value(zv_var_type(g->type), reinterpret_cast<uint8_t *>(ahrs.get()) + g->offset, value);
            return;
        }
    }
    FAIL() << "no parameter " << name;
}

} // namespace ahrs_test
