#include <gtest/gtest.h>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"

using namespace ekf_test;

namespace {

constexpr float G = 9.80665f;

// A unit resting at a fixed attitude with biased inertial sensors, a barometer and no GPS
// in its sources, at 50 Hz unless told otherwise: the filter holds its position, aligns its tilt and learns the
// biases that the tilt and the height make observable.
class RestingUnit {
public:
    VodUVA3 ekf;
    DalFeeder feeder;
    Matrix3f body_to_ned;
    Vector3f gyro_bias;
    Vector3f accel_bias;
    double t = 0.0;
    bool started = false;

    RestingUnit(float roll_deg, float pitch_deg, float yaw_deg, uint16_t loop_rate_hz = 50)
    {
        feeder.loop_rate_hz = loop_rate_hz;
        ekf.sources().posxy(0).set(0);
        ekf.sources().velxy(0).set(0);
        ekf.sources().velz(0).set(0);
        body_to_ned.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
    }

    void run_until(double t_end)
    {
        const float dt = 1.0f / feeder.loop_rate_hz;
        while (t < t_end - 1e-9) {
            t += double(dt);
            const Vector3f f_body = body_to_ned.mul_transpose(Vector3f(0.0f, 0.0f, -G)) + accel_bias;
            feeder.frame(uint64_t(llround(t * 1e6)), gyro_bias * dt, f_body * dt, dt);
            if (!started) {
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
            }
        }
    }
    VodUVA3_core &core() { return *ekf.core(0); }
};

void resting_unit_aligns_and_learns_biases(uint16_t rate)
{
    RestingUnit unit(8.0f, -5.0f, 30.0f, rate);
    unit.gyro_bias = Vector3f(radians(0.3f), radians(-0.2f), 0.0f);
    unit.accel_bias = Vector3f(0.0f, 0.0f, 0.15f);
    unit.feeder.baro_alt = 2.0f;
    unit.run_until(90.0);
    ASSERT_TRUE(unit.started);
    VodUVA3_core &c = unit.core();

    EXPECT_TRUE(c.tiltAligned());
    EXPECT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_NONE));
    EXPECT_EQ(c.getStateIndexLim(), 15);
    EXPECT_TRUE(unit.ekf.healthy());
    const uint32_t status = c.getFilterStatus();
    for (uint32_t b : {VodUVA3_core::ATTITUDE, VodUVA3_core::VERT_POS, VodUVA3_core::CONST_POS_MODE,
                       VodUVA3_core::INITALIZED}) {
        EXPECT_NE(status & b, 0u) << b;
    }
    EXPECT_EQ(status & VodUVA3_core::HORIZ_POS_ABS, 0u);
    EXPECT_EQ(unit.ekf.getFilterFaults(), 0);

    Vector3f euler;
    unit.ekf.getEulerAngles(euler);
    EXPECT_NEAR(degrees(euler.x), 8.0f, 0.2f);
    EXPECT_NEAR(degrees(euler.y), -5.0f, 0.2f);

    // The horizontal gyro biases show as a tilt drift; the vertical accelerometer bias as a
    // height drift against the barometer.
    Vector3f gyroBias, accelBias;
    unit.ekf.getGyroBias(-1, gyroBias);
    unit.ekf.getAccelBias(-1, accelBias);
    const Vector3f gyroBiasNED = unit.body_to_ned * gyroBias;
    const Vector3f trueGyroBiasNED = unit.body_to_ned * unit.gyro_bias;
    EXPECT_NEAR(degrees(gyroBiasNED.x), degrees(trueGyroBiasNED.x), 0.05f);
    EXPECT_NEAR(degrees(gyroBiasNED.y), degrees(trueGyroBiasNED.y), 0.05f);
    EXPECT_NEAR(accelBias.z, unit.accel_bias.z, 0.03f);

    Vector3f vel;
    unit.ekf.getVelNED(vel);
    EXPECT_LT(vel.length(), 0.05f);
    const float posD = c.outputNow().position.z;
    EXPECT_NEAR(posD, -2.0f, 0.2f);
}

// At 400 Hz the IMU step is a quarter of the filter's: the biases, held per filter step,
// must be reported per second by that step.
TEST(EkfUnaided, RestingUnitAlignsTiltAndLearnsBiases)
{
    for (uint16_t rate : {50, 400}) {
        SCOPED_TRACE(rate);
        resting_unit_aligns_and_learns_biases(rate);
    }
}

// A jump of the barometer well beyond its noise fails the height gate; after the retry time
// without a passing height the filter resets its height to the barometer.
TEST(EkfUnaided, BarometerStepIsGatedThenTakenByAReset)
{
    RestingUnit unit(0.0f, 0.0f, 0.0f);
    unit.run_until(30.0);
    ASSERT_TRUE(unit.started);
    unit.feeder.baro_alt = 40.0f;
    unit.run_until(31.0);
    EXPECT_GT(unit.core().heightTestRatio(), 3.0f);
    EXPECT_NEAR(unit.core().outputNow().position.z, 0.0f, 0.5f);
    unit.run_until(40.0);
    EXPECT_NEAR(unit.core().outputNow().position.z, -40.0f, 0.5f);
}

// Without a compass or GPS heading, a unit at rest holds the heading it had when it came to
// rest: a gyro bias about the vertical does not turn it.
TEST(EkfUnaided, HeadingHeldAtRestWithoutAHeadingSensor)
{
    RestingUnit unit(0.0f, 0.0f, 40.0f);
    unit.gyro_bias = Vector3f(0.0f, 0.0f, radians(0.5f));
    unit.run_until(10.0);
    ASSERT_TRUE(unit.started);
    Vector3f start;
    unit.ekf.getEulerAngles(start);
    unit.run_until(70.0);
    EXPECT_TRUE(unit.core().isOnGroundNotMoving());
    Vector3f end;
    unit.ekf.getEulerAngles(end);
    EXPECT_NEAR(degrees(wrap_PI(end.z - start.z)), 0.0f, 1.0f);
}

} // namespace
