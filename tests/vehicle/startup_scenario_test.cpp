// Start-up as the parameters shape it: the start location, the initial mode, the servo hold
// after start-up and the disarmed outputs. Each case boots a unit of its own.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "estimation/ekf/VodUVA3_core.h"

#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint16_t TRIM_US = 1500;
const char *const INVALID_START = "Ignoring invalid START_LATITUDE or START_LONGITUDE parameter";

// Long texts arrive in chunks of 50 characters: the first chunk names them.
bool received_text(VehicleWorld &w, const std::string &text)
{
    for (const std::string &t : w.gcs.texts()) {
        if (t == text.substr(0, GCS::STATUSTEXT_CHUNK_LEN)) {
            return true;
        }
    }
    return false;
}

// Safety off, and a target 100 m north and 100 m up reporting for ms.
void track_for(VehicleWorld &w, uint32_t ms)
{
    mavlink_set_mode_t safety_off{};
    safety_off.target_system = 2;
    safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
    w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
    w.send_heartbeat(w.target, MAV_TYPE_QUADROTOR);
    for (uint32_t t = 0; t < ms; t += 200) {
        w.report_position(w.target, 100.0f, 0.0f, 100.0f);
        w.sleep_ms(200);
    }
}

TEST(StartupScenario, StartLocationWithinRangeIsTakenAndOutsideItReported)
{
    struct Case {
        const char *defaults;
        int32_t lat, lng;
        bool rejected;
    } cases[] = {
        {"START_LATITUDE 90\nSTART_LONGITUDE -180\n", 900000000, -1800000000, false},
        {"START_LATITUDE 90.001\nSTART_LONGITUDE 10\n", 0, 0, true},
    };
    for (const Case &c : cases) {
        run_vehicle_world_in_child(
            [&](VehicleWorld &w) {
                ASSERT_TRUE(booted(w));
                EXPECT_EQ(w.vehicle().own_location.lat, c.lat);
                EXPECT_EQ(w.vehicle().own_location.lng, c.lng);
                EXPECT_EQ(received_text(w, INVALID_START), c.rejected);
            },
            c.defaults);
    }
}

TEST(StartupScenario, AGpsFixGivesTheUnitItsPositionAndAHomeStoredOnce)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            Vanemast &v = w.vehicle();
            ASSERT_TRUE(booted(w));
            EXPECT_EQ(v.g.command_total.get(), 0);
            w.start_gps(-35.363261, 149.165230, 584.0);
            const auto near_truth = [](const Location &l) {
                return abs(l.lat - -353632610) < 200 && abs(l.lng - 1491652300) < 200;
            };
            Location home;
            ASSERT_TRUE(w.wait_for([&] { return v.get_home_eeprom(home) && near_truth(home); }, 60000)) << "no home";
            // The first position of the AHRS stores it, and the fifth fix of the ground start
            // once more, from the receiver: then no more.
            w.sleep_ms(2000);
            ASSERT_TRUE(v.get_home_eeprom(home));
            EXPECT_TRUE(near_truth(home));
            EXPECT_TRUE(v.ahrs.home_is_set());
            EXPECT_FALSE(v.own_location_is_static);
            EXPECT_TRUE(near_truth(v.own_location));
            // Once home is set the record stays as it is, however the fixes wander.
            w.sleep_ms(3000);
            Location later;
            ASSERT_TRUE(v.get_home_eeprom(later));
            EXPECT_EQ(later.lat, home.lat);
            EXPECT_EQ(later.lng, home.lng);
        },
        "START_LATITUDE -35\nSTART_LONGITUDE 149\n");
}

