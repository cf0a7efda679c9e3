// The compass calibrator fed a rotated field with hard- and soft-iron errors, straight into
// its sample slot, one update per step as the calibration thread runs it.
#include <gtest/gtest.h>

#include "core/math/ZV_GeodesicGrid.h"
#include "sensors/compass/CompassCalibrator.h"
#include "tests/compass/support/cb_hal.h"

namespace {

using Status = CompassCalibrator::Status;

struct Distortion {
    Vector3f offset;
    Matrix3f soft_iron;
};

// Feeds a field of strength `radius` turned through many attitudes, raw = S^-1 f - offset
// (the calibrator applies M (raw + offsets)), until the run ends or the budget is spent.
Status run_calibration(CompassCalibrator &cal, const Distortion &d, float radius, uint32_t max_updates)
{
    Matrix3f s_inv;
    EXPECT_TRUE(d.soft_iron.inverse(s_inv));
    const Vector3f earth(radius * 0.6f, 0.0f, radius * 0.8f);
    uint32_t k = 0;
    for (uint32_t i = 0; i < max_updates; i++) {
        // A slow tumble in all three angles gives well-spread directions.
        const float roll = fmodf(k * 0.61803f * 2.0f * ZV_PI, 2.0f * ZV_PI) - ZV_PI;
        const float pitch = asinf(fmodf(k * 0.7548777f, 2.0f) - 1.0f);
        const float yaw = fmodf(k * 0.5698403f * 2.0f * ZV_PI, 2.0f * ZV_PI) - ZV_PI;
        k++;
        Matrix3f att;
        att.from_euler(roll, pitch, yaw);
        const Vector3f body = att.transposed() * earth;
        cal.new_sample(s_inv * body - d.offset, att);
        cb_test::advance_ms(1);
        cal.update();
        const Status st = cal.get_state().status;
        if (st != Status::WAITING_TO_START && st != Status::RUNNING_STEP_ONE && st != Status::RUNNING_STEP_TWO) {
            return st;
        }
    }
    return cal.get_state().status;
}

class CompassCalibratorTest : public ::testing::Test {
protected:
    void SetUp() override { cb_test::reset(); }
};

TEST_F(CompassCalibratorTest, RecoversOffsetsAndSoftIron)
{
    const Distortion cases[] = {
        {{120.0f, -80.0f, 45.0f}, Matrix3f(1.05f, 0.02f, -0.01f, 0.02f, 0.95f, 0.03f, -0.01f, 0.03f, 1.0f)},
        {{-300.0f, 150.0f, -220.0f}, Matrix3f(1.1f, 0, 0, 0, 0.9f, 0, 0, 0, 1.0f)},
    };
    for (const Distortion &d : cases) {
        CompassCalibrator cal;
        cal.start(false, 0.0f, 1800, 0, 10.0f);
        ASSERT_EQ(run_calibration(cal, d, 400.0f, 20000), Status::SUCCESS);
        const CompassCalibrator::Report r = cal.get_report();
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(r.ofs[i], d.offset[i], 0.05f * d.offset.length()) << i;
        }
        // The fit fixes the shape, its overall scale goes into the radius.
        const float scale = d.soft_iron.a.x / r.diag.x;
        EXPECT_NEAR(r.diag.y * scale, d.soft_iron.b.y, 0.05f);
        EXPECT_NEAR(r.diag.z * scale, d.soft_iron.c.z, 0.05f);
        EXPECT_NEAR(r.offdiag.x * scale, d.soft_iron.a.y, 0.02f);
        EXPECT_EQ(cal.get_state().completion_pct, 100.0f);
    }
}

TEST_F(CompassCalibratorTest, RadiusOutsideLimitFailsAndRetryRestarts)
{
    const Distortion d{{50.0f, 0, 0}, Matrix3f(1, 0, 0, 0, 1, 0, 0, 0, 1)};
    CompassCalibrator cal;
    cal.start(false, 0.0f, 1800, 0, 10.0f);
    EXPECT_EQ(run_calibration(cal, d, 1000.0f, 20000), Status::FAILED);

    CompassCalibrator retrying;
    retrying.start(true, 0.0f, 1800, 0, 10.0f);
    run_calibration(retrying, d, 1000.0f, 3000);
    EXPECT_GT(retrying.get_state().attempt, 1);
    EXPECT_TRUE(retrying.running());
}

TEST_F(CompassCalibratorTest, StartDelayAndStillUnit)
{
    CompassCalibrator cal;
    cal.start(false, 5.0f, 1800, 0, 10.0f);
    Matrix3f att;
    att.identity();
    for (int i = 0; i < 4900; i++) {
        cal.new_sample(Vector3f(200.0f, 0, 300.0f), att);
        cb_test::advance_ms(1);
        cal.update();
    }
    EXPECT_EQ(cal.get_state().status, Status::WAITING_TO_START);
    for (int i = 0; i < 2000; i++) {
        // Held still, with noise well under the sample spacing: only the first one is kept.
        cal.new_sample(Vector3f(200.0f + (i % 5), 0, 300.0f), att);
        cb_test::advance_ms(1);
        cal.update();
    }
    const CompassCalibrator::State st = cal.get_state();
    EXPECT_EQ(st.status, Status::RUNNING_STEP_ONE);
    EXPECT_NEAR(st.completion_pct, 33.3f / 300.0f, 1e-4f);

    cal.stop();
    cal.update();
    EXPECT_EQ(cal.get_state().status, Status::NOT_STARTED);
}

TEST(CompassCalibratorProgress, StepTwoCompletionClamped)
{
    struct Case {
        uint16_t samples, thinned;
        float lo, hi;
    };
    const Case cases[] = {
        {300, 0, 98.99f, 99.01f},
        {150, 150, 33.29f, 33.31f},
        {100, 200, 0.0f, 0.0f},  // more thinned than kept: would be negative
        {0, 299, 0.0f, 0.0f},
        {0, 300, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        const float pct = CompassCalibrator::step_two_completion(c.samples, c.thinned);
        EXPECT_GE(pct, c.lo) << c.samples << "/" << c.thinned;
        EXPECT_LE(pct, c.hi) << c.samples << "/" << c.thinned;
    }
}

} // namespace
