#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

#include "estimation/ahrs/ZV_AHRS.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ahrs/ahrs_sim.h"
#include "tests/hal/support/test_hal.h"

using namespace ahrs_test;

namespace {

// A receiver that also reports its accuracy, as one the filter can align to.
class ReportingGps : public SimSensors {
public:
    bool reports_accuracy = false;
    bool gps_horizontal_accuracy(float &hacc) const override { return report(hacc, 1.0f); }
    bool gps_vertical_accuracy(float &vacc) const override { return report(vacc, 1.5f); }
    bool gps_speed_accuracy(float &sacc) const override { return report(sacc, 0.3f); }
    bool gps_have_vertical_velocity() const override { return reports_accuracy; }
    uint16_t gps_hdop() const override { return reports_accuracy ? 90 : 9999; }

private:
    bool report(float &out, float value) const
    {
        out = value;
        return reports_accuracy;
    }
};

// The notify flags the AHRS last set.
class NotifyHooks : public RecordingHooks {
public:
    bool gps_fusion = false, gps_glitching = false, have_pos_abs = false;
    void notify_gps_fusion(bool on) override { gps_fusion = on; }
    void notify_gps_glitching(bool on) override { gps_glitching = on; }
    void notify_have_pos_abs(bool on) override { have_pos_abs = on; }
};

// The AHRS built with the navigation filter, on the synthetic world of the attitude tests:
// a unit resting at an attitude with a compass and a GPS fix.
struct FilterInAhrs {
    ReportingGps sim;
    NotifyHooks hooks;
    std::unique_ptr<ZV_AHRS> ahrs;

    FilterInAhrs()
    {
        test_hal::reset();
        // The data-access layer reads the AHRS's sensors live, as on the board.
        ZV::dal().set_sources(nullptr, nullptr);
        ZV::dal().set_replay(false);
        sim.fix = 3;
        sim.location = Location(475000000, 82500000, 43000, Location::AltFrame::ABSOLUTE);
        sim.set_attitude_deg(10.0f, -5.0f, 60.0f);
        ahrs.reset(new ZV_AHRS());
        ahrs->set_sensors(&sim);
        ahrs->set_hooks(&hooks);
        ahrs->init();
        sim.sample();
        ahrs->reset();
    }

    void run_steps(int steps)
    {
        for (int i = 0; i < steps; i++) {
            sim.step();
            if (i % 10 == 0) {
                sim.fix_ms = ZV_HAL::millis();
            }
            ahrs->update(true);
        }
    }

