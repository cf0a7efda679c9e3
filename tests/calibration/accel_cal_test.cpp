// The six-position accelerometer calibration: the fit, its acceptance limits and the
// manager's conversation with the ground station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/imu/AccelCalibrator.h"
#include "sensors/imu/ZV_AccelCal.h"
#include "tests/compass/support/cb_hal.h"

namespace {

// Exercises the accelerometer calibration at two levels. The first tests drive a calibrator
// directly: start it, feed it delta velocities for six positions, then compare the fitted offset
// and scale with those used to distort the readings. The later ones run the manager, with a fake
// client that owns a calibrator and a recording link in place of the ground station. Time is a
// simulated clock that moves when a test advances it, so samples and clock must go forward
// together.
constexpr float G = 9.80665f;

// Gravity as an accelerometer feels it, level first. The order matters to the manager tests, where
// step n is fed entry n - 1. Neighbouring positions lie G x 1.414 = 13.87 apart, well over the
// minimum sample distance.
const Vector3f kPositions[6] = {
    {0, 0, -G}, {0, -G, 0}, {0, G, 0}, {-G, 0, 0}, {G, 0, 0}, {0, 0, G},
};

// What a sensor with this offset and scale reads for true acceleration a (the inverse of the
// correction scale x (raw - offset)).
Vector3f raw_reading(const Vector3f &a, const Vector3f &offset, const Vector3f &scale)
{
    // For a level z of -9.807 with scale 1.02 and offset 0.8 this gives -9.614 + 0.8 = -8.814, and
    // 1.02 x (-8.814 - 0.8) leads back to -9.807.
    return Vector3f(a.x / scale.x, a.y / scale.y, a.z / scale.z) + offset;
}

// Feeds one position as 0.1 s delta velocities until the calibrator leaves collection.
void feed_position(AccelCalibrator &cal, const Vector3f &raw)
{
    cal.collect_sample();
    // The limit of ten rounds, 1 s in all, ends the loop even if the calibrator never finishes.
    // The caller's status check then fails instead of the test hanging.
    for (int i = 0; i < 10 && cal.get_status() == ACCEL_CAL_COLLECTING_SAMPLE; i++) {
        cb_test::advance_ms(100);
        cal.new_sample(raw * 0.1f, 0.1f);
    }
}

class AccelCalibratorTest : public ::testing::Test {
protected:
    void SetUp() override { cb_test::reset(); }
    AccelCalibrator cal;
};

TEST_F(AccelCalibratorTest, RecoversOffsetAndScale)
{
    struct Case {
        Vector3f offset;
        Vector3f scale;
    };
    const Case cases[] = {
        {{0.5f, -0.3f, 0.8f}, {1.05f, 0.95f, 1.02f}},
        {{-1.5f, 2.0f, -0.7f}, {0.9f, 1.1f, 0.97f}},
        {{0, 0, 0}, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        // The same calibrator serves all cases, so the finished run is cleared before the next
        // start.
        cal.clear();
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        ASSERT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
        for (uint8_t i = 0; i < 6; i++) {
            EXPECT_EQ(cal.get_num_samples_collected(), i);
            feed_position(cal, raw_reading(kPositions[i], c.offset, c.scale));
        }
        // The sixth sample ran the fit.
        ASSERT_EQ(cal.get_status(), ACCEL_CAL_SUCCESS);
        Vector3f offset, scale;
        cal.get_calibration(offset, scale);
        // A tenth of the offset's length plus a small floor. The first case has length 0.99 and so
        // allows 0.109 on each axis; the zero offset is still allowed 0.01.
        const float offset_tol = 0.1f * c.offset.length() + 0.01f;
        EXPECT_NEAR(offset.x, c.offset.x, offset_tol);
        EXPECT_NEAR(offset.y, c.offset.y, offset_tol);
        EXPECT_NEAR(offset.z, c.offset.z, offset_tol);
        for (int k = 0; k < 3; k++) {
            // The tolerance follows the distance from 1: a scale of 1.05 may be off by 0.006, a
            // scale of 1 by 0.001.
            EXPECT_NEAR(scale[k], c.scale[k], 0.1f * fabsf(c.scale[k] - 1.0f) + 0.001f);
        }
        Vector3f corrected;
        ASSERT_TRUE(cal.get_sample_corrected(0, corrected));
        // Whatever the position, a corrected sample must be as long as gravity.
        EXPECT_NEAR(corrected.length(), G, 0.01f);
        // Once done, further delta velocities change nothing.
        cal.new_sample(Vector3f(1, 1, 1), 0.1f);
        EXPECT_EQ(cal.get_status(), ACCEL_CAL_SUCCESS);
    }
}

TEST_F(AccelCalibratorTest, StartChecksSampleCount)
{
    EXPECT_NEAR(cal.get_min_sample_distance(), 0.0f, 1e-6f);
    cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
    EXPECT_NEAR(cal.get_min_sample_distance(), 7.5057f, 1e-3f);
    cal.clear();
    // The least number of samples depends on the fit: the axis-aligned one refuses 5 and takes 6,
    // the full ellipsoid refuses 7 and takes 8.
    cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 5, 0.5f);
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
    // A failed run may be started again without clear, unlike one in progress, which ignores the
    // call.
    cal.start(ACCEL_CAL_ELLIPSOID, 7, 0.5f);
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
    cal.start(ACCEL_CAL_ELLIPSOID, 8, 0.5f);
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
    // A run in progress ignores another start.
    cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
}

TEST_F(AccelCalibratorTest, RepeatedPositionFails)
{
    cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
    feed_position(cal, kPositions[0]);
    ASSERT_EQ(cal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
    // Still level, tilted a little: closer than the minimum distance.
    feed_position(cal, kPositions[0] + Vector3f(1.0f, 0, 0));
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
}

TEST_F(AccelCalibratorTest, CollectionTimesOut)
{
    cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
    cal.collect_sample();
    // Exactly 1,500 ms, three times the 0.5 s sample time, is still in time; one millisecond more
    // fails. No sample arrives, so the clock alone decides.
    cb_test::advance_ms(1500);
    cal.check_for_timeout();
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_COLLECTING_SAMPLE);
    cb_test::advance_ms(1);
    cal.check_for_timeout();
    EXPECT_EQ(cal.get_status(), ACCEL_CAL_FAILED);
}

TEST_F(AccelCalibratorTest, ResultOutsideLimitsFails)
{
    struct Case {
        Vector3f offset;
        Vector3f scale;
        bool ok;
    };
    // The rows close in on the limits: an offset of 9.5 on an axis passes and 9.9 fails in either
    // direction, while a scale of 1.19 passes and 1.21 or 0.79 fails.
    const Case cases[] = {
        {{9.5f, 0, 0}, {1, 1, 1}, true},
        {{0, 9.9f, 0}, {1, 1, 1}, false},
        {{0, 0, -9.9f}, {1, 1, 1}, false},
        {{0, 0, 0}, {1.19f, 1, 1}, true},
        {{0, 0, 0}, {1, 1.21f, 1}, false},
        {{0, 0, 0}, {1, 1, 0.79f}, false},
    };
    for (const Case &c : cases) {
        cal.clear();
        cal.start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        // Stops early if the calibrator leaves the waiting state, so no position is fed to a run
        // that has already ended.
        for (uint8_t i = 0; i < 6 && cal.get_status() == ACCEL_CAL_WAITING_FOR_ORIENTATION; i++) {
            feed_position(cal, raw_reading(kPositions[i], c.offset, c.scale));
        }
        EXPECT_EQ(cal.get_status(), c.ok ? ACCEL_CAL_SUCCESS : ACCEL_CAL_FAILED)
            << c.offset.x << "," << c.offset.y << "," << c.offset.z << " " << c.scale.y;
    }
}

// A ground-station link that records what it is sent.
class RecordingLink : public ZV_AccelCal_Link {
public:
    std::vector<std::string> texts;
    std::vector<uint32_t> positions;
    // The text is copied into a string, so the record does not depend on how long the sender keeps
    // its buffer.
    void send_text(MAV_SEVERITY, const char *text) override { texts.push_back(text); }
    void send_vehicle_position(uint32_t p) override { positions.push_back(p); }
};

// One front end with one accelerometer that reads true acceleration plus an offset.
class FakeClient : public ZV_AccelCal_Client {
public:
    AccelCalibrator cal;
    Vector3f offset{0.4f, -0.2f, 0.3f};
    int saves = 0, successes = 0, failures = 0, cancels = 0;
    Vector3f saved_offset;

