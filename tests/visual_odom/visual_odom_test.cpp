/*
 * Feeds poses, speeds and position deltas to the visual odometry front end and checks what comes
 * out at a recording AHRS. The fixture connects that fake through the hooks, tests choose a
 * backend by parameter, and the simulated clock decides health and how long a reset is ignored.
 * Results are read back from the fake's vectors, while its public fields set what the AHRS answers
 * when a backend or the pre-arm check asks for yaw, attitude or position. The backend exists only
 * after the type is set and init has run, in that order.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/math/zv_math.h"
#include "sensors/visual_odom/ZV_VisualOdom.h"
#include "sensors/visual_odom/ZV_VisualOdom_IntelT265.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace {

// The AHRS as visual odometry sees it, and the records it logs.
class FakeAhrs : public ZV_VisualOdom_Hooks {
public:
    // One pose as handed over after scaling, alignment and error limits, so tests compare outputs
    // and not the raw camera input.
    struct Pose {
        Vector3f pos;
        Quaternion att;
        float pos_err;
        float ang_err;
        uint32_t time_ms;
        uint16_t delay_ms;
    };
    std::vector<Pose> poses;
    std::vector<Vector3f> velocities;
    std::vector<Vector3f> odom_delta_pos;
    // VISP and VISV records: id and Ign.
    std::vector<std::pair<uint8_t, uint8_t>> records;

    // Answers to the AHRS queries. By default yaw and attitude are available, at zero and level,
    // while a position is not.
    bool have_yaw = true;
    float yaw = 0.0f;
    bool have_attitude = true;
    Quaternion attitude;
    bool have_position = false;
    Vector3f position;

    void ahrs_write_ext_nav_data(const Vector3f &pos, const Quaternion &att, float pos_err, float ang_err,
                                 uint32_t time_ms, uint16_t delay_ms, uint32_t) override
    {
        poses.push_back({pos, att, pos_err, ang_err, time_ms, delay_ms});
    }
    void ahrs_write_ext_nav_velocity(const Vector3f &vel, float, uint32_t, uint16_t) override
    {
        velocities.push_back(vel);
    }
    void ahrs_write_body_frame_odom(float, const Vector3f &delta_pos, const Vector3f &, float, uint32_t, uint16_t,
                                    const Vector3f &) override
    {
        odom_delta_pos.push_back(delta_pos);
    }
    // The value is written even when the answer is false, so a caller has to go by the return
    // value and not by a changed output.
    bool ahrs_yaw_for_alignment(float &y) const override
    {
        y = yaw;
        return have_yaw;
    }
    bool ahrs_attitude(Quaternion &att) const override
    {
        att = attitude;
        return have_attitude;
    }
    bool ahrs_position_NED(Vector3f &pos) const override
    {
        pos = position;
        return have_position;
    }
    bool should_log() const override { return true; }
    void write_log_record(const void *record, uint8_t size) override
    {
        // The record arrives as raw bytes with its id in the third one. Ign is read for ids 168
        // and 169; other records are stored with 0 there.
        const uint8_t *b = static_cast<const uint8_t *>(record);
        const uint8_t id = b[2];
        // Ign follows Rst, one before the last byte.
        records.emplace_back(id, (id == 168 || id == 169) ? b[size - 2] : 0);
    }
};

class VisualOdom : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb_test::reset();
        cb_test::advance_ms(1000);
        odom.set_hooks(&ahrs);
    }
    // The hooks point at the fixture's own ahrs, so they are detached before the members are
    // destroyed.
    void TearDown() override { odom.set_hooks(nullptr); }

    // The type has to be set before init, which creates the backend from it.
    void start(ZV_VisualOdom::VisualOdom_Type type)
    {
        set("_TYPE", float(type));
        odom.init();
    }
    void set(const char *name, float value)
    {
        // A failed ASSERT in a helper leaves only the helper; the test body goes on with the old
        // parameter value.
        ASSERT_TRUE(cb_test::set_param(&odom, ZV_VisualOdom::var_info, name, value)) << name;
    }
    // Sends a pose stamped with the simulated time in milliseconds, with roll and pitch zero and
    // yaw in degrees. The defaults are a good quality and errors inside the limits, so a test
    // names only what it varies.
    void pose(float x, float y, float z, float yaw_deg = 0, uint8_t reset = 0, int8_t quality = 100,
              float pos_err = 0.5f, float ang_err = 0.5f)
    {
        odom.handle_pose_estimate(0, cb_test::now_us() / 1000, x, y, z, 0.0f, 0.0f, radians(yaw_deg), pos_err,
                                  ang_err, reset, quality);
    }

    FakeAhrs ahrs;
    ZV_VisualOdom odom;
};

TEST_F(VisualOdom, PassThroughScalesBoundsTheErrorsAndDropsLowQuality)
{
    // Parameters changed after this still have to take effect: scale 2 turns (1, 2, 3) into (2, 4,
    // 6), and a delay of -5 ms comes out as 0.
    start(ZV_VisualOdom::VisualOdom_Type::MAV);
    set("_SCALE", 2.0f);
    set("_QUAL_MIN", 50);
    set("_DELAY_MS", -5);
    const struct {
        float pos_err, ang_err, want_pos_err, want_ang_err;
    } rows[] = {
        {0.05f, 0.01f, 0.2f, 0.2f},   // floors are the noise settings
        {500.0f, 3.0f, 100.0f, 1.5f}, // ceilings
        {1.0f, 0.7f, 1.0f, 0.7f},
    };
    for (const auto &r : rows) {
        // Quality 60 is above the minimum of 50, so each row reaches the AHRS and only the error
        // limits differ.
        pose(1, 2, 3, 0, 0, 60, r.pos_err, r.ang_err);
        ASSERT_FALSE(ahrs.poses.empty());
        EXPECT_EQ(ahrs.poses.back().pos, Vector3f(2, 4, 6));
        EXPECT_FLOAT_EQ(ahrs.poses.back().pos_err, r.want_pos_err);
        EXPECT_FLOAT_EQ(ahrs.poses.back().ang_err, r.want_ang_err);
        EXPECT_EQ(ahrs.poses.back().delay_ms, 0);
    }
    // Quality 40 below the minimum: logged as ignored, never to the AHRS.
    const size_t given = ahrs.poses.size();
    pose(1, 2, 3, 0, 0, 40);
    EXPECT_EQ(ahrs.poses.size(), given);
    ASSERT_FALSE(ahrs.records.empty());
    EXPECT_EQ(ahrs.records.back(), std::make_pair(uint8_t(168), uint8_t(1)));
    // Speeds follow the same quality rule as poses, but are logged under id 169.
    odom.handle_vision_speed_estimate(0, 0, Vector3f(1, 0, 0), 0, 40);
    EXPECT_TRUE(ahrs.velocities.empty());
    EXPECT_EQ(ahrs.records.back(), std::make_pair(uint8_t(169), uint8_t(1)));
}

TEST_F(VisualOdom, HealthAndPreArmFollowTheUpdates)
{
    char msg[51] = {};
    // With the type left at its default the check passes, so a unit without a camera can still
    // arm.
    EXPECT_TRUE(odom.pre_arm_check(msg, sizeof(msg)));
    set("_TYPE", 1);
    // The type is enabled but init has not run, so there is no backend, which the check reports as
    // out of memory.
    EXPECT_FALSE(odom.pre_arm_check(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "out of memory");
    odom.init();
    EXPECT_FALSE(odom.pre_arm_check(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "not healthy");
    pose(0, 0, 0);
    EXPECT_TRUE(odom.healthy());
    EXPECT_TRUE(odom.pre_arm_check(msg, sizeof(msg)));
    // 300 ms without an update is already too long; health needs a steady flow of data.
    cb_test::advance_ms(300);
    EXPECT_FALSE(odom.healthy());
}

TEST_F(VisualOdom, TrackingCameraIgnoresOneSecondAfterItsResetButVoxlDoesNot)
{
    start(ZV_VisualOdom::VisualOdom_Type::IntelT265);
    pose(1, 0, 0, 0, 0);
    ASSERT_EQ(ahrs.poses.size(), 1u);
    // The counter going from 0 to 1 marks a reset. This pose is itself dropped and starts the
    // ignore period.
    pose(1, 0, 0, 0, 1);
    cb_test::advance_ms(500);
    pose(1, 0, 0, 0, 1);
    odom.handle_vision_speed_estimate(0, 0, Vector3f(1, 0, 0), 1, 100);
    EXPECT_EQ(ahrs.poses.size(), 1u);
    EXPECT_TRUE(ahrs.velocities.empty());
    // 500 + 501 = 1001 ms since the reset, just past the second. The counter has stayed at 1, so
    // the poses in between did not restart the period.
    cb_test::advance_ms(501);
    pose(1, 0, 0, 0, 1);
    EXPECT_EQ(ahrs.poses.size(), 2u);

    // Built directly on the same front end, so its output lands in the same fake; the flag selects
    // the behaviour without an ignore period.
    ZV_VisualOdom_IntelT265 voxl(odom, true);
    FakeAhrs before = ahrs;
    Quaternion level;
    voxl.handle_pose_estimate(0, 0, 5, 0, 0, level, 0.5f, 0.5f, 0, 100);
    // A reset moves the camera's origin: the position carries on from where it was.
    voxl.handle_pose_estimate(0, 0, 0, 0, 0, level, 0.5f, 0.5f, 1, 100);
    // Both poses count, the one with the new reset counter included.
    ASSERT_EQ(ahrs.poses.size(), before.poses.size() + 2);
    EXPECT_NEAR((ahrs.poses.back().pos - Vector3f(5, 0, 0)).length(), 0.0f, 1e-4f);
    EXPECT_TRUE(cb_test::has_text("VisOdom: reset"));
}

TEST_F(VisualOdom, YawAlignmentKeepsTheReportedPositionInPlace)
{
    start(ZV_VisualOdom::VisualOdom_Type::IntelT265);
    // No AHRS yaw yet: the camera's own frame.
    ahrs.have_yaw = false;
    // A missing yaw does not hold poses back; the alignment is put off until the AHRS has one.
    pose(10, 0, 0);
    ASSERT_EQ(ahrs.poses.size(), 1u);
    const Vector3f before = ahrs.poses.back().pos;

    ahrs.have_yaw = true;
    ahrs.yaw = radians(90);
    // Turning the camera frame by 90 degrees alone would move (10, 0, 0) to (0, 10, 0). The
    // alignment also shifts the position by (10, -10, 0), so the AHRS sees no jump.
    pose(10, 0, 0);
    ASSERT_EQ(ahrs.poses.size(), 2u);
    EXPECT_NEAR((ahrs.poses.back().pos - before).length(), 0.0f, 1e-4f);
    EXPECT_NEAR(degrees(ahrs.poses.back().att.get_euler_yaw()), 90.0f, 0.01f);
    EXPECT_TRUE(cb_test::has_text("VisOdom: yaw shifted 90 to 90 deg"));
    // Moving 1 m along the camera's x now moves east.
    pose(11, 0, 0);
    EXPECT_NEAR((ahrs.poses.back().pos - (before + Vector3f(0, 1, 0))).length(), 0.0f, 1e-4f);

    // Position alignment onto the AHRS's.
    ahrs.have_position = true;
    ahrs.position = Vector3f(-3, 4, -2);
    // Horizontal only: x and y go to the AHRS's -3 and 4, while z keeps its earlier value instead
    // of becoming -2.
    odom.align_position_to_ahrs(true, false);
    pose(11, 0, 0);
    EXPECT_NEAR(ahrs.poses.back().pos.x, -3.0f, 1e-4f);
    EXPECT_NEAR(ahrs.poses.back().pos.y, 4.0f, 1e-4f);
    EXPECT_NEAR(ahrs.poses.back().pos.z, before.z, 1e-4f);
}

TEST_F(VisualOdom, CameraPreArmComparesItsAttitudeWithTheAhrs)
{
    start(ZV_VisualOdom::VisualOdom_Type::IntelT265);
    // The camera check needs a recent pose first, or it would stop at not healthy.
    pose(0, 0, 0, 0);
    char msg[51] = {};
    EXPECT_TRUE(odom.pre_arm_check(msg, sizeof(msg))) << msg;
    ahrs.attitude.from_euler(radians(15), 0, 0);
    EXPECT_FALSE(odom.pre_arm_check(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "roll/pitch diff 15.0 deg (>10)");
    // The difference is compared and printed without its sign, so -20 degrees reads as 20.0.
    ahrs.attitude.from_euler(0, 0, radians(-20));
    EXPECT_FALSE(odom.pre_arm_check(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "yaw diff 20.0 deg (>10)");
    // The fake still hands out the 20 degree yaw, but the false return has to win over comparing
    // it.
    ahrs.have_attitude = false;
    EXPECT_FALSE(odom.pre_arm_check(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "waiting for AHRS attitude");
}

TEST_F(VisualOdom, PositionDeltaIsRotatedIntoTheBodyFrame)
{
    start(ZV_VisualOdom::VisualOdom_Type::MAV);
    set("_ORIENT", ROTATION_YAW_90);
    mavlink_vision_position_delta_t d{};
    d.position_delta[0] = 1.0f;
    d.time_delta_usec = 20000;
    d.confidence = 80;
    mavlink_message_t msg;
    mavlink_status_t status{};
    // Packed into a real message, so the decoding is tested along with the rotation.
    mavlink_msg_vision_position_delta_encode_status(1, 1, &status, &msg, &d);
    odom.handle_vision_position_delta_msg(msg);
    ASSERT_EQ(ahrs.odom_delta_pos.size(), 1u);
    // One metre along the camera's x, turned by a yaw of 90 degrees, is one metre along the body's
    // y.
    EXPECT_NEAR((ahrs.odom_delta_pos[0] - Vector3f(0, 1, 0)).length(), 0.0f, 1e-5f);
    EXPECT_TRUE(odom.healthy());
    EXPECT_EQ(ahrs.records.back().first, 167);
}

} // namespace
