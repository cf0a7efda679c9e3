/*
 * Steps a QK_PID controller through short input sequences and compares its output, and the info
 * record it fills, with results worked out by hand. Gains supplies the constructor arguments, and
 * Pid wraps a controller so that one step moves the shared test clock and runs one update. The
 * clock keeps running from test to test, but filter and integrator state belongs to each
 * controller, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <math.h>

#include "core/filters/QK_PID.h"
#include "tests/filters/test_clock.h"

namespace {

constexpr float DT = 0.02f;

// P, I, D, FF, IMAX, FLTT, FLTE, FLTD, SMAX, tau, D_FF
struct Gains {
    // With these defaults the output is simply the error, so each test sets only the gains it is
    // about.
    float p = 1, i = 0, d = 0, ff = 0, imax = 100, fltt = 0, flte = 0, fltd = 0, smax = 0, tau = 1, dff = 0;
};

struct Pid {
    explicit Pid(const Gains &g) : pid(g.p, g.i, g.d, g.ff, g.imax, g.fltt, g.flte, g.fltd, g.smax, g.tau, g.dff) {}
    float step(float target, float measurement, bool limit = false)
    {
        // The 20 ms added here must match DT (0.02 s), or the clock and the dt argument would
        // disagree.
        test_clock_ms += 20;
        return pid.update_all(target, measurement, DT, limit);
    }
    QK_PID pid;
};

} // namespace

TEST(QK_PID, FirstStepHasNoDerivativeKick)
{
    Gains g;
    g.p = 0.5f;
    g.d = 10.0f;
    Pid c(g);
    EXPECT_FLOAT_EQ(c.step(10.0f, 4.0f), 0.5f * 6.0f);
    EXPECT_TRUE(c.pid.get_pid_info().reset);
    EXPECT_EQ(c.pid.get_pid_info().D, 0.0f);
    EXPECT_FLOAT_EQ(c.pid.get_pid_info().Dmod, 1.0f);

    // Then the derivative of the error: 6 -> 5 in one step.
    const float out = c.step(10.0f, 5.0f);
    EXPECT_FALSE(c.pid.get_pid_info().reset);
    EXPECT_FLOAT_EQ(c.pid.get_pid_info().D, 10.0f * (5.0f - 6.0f) / DT);
    // P is 0.5 * 5 = 2.5 and D is 10 * -1 / 0.02 = -500, so the output is -497.5.
    EXPECT_FLOAT_EQ(out, 0.5f * 5.0f + 10.0f * (-1.0f / DT));

    // Asking for a reset primes the filters again.
    c.pid.reset_filter();
    // Without the reset, the error going from 5 to 10 would add 10 * 5 / 0.02 = 2500 to the
    // output.
    EXPECT_FLOAT_EQ(c.step(10.0f, 0.0f), 5.0f);
    EXPECT_EQ(c.pid.get_pid_info().D, 0.0f);
}

TEST(QK_PID, IntegratorLimitsAndReset)
{
    Gains g;
    g.p = 0;
    g.i = 2.0f;
    g.imax = 1.0f;
    Pid c(g);
    c.step(1.0f, 0.0f);
    EXPECT_FLOAT_EQ(c.pid.get_integrator(), 2.0f * 1.0f * DT);
    // Each step adds 2 * 1 * 0.02 = 0.04, so the limit of 1.0 is reached after 25 steps and the
    // rest press against it.
    for (int k = 0; k < 100; k++) {
        c.step(1.0f, 0.0f);
    }
    EXPECT_FLOAT_EQ(c.pid.get_integrator(), 1.0f);

    // Saturated output: a growing error may not wind it up, an opposite one unwinds it.
    c.step(-0.5f, 0.0f, true);
    EXPECT_FLOAT_EQ(c.pid.get_integrator(), 1.0f - 2.0f * 0.5f * DT);
    const float held = c.pid.get_integrator();
    // Unheld, this step would add 0.12 to 0.98 and be cut to 1.0, so staying at 0.98 shows a hold
    // and not just the IMAX limit.
    c.step(3.0f, 0.0f, true);
    EXPECT_FLOAT_EQ(c.pid.get_integrator(), held);
    EXPECT_TRUE(c.pid.get_pid_info().limit);

    c.pid.reset_I();
    // Zero error adds nothing, so what is left is the effect of reset_I; the flag reports it for
    // one step only.
    c.step(0.0f, 0.0f);
    EXPECT_EQ(c.pid.get_integrator(), 0.0f);
    EXPECT_TRUE(c.pid.get_pid_info().I_term_set);
    c.step(0.0f, 0.0f);
    EXPECT_FALSE(c.pid.get_pid_info().I_term_set);

    // Without an I gain the integrator stays at zero.
    Gains z;
    z.i = 0;
    Pid n(z);
    for (int k = 0; k < 10; k++) {
        n.step(5.0f, 0.0f);
    }
    EXPECT_EQ(n.pid.get_integrator(), 0.0f);
}

TEST(QK_PID, FeedForwardIsReportedNotAdded)
{
    Gains g;
    g.p = 2;
    g.ff = 3;
    g.dff = 0.5f;
    Pid c(g);
    // Target equals measurement in both steps, which keeps the error at zero. The output stays 0
    // while FF is 6 and DFF is 1 / 0.02 * 0.5 = 25.
    c.step(1.0f, 1.0f);
    const float out = c.step(2.0f, 2.0f);
    EXPECT_EQ(out, 0.0f);
    const QK_PID::Info &info = c.pid.get_pid_info();
    EXPECT_FLOAT_EQ(info.FF, 2.0f * 3.0f);
    EXPECT_FLOAT_EQ(info.DFF, (2.0f - 1.0f) / DT * 0.5f);
    EXPECT_FLOAT_EQ(info.target, 2.0f);
    EXPECT_FLOAT_EQ(info.actual, 2.0f);
}

TEST(QK_PID, PDSumLimit)
{
    // Error 8 with kP 1 gives P = 8; an error change of 6 x dt gives D = 6.
    Gains g;
    g.p = 1;
    // A D gain equal to dt cancels the division by dt, so D equals the change of the error.
    g.d = DT;
    Pid c(g);
    c.pid.kPDMAX() = 10.0f;
    c.step(2.0f, 0.0f);
    const float out = c.step(8.0f, 0.0f);
    const QK_PID::Info &info = c.pid.get_pid_info();
    EXPECT_NEAR(info.P, 8.0f * 10.0f / 14.0f, 1e-4f);
    EXPECT_NEAR(info.D, 6.0f * 10.0f / 14.0f, 1e-4f);
    EXPECT_NEAR(out, 10.0f, 1e-4f);
    EXPECT_TRUE(info.PD_limit);
    // The error falls from 8 to 1, so P is 1 and D is -7; their sum of -6 is within the limit of
    // 10.
    c.step(8.0f, 7.0f);
    EXPECT_FALSE(c.pid.get_pid_info().PD_limit);
}

TEST(QK_PID, FiltersAndErrorOnlyLoops)
{
    Gains g;
    g.flte = 5.0f;
    Pid c(g);
    c.step(0.0f, 0.0f);
    // The first step primed the filter with 0, so an error of 1 comes out as alpha itself.
    const float out = c.step(1.0f, 0.0f);
    EXPECT_NEAR(out, calc_lowpass_alpha_dt(DT, 5.0f), 1e-6f);
    EXPECT_FLOAT_EQ(c.pid.get_filt_E_alpha(DT), calc_lowpass_alpha_dt(DT, 5.0f));

    Gains e;
    e.p = 4;
    Pid loop(e);
    // update_error is called directly here, so the clock has to be moved by hand.
    test_clock_ms += 20;
    EXPECT_FLOAT_EQ(loop.pid.update_error(1.5f, DT), 6.0f);
    EXPECT_EQ(loop.pid.get_pid_info().target, 0.0f);
    EXPECT_EQ(loop.pid.get_pid_info().actual, 0.0f);
    EXPECT_EQ(loop.pid.update_error(NAN, DT), 0.0f);

    // A non-finite input changes nothing.
    EXPECT_EQ(loop.pid.update_all(INFINITY, 0.0f, DT), 0.0f);
    // P is still 6 from the 1.5 error, so neither the NAN nor the INFINITY call overwrote the
    // record.
    EXPECT_FLOAT_EQ(loop.pid.get_pid_info().P, 6.0f);
}

TEST(QK_PID, GainsAreAParameterGroupWhoseDefaultsAreTheConstructors)
{
    QK_PID pid(0.2f, 0.3f, 0.05f, 0.02f, 4000.0f, 1.0f, 2.0f, 3.0f, 0.1f, 1.0f, 0.4f);
    struct Row {
        const char *name;
        uint8_t idx;
        float value;
    } rows[] = {
        {"P", 0, 0.2f},     {"I", 1, 0.3f},     {"D", 2, 0.05f},    {"FF", 4, 0.02f},
        {"IMAX", 5, 4000},  {"FLTT", 9, 1.0f},  {"FLTE", 10, 2.0f}, {"FLTD", 11, 3.0f},
        {"SMAX", 12, 0.1f}, {"PDMX", 13, 0.0f}, {"D_FF", 14, 0.4f},
    };
    size_t n = 0;
    for (; QK_PID::var_info[n].type != ZV_PARAM_NONE; n++) {
        const ZV_Param::GroupInfo &g = QK_PID::var_info[n];
        // Stops the test before a longer parameter table would read past the end of rows.
        ASSERT_LT(n, sizeof(rows) / sizeof(rows[0]));
        EXPECT_STREQ(g.name, rows[n].name);
        EXPECT_EQ(g.idx, rows[n].idx);
        EXPECT_EQ(g.type, ZV_PARAM_FLOAT);
        // Reads each value through its table offset from the object's start, so a wrong offset
        // shows up as a wrong value.
        const ZV_Float *param = reinterpret_cast<const ZV_Float *>(reinterpret_cast<const uint8_t *>(&pid) + g.offset);
        EXPECT_FLOAT_EQ(param->get(), rows[n].value) << g.name;
    }
    EXPECT_EQ(n, sizeof(rows) / sizeof(rows[0]));
    // A gain set through its parameter is the one the controller uses.
    pid.kP().set(2.0f);
    // First update, so there is no D term: 6 from P plus 0.018 from I.
    EXPECT_FLOAT_EQ(pid.update_error(3.0f, DT), 2.0f * 3.0f + 0.3f * 3.0f * DT);
}
