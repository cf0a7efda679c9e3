// The unit's only GNSS receiver is a DroneCAN node on the bus reporting Fix2 and Auxiliary at
// the unit's position, with its dual-antenna heading and its status: the GPS front end takes it
// as its receiver, yaw and health included, and with it the unit knows where it stands and
// follows the vehicle circling it.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "core/can/ZV_CANManager.h"
#include "core/common/ExpandingString.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_Backend.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanGps, ADroneCANReceiverAloneLocatesTheUnitAndItTracks)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 80);
    settings.world.gps = false;
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nGPS_TYPE 9\nCAN_LOGLEVEL 3\n";
    Scenario s(settings);
    const Geo home = settings.world.home;

    zavik::can::DroneCANPeer gnss(30);
    gnss.attach(300000);
    gnss.feed(
        [home](zavik::can::DroneCANPeer &n) {
            n.broadcast(scenario::fix_at(home));
            n.broadcast(scenario::good_aux());
            dsdl::zavik_gnss_Heading h = {};
            h.heading_valid = true;
            h.heading_accuracy_valid = true;
            h.heading_rad = 1.25f;
            h.heading_accuracy_rad = 0.02f;
            n.broadcast(h);
            dsdl::zavik_gnss_Status st = {};
            st.healthy = true;
            st.status = dsdl::zavik_gnss_Status::STATUS_LOGGING | dsdl::zavik_gnss_Status::STATUS_ARMABLE;
            st.error_codes = 0x10;
            n.broadcast(st);
        },
        200000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    ZV_GPS &gps = ZV::gps();
    EXPECT_EQ(gps.status(), ZV_GPS::GPS_OK_FIX_3D);
    EXPECT_EQ(gps.num_sats(), 14);
    EXPECT_EQ(gps.get_hdop(0), 70);
    EXPECT_NEAR(double(gps.location().lat) * 1e-7, home.lat_deg, 1e-7);
    EXPECT_NEAR(double(gps.location().lng) * 1e-7, home.lon_deg, 1e-7);
    float yaw_deg, accuracy_deg;
    uint32_t yaw_ms;
    ASSERT_TRUE(gps.gps_yaw_deg(0, yaw_deg, accuracy_deg, yaw_ms));
    EXPECT_NEAR(yaw_deg, 71.62f, 0.01f);
    EXPECT_NEAR(accuracy_deg, 1.146f, 0.01f);
    EXPECT_TRUE(gps.is_healthy(0));
    uint32_t error_codes = 0;
    ASSERT_NE(gps.get_backend(0), nullptr);
    ASSERT_TRUE(gps.get_backend(0)->get_error_codes(error_codes));
    EXPECT_EQ(error_codes, 0x10u);
    ExpandingString can_log;
    ZV::can().log_retrieve(can_log);
    EXPECT_NE(std::string(can_log.get_string()).find("GPS INFO :Registered DroneCAN GPS Node 30 on Bus 0 as instance 0"),
              std::string::npos)
        << can_log.get_string();

    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 25, 80);
    const PointingFigures tracking = scenario::report_tracking("CAN GPS, circling", s, 25, 80, swings, 2, 10);
    ASSERT_GE(tracking.samples, 300u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
}
