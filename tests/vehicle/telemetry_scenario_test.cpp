// A ground station asks for every stream and reads the unit's own state from what arrives:
// its attitude, sensors, GPS, outputs, RC channels and clock, in the units the messages carry.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/vehicle/support/vehicle_world.h"
#include "sensors/gps/ZV_GPS.h"

namespace {

constexpr uint8_t UNIT = 2;

template <typename T>
bool last_of(const ScriptedPeer &peer, uint32_t msgid, void (*decode)(const mavlink_message_t *, T *), T &out)
{
    const std::vector<const Received *> all = peer.of(msgid);
    if (all.empty()) {
        return false;
    }
    decode(&all.back()->msg, &out);
    return true;
}

void request_all_streams(VehicleWorld &w, uint8_t hz)
{
    mavlink_request_data_stream_t r{};
    r.target_system = UNIT;
    r.target_component = 1;
    r.req_stream_id = 0;
    r.req_message_rate = hz;
    r.start_stop = 1;
    w.gcs.send(mavlink_msg_request_data_stream_encode_status, r);
}

TEST(TelemetryScenario, AGroundStationSeesTheUnitsAttitudeSensorsGpsOutputsAndClock)
{
    const int code = run_vehicle_world([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));
        w.start_gps(-35.0, 149.0, 600.0);
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        request_all_streams(w, 4);

        // Channel 3 held by the ground station; 65535 leaves the others alone.
        mavlink_rc_channels_override_t o{};
        o.target_system = UNIT;
        o.target_component = 1;
        o.chan1_raw = UINT16_MAX;
        o.chan2_raw = UINT16_MAX;
        o.chan3_raw = 1700;
        o.chan4_raw = o.chan5_raw = o.chan6_raw = o.chan7_raw = o.chan8_raw = UINT16_MAX;
        w.gcs.send(mavlink_msg_rc_channels_override_encode_status, o);

        w.gcs.clear();
        ASSERT_TRUE(w.wait_for(
            [&] {
                mavlink_gps_raw_int_t g;
                return last_of(w.gcs, MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode, g) &&
                       g.fix_type >= 3;
            },
            20000))
            << "no 3-D fix reported";
        w.gcs.clear();
        // The receiver starts at 1 Hz; its averaged interval needs a while at 5 Hz to count
        // as healthy.
        w.sleep_ms(40000);
        ASSERT_TRUE(w.wait_for([&] { return ZV::gps().is_healthy(); }, 20000));
        // VFR_HUD belongs to no stream: asked for by interval.
        mavlink_command_long_t interval{};
        interval.target_system = UNIT;
        interval.target_component = 1;
        interval.command = MAV_CMD_SET_MESSAGE_INTERVAL;
        interval.param1 = MAVLINK_MSG_ID_VFR_HUD;
        interval.param2 = 250000;
        w.gcs.send(mavlink_msg_command_long_encode_status, interval);
        w.gcs.clear();
        w.sleep_ms(1500);

        // Standing level and still: the attitude is level.
        mavlink_attitude_t att;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_ATTITUDE, mavlink_msg_attitude_decode, att));
        EXPECT_NEAR(att.roll, 0.0f, 0.05f);
        EXPECT_NEAR(att.pitch, 0.0f, 0.05f);
        EXPECT_NEAR(att.yawspeed, 0.0f, 0.02f);

        // The reaction to gravity points up: -1 g on z, in mg.
        mavlink_raw_imu_t imu;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_RAW_IMU, mavlink_msg_raw_imu_decode, imu));
        EXPECT_NEAR(imu.zacc, -1000, 30);
        EXPECT_NEAR(imu.xacc, 0, 30);
        mavlink_scaled_imu2_t imu2;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_SCALED_IMU2, mavlink_msg_scaled_imu2_decode, imu2));
        EXPECT_NEAR(imu2.zacc, -1000, 30);

        mavlink_scaled_pressure_t p;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_SCALED_PRESSURE, mavlink_msg_scaled_pressure_decode, p));
        EXPECT_GT(p.press_abs, 800.0f);
        EXPECT_LT(p.press_abs, 1100.0f);

        mavlink_gps_raw_int_t gps;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode, gps));
        EXPECT_NEAR(gps.lat * 1e-7, -35.0, 1e-4);
        EXPECT_NEAR(gps.lon * 1e-7, 149.0, 1e-4);

        // Inertial, compass, barometer and GPS are present, enabled and healthy.
        mavlink_sys_status_t ss;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode, ss));
        const uint32_t sensors = MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_ACCEL |
                                 MAV_SYS_STATUS_SENSOR_3D_MAG | MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE |
                                 MAV_SYS_STATUS_SENSOR_GPS | MAV_SYS_STATUS_AHRS;
        EXPECT_EQ(ss.onboard_control_sensors_present & sensors, sensors);
        EXPECT_EQ(ss.onboard_control_sensors_enabled & sensors, sensors);
        // The navigation filter is inertial navigation: the AHRS counts as healthy there only
        // with calibrated accelerometers, which this unit's have never been.
        EXPECT_EQ(ss.onboard_control_sensors_health & sensors, sensors & ~uint32_t(MAV_SYS_STATUS_AHRS));
        EXPECT_TRUE(ZV::ahrs().healthy());
        EXPECT_TRUE(ZV::ahrs().have_inertial_nav());
        EXPECT_FALSE(ZV::ins()->accel_calibrated_ok_all());

        // The pan and tilt outputs carry their functions, so the outputs are reported.
        mavlink_servo_output_raw_t servo;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, mavlink_msg_servo_output_raw_decode, servo));
        EXPECT_EQ(servo.servo1_raw, w.pan_us());
        EXPECT_EQ(servo.servo2_raw, w.tilt_us());

        mavlink_rc_channels_t rc;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_RC_CHANNELS, mavlink_msg_rc_channels_decode, rc));
        EXPECT_EQ(rc.chan3_raw, 1700);

        mavlink_system_time_t now;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_SYSTEM_TIME, mavlink_msg_system_time_decode, now));
        // The receiver's time sets the clock.
        EXPECT_GT(now.time_unix_usec, 1640995200ULL * 1000000ULL);

        mavlink_vfr_hud_t hud;
        ASSERT_TRUE(last_of(w.gcs, MAVLINK_MSG_ID_VFR_HUD, mavlink_msg_vfr_hud_decode, hud));
        EXPECT_GE(hud.heading, 0);
        EXPECT_LT(hud.heading, 360);

        // Asked for once: the version record's numbers.
        mavlink_command_long_t c{};
        c.target_system = UNIT;
        c.target_component = 1;
        c.command = MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES;
        c.param1 = 1;
        w.gcs.send(mavlink_msg_command_long_encode_status, c);
        ASSERT_TRUE(w.wait_for([&] { return w.gcs.count(MAVLINK_MSG_ID_AUTOPILOT_VERSION) > 0; }, 2000));
        mavlink_autopilot_version_t ver;
        last_of(w.gcs, MAVLINK_MSG_ID_AUTOPILOT_VERSION, mavlink_msg_autopilot_version_decode, ver);
        EXPECT_NE(ver.flight_sw_version, 0u);
        EXPECT_EQ(ver.flight_sw_version & 0xFF, 255u);
        EXPECT_NE(ver.flight_custom_version[0], 0);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
