// An operator sets the unit up from a ground station while the world moves it: the six
// accelerometer positions as the prompts ask for them, a compass calibration while the unit is
// turned through every direction, and the pre-arm checks that tell what is still wrong. What the
// calibrations store must undo the errors the world gave the sensors.
#include <gtest/gtest.h>

#include <math.h>

#include "core/frame/ZV_Arming.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "sensors/compass/Compass.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint32_t ACCELCAL_SUCCESS = 16777215;
constexpr uint32_t ACCELCAL_FAILED = 16777216;
constexpr uint16_t CMD_START_MAG_CAL = 42424;
constexpr uint16_t CMD_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t CMD_CANCEL_MAG_CAL = 42426;

// The position the unit asks for last (COMMAND_LONG 42429 to the ground station); 0 for none.
uint32_t asked_position(const VehicleWorld &w)
{
    const std::vector<const Received *> asks = w.gcs.of(MAVLINK_MSG_ID_COMMAND_LONG);
    for (auto it = asks.rbegin(); it != asks.rend(); ++it) {
        if (mavlink_msg_command_long_get_command(&(*it)->msg) == MAV_CMD_ACCELCAL_VEHICLE_POS) {
            return uint32_t(mavlink_msg_command_long_get_param1(&(*it)->msg));
        }
    }
    return 0;
}

// Calibrations run only with the servos disarmed, which AUTO arms.
void ready_to_calibrate(VehicleWorld &w)
{
    Vanemast &v = w.vehicle();
    ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));
    w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
    send_command(w.gcs, MAV_CMD_COMPONENT_ARM_DISARM, 0);
    ASSERT_EQ(ack_of(w, MAV_CMD_COMPONENT_ARM_DISARM), MAV_RESULT_ACCEPTED);
}

// Roll and pitch (degrees) of the six positions in the order they are asked for: level, on
// its left side, on its right side, nose down, nose up, on its back.
struct Pose {
    float roll, pitch;
};
constexpr Pose POSES[6] = {{0, 0}, {-90, 0}, {90, 0}, {0, -90}, {0, 90}, {180, 0}};

// Answers the prompts, placing the unit as poses says for each asked position; the final
// word the unit repeats (success or failure), 0 when it never came.
uint32_t run_accel_cal(VehicleWorld &w, const Pose (&poses)[6])
{
    w.gcs.clear();
    send_command(w.gcs, MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, 0, 1);
    EXPECT_EQ(ack_of(w, MAV_CMD_PREFLIGHT_CALIBRATION, 10000), MAV_RESULT_ACCEPTED);
    uint32_t answered = 0;
    for (int round = 0; round < 60; round++) {
        const uint32_t asked = asked_position(w);
        if (asked == ACCELCAL_SUCCESS || asked == ACCELCAL_FAILED) {
            return asked;
        }
        if (asked >= 1 && asked <= 6 && asked != answered) {
            w.hold(poses[asked - 1].roll, poses[asked - 1].pitch, 0);
            // Let the filters settle in the new position before confirming it.
            w.sleep_ms(1000);
            send_command(w.gcs, MAV_CMD_ACCELCAL_VEHICLE_POS, float(asked));
            answered = asked;
        }
        w.sleep_ms(500);
    }
    return 0;
}

TEST(CalibrationScenario, SixPositionAccelerometerCalibrationRecoversTheWorldsErrors)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        VehicleWorld::SensorErrors e;
        e.accel_offset = Vector3f(0.4f, -0.3f, 0.6f);
        e.accel_scale = Vector3f(1.03f, 0.97f, 1.05f);
        w.set_sensor_errors(e);
        w.hold(0, 0, 0);
        ready_to_calibrate(w);

        ASSERT_EQ(run_accel_cal(w, POSES), ACCELCAL_SUCCESS);
        EXPECT_TRUE(w.gcs.saw_text_containing("Place vehicle level and press any key."));
        EXPECT_TRUE(w.gcs.saw_text_containing("Calibration successful"));
        const ZV_InertialSensor &ins = *ZV::ins();
        for (uint8_t i = 0; i < 2; i++) {
            const Vector3f ofs = ins.get_accel_offsets(i);
            const Vector3f scale = ins.get_accel_scale(i);
            for (uint8_t axis = 0; axis < 3; axis++) {
                // scale x (raw - offset) undoes raw = s x a + o: offset o, scale 1/s.
                EXPECT_NEAR(ofs[axis], e.accel_offset[axis], 0.1f * fabsf(e.accel_offset[axis])) << int(i) << axis;
                const float want = 1.0f / e.accel_scale[axis];
                EXPECT_NEAR(scale[axis], want, 0.1f * fabsf(want - 1.0f)) << int(i) << axis;
            }
        }
    });
}

TEST(CalibrationScenario, APositionLeftUnchangedFailsTheAccelerometerCalibration)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        w.hold(0, 0, 0);
        ready_to_calibrate(w);
        // The operator forgets to turn the unit onto its left side.
        const Pose lazy[6] = {{0, 0}, {0, 0}, {90, 0}, {0, -90}, {0, 90}, {180, 0}};
        EXPECT_EQ(run_accel_cal(w, lazy), ACCELCAL_FAILED);
        EXPECT_TRUE(w.gcs.saw_text_containing("Calibration FAILED"));
        // Nothing was stored.
        EXPECT_TRUE(ZV::ins()->get_accel_offsets(0).is_zero());
    });
}

