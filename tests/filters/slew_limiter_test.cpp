#include <gtest/gtest.h>

#include <math.h>

#include "core/filters/QK_PID.h"
#include "core/filters/SlewLimiter.h"
#include "tests/filters/test_clock.h"

namespace {

constexpr float DT = 0.01f;

// Runs the limiter on a square wave of the given amplitude and half-period; returns the
// smallest factor seen.
float run(SlewLimiter &s, uint32_t &now_ms, float amplitude, int half_period_steps, int steps)
{
    float lowest = 1.0f;
    for (int i = 0; i < steps; i++) {
        now_ms += 10;
        const float x = ((i / half_period_steps) % 2 == 0) ? amplitude : -amplitude;
        lowest = fminf(lowest, s.modifier(x, DT, now_ms));
    }
    return lowest;
}

} // namespace

TEST(SlewLimiter, NoReductionWhenOffOrSteady)
{
    const float tau = 1.0f;
    float off = 0.0f;
    SlewLimiter disabled(off, tau);
    uint32_t now = 1000;
    EXPECT_EQ(run(disabled, now, 50.0f, 5, 500), 1.0f);
    EXPECT_GT(disabled.get_slew_rate(), 0.0f);

    float smax = 10.0f;
    SlewLimiter steady(smax, tau);
    for (int i = 0; i < 300; i++) {
        now += 10;
        EXPECT_EQ(steady.modifier(3.0f, DT, now), 1.0f);
    }
    // A one-way ramp faster than the limit is not an oscillation.
    for (int i = 0; i < 300; i++) {
        now += 10;
        EXPECT_EQ(steady.modifier(3.0f + 0.5f * float(i), DT, now), 1.0f) << i;
    }
    EXPECT_EQ(steady.modifier(0.0f, 0.0f, now), 1.0f);
}

TEST(SlewLimiter, OscillationReducesTheGainAndItRecovers)
{
    float smax = 20.0f;
    const float tau = 0.5f;
    SlewLimiter s(smax, tau);
    uint32_t now = 5000;
    const float lowest = run(s, now, 2.0f, 10, 300);
    EXPECT_LT(lowest, 0.5f);

    // Quiet again: back to no reduction within a few time constants.
    float factor = 0.0f;
    for (int i = 0; i < 300; i++) {
        now += 10;
        factor = s.modifier(2.0f, DT, now);
    }
    EXPECT_EQ(factor, 1.0f);
}

TEST(SlewLimiter, ControllerAppliesTheFactorToPAndD)
{
    // P 0.2, I 0, D 0.05, FF 0.02, IMAX 4000, filters off, SMAX 0.1, tau 1: the pan and tilt
    // controllers of this unit.
    QK_PID pid(0.2f, 0.0f, 0.05f, 0.02f, 4000.0f, 0.0f, 0.0f, 0.0f, 0.1f, 1.0f, 0.0f);
    float lowest = 1.0f;
    for (int i = 0; i < 300; i++) {
        test_clock_ms += 20;
        const float target = ((i / 5) % 2 == 0) ? 30.0f : -30.0f;
        pid.update_all(target, 0.0f, 0.02f);
        const QK_PID::Info &info = pid.get_pid_info();
        lowest = fminf(lowest, info.Dmod);
        EXPECT_NEAR(info.P, 0.2f * info.error * info.Dmod, 1e-3f);
    }
    EXPECT_LT(lowest, 0.2f);
}
