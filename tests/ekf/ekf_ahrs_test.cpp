#include <gtest/gtest.h>

#include <algorithm>

#include "estimation/ahrs/ZV_AHRS.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ahrs/ahrs_sim.h"
#include "tests/hal/support/test_hal.h"

using namespace ahrs_test;

namespace {

// The AHRS built with the navigation filter, on the synthetic world of the attitude tests:
// a unit resting at an attitude with a compass and a GPS fix. The filter starts, aligns and
// takes over, and what the AHRS publishes then agrees with the world.
TEST(EkfInAhrs, FilterTakesOverAndAgreesWithTheWorld)
{
    test_hal::reset();
    // The data-access layer reads the AHRS's sensors live, as on the board.
    ZV::dal().set_sources(nullptr, nullptr);
    ZV::dal().set_replay(false);
    SimSensors sim;
    RecordingHooks hooks;
    sim.fix = 3;
    sim.location = Location(475000000, 82500000, 43000, Location::AltFrame::ABSOLUTE);
    sim.set_attitude_deg(10.0f, -5.0f, 60.0f);
    std::unique_ptr<ZV_AHRS> ahrs(new ZV_AHRS(ZV_AHRS::FLAG_NAV_FILTER));
    ahrs->set_sensors(&sim);
    ahrs->set_hooks(&hooks);
    ahrs->init();
    sim.sample();
    ahrs->reset();
    for (int i = 0; i < 40 * 50; i++) {
        sim.step();
        if (i % 10 == 0) {
            sim.fix_ms = ZV_HAL::millis();
        }
        ahrs->update(true);
    }

    const auto &texts = test_hal::state().status_texts;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "AHRS: EKF3 active"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "EKF3 IMU0 initialised"), 1);
    ASSERT_EQ(ahrs->active_EKF_type(), ZV_AHRS::EKFType::THREE);
    const VodUVA3_core *core = ahrs->EKF3().core(0);
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->tiltAligned());
    EXPECT_TRUE(core->use_compass());
    EXPECT_TRUE(core->yawAligned());
    EXPECT_TRUE(ahrs->healthy());

    Vector3f truth;
    sim.body_to_ned.to_euler(&truth.x, &truth.y, &truth.z);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_roll(), truth.x), 0.0f, 0.5f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_pitch(), truth.y), 0.0f, 0.5f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_yaw(), truth.z), 0.0f, 2.0f);
    Location loc;
    ASSERT_TRUE(ahrs->get_location(loc));
    EXPECT_LT(loc.get_distance(sim.location), 1.0f);
    // The direction-cosine estimator stays beside it as the secondary estimate.
    Vector3f secondary;
    EXPECT_TRUE(ahrs->get_secondary_attitude(secondary));
}

} // namespace