// Starts a compass calibration and turns the unit until a report with a final status comes;
// that report (status 0 when none came).
mavlink_mag_cal_report_t run_compass_cal(VehicleWorld &w)
{
    w.gcs.clear();
    send_command(w.gcs, CMD_START_MAG_CAL, 0, 0, 0, 0);
    EXPECT_EQ(ack_of(w, CMD_START_MAG_CAL), MAV_RESULT_ACCEPTED);
    mavlink_mag_cal_report_t report{};
    for (int i = 0; i < 40 && report.cal_status == 0; i++) {
        w.tumble(3000, 47.0f, 29.0f);
        const std::vector<const Received *> reports = w.gcs.of(MAVLINK_MSG_ID_MAG_CAL_REPORT);
        if (!reports.empty()) {
            mavlink_msg_mag_cal_report_decode(&reports.back()->msg, &report);
        }
    }
    w.hold(0, 0, 0);
    return report;
}

VehicleWorld::SensorErrors hard_and_soft_iron()
{
    VehicleWorld::SensorErrors e;
    e.mag_offset = Vector3f(120.0f, -80.0f, 60.0f);
    e.soft_iron = Matrix3f(Vector3f(1.05f, 0.02f, 0.0f), Vector3f(0.02f, 0.97f, 0.01f), Vector3f(0.0f, 0.01f, 1.02f));
    return e;
}

TEST(CalibrationScenario, CompassCalibrationFitsTheOffsetsReportsAndStoresOnAccept)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        const VehicleWorld::SensorErrors e = hard_and_soft_iron();
        w.set_sensor_errors(e);
        ready_to_calibrate(w);

        const mavlink_mag_cal_report_t r = run_compass_cal(w);
        ASSERT_EQ(r.cal_status, MAG_CAL_SUCCESS) << "fitness " << r.fitness;
        EXPECT_GT(w.gcs.count(MAVLINK_MSG_ID_MAG_CAL_PROGRESS), 0u);
        EXPECT_EQ(r.autosaved, 0);
        // The fit adds its offsets to the raw field: they undo the world's.
        const Vector3f fitted(r.ofs_x, r.ofs_y, r.ofs_z);
        for (uint8_t axis = 0; axis < 3; axis++) {
            EXPECT_NEAR(-fitted[axis], e.mag_offset[axis], 0.05f * e.mag_offset.length()) << int(axis);
        }
        // Not stored until accepted.
        EXPECT_TRUE(ZV::compass()->get_offsets(0).is_zero());
        w.gcs.clear();
        send_command(w.gcs, CMD_ACCEPT_MAG_CAL, 0);
        EXPECT_EQ(ack_of(w, CMD_ACCEPT_MAG_CAL), MAV_RESULT_ACCEPTED);
        const Vector3f stored = ZV::compass()->get_offsets(0);
        EXPECT_NEAR(stored.x, r.ofs_x, 0.01f);
        EXPECT_NEAR(stored.y, r.ofs_y, 0.01f);
        EXPECT_NEAR(stored.z, r.ofs_z, 0.01f);
    });
}

TEST(CalibrationScenario, ACancelledCompassCalibrationStoresNothing)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        w.set_sensor_errors(hard_and_soft_iron());
        ready_to_calibrate(w);
        const mavlink_mag_cal_report_t r = run_compass_cal(w);
        ASSERT_EQ(r.cal_status, MAG_CAL_SUCCESS);
        w.gcs.clear();
        send_command(w.gcs, CMD_CANCEL_MAG_CAL, 0);
        EXPECT_EQ(ack_of(w, CMD_CANCEL_MAG_CAL), MAV_RESULT_ACCEPTED);
        send_command(w.gcs, CMD_ACCEPT_MAG_CAL, 0);
        ack_of(w, CMD_ACCEPT_MAG_CAL);
        EXPECT_TRUE(ZV::compass()->get_offsets(0).is_zero());
    });
}

struct Cause {
    const char *param;
    float bad, good;
    const char *text;
};

const Cause CAUSES[] = {
    {"SERVO1_MIN", 1600, 1100, "PreArm: SERVO1_MIN is greater than SERVO1_TRIM"},
    {"SERVO2_MAX", 1400, 1900, "PreArm: SERVO2_MAX is less than SERVO2_TRIM"},
};

class PrearmScenario : public ::testing::TestWithParam<Cause> {};

// Checks that fail on a unit fresh from the factory (no calibration, no home) keep being
// reported; the cause's own text comes and goes with it.
TEST_P(PrearmScenario, ACauseFailsItsCheckWithItsTextAndTakingItAwayClearsIt)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        const Cause &c = GetParam();
        const ZV_Arming &arming = *ZV_Arming::get_singleton();
        ready_to_calibrate(w);
        w.gcs.clear();
        set_param(w, c.param, c.bad);
        // A failure joins the others in the next report, at most one period away.
        EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text(c.text); }, 35000)) << c.text;
        EXPECT_FALSE(arming.last_prearm_checks_result());

        set_param(w, c.param, c.good);
        w.sleep_ms(1000);
        w.gcs.clear();
        // One full report period: the other failures are shown again, this one no longer.
        EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text("PreArm: Compass not calibrated"); }, 35000));
        w.sleep_ms(1000);
        EXPECT_FALSE(w.gcs.saw_text(c.text));
    });
}

INSTANTIATE_TEST_SUITE_P(Causes, PrearmScenario, ::testing::ValuesIn(CAUSES));

} // namespace
