// A CAN GNSS receiver set up as a moving-baseline rover is configured through its node before
// the unit takes its fixes (GPS_AUTO_CONFIG 2): the node's receiver type and port option are
// written, saved, and the node restarted.
#include <gtest/gtest.h>

#include <math.h>

#include "sensors/gps/ZV_GPS.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanGpsConfig, ARoverNodeIsWrittenSavedAndRestartedBeforeItsFixesCount)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 20);
    settings.world.gps = false;
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nGPS_TYPE 23\n"
                         "GPS_AUTO_CONFIG 2\nGPS_DRV_OPTIONS 8\n";
    Scenario s(settings);
    const Geo home = settings.world.home;

    zavik::can::DroneCANPeer gnss(30);
    gnss.set_parameter("GPS_TYPE", 1);
    gnss.set_parameter("GPS_MB_ONLY_PORT", 0);
    gnss.attach(300000);
    gnss.feed(
        [home](zavik::can::DroneCANPeer &n) {
            n.broadcast(scenario::fix_at(home));
        },
        200000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    EXPECT_EQ(gnss.parameter("GPS_TYPE"), 18);
    EXPECT_EQ(gnss.parameter("GPS_MB_ONLY_PORT"), 1);
    EXPECT_EQ(gnss.saves(), 1u);
    EXPECT_EQ(gnss.restarts(), 1u);
    ZV_GPS &gps = ZV::gps();
    EXPECT_EQ(gps.status(0), ZV_GPS::GPS_OK_FIX_3D);
    EXPECT_NEAR(double(gps.location(0).lat) * 1e-7, home.lat_deg, 1e-7);
}