    // Index 0 is the single calibrator; null for higher indexes tells the manager that there are
    // no more.
    AccelCalibrator *_acal_get_calibrator(uint8_t i) override { return i == 0 ? &cal : nullptr; }
    void _acal_save_calibrations() override
    {
        // Saving takes the fitted values from the calibrator, as a real client would, so the test
        // can compare them with the offset it put in.
        Vector3f scale;
        cal.get_calibration(saved_offset, scale);
        saves++;
    }
    void _acal_event_success() override { successes++; }
    void _acal_event_cancellation() override { cancels++; }
    void _acal_event_failure() override { failures++; }
};

class AccelCalManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb_test::reset();
        // The list of clients is static and outlives each manager, so clients left from elsewhere
        // are removed first.
        ZV_AccelCal::unregister_all_clients();
        ZV_AccelCal::register_client(&client);
        // Registered twice on purpose: a duplicate must not count, or a successful run would save
        // twice and fail the check for one save.
        ZV_AccelCal::register_client(&client);
    }
    // The list points at a member of this fixture, which is about to be destroyed.
    void TearDown() override { ZV_AccelCal::unregister_all_clients(); }

    // Runs the manager for ms, feeding the accelerometer the given true acceleration.
    void run_ms(uint32_t ms, const Vector3f &accel)
    {
        for (uint32_t t = 0; t < ms; t += 20) {
            // The clock moves first, then the sample arrives and the manager updates, so each
            // update sees 20 ms of new data. Adding the offset makes the true value a raw reading
            // of a sensor with scale 1.
            cb_test::advance_ms(20);
            client.cal.new_sample((accel + client.offset) * 0.02f, 0.02f);
            acal.update();
        }
    }

    FakeClient client;
    RecordingLink link;
    RecordingLink other_link;
    ZV_AccelCal acal;
};

