// A vision system on the ground station's link feeds the unit's visual odometry: the ground
// station sees the vision sensor healthy while poses arrive and unhealthy once they stop, and
// odometry in a frame it does not take keeps it so.
#include <gtest/gtest.h>

#include "tests/gcs/support/peer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(UnitWithVision, VisionPosesFromTheLinkKeepTheVisionSensorHealthyWhileTheyArrive)
{
    constexpr double DURATION_S = 20;
    constexpr double POSES_FROM_S = 6;
    constexpr double POSES_TO_S = 12;
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", DURATION_S);
    settings.defaults += "VISO_TYPE 1\n";
    Scenario s(settings);
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    for (double t = POSES_FROM_S; t < POSES_TO_S; t += 0.1) {
        s.world().at(t, [&gcs, t] {
            mavlink_vision_position_estimate_t p{};
            p.usec = uint64_t(t * 1e6);
            p.x = float(t);
            p.covariance[0] = NAN;
            gcs.send(mavlink_msg_vision_position_estimate_encode_status, p);
        });
    }
    // Odometry in frames other than local and body FRD is not taken.
    for (double t = POSES_TO_S; t < DURATION_S; t += 0.1) {
        s.world().at(t, [&gcs, t] {
            mavlink_odometry_t o{};
            o.time_usec = uint64_t(t * 1e6);
            o.q[0] = 1.0f;
            o.frame_id = MAV_FRAME_LOCAL_NED;
            o.child_frame_id = MAV_FRAME_BODY_FRD;
            o.pose_covariance[0] = NAN;
            gcs.send(mavlink_msg_odometry_encode_status, o);
        });
    }
    ASSERT_EQ(scenario::run_unit(s), 0);

    size_t healthy_during = 0, during = 0, healthy_after = 0, after = 0;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_SYS_STATUS)) {
        const double t = double(r->at_us) * 1e-6;
        mavlink_sys_status_t m;
        mavlink_msg_sys_status_decode(&r->msg, &m);
        EXPECT_TRUE(m.onboard_control_sensors_present & MAV_SYS_STATUS_SENSOR_VISION_POSITION);
        const bool healthy = (m.onboard_control_sensors_health & MAV_SYS_STATUS_SENSOR_VISION_POSITION) != 0;
        if (t > POSES_FROM_S + 0.5 && t < POSES_TO_S) {
            during++;
            healthy_during += healthy;
        } else if (t > POSES_TO_S + 0.5) {
            after++;
            healthy_after += healthy;
        }
    }
    EXPECT_GE(during, 4u);
    EXPECT_EQ(healthy_during, during);
    EXPECT_GE(after, 4u);
    EXPECT_EQ(healthy_after, 0u);
}
