#include <gtest/gtest.h>

#include <string.h>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/bench_start.h"

using namespace ekf_test;

namespace {

// A lane aiding itself with the GPS, whose states and covariance each case starts from.
class AidedLane {
public:
    BenchStart unit{30.0f};

    AidedLane()
    {
        unit.run_until(60.0);
        saved_states_ = core().states();
        memcpy(saved_P_, core().covariance(), sizeof(saved_P_));
    }
    VodUVA3_core &core() { return unit.core(); }
    const VodUVA3_core::Matrix24 &P() { return core().covariance(); }
    void restore()
    {
        core().states() = saved_states_;
        memcpy(core().covariance(), saved_P_, sizeof(saved_P_));
    }
    void set_takeoff_expected(bool on)
    {
        ZV_DAL_Log::log_RFRN rfrn{};
        rfrn.available_memory = unit.feeder.available_memory;
        rfrn.EAS2TAS = 1.0f;
        rfrn.state_bitmask = on ? ZV_DAL::TAKEOFF_EXPECTED : 0;
        DalFeeder::feed(ZV_DAL_Log::LOG_RFRN_MSG, rfrn);
    }
    // Fuses a barometric height 1 m below the state's and returns how far the height moved.
    float height_step()
    {
        restore();
        float obs[6] = {};
        obs[5] = core().states().position.z + 1.0f;
        const float before = core().states().position.z;
        core().fuseVelPos(false, false, true, obs, false, false);
        return core().states().position.z - before;
    }

private:
    VodUVA3_core::state_elements saved_states_{};
    VodUVA3_core::Matrix24 saved_P_;
};

// No reset and no correction may leave the horizontal position with zero uncertainty: that
// would make every later fix fuse as if exact. Glitch resets with a radius below 1 m keep the
// reset's own variances, a reset without a fresh fix keeps the old ones, a ground-effect
// dead zone of 0.5 m or less corrects nothing, and a lane reset starts the GPS noise scale
// at 1.
TEST(EkfVelPosFusion, ResetsAndCorrectionsKeepAnHonestUncertainty)
{
    AidedLane lane;
    VodUVA3_core &c = lane.core();
    ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
    VodUVA3 &ekf = lane.unit.ekf;

    // What a reset on the fresh fix alone gives.
    lane.restore();
    c.ResetPosition();
    const float reset_var = c.covariance()[7][7];
    ASSERT_GT(reset_var, 0.1f);

    struct GlitchCase {
        int8_t radius;
        float expected_var;
    };
    for (const GlitchCase &k : {GlitchCase{0, reset_var}, GlitchCase{-1, reset_var}, GlitchCase{25, sq(12.5f)}}) {
        lane.restore();
        ekf._gpsGlitchRadiusMax.set(k.radius);
        float obs[6] = {};
        obs[3] = c.states().position.x + 50.0f;
        obs[4] = c.states().position.y;
        c.fuseVelPos(false, true, false, obs, true, false);
        EXPECT_FLOAT_EQ(lane.P()[7][7], k.expected_var) << int(k.radius);
        EXPECT_FLOAT_EQ(lane.P()[8][8], k.expected_var) << int(k.radius);
    }
    ekf._gpsGlitchRadiusMax.set(25);

    // Ground effect: within the dead zone the innovation is held at -0.5 m.
    c.setHeightSource(1);
    lane.set_takeoff_expected(false);
    const float plain = lane.height_step();
    ASSERT_GT(plain, 0.01f);
    struct DeadZoneCase {
        float dead_zone;
        float share;  // of the uncorrected height step
    };
    lane.set_takeoff_expected(true);
    for (const DeadZoneCase &k : {DeadZoneCase{4.0f, 0.5f}, DeadZoneCase{0.5f, 1.0f}, DeadZoneCase{0.0f, 1.0f},
                                  DeadZoneCase{-1.0f, 1.0f}}) {
        ekf._baroGndEffectDeadZone.set(k.dead_zone);
        EXPECT_NEAR(lane.height_step() / plain, k.share, 1e-3f) << k.dead_zone;
    }
    lane.set_takeoff_expected(false);
    lane.restore();

    // The receiver falls silent: a reset now has no fix to take, so it keeps what was known.
    lane.unit.gps_on = false;
    lane.unit.run_until(61.0);
    ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
    const float p77 = c.covariance()[7][7], p88 = c.covariance()[8][8];
    ASSERT_GT(p77, 0.0f);
    c.ResetPosition();
    EXPECT_EQ(c.covariance()[7][7], p77);
    EXPECT_EQ(c.covariance()[8][8], p88);
    EXPECT_EQ(c.covariance()[7][4], 0.0f);

    c.setGpsNoiseScale(0.0f);
    c.clearStatesInitialised();
    c.InitialiseFilterBootstrap();
    ASSERT_TRUE(c.statesInitialised());
    EXPECT_EQ(c.gpsNoiseScale(), 1.0f);
}

// A fusion leaves the covariance symmetric and every variance within its limits, even from a
// matrix that had drifted from both.
TEST(EkfVelPosFusion, CovarianceSymmetricAndLimitedAfterAFusion)
{
    AidedLane lane;
    VodUVA3_core &c = lane.core();
    lane.restore();
    VodUVA3_core::Matrix24 &P = c.covariance();
    P[12][4] = P[4][12] + 1e-7f;
    VodUVA3_core::zeroRows(P, 9, 9);
    VodUVA3_core::zeroCols(P, 9, 9);
    P[9][9] = 1e7f;
    float obs[6] = {};
    obs[3] = c.states().position.x + 0.5f;
    obs[4] = c.states().position.y;
    c.fuseVelPos(false, true, false, obs, false, false);
    const uint8_t lim = c.getStateIndexLim();
    for (uint8_t i = 0; i <= lim; i++) {
        EXPECT_GE(P[i][i], 0.0f) << int(i);
        for (uint8_t j = 0; j < i; j++) {
            EXPECT_EQ(P[i][j], P[j][i]) << int(i) << " " << int(j);
        }
    }
    EXPECT_EQ(P[9][9], 1e6f);
}

// A GPS velocity 5 m/s off fails the gate and is refused while a glitch radius is set;
// without one it is taken with its noise widened by the test ratio.
TEST(EkfVelPosFusion, VelocityGateRefusesAnOutlier)
{
    AidedLane lane;
    VodUVA3_core &c = lane.core();
    struct Case {
        int8_t glitch_radius;
        bool fused;
    };
    for (const Case &k : {Case{25, false}, Case{0, true}}) {
        lane.restore();
        lane.unit.ekf._gpsGlitchRadiusMax.set(k.glitch_radius);
        const Vector3f before = c.states().velocity;
        float obs[6] = {before.x + 5.0f, before.y, before.z, 0.0f, 0.0f, 0.0f};
        c.fuseVelPos(true, false, false, obs, false, false);
        EXPECT_GT(c.velocityTestRatio(), 1.0f) << int(k.glitch_radius);
        EXPECT_EQ(c.states().velocity.x - before.x > 0.01f, k.fused) << int(k.glitch_radius);
    }
}

// A velocity reset takes the receiver's velocity and moves the output predictor with the
// states, so the published velocity jumps at once rather than converging.
TEST(EkfVelPosFusion, VelocityResetMovesTheOutputPredictor)
{
    BenchStart unit(30.0f);
    unit.run_until(60.0);
    VodUVA3_core &c = unit.core();
    ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
    unit.velocity = Vector3f(3.0f, -2.0f, 0.0f);
    unit.run_until(60.22);
    ASSERT_GT((c.outputNow().velocity.xy() - unit.velocity.xy()).length(), 0.5f);
    c.ResetVelocity();
    EXPECT_NEAR(c.states().velocity.x, 3.0f, 0.05f);
    EXPECT_NEAR(c.states().velocity.y, -2.0f, 0.05f);
    EXPECT_NEAR(c.outputNow().velocity.x, 3.0f, 0.05f);
    EXPECT_NEAR(c.outputNow().velocity.y, -2.0f, 0.05f);
    unit.run_until(60.3);
    Vector3f vel;
    unit.ekf.getVelNED(vel);
    EXPECT_LT((vel.xy() - unit.velocity.xy()).length(), 0.3f);
}

} // namespace