TEST_F(AccelCalManagerTest, SixPositionsSucceedAndResultRepeats)
{
    acal.start(&link);
    ASSERT_TRUE(acal.running());
    for (uint8_t step = 1; step <= 6; step++) {
        run_ms(100, kPositions[step - 1]);
        ASSERT_EQ(acal.get_step(), step);
        // Another position than the one asked for, or another link, is ignored.
        EXPECT_FALSE(acal.gcs_vehicle_position(float(step % 6 + 1), &link));
        // The right position from the wrong link must not confirm the step. The accepted call
        // comes last, since it would end the wait that the two refusals are tested in.
        EXPECT_FALSE(acal.gcs_vehicle_position(float(step), &other_link));
        EXPECT_TRUE(acal.gcs_vehicle_position(float(step), &link));
        run_ms(800, kPositions[step - 1]);
    }
    run_ms(100, kPositions[5]);
    EXPECT_EQ(client.saves, 1);
    EXPECT_EQ(client.successes, 1);
    EXPECT_FALSE(acal.running());
    EXPECT_EQ(acal.last_result(), ACCEL_CAL_SUCCESS);
    EXPECT_NEAR(client.saved_offset.x, client.offset.x, 0.05f);
    EXPECT_NEAR(client.saved_offset.z, client.offset.z, 0.05f);
    EXPECT_EQ(link.texts.front(), "Place vehicle level and press any key.");
    EXPECT_EQ(link.texts.back(), "Calibration successful");
    EXPECT_TRUE(other_link.positions.empty());

    link.positions.clear();
    // After the end the result goes out again about once a second: 3,100 ms give three messages,
    // counted from the cleared list.
    run_ms(3100, Vector3f());
    ASSERT_EQ(link.positions.size(), 3U);
    EXPECT_EQ(link.positions[0], ZV_AccelCal::POSITION_SUCCESS);
}

TEST_F(AccelCalManagerTest, AckConfirmsOnlyFromStartingLink)
{
    acal.start(&link);
    run_ms(20, kPositions[0]);
    ASSERT_EQ(link.texts.size(), 1U);
    // Each of these three calls differs from the accepted one below in a single argument: the
    // link, the first number or the second.
    acal.handle_command_ack(0, 1, &other_link);
    acal.handle_command_ack(7, 1, &link);
    acal.handle_command_ack(0, 0, &link);
    run_ms(20, kPositions[0]);
    EXPECT_EQ(acal.get_status(), ACCEL_CAL_WAITING_FOR_ORIENTATION);
    acal.handle_command_ack(0, 1, &link);
    // The acknowledgement takes effect in an update, so one 20 ms step is run before the status is
    // read.
    run_ms(20, kPositions[0]);
    EXPECT_EQ(acal.get_status(), ACCEL_CAL_COLLECTING_SAMPLE);
}

TEST_F(AccelCalManagerTest, SamePositionTwiceFailsAndCancelEnds)
{
    acal.start(&link);
    for (uint8_t step = 1; step <= 2; step++) {
        // The vehicle stays level for both steps although the second asks for another position, so
        // the second sample lies on top of the first and the fit is refused.
        run_ms(20, kPositions[0]);
        acal.gcs_vehicle_position(float(step), &link);
        run_ms(800, kPositions[0]);
    }
    EXPECT_EQ(client.failures, 1);
    EXPECT_EQ(link.texts.back(), "Calibration FAILED");
    EXPECT_EQ(acal.last_result(), ACCEL_CAL_FAILED);
    link.positions.clear();
    run_ms(1100, Vector3f());
    ASSERT_FALSE(link.positions.empty());
    EXPECT_EQ(link.positions[0], ZV_AccelCal::POSITION_FAILED);

    acal.start(&link);
    run_ms(20, kPositions[0]);
    acal.cancel();
    EXPECT_EQ(client.cancels, 1);
    EXPECT_EQ(link.texts.back(), "Calibration cancelled");
    EXPECT_FALSE(acal.running());
    // A cancelled run leaves no result, and the failure from the run before it is gone too.
    EXPECT_EQ(acal.last_result(), ACCEL_CAL_NOT_STARTED);
}

} // namespace
