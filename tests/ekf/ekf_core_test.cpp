#include <gtest/gtest.h>

#include <stddef.h>

#include <random>

#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"
#include "tests/ekf/imu_trajectory.h"

using namespace ekf_test;

namespace {

constexpr double G = 9.80665;
constexpr uint8_t N = 24;
typedef double DMatrix[N][N];

// The strapdown model of one prediction step in double precision, as the covariance
// prediction linearises it.
struct StepModel {
    double dA[3], dV[3];
    double sA, sV, dt;

    void f(const double x[N], const double na[3], const double nv[3], double out[N]) const
    {
        for (uint8_t i = 0; i < N; i++) {
            out[i] = x[i];
        }
        const double *q = x;
        double r[4] = {1.0, 0, 0, 0};
        double u[3];
        for (uint8_t i = 0; i < 3; i++) {
            r[i + 1] = 0.5 * (dA[i] - sA * x[10 + i] + na[i]);
            u[i] = dV[i] - sV * x[13 + i] + nv[i];
        }
        out[0] = q[0] * r[0] - q[1] * r[1] - q[2] * r[2] - q[3] * r[3];
        out[1] = q[0] * r[1] + q[1] * r[0] + q[2] * r[3] - q[3] * r[2];
        out[2] = q[0] * r[2] - q[1] * r[3] + q[2] * r[0] + q[3] * r[1];
        out[3] = q[0] * r[3] + q[1] * r[2] - q[2] * r[1] + q[3] * r[0];
        const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
        const double R[3][3] = {
            {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
            {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
            {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3}};
        for (uint8_t i = 0; i < 3; i++) {
            out[4 + i] = x[4 + i] + R[i][0] * u[0] + R[i][1] * u[1] + R[i][2] * u[2] + (i == 2 ? G * dt : 0.0);
            out[7 + i] = x[7 + i] + x[4 + i] * dt;
        }
    }

    // Central differences: exact for this polynomial model up to rounding.
    void jacobians(const double x[N], DMatrix F, double Gm[N][6]) const
    {
        const double h = 1e-6;
        const double zero[3] = {0, 0, 0};
        double xp[N], xm[N], fp[N], fm[N];
        for (uint8_t k = 0; k < N; k++) {
            memcpy(xp, x, sizeof(xp));
            memcpy(xm, x, sizeof(xm));
            xp[k] += h;
            xm[k] -= h;
            f(xp, zero, zero, fp);
            f(xm, zero, zero, fm);
            for (uint8_t i = 0; i < N; i++) {
                F[i][k] = (fp[i] - fm[i]) / (2 * h);
            }
        }
        for (uint8_t k = 0; k < 6; k++) {
            double np[3] = {0, 0, 0}, nm[3] = {0, 0, 0};
            (k < 3 ? np : np)[k % 3] = h;
            (k < 3 ? nm : nm)[k % 3] = -h;
            if (k < 3) {
                f(x, np, zero, fp);
                f(x, nm, zero, fm);
            } else {
                f(x, zero, np, fp);
                f(x, zero, nm, fm);
            }
            for (uint8_t i = 0; i < N; i++) {
                Gm[i][k] = (fp[i] - fm[i]) / (2 * h);
            }
        }
    }
};

class CoreFixture : public ::testing::Test {
protected:
    VodUVA3 frontend;
    VodUVA3_core core{&frontend};
    std::mt19937 rng{1234};

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

    // Random symmetric positive-definite P over states 0..lim with per-state scales inside
    // the variance limits, zero beyond lim (as the constraint step leaves inhibited groups).
    void random_covariance(uint8_t lim)
    {
        const double scale[N] = {0.05, 0.05, 0.05, 0.05, 0.5, 0.5, 0.5, 1, 1, 1, 4e-4, 4e-4, 4e-4,
                                 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 2, 2};
        double A[N][N];
        for (uint8_t i = 0; i < N; i++) {
            for (uint8_t k = 0; k < N; k++) {
                A[i][k] = uniform(-1, 1) + (i == k ? 2.0 : 0.0);
            }
        }
        auto &P = core.covariance();
        for (uint8_t i = 0; i < N; i++) {
            for (uint8_t j = 0; j < N; j++) {
                double v = 0;
                for (uint8_t k = 0; k < N; k++) {
                    v += A[i][k] * A[j][k];
                }
                P[i][j] = (i <= lim && j <= lim) ? float(v * scale[i] * scale[j] / 12.0) : 0.0f;
            }
        }
    }

    void random_states()
    {
        auto &s = core.states();
        s.quat.from_euler(float(uniform(-1, 1)), float(uniform(-1, 1)), float(uniform(-3, 3)));
        s.velocity = Vector3f(float(uniform(-5, 5)), float(uniform(-5, 5)), float(uniform(-1, 1)));
        s.position = Vector3f(float(uniform(-50, 50)), float(uniform(-50, 50)), float(uniform(-10, 10)));
        s.gyro_bias = Vector3f(float(uniform(-1e-4, 1e-4)), float(uniform(-1e-4, 1e-4)), float(uniform(-1e-4, 1e-4)));
        s.accel_bias = Vector3f(float(uniform(-1e-3, 1e-3)), float(uniform(-1e-3, 1e-3)), float(uniform(-1e-3, 1e-3)));
    }

    VodUVA3_core::imu_elements random_imu()
    {
        VodUVA3_core::imu_elements imu{};
        imu.delAng = Vector3f(float(uniform(-0.02, 0.02)), float(uniform(-0.02, 0.02)), float(uniform(-0.02, 0.02)));
        imu.delVel = Vector3f(float(uniform(-0.05, 0.05)), float(uniform(-0.05, 0.05)), float(-G * 0.012 + uniform(-0.02, 0.02)));
        imu.delAngDT = 0.0121f;
        imu.delVelDT = 0.0119f;
        return imu;
    }
};

// Covariance prediction against a dense double-precision F P F' + G Q G' of the strapdown
// model, for every state-index limit the inhibit groups give; what lies beyond the limit
// stays as the constraint step left it.
TEST_F(CoreFixture, CovariancePredictionMatchesDenseReference)
{
    struct Case {
        bool dang, dvel, mag, wind;
        uint8_t lim;
    };
    const Case cases[] = {
        {true, true, true, true, 9},    {false, true, true, true, 12},  {false, false, true, true, 15},
        {false, false, false, true, 21}, {false, false, false, false, 23},
    };
    for (const Case &c : cases) {
        for (int trial = 0; trial < 3; trial++) {
            core.setOnGround(false);
            core.setInhibits(c.dang, c.dvel, c.mag, c.wind);
            ASSERT_EQ(core.getStateIndexLim(), c.lim);
            random_states();
            const VodUVA3_core::imu_elements imu = random_imu();
            core.setDelayedImu(imu);
            // A first step settles the one-off resets of newly enabled groups.
            random_covariance(c.lim);
            core.CovariancePrediction(nullptr);
            random_covariance(c.lim);
            core.ConstrainVariances();
            float P0[N][N];
            memcpy(P0, core.covariance(), sizeof(P0));

            double x[N];
            for (uint8_t i = 0; i < N; i++) {
                x[i] = core.stateArray()[i];
            }
            const float dtEkf = core.averageFilterStep();
            const double dt = fmin(fmax(0.5 * (imu.delAngDT + imu.delVelDT), 0.5 * dtEkf), 2.0 * dtEkf);
            StepModel m{{imu.delAng.x, imu.delAng.y, imu.delAng.z}, {imu.delVel.x, imu.delVel.y, imu.delVel.z},
                        imu.delAngDT / dtEkf, imu.delVelDT / dtEkf, dt};
            DMatrix F;
            double Gm[N][6];
            m.jacobians(x, F, Gm);
            const double daVar = pow(dt * frontend._gyrNoise.get(), 2);
            const double dvVar = pow(dt * frontend._accNoise.get(), 2);
            const double Q[6] = {daVar, daVar, daVar, dvVar, dvVar, dvVar};
            double noise[N] = {};
            const double dt2 = dt * dt;
            if (!c.dang) {
                noise[10] = noise[11] = noise[12] = pow(dt2 * frontend._gyroBiasProcessNoise.get(), 2);
            }
            if (!c.dvel) {
                noise[13] = noise[14] = noise[15] = pow(dt2 * frontend._accelBiasProcessNoise.get(), 2);
            }
            if (!c.mag) {
                for (uint8_t i = 16; i <= 18; i++) {
                    noise[i] = pow(dt * frontend._magEarthProcessNoise.get(), 2);
                    noise[i + 3] = pow(dt * frontend._magBodyProcessNoise.get(), 2);
                }
            }

            core.CovariancePrediction(nullptr);
            const auto &P = core.covariance();
            for (uint8_t i = 0; i < N; i++) {
                for (uint8_t j = 0; j < N; j++) {
                    if (i > c.lim || j > c.lim) {
                        EXPECT_EQ(P[i][j], P0[i][j]) << "lim " << int(c.lim) << " at " << int(i) << "," << int(j);
                        continue;
                    }
                    double ref = 0;
                    for (uint8_t k = 0; k < N; k++) {
                        for (uint8_t l = 0; l < N; l++) {
                            ref += F[i][k] * double(P0[k][l]) * F[j][l];
                        }
                    }
                    for (uint8_t k = 0; k < 6; k++) {
                        ref += Gm[i][k] * Q[k] * Gm[j][k];
                    }
                    if (i == j) {
                        ref += noise[i];
                    }
                    const double tol = 2e-5 * sqrt(fabs(double(P0[i][i]) * double(P0[j][j]))) + 1e-12;
                    EXPECT_NEAR(P[i][j], ref, tol) << "lim " << int(c.lim) << " at " << int(i) << "," << int(j);
                    EXPECT_EQ(P[i][j], P[j][i]);
                }
            }
        }
    }
}

// A long run of predictions on random steps keeps P symmetric with a positive diagonal and
// positive leading minors of the attitude and velocity blocks.
TEST_F(CoreFixture, CovarianceStaysSymmetricPositive)
{
    core.setOnGround(false);
    core.setInhibits(false, false, true, true);
    random_states();
    core.CovarianceInit();
    // Five seconds without aiding: long enough for every block to grow, short of the
    // variance ceilings, whose clamps would not keep P positive.
    for (int step = 0; step < 400; step++) {
        core.setDelayedImu(random_imu());
        core.CovariancePrediction(nullptr);
    }
    const auto &P = core.covariance();
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_GE(P[i][i], 0.0f) << int(i);
        for (uint8_t j = 0; j < N; j++) {
            ASSERT_EQ(P[i][j], P[j][i]);
            ASSERT_FALSE(isnan(P[i][j]));
        }
    }
    // Cholesky of the 0..15 block in double: every pivot positive.
    double L[16][16] = {};
    for (uint8_t i = 0; i < 16; i++) {
        for (uint8_t j = 0; j <= i; j++) {
            double s = P[i][j];
            for (uint8_t k = 0; k < j; k++) {
                s -= L[i][k] * L[j][k];
            }
            if (i == j) {
                ASSERT_GT(s, 0.0) << "pivot " << int(i);
                L[i][i] = sqrt(s);
            } else {
                L[i][j] = s / L[j][j];
            }
        }
    }
}

// The horizontal position rows freeze once their variance passes 1e4 m^2; the rest still grows.
TEST_F(CoreFixture, HugeHorizontalPositionVarianceFreezesItsRows)
{
    core.setOnGround(false);
    core.setInhibits(true, true, true, true);
    random_states();
    core.setDelayedImu(random_imu());
    random_covariance(9);
    auto &P = core.covariance();
    P[7][7] = P[8][8] = 5000.1f;
    const float p77 = P[7][7], p78 = P[7][8], p47 = P[4][7], p66 = P[6][6];
    core.CovariancePrediction(nullptr);
    EXPECT_EQ(P[7][7], p77);
    EXPECT_EQ(P[7][8], p78);
    EXPECT_EQ(P[4][7], p47);
    EXPECT_NE(P[6][6], p66);
}

// A down-velocity variance clipped in every prediction resets at the sixth clip; one clip in
// a hundred predictions never adds up to a reset.
TEST_F(CoreFixture, RepeatedDownVelocityClipsReset)
{
    core.setInhibits(true, true, true, true);
    random_states();
    core.setDelayedImu(random_imu());
    auto &P = core.covariance();
    const uint16_t expected[] = {82, 164, 246, 328, 410, 0};
    for (uint16_t e : expected) {
        memset(P, 0, sizeof(P));
        core.CovariancePrediction(nullptr);
        EXPECT_EQ(core.vertVelVarClipCount(), e);
    }
    EXPECT_FLOAT_EQ(P[6][6], sq(frontend._gpsVertVelNoise.get()));

    memset(P, 0, sizeof(P));
    VodUVA3_core fresh(&frontend);
    fresh.setInhibits(true, true, true, true);
    fresh.setDelayedImu(random_imu());
    for (int i = 0; i < 1000; i++) {
        if (i % 100 == 0) {
            fresh.covariance()[6][6] = 0.0f;
        } else {
            fresh.covariance()[6][6] = 1.0f;
        }
        fresh.CovariancePrediction(nullptr);
        ASSERT_LT(fresh.vertVelVarClipCount(), 100);
    }
}

// On ground and level only the Z delta-velocity bias is observable: X and Y keep their stored
// variances until the vehicle leaves the ground.
TEST_F(CoreFixture, LevelOnGroundHoldsHorizontalAccelBiasVariances)
{
    core.setOnGround(true);
    core.states().quat.initialise();
    core.CovarianceInit();
    // The bias groups are enabled after the initialisation, as the mode control does.
    core.setInhibits(false, false, true, true);
    auto &P = core.covariance();
    const float x0 = P[13][13], y0 = P[14][14];
    VodUVA3_core::imu_elements imu = random_imu();
    imu.delAng.zero();
    for (int i = 0; i < 50; i++) {
        core.setDelayedImu(imu);
        core.UpdateStrapdownEquationsNED();
        core.CovariancePrediction(nullptr);
    }
    EXPECT_FLOAT_EQ(P[13][13], x0);
    EXPECT_FLOAT_EQ(P[14][14], y0);
    EXPECT_NE(P[15][15], x0);
    core.setOnGround(false);
    core.CovariancePrediction(nullptr);
    EXPECT_NE(P[13][13], x0);
}

TEST_F(CoreFixture, StateLimitsClampRunaways)
{
    auto &s = core.states();
    s.position = Vector3f(2e6f, -2e6f, 20000.0f);
    s.velocity = Vector3f(900.0f, 0.0f, -900.0f);
    s.wind_vel = Vector2f(150.0f, -150.0f);
    core.ConstrainStates();
    EXPECT_EQ(s.position.x, 1e6f);
    EXPECT_EQ(s.position.y, -1e6f);
    EXPECT_EQ(s.position.z, 10000.0f);
    EXPECT_EQ(s.velocity.x, 500.0f);
    EXPECT_EQ(s.velocity.z, -500.0f);
    EXPECT_EQ(s.wind_vel.x, 100.0f);
    s.position.z = -50000.0f;
    core.ConstrainStates();
    EXPECT_EQ(s.position.z, -40000.0f);
}

// The initial attitude block from a rotation variance of 0.01 rad^2 per axis.
TEST_F(CoreFixture, CovarianceInitSetsTheAttitudeBlock)
{
    core.states().quat.from_euler(0.2f, -0.1f, 1.0f);
    core.CovarianceInit();
    const auto &P = core.covariance();
    // Small-angle: a rotation variance v on each axis gives quaternion variances v/4 on the
    // vector part when the attitude is the identity; here, summed over the four, 3v/4.
    EXPECT_NEAR(P[0][0] + P[1][1] + P[2][2] + P[3][3], 0.0075f, 2e-4f);
    // Two tilt axes of 0.01 each, plus what the yaw part of the quaternion adds to a
    // propagation that takes the quaternion variances as independent.
    EXPECT_NEAR(core.tiltErrorVariance(), 0.0225f, 2e-3f);
    EXPECT_FLOAT_EQ(P[4][4], sq(frontend._gpsHorizVelNoise.get()));
    EXPECT_FLOAT_EQ(P[9][9], sq(frontend._baroAltNoise.get()));
}

} // namespace

namespace {

class MagFusionFixture : public CoreFixture {
protected:
    // A lane with its magnetic states learning, at rest, and a sample of the field it expects
    // plus the given error (gauss).
    void fuse(const Vector3f &error)
    {
        random_states();
        core.states().earth_magfield = Vector3f(0.2f, 0.03f, 0.4f);
        core.states().body_magfield = Vector3f(0.01f, -0.02f, 0.005f);
        core.setInhibits(false, false, false, true);
        random_covariance(core.getStateIndexLim());
        VodUVA3_core::imu_elements imu = random_imu();
        imu.delAng.zero();
        core.setDelayedImu(imu);
        float H[3][10];
        const Vector3f expected = VodUVA3_core::mag_observation_and_jacobian(
            core.states().quat, core.states().earth_magfield, core.states().body_magfield, H);
        VodUVA3_core::mag_elements m{};
        m.mag = expected + error;
        core.setDelayedMag(m);
        memcpy(P_before, core.covariance(), sizeof(P_before));
        x_before = core.states();
        core.FuseMagnetometer();
    }
    NavEKF_core_common::Matrix24 P_before;
    VodUVA3_core::state_elements x_before;
};

// A consistent sample pulls the states toward it and shrinks every variance it touches; one
// axis beyond its gate (300 % of its deviation) leaves states and covariance untouched and
// the magnetometer unhealthy.
TEST_F(MagFusionFixture, ConsistentSampleIsFusedAndOneAxisPastItsGateRejectsAll)
{
    fuse(Vector3f(0.004f, -0.003f, 0.002f));
    EXPECT_TRUE(core.magHealthy());
    EXPECT_EQ(core.fusionFaults() & 0x7u, 0u);
    for (uint8_t i = 16; i <= 21; i++) {
        EXPECT_LT(core.covariance()[i][i], P_before[i][i]) << int(i);
    }
    EXPECT_NE(memcmp(&x_before, &core.states(), sizeof(x_before)), 0);

    fuse(Vector3f(0.0f, 5.0f, 0.0f));
    EXPECT_FALSE(core.magHealthy());
    EXPECT_EQ(memcmp(P_before, core.covariance(), sizeof(P_before)), 0);
    EXPECT_EQ(memcmp(&x_before, &core.states(), sizeof(x_before)), 0);
}

} // namespace

namespace {

// The Euler sequence for yaw follows the tilt alone: 321 while the pitch is the smaller
// part of it, 312 once the pitch dominates; the heading itself never changes the choice.
TEST_F(CoreFixture, RotationOrderFollowsTheTiltWhateverTheHeading)
{
    struct Case {
        float roll_deg, pitch_deg;
        VodUVA3_core::rotationOrder expected;
    };
    const Case cases[] = {
        {30.0f, 5.0f, VodUVA3_core::rotationOrder::TAIT_BRYAN_321},
        {-20.0f, 2.0f, VodUVA3_core::rotationOrder::TAIT_BRYAN_321},
        {5.0f, 60.0f, VodUVA3_core::rotationOrder::TAIT_BRYAN_312},
        {2.0f, -30.0f, VodUVA3_core::rotationOrder::TAIT_BRYAN_312},
    };
    for (const Case &c : cases) {
        for (float yaw_deg = -180.0f; yaw_deg < 180.0f; yaw_deg += 15.0f) {
            core.states().quat.from_euler(radians(c.roll_deg), radians(c.pitch_deg), radians(yaw_deg));
            VodUVA3_core::imu_elements imu{};
            imu.delAngDT = imu.delVelDT = 0.012f;
            core.setDelayedImu(imu);
            core.UpdateStrapdownEquationsNED();
            VodUVA3_core::rotationOrder order;
            core.bestRotationOrder(order);
            EXPECT_EQ(order, c.expected) << c.roll_deg << " " << c.pitch_deg << " " << yaw_deg;
        }
    }
}

} // namespace

namespace {

// With the wind learning, a consistent airspeed is fused (the wind variances shrink and the
// pass time is stamped); one far past its gate is not while the airspeed has not timed out,
// and its failure time is kept.
TEST_F(CoreFixture, AirspeedConsistentIsFusedInconsistentIsRefused)
{
    struct Case {
        float error;
        bool fused;
    };
    for (const Case c : {Case{0.3f, true}, Case{40.0f, false}}) {
        random_states();
        core.states().velocity = Vector3f(15.0f, 4.0f, 0.5f);
        core.states().wind_vel = Vector2f(2.0f, -1.0f);
        core.setInhibits(false, false, true, false);
        random_covariance(core.getStateIndexLim());
        NavEKF_core_common::Matrix24 before;
        memcpy(before, core.covariance(), sizeof(before));
        float H[5];
        const float tas = VodUVA3_core::airspeed_observation(core.states().velocity, core.states().wind_vel, H);
        core.FuseAirspeed(VodUVA3_core::tas_elements{0, tas + c.error, 1.96f, true});
        EXPECT_EQ(core.airspeedTestRatio() < 1.0f, c.fused) << c.error;
        EXPECT_EQ(core.covariance()[22][22] < before[22][22] - 1e-6f, c.fused) << c.error;
        EXPECT_EQ(core.fusionFaults() & (1u << 3), 0u);
    }
}

} // namespace

namespace {

// Zero sideslip with the wind-only flag corrects the wind alone: flying north at 20 m/s with
// a wind estimate that leaves a sideways relative wind, the east wind moves toward the one
// that removes it, and no other state moves.
TEST_F(CoreFixture, SideslipWithWindOnlyCorrectsTheWindAlone)
{
    random_states();
    core.states().quat.from_euler(0.0f, 0.0f, 0.0f);
    core.states().velocity = Vector3f(20.0f, 0.0f, 0.0f);
    core.states().wind_vel = Vector2f(0.0f, 2.0f);
    core.setInhibits(false, false, true, false);
    core.setWindStatesOnly(true);
    random_covariance(core.getStateIndexLim());
    const VodUVA3_core::state_elements before = core.states();
    core.FuseSideslip();
    EXPECT_EQ(core.fusionFaults() & (1u << 4), 0u);
    EXPECT_LT(core.states().wind_vel.y, before.wind_vel.y);
    EXPECT_EQ(memcmp(&before, &core.states(), offsetof(VodUVA3_core::state_elements, wind_vel)), 0);
}

} // namespace

namespace {

// Height and climb rate leaving their observations the same way mark the IMU data bad from the
// second such evaluation, for 10 s after the last one; the bar drops while signs keep coming.
TEST_F(CoreFixture, BadImuNeedsTwoSameSignDeparturesAndLastsTenSeconds)
{
    struct Step {
        uint32_t t_ms;
        float posErr, velErr;
        bool bad;
    } steps[] = {
        {29000, 2.0f, 2.0f, false},  // below the first bar of 9 sigma^2
        {30000, 3.5f, 3.5f, false},  // first sign: not yet bad
        {31000, 1.5f, 1.5f, true},   // within 15 s the bar is 1 sigma^2
        {32000, 1.5f, -1.5f, true},  // opposite signs are good, yet the last bad is recent
        {40999, 0.0f, 0.0f, true},
        {41001, 0.0f, 0.0f, false},  // 10 s after the last bad evaluation
        {50000, 1.5f, 1.5f, false},  // 19 s after: the bar is 4 sigma^2 (2.25 < 4)
        {60000, 2.5f, 2.5f, false},  // 29 s after: 9 sigma^2 (6.25 < 9)
    };
    for (const Step &s : steps) {
        core.setImuTime(s.t_ms);
        core.checkImuConsistency(s.posErr, s.velErr, 1.0f, 1.0f);
        EXPECT_EQ(core.imuDataBad(), s.bad) << s.t_ms;
    }
}

} // namespace

namespace {

// With the barometer as height source, a GPS height that disagrees moves the origin's
// reference height towards it by the Bayes gain; a 5-sigma outlier or a poor GPS leaves it.
TEST_F(CoreFixture, OriginHeightFollowsTheGpsWithinItsGate)
{
    struct Case {
        float gpsHgt;
        bool good;
        bool moves;
    } cases[] = {{1.0f, true, true}, {1.0f, false, false}, {40.0f, true, false}};
    for (const Case &c : cases) {
        VodUVA3 fe;
        VodUVA3_core lane{&fe};
        lane.setHeightSource(1);
        lane.setGpsHeightAccuracy(0.5f, c.good);
        lane.covariance()[9][9] = 0.25f;
        lane.states().position.z = 0.0f;
        VodUVA3_core::imu_elements imu{};
        imu.time_ms = 1000;
        imu.delAngDT = imu.delVelDT = 0.02f;
        lane.setDelayedImu(imu);
        VodUVA3_core::gps_elements g{};
        g.hgt = c.gpsHgt;
        lane.setDelayedGps(g);
        lane.correctEkfOriginHeight();
        // One second of drift: variance 0.0025 against an observation variance of 0.5.
        const double gain = 0.0025 / (0.0025 + 0.5);
        const double expected = c.moves ? gain * c.gpsHgt : 0.0;
        EXPECT_NEAR(lane.originRefHeight(), expected, 1e-5) << c.gpsHgt << " " << c.good;
        EXPECT_NEAR(lane.originHeightVariance(), c.moves ? 0.0025 * (1.0 - gain) : 0.0025, 1e-6);
    }
}

} // namespace
