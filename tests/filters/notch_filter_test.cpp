#include <gtest/gtest.h>

#include <vector>

#include "core/filters/HarmonicNotchFilter.h"
#include "core/filters/NotchFilter.h"
#include "tests/filters/filter_response.h"

TEST(NotchFilter, AttenuationAndQuality)
{
    float A, Q;
    NotchFilterFloat::calculate_A_and_Q(80.0f, 40.0f, 40.0f, A, Q);
    EXPECT_FLOAT_EQ(A, 0.1f);
    const float octaves = 2.0f * log2f(80.0f / 60.0f);
    EXPECT_NEAR(Q, sqrtf(powf(2.0f, octaves)) / (powf(2.0f, octaves) - 1.0f), 1e-5f);
    // A bandwidth of twice the centre or more has no quality.
    NotchFilterFloat::calculate_A_and_Q(20.0f, 40.0f, 40.0f, A, Q);
    EXPECT_EQ(Q, 0.0f);
}

TEST(NotchFilter, FrequencyResponse)
{
    struct Case {
        float freq, gain, tol;
    };
    // 1 kHz sampling, 100 Hz centre, 40 Hz band, 40 dB: the centre is cut to A^2 = 0.01.
    const Case cases[] = {
        {100.0f, 0.01f, 0.005f},
        {10.0f, 1.0f, 0.02f},
        {400.0f, 1.0f, 0.02f},
    };
    for (const Case &c : cases) {
        NotchFilterFloat n;
        n.init(1000.0f, 100.0f, 40.0f, 40.0f);
        ASSERT_TRUE(n.initialised());
        EXPECT_NEAR(sine_gain([&](float x) { return n.apply(x); }, 1000.0f, c.freq), c.gain, c.tol) << c.freq;
    }
}

TEST(NotchFilter, CentreChangesAreSlewLimited)
{
    NotchFilterVector3f n;
    n.init(1000.0f, 100.0f, 40.0f, 40.0f);
    n.init(1000.0f, 200.0f, 40.0f, 40.0f);
    EXPECT_NEAR(n.center_freq_hz(), 105.26316f, 1e-4f);
    n.init(1000.0f, 50.0f, 40.0f, 40.0f);
    EXPECT_NEAR(n.center_freq_hz(), 105.26316f * 0.95f, 1e-4f);
    // After a reset the next change is taken at once.
    n.reset();
    n.init(1000.0f, 200.0f, 40.0f, 40.0f);
    EXPECT_FLOAT_EQ(n.center_freq_hz(), 200.0f);

    // At or above Nyquist the filter is off and passes samples through.
    NotchFilterVector3f high;
    high.init(1000.0f, 500.0f, 40.0f, 40.0f);
    EXPECT_FALSE(high.initialised());
    EXPECT_EQ(high.apply(Vector3f(1, 2, 3)), Vector3f(1, 2, 3));
}

TEST(HarmonicNotchFilter, TripleNotchesOnTwoHarmonics)
{
    HarmonicNotchFilterVector3f h;
    h.allocate_filters(1, 0x3, 3);
    ASSERT_EQ(h.num_filters(), 6);
    h.init(1000.0f, 80.0f, 40.0f, 40.0f);
    ASSERT_EQ(h.num_enabled_filters(), 6);
    const float spread = 40.0f / (32.0f * 80.0f);
    const float expected[] = {80.0f, 80.0f * (1 - spread), 80.0f * (1 + spread),
                              160.0f, 160.0f * (1 - spread), 160.0f * (1 + spread)};
    for (uint16_t i = 0; i < 6; i++) {
        EXPECT_NEAR(h.filter(i).center_freq_hz(), expected[i], 1e-3f) << i;
    }

    // The second harmonic's upper notch would reach 0.48 fs and is left out.
    HarmonicNotchFilterVector3f top;
    top.allocate_filters(1, 0x3, 3);
    top.init(330.0f, 79.0f, 40.0f, 40.0f);
    EXPECT_EQ(top.num_enabled_filters(), 5);
    for (uint16_t i = 0; i < top.num_enabled_filters(); i++) {
        EXPECT_LT(top.filter(i).center_freq_hz(), 0.48f * 330.0f);
    }
}

TEST(HarmonicNotchFilter, CentreClampTheUpperBoundWins)
{
    HarmonicNotchFilterFloat h;
    h.allocate_filters(1, 0x1, 2);
    // The lower bound 0.52 x 95 = 49.4 Hz contradicts the upper bound 0.48 x 100 = 48 Hz: the
    // centre becomes 48 Hz. Its upper notch lies beyond the limit, the lower one is kept.
    h.init(100.0f, 10.0f, 95.0f, 30.0f);
    ASSERT_EQ(h.num_enabled_filters(), 1);
    EXPECT_NEAR(h.filter(0).center_freq_hz(), 48.0f * (1.0f - 95.0f / (32.0f * 48.0f)), 1e-4f);
    EXPECT_LT(h.filter(0).center_freq_hz(), 48.0f);
}

TEST(HarmonicNotchFilter, AttenuatesEachHarmonic)
{
    for (float f : {60.0f, 120.0f}) {
        HarmonicNotchFilterFloat h;
        h.allocate_filters(1, 0x3, 1);
        h.init(1000.0f, 60.0f, 20.0f, 40.0f);
        EXPECT_LT(sine_gain([&](float x) { return h.apply(x); }, 1000.0f, f), 0.02f) << f;
    }
    HarmonicNotchFilterFloat h;
    h.allocate_filters(1, 0x3, 1);
    h.init(1000.0f, 60.0f, 20.0f, 40.0f);
    EXPECT_NEAR(sine_gain([&](float x) { return h.apply(x); }, 1000.0f, 250.0f), 1.0f, 0.05f);

    // Before init the bank passes samples through.
    HarmonicNotchFilterFloat idle;
    idle.allocate_filters(1, 0x3, 1);
    EXPECT_EQ(idle.apply(3.0f), 3.0f);
}

TEST(HarmonicNotchFilter, SeveralSourcesGrowTheBank)
{
    HarmonicNotchFilterFloat h;
    h.allocate_filters(1, 0x3, 2);
    ASSERT_EQ(h.num_filters(), 4);
    h.init(1000.0f, 50.0f, 20.0f, 40.0f);
    const float centres[] = {50.0f, 70.0f};
    h.update(2, centres);
    ASSERT_EQ(h.num_filters(), 8);
    ASSERT_EQ(h.num_enabled_filters(), 8);
    const float spread = 20.0f / (32.0f * 50.0f);
    // Harmonic-major, source-minor, lower then upper notch.
    const float expected[] = {50 * (1 - spread), 50 * (1 + spread), 70 * (1 - spread), 70 * (1 + spread),
                              100 * (1 - spread), 100 * (1 + spread), 140 * (1 - spread), 140 * (1 + spread)};
    // Filters 2 and 3 held the second harmonic of 50 Hz and may only move 5 % towards 70 Hz;
    // the new ones (4..7) take their frequencies at once.
    for (uint16_t i = 0; i < 8; i++) {
        const float now = (i == 2 || i == 3) ? expected[i + 2] * 0.95f : expected[i];
        EXPECT_NEAR(h.filter(i).center_freq_hz(), now, 1e-3f) << i;
    }
    for (int k = 0; k < 20; k++) {
        h.update(2, centres);
    }
    for (uint16_t i = 0; i < 8; i++) {
        EXPECT_NEAR(h.filter(i).center_freq_hz(), expected[i], 1e-3f) << i;
    }
}
