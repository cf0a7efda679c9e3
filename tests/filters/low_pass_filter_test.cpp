/*
 * Checks the first-order and second-order low-pass filters, on scalars and vectors, against
 * theory: the step response, the gain at the cutoff, and pass-through when no cutoff is set.
 * sine_gain drives a filter through a lambda that holds it by reference, so each measurement gets
 * a fresh filter and no earlier state leaks in.
 */
#include <gtest/gtest.h>

#include "core/filters/LowPassFilter.h"
#include "core/filters/LowPassFilter2p.h"
#include "core/frame/ZV_InternalError.h"
#include "core/math/scalar.h"
#include "tests/filters/filter_response.h"

TEST(LowPassFilter, PassThroughHoldAndInvalidArguments)
{
    LowPassFilterFloat off;
    for (float x : {1.0f, -3.0f, 7.5f}) {
        EXPECT_EQ(off.apply(x, 0.01f), x);
    }

    LowPassFilterFloat f(5.0f);
    f.apply(1.0f, 0.01f);
    f.apply(2.0f, 0.01f);
    const float held = f.get();
    EXPECT_EQ(f.apply(100.0f, 0.0f), held);

    ZV_InternalError &reg = ZV::internalerror();
    // The error register is shared by the whole process, so the count is compared with its earlier
    // value. A negative dt returns the input and adds one error, unlike a zero dt, which holds the
    // output.
    const uint32_t before = reg.count();
    EXPECT_EQ(f.apply(42.0f, -0.01f), 42.0f);
    EXPECT_EQ(reg.count(), before + 1);
    EXPECT_TRUE(reg.errors() & uint32_t(ZV_InternalError::error_t::invalid_arguments));
}

TEST(LowPassFilter, StepAndCornerResponse)
{
    // First sample initialises the output; a step then reaches 1 - 1/e after one time constant.
    const float fc = 1.0f, dt = 0.0005f;
    LowPassFilterFloat f(fc);
    EXPECT_EQ(f.apply(0.0f, dt), 0.0f);
    // One time constant is 1 / (2 pi x 1 Hz) = 0.159 s, or 318 steps of 0.5 ms; the output should
    // then be near 0.632.
    const int steps = int(roundf(1.0f / (ZV_2PI * fc) / dt));
    for (int i = 0; i < steps; i++) {
        f.apply(1.0f, dt);
    }
    EXPECT_NEAR(f.get(), 1.0f - expf(-1.0f), 0.005f);

    LowPassFilterFloat g(10.0f);
    EXPECT_NEAR(sine_gain([&](float x) { return g.apply(x, 0.0001f); }, 10000.0f, 10.0f), 1.0f / ZV_SQRT2, 0.01f);

    LowPassFilterVector3f v(fc);
    // Without this the first sample would initialise the output at its final value and leave no
    // step to measure.
    v.reset(Vector3f(0, 0, 0));
    for (int i = 0; i < steps; i++) {
        v.apply(Vector3f(1, -2, 0), dt);
    }
    EXPECT_NEAR(v.get().y, -2.0f * (1.0f - expf(-1.0f)), 0.01f);
}

TEST(LowPassFilter2p, CutoffLimitAndPriming)
{
    LowPassFilter2pFloat f(1000.0f, 450.0f);
    // The requested 450 Hz is limited to 0.4 of the 1000 Hz sample rate.
    EXPECT_FLOAT_EQ(f.get_cutoff_freq(), 400.0f);
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(f.apply(3.25f), 3.25f, 1e-5f) << i;
    }
    f.reset();
    EXPECT_NEAR(f.apply(-8.0f), -8.0f, 1e-5f);

    LowPassFilter2pFloat off;
    EXPECT_EQ(off.apply(5.0f), 5.0f);
    off.set_cutoff_frequency(1000.0f, 0.0f);
    EXPECT_EQ(off.apply(6.0f), 6.0f);
}

TEST(LowPassFilter2p, FrequencyResponse)
{
    struct Case {
        float freq, gain, tol;
    };
    // 1 kHz sampling, 100 Hz cutoff: -3 dB exactly at the corner, flat below, steep above.
    const Case cases[] = {
        {5.0f, 1.0f, 0.01f},
        {100.0f, 1.0f / ZV_SQRT2, 0.01f},
        {300.0f, 0.0f, 0.1f},
    };
    for (const Case &c : cases) {
        LowPassFilter2pFloat f(1000.0f, 100.0f);
        EXPECT_NEAR(sine_gain([&](float x) { return f.apply(x); }, 1000.0f, c.freq), c.gain, c.tol) << c.freq;
        LowPassFilter2pVector3f v(1000.0f, 100.0f);
        EXPECT_NEAR(sine_gain([&](float x) { return v.apply(Vector3f(0, x, 0)).y; }, 1000.0f, c.freq), c.gain, c.tol)
            << c.freq;
    }
}
