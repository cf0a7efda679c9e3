// The unit boots in AUTO and follows a vehicle that reports its position on serial 1: the
// ground station turns the safety off, the vehicle's HEARTBEAT makes it the target (and gets
// its streams requested), and the pan and tilt outputs move toward where it is.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint16_t TRIM_US = 1500;
// Clearly off centre.
constexpr uint16_t MOVED_US = 100;

// Reports every 200 ms for ms.
void keep_reporting(VehicleWorld &w, float north_m, float east_m, float up_m, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 200) {
        w.report_position(w.target, north_m, east_m, up_m);
        w.sleep_ms(200);
    }
}

std::vector<const Received *> stream_requests(const ScriptedPeer &peer, uint8_t stream_id)
{
    std::vector<const Received *> out;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_REQUEST_DATA_STREAM)) {
        mavlink_request_data_stream_t req;
        mavlink_msg_request_data_stream_decode(&r->msg, &req);
        if (req.req_stream_id == stream_id && req.target_system == 1 && req.req_message_rate == 1 &&
            req.start_stop == 1) {
            out.push_back(r);
        }
    }
    return out;
}

TEST(TrackingScenario, TheAntennaTurnsTowardTheVehicleItTracks)
{
    const int code = run_vehicle_world([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000))
            << "never left INITIALISING: " << std::string(w.gcs.raw.begin(), w.gcs.raw.end());
        EXPECT_TRUE(hal.util->get_soft_armed()) << "AUTO arms the servos";

        // A ground station: it may not become the target. Safety off; elevation from positions.
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        mavlink_set_mode_t safety_off{};
        safety_off.target_system = 2;
        safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
        w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
        set_param(w, "ALT_SOURCE", 1);
        w.sleep_ms(1000);
        EXPECT_FALSE(v.target_chosen);
        EXPECT_EQ(v.g.sysid_target.get(), 0);
        EXPECT_EQ(v.g.alt_source.get(), 1);
        EXPECT_EQ(hal.util->safety_switch_state(), ZV_HAL::Util::SAFETY_ARMED);
        // No report yet: nothing to point at, and no output has been driven.
        EXPECT_FALSE(v.target_state.estimate_valid());
        EXPECT_EQ(w.pan_us(), 0);
        EXPECT_EQ(w.tilt_us(), 0);

        // The vehicle, north-east and above: 141 m away, 100 m up. The unit's own sensors do
        // not see the mount move in this world, so the outputs only show the way they set off.
        w.send_heartbeat(w.target, MAV_TYPE_FIXED_WING);
        keep_reporting(w, 100.0f, 100.0f, 100.0f, 600);
        EXPECT_TRUE(v.target_chosen);
        EXPECT_EQ(v.g.sysid_target.get(), 1);
        EXPECT_EQ(stream_requests(w.target, 6).size(), 1u) << "position stream";
        EXPECT_EQ(stream_requests(w.target, 1).size(), 1u) << "raw-sensor stream";
        EXPECT_NEAR(v.pointing_status.bearing_deg, 45.0f, 0.5f);
        EXPECT_NEAR(v.pointing_status.distance_m, 141.4f, 1.0f);
        EXPECT_NEAR(v.pointing_status.pitch_deg, 35.3f, 0.5f);
        EXPECT_GT(w.pan_us(), TRIM_US + MOVED_US);
        EXPECT_GT(w.tilt_us(), TRIM_US + MOVED_US);

        // Another system's report is not the target's.
        w.report_position(w.gcs, -100.0f, -100.0f, -100.0f);
        w.sleep_ms(200);
        EXPECT_NEAR(v.pointing_status.bearing_deg, 45.0f, 0.5f);

        // The vehicle passes to the south-west and below: both axes come back and past centre.
        keep_reporting(w, -100.0f, -100.0f, -100.0f, 600);
        EXPECT_NEAR(v.pointing_status.bearing_deg, 225.0f, 0.5f);
        EXPECT_NEAR(v.pointing_status.pitch_deg, -35.3f, 0.5f);
        EXPECT_LT(w.pan_us(), TRIM_US - MOVED_US);
        EXPECT_LT(w.tilt_us(), TRIM_US - MOVED_US);

        // Silent for five seconds: the estimate is gone.
        w.sleep_ms(5100);
        EXPECT_FALSE(v.target_state.estimate_valid());
    });
    EXPECT_EQ(code, 0);
}

} // namespace
