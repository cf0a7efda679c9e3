// From power-on with the vehicle circling: the unit finds its target over the link, asks for
// its streams, and once safety is off drives the mount.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(UnitStartup, FindsTheCirclingVehicleAsksForItsStreamsAndDrivesTheMount)
{
    Scenario s(scenario::unit_settings("circle:300,100,20", 20));
    ASSERT_EQ(scenario::run_unit(s), 0);
    scenario::report("start-up, circling at 300 m", s, 10, 20);

    TrackedVehicle &v = *s.world().vehicle();
    // The unit (system 2) is heard, and in AUTO.
    EXPECT_EQ(v.last_heartbeat().sysid, 2);
    EXPECT_EQ(v.last_heartbeat().msg.custom_mode, 10u);
    // It asked the vehicle for positions and pressures at the default 1 Hz.
    bool position = false, pressure = false;
    for (const mavlink_request_data_stream_t &r : v.stream_requests()) {
        EXPECT_EQ(r.target_system, 1);
        EXPECT_EQ(r.req_message_rate, 1);
        position |= r.req_stream_id == TrackedVehicle::STREAM_POSITION && r.start_stop == 1;
        pressure |= r.req_stream_id == TrackedVehicle::STREAM_RAW_SENSORS && r.start_stop == 1;
    }
    EXPECT_TRUE(position);
    EXPECT_TRUE(pressure);
    EXPECT_GE(v.sent(MAVLINK_MSG_ID_GLOBAL_POSITION_INT), 10u);
    // Safety off: the pan and tilt outputs carry pulses and the head has moved.
    EXPECT_GT(World::pulse_us(1), 0);
    EXPECT_GT(World::pulse_us(2), 0);
    EXPECT_GT(fabs(s.world().mount().pan_deg()) + fabs(s.world().mount().tilt_deg()), 1.0);
}