TEST(StartupScenario, InitialModeWithoutAModeStartsInAutoAndInitialisingStaysPut)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            ASSERT_TRUE(booted(w));
            EXPECT_EQ(w.vehicle().get_mode(), uint8_t(Mode::Number::AUTO));
            EXPECT_EQ(w.vehicle().last_mode_reason(), uint8_t(ModeReason::STARTUP));
        },
        "INITIAL_MODE 7\n");
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            ASSERT_TRUE(booted(w));
            Vanemast &v = w.vehicle();
            EXPECT_EQ(v.get_mode(), uint8_t(Mode::Number::INITIALISING));
            EXPECT_FALSE(hal.util->get_soft_armed());
            // The ground station may not ask for it; to the same mode only the reason changes.
            EXPECT_FALSE(v.set_mode(16, ModeReason(5)));
            EXPECT_EQ(v.last_mode_reason(), uint8_t(ModeReason::STARTUP));
            EXPECT_TRUE(v.set_mode(1, ModeReason(5)));
            // A change points the bearing at the unit's heading; a request for the current
            // mode only takes the reason.
            v.pointing_status.bearing_deg = 123.0f;
            EXPECT_TRUE(v.set_mode(1, ModeReason(6)));
            EXPECT_EQ(v.last_mode_reason(), 6);
            EXPECT_EQ(v.pointing_status.bearing_deg, 123.0f);
        },
        "INITIAL_MODE 16\n");
}

TEST(StartupScenario, StartupDelayHoldsTheServosAtTrimBeforeTheyFollow)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            Vanemast &v = w.vehicle();
            ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));
            const uint32_t held_until_ms = v.servo_start_ms + 3000;
            ASSERT_GT(held_until_ms, uint32_t(w.now_us() / 1000) + 1500) << "the hold is already over";
            track_for(w, 1000);
            // The outputs keep the trims and no mode moves them (the hardware emits nothing
            // yet: they were written while the safety was on).
            uint16_t pan = 0, tilt = 0;
            ASSERT_TRUE(SRV_Channels::get_output_pwm(SRV_Channel::k_tracker_yaw, pan));
            ASSERT_TRUE(SRV_Channels::get_output_pwm(SRV_Channel::k_tracker_pitch, tilt));
            EXPECT_EQ(pan, TRIM_US);
            EXPECT_EQ(tilt, TRIM_US);
            EXPECT_EQ(w.tilt_us(), 0);
            w.sleep_ms(held_until_ms - uint32_t(w.now_us() / 1000));
            track_for(w, 1000);
            EXPECT_GT(w.tilt_us(), TRIM_US + 100) << "following once the hold is over";
        },
        "STARTUP_DELAY 3\nALT_SOURCE 1\n");
}

TEST(StartupScenario, DisarmedOutputsSendTrimOrNothingBySafeDisarmPwm)
{
    struct Case {
        const char *defaults;
        uint16_t disarmed_us;
    } cases[] = {{"SAFE_DISARM_PWM 1\nALT_SOURCE 1\n", TRIM_US}, {"SAFE_DISARM_PWM 0\nALT_SOURCE 1\n", 0}};
    for (const Case &c : cases) {
        run_vehicle_world_in_child(
            [&](VehicleWorld &w) {
                Vanemast &v = w.vehicle();
                ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));
                track_for(w, 1000);
                ASSERT_GT(w.tilt_us(), TRIM_US + 100);
                v.disarm_servos();
                w.sleep_ms(100);
                EXPECT_EQ(w.pan_us(), c.disarmed_us);
                EXPECT_EQ(w.tilt_us(), c.disarmed_us);
            },
            c.defaults);
    }
}

} // namespace