    // How many records of the type the hooks took.
    int count(uint8_t msgid) const
    {
        return int(std::count_if(hooks.records.begin(), hooks.records.end(),
                                 [&](const RecordingHooks::Record &r) { return r.bytes.size() > 2 && r.bytes[2] == msgid; }));
    }
};

// The filter starts, aligns and takes over, and what the AHRS publishes then agrees with the
// world.
TEST(EkfInAhrs, FilterTakesOverAndAgreesWithTheWorld)
{
    FilterInAhrs unit;
    SimSensors &sim = unit.sim;
    std::unique_ptr<ZV_AHRS> &ahrs = unit.ahrs;
    unit.run_steps(40 * 50);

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
    // At rest the corrected delta velocity, turned north-east-down with gravity taken out, is
    // nothing; the raw one carries gravity in the tilted body's axes.
    Vector3f dv;
    float dt = 0.0f;
    ahrs->getCorrectedDeltaVelocityNED(dv, dt);
    ASSERT_GT(dt, 0.0f);
    EXPECT_LT(dv.length() / dt, 0.1f);
}

// While the filter is active the AHRS answers the compass, height-above-ground, wind and
// airspeed queries from it, not from the direction-cosine estimator beside it.
TEST(EkfInAhrs, QueriesAreAnsweredByTheActiveFilter)
{
    FilterInAhrs unit;
    std::unique_ptr<ZV_AHRS> &ahrs = unit.ahrs;
    unit.ahrs->set_wind_estimation_enabled(true);
    unit.run_steps(40 * 50);
    ASSERT_EQ(ahrs->active_EKF_type(), ZV_AHRS::EKFType::THREE);
    EXPECT_TRUE(ahrs->use_compass());
    float hagl = 0.0f;
    // No range finder: the filter has no terrain, and the AHRS none either.
    EXPECT_FALSE(ahrs->get_hagl(hagl));
    // At rest the filter learns no wind, so there is neither a wind nor an airspeed from it.
    Vector3f wind;
    EXPECT_FALSE(ahrs->wind_estimate(wind));
    float airspeed = 0.0f;
    ZV_AHRS::AirspeedEstimateType type;
    ahrs->airspeed_estimate(airspeed, type);
    EXPECT_NE(type, ZV_AHRS::AirspeedEstimateType::EKF3_SYNTHETIC);
    // The lane is not yet aiding itself with this world's GPS, and without aiding there is no
    // airspeed vector either.
    Vector3f tas;
    const VodUVA3_core *core = ahrs->EKF3().core(0);
    ASSERT_EQ(core->aidingMode(), 1);
    EXPECT_FALSE(ahrs->airspeed_vector_true(tas));

    // Heading from the GPS alone: the filter stops using the compass; the direction-cosine
    // estimator would still use it.
    ahrs->EKF3().sources().yaw(0).set(2);
    unit.run_steps(2);
    ASSERT_EQ(ahrs->active_EKF_type(), ZV_AHRS::EKFType::THREE);
    EXPECT_TRUE(ahrs->dcm().use_compass());
    EXPECT_FALSE(ahrs->use_compass());
}

// Each lane logs its records once per filter step; the primary alone its covariance and
// flow records; EK3_LOG_LEVEL 1 keeps only the health record.
TEST(EkfInAhrs, FilterRecordsGoToTheLogOncePerStep)
{
    FilterInAhrs unit;
    unit.run_steps(20 * 50);
    ASSERT_EQ(unit.ahrs->active_EKF_type(), ZV_AHRS::EKFType::THREE);
    unit.hooks.records.clear();
    unit.ahrs->Log_Write();
    unit.ahrs->Log_Write();
    for (uint8_t id : {44, 45, 46, 47, 48, 51, 52, 53, 55, 56}) {
        EXPECT_EQ(unit.count(id), 1) << "record " << int(id);
    }
    // The timing record counts the filter steps since the lane started: about 20 s of them.
    for (const RecordingHooks::Record &r : unit.hooks.records) {
        if (r.bytes[2] == 53) {
            ASSERT_EQ(r.bytes.size(), 48u);
            uint32_t count;
            float ekf_min, ekf_max;
            memcpy(&count, &r.bytes[12], 4);
            memcpy(&ekf_min, &r.bytes[24], 4);
            memcpy(&ekf_max, &r.bytes[28], 4);
            EXPECT_GT(count, 500u);
            EXPECT_GT(ekf_min, 0.0f);
            EXPECT_LE(ekf_min, ekf_max);
        }
    }
    bool found = false;
    for (const RecordingHooks::Record &r : unit.hooks.records) {
        if (r.bytes[2] == 44) {
            ASSERT_EQ(r.bytes.size(), 56u);
            int16_t roll, pitch;
            uint16_t yaw;
            memcpy(&roll, &r.bytes[12], 2);
            memcpy(&pitch, &r.bytes[14], 2);
            memcpy(&yaw, &r.bytes[16], 2);
            EXPECT_NEAR(roll, 1000, 50);
            EXPECT_NEAR(pitch, -500, 50);
            EXPECT_NEAR(yaw, 6000, 200);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    unit.ahrs->EKF3()._log_level.set(1);
    unit.run_steps(1);
    unit.hooks.records.clear();
    unit.ahrs->Log_Write();
    EXPECT_EQ(unit.count(47), 1);
    for (uint8_t id : {44, 45, 46, 48, 51, 52, 53, 55, 56}) {
        EXPECT_EQ(unit.count(id), 0) << "record " << int(id);
    }
}

// The vehicle's GPS and position lights follow the filter's status word: in use, glitching
// (a 50 m jump the gates refuse), and an absolute position, each set and cleared with it.
TEST(EkfInAhrs, NotifyFlagsFollowTheFilterStatus)
{
    FilterInAhrs unit;
    unit.sim.reports_accuracy = true;
    struct Flags {
        bool fusion, glitching, pos_abs;
    };
    Flags seen_on{}, seen_off{};
    auto step_and_compare = [&unit, &seen_on, &seen_off](int steps) {
        for (int i = 0; i < steps; i++) {
            unit.run_steps(1);
            if (unit.ahrs->active_EKF_type() != ZV_AHRS::EKFType::THREE) {
                continue;
            }
            const uint32_t status = unit.ahrs->EKF3().getFilterStatus();
            const Flags want{(status & VodUVA3_core::USING_GPS) != 0, (status & VodUVA3_core::GPS_GLITCHING) != 0,
                             (status & VodUVA3_core::HORIZ_POS_ABS) != 0};
            ASSERT_EQ(unit.hooks.gps_fusion, want.fusion) << i;
            ASSERT_EQ(unit.hooks.gps_glitching, want.glitching) << i;
            ASSERT_EQ(unit.hooks.have_pos_abs, want.pos_abs) << i;
            seen_on.fusion |= want.fusion;
            seen_on.glitching |= want.glitching;
            seen_on.pos_abs |= want.pos_abs;
            seen_off.fusion |= !want.fusion;
            seen_off.glitching |= !want.glitching;
            seen_off.pos_abs |= !want.pos_abs;
        }
    };
    // The gyro biases are learnt before the GPS is taken up.
    const VodUVA3_core *core = unit.ahrs->EKF3().core(0);
    for (int s = 0; s < 120 && (core == nullptr || core->aidingMode() != uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE)); s++) {
        step_and_compare(50);
        core = unit.ahrs->EKF3().core(0);
    }
    step_and_compare(5 * 50);
    ASSERT_EQ(core->aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
    EXPECT_TRUE(unit.hooks.gps_fusion);
    EXPECT_TRUE(unit.hooks.have_pos_abs);
    EXPECT_FALSE(unit.hooks.gps_glitching);
    unit.sim.location.offset(50.0f, 0.0f);
    step_and_compare(5 * 50);
    EXPECT_TRUE(seen_on.glitching);
    EXPECT_TRUE(seen_off.fusion);
    EXPECT_TRUE(seen_off.pos_abs);
}

} // namespace