// A normal start on the bench (GPS fix, compass, barometer, the unit level and facing north)
// ends with the filter as the active estimator, and what the unit then publishes agrees with
// the world: attitude within 0.5 deg (roll, pitch) and 2 deg (yaw), position within 2 m,
// velocity within 0.3 m/s, held still and while the mount slews.
// The heading the filter takes before the unit learns its declination from the first fix is
// taken again with it. The ground station hears the filter's status.
namespace {

constexpr double UNIT_LAT = -35.363261;
constexpr double UNIT_LNG = 149.165230;

// GPS aiding waits for the GPS checks and for the gyro biases to be learned.
bool filter_uses_gps(VehicleWorld &w)
{
    Vanemast &v = w.vehicle();
    return w.wait_for([&] { return v.ahrs.active_EKF_type() == ZV_AHRS::EKFType::THREE; }, 60000) &&
           w.wait_for([&] { return (v.ahrs.EKF3().getFilterStatus() & VodUVA3_core::HORIZ_POS_ABS) != 0; }, 90000);
}

// How far what the unit publishes lies from the world: degrees, metres, m/s.
struct NavErrors {
    float roll, pitch, yaw, position, velocity;
    void worst_of(const NavErrors &e)
    {
        roll = fmaxf(roll, e.roll);
        pitch = fmaxf(pitch, e.pitch);
        yaw = fmaxf(yaw, e.yaw);
        position = fmaxf(position, e.position);
        velocity = fmaxf(velocity, e.velocity);
    }
};

Location unit_truth()
{
    Location truth;
    truth.lat = int32_t(llround(UNIT_LAT * 1e7));
    truth.lng = int32_t(llround(UNIT_LNG * 1e7));
    return truth;
}

NavErrors nav_errors(VehicleWorld &w)
{
    Vanemast &v = w.vehicle();
    // The world's field points north and the unit applies its declination to it: that is the
    // heading offset any estimator on this unit must report.
    const Vector3f truth = w.attitude_deg();
    const float yaw_truth = truth.z + degrees(v.compass.get_declination());
    NavErrors e{fabsf(wrap_180(degrees(v.ahrs.get_roll()) - truth.x)),
                fabsf(wrap_180(degrees(v.ahrs.get_pitch()) - truth.y)),
                fabsf(wrap_180(degrees(v.ahrs.get_yaw()) - yaw_truth)), 1e6f, 1e6f};
    Location loc;
    if (v.ahrs.get_location(loc)) {
        e.position = loc.get_distance(unit_truth());
    }
    Vector3f vel;
    if (v.ahrs.get_velocity_NED(vel)) {
        e.velocity = vel.length();
    }
    return e;
}

void expect_within_bounds(const NavErrors &e)
{
    EXPECT_LT(e.roll, 0.5f);
    EXPECT_LT(e.pitch, 0.5f);
    EXPECT_LT(e.yaw, 2.0f);
    EXPECT_LT(e.position, 2.0f);
    EXPECT_LT(e.velocity, 0.3f);
}

bool texts_in_order(VehicleWorld &w, const std::vector<std::string> &wanted)
{
    size_t next = 0;
    for (const std::string &t : w.gcs.texts()) {
        if (next < wanted.size() && t == wanted[next]) {
            next++;
        }
    }
    return next == wanted.size();
}

} // namespace

TEST(StartupScenario, NavigationFilterTakesOverAndAgreesWithTheWorld)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(booted(w));
        // The filter's settings are in the unit's parameter tree.
        zv_var_type type;
        ZV_Param *enable = ZV_Param::find("EK3_ENABLE", &type);
        ASSERT_NE(enable, nullptr);
        EXPECT_EQ(enable->cast_to_float(type), 1.0f);
        EXPECT_NE(ZV_Param::find("EK3_MAG_EF_LIM", &type), nullptr);
        w.start_gps(UNIT_LAT, UNIT_LNG, 584.0);
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        mavlink_request_data_stream_t streams{};
        streams.target_system = 2;
        streams.target_component = 1;
        streams.req_message_rate = 2;
        streams.start_stop = 1;
        w.gcs.send(mavlink_msg_request_data_stream_encode_status, streams);
        ASSERT_TRUE(filter_uses_gps(w)) << "the filter never took over using the GPS";
        // It took over only once levelled and on its heading: before that it would have turned
        // the mount to a heading of 0.
        EXPECT_TRUE(texts_in_order(w, {"AHRS: DCM active", "EKF3 IMU0 tilt alignment complete",
                                       "EKF3 IMU0 MAG0 initial yaw alignment complete", "AHRS: EKF3 active"}));
        w.sleep_ms(5000);
        EXPECT_EQ(v.ahrs.active_EKF_type(), ZV_AHRS::EKFType::THREE);
        {
            SCOPED_TRACE("held still");
            expect_within_bounds(nav_errors(w));
        }

        // Tilted 15 degrees, then six seconds of pan at 45 deg/s, the estimate taken every
        // 100 ms on the way.
        w.turn_to(0, 15, 0, 2000);
        NavErrors worst{};
        for (int i = 0; i < 60; i++) {
            w.tumble(100, 45.0f, 0.0f);
            worst.worst_of(nav_errors(w));
        }
        printf("worst while slewing: roll %.2f, pitch %.2f, yaw %.2f deg; position %.2f m, velocity %.3f m/s\n",
               double(worst.roll), double(worst.pitch), double(worst.yaw), double(worst.position),
               double(worst.velocity));
        {
            SCOPED_TRACE("while slewing");
            expect_within_bounds(worst);
        }
        EXPECT_EQ(v.ahrs.active_EKF_type(), ZV_AHRS::EKFType::THREE);

        // The ground station hears a healthy filter using GPS: attitude, velocities, both
        // positions and height, and no "not initialised".
        const std::vector<const Received *> reports = w.gcs.of(MAVLINK_MSG_ID_EKF_STATUS_REPORT);
        ASSERT_FALSE(reports.empty());
        mavlink_ekf_status_report_t report;
        mavlink_msg_ekf_status_report_decode(&reports.back()->msg, &report);
        EXPECT_EQ(report.flags & 0x43F, 0x3F) << std::hex << report.flags;
        EXPECT_LT(report.velocity_variance, 1.0f);
        EXPECT_LT(report.pos_horiz_variance, 1.0f);
        EXPECT_LT(report.pos_vert_variance, 1.0f);
        EXPECT_LT(report.compass_variance, 1.0f);
    });
}

// The receiver glitches 50 m east: the filter's position gate refuses the fixes and the unit
// stays where it is, until they have been refused for the position timeout; then the filter
// resets to them. Once the glitch is over it comes back at once.
TEST(StartupScenario, NavigationFilterRefusesAGpsGlitchThenResetsToIt)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(booted(w));
        w.start_gps(UNIT_LAT, UNIT_LNG, 584.0);
        ASSERT_TRUE(filter_uses_gps(w));
        w.sleep_ms(5000);
        const Location truth = unit_truth();
        Location glitched = truth;
        glitched.offset(0.0f, 50.0f);
        const auto near = [&](const Location &where) {
            Location now;
            return v.ahrs.get_location(now) && now.get_distance(where) < 2.0f;
        };
        ASSERT_TRUE(near(truth));

        w.gps.set_glitch(0.0f, 50.0f);
        const uint64_t glitch_us = w.now_us();
        w.sleep_ms(3000);
        EXPECT_TRUE(near(truth)) << "the glitch was taken at once";
        EXPECT_EQ(v.ahrs.active_EKF_type(), ZV_AHRS::EKFType::THREE);
        ASSERT_TRUE(w.wait_for([&] { return near(glitched); }, 30000)) << "the filter never reset to the receiver";
        // Refused for the position timeout (ten seconds while the velocity still passes).
        EXPECT_GE(w.now_us() - glitch_us, 9500000u);
        EXPECT_EQ(v.ahrs.active_EKF_type(), ZV_AHRS::EKFType::THREE);

        // The reset leaves the position uncertain by half the glitch radius, so the jump back
        // lies within the gate and is taken at the next fix.
        w.gps.set_glitch(0.0f, 0.0f);
        EXPECT_TRUE(w.wait_for([&] { return near(truth); }, 1000)) << "the filter never came back";
        EXPECT_EQ(v.ahrs.active_EKF_type(), ZV_AHRS::EKFType::THREE);
    });
}

// The receiver glitches and the accelerometers go bad under a filter using GPS: its velocity,
// position and height all fail their tests, the filter is no longer healthy and the AHRS hands
// back to the direction-cosine estimator, telling the ground station so.
TEST(StartupScenario, AnUnhealthyFilterHandsBackToTheDirectionCosineEstimator)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(booted(w));
        w.start_gps(UNIT_LAT, UNIT_LNG, 584.0);
        ASSERT_TRUE(filter_uses_gps(w));
        w.gps.set_glitch(0.0f, 50.0f);
        VehicleWorld::SensorErrors bad;
        bad.accel_offset = Vector3f(2.0f, 2.0f, 4.0f);
        w.set_sensor_errors(bad);
        w.hold(0, 0, 0);
        ASSERT_TRUE(w.wait_for([&] { return v.ahrs.active_EKF_type() == ZV_AHRS::EKFType::DCM; }, 30000))
            << "the AHRS kept the filter";
        EXPECT_FALSE(v.ahrs.EKF3().healthy());
        EXPECT_TRUE(texts_in_order(w, {"AHRS: EKF3 active", "AHRS: DCM active"}));
    });
}
