#include <gtest/gtest.h>

#include "core/filters/DerivativeFilter.h"

TEST(DerivativeFilter, SlopeOfALineOnceFull)
{
    DerivativeFilterFloat_Size7 d;
    for (uint32_t i = 1; i <= 6; i++) {
        d.update(float(i), 10 * i);
        EXPECT_EQ(d.slope(), 0.0f) << "only " << i << " samples";
    }
    d.update(7.0f, 70);
    EXPECT_FLOAT_EQ(d.slope(), 0.1f);
    // Uneven spacing still gives the slope of a straight line.
    for (uint32_t t : {75u, 95u, 96u, 130u}) {
        d.update(float(t) * 0.1f, t);
    }
    EXPECT_NEAR(d.slope(), 0.1f, 1e-5f);
    // A repeated timestamp is ignored.
    d.update(1000.0f, 130);
    EXPECT_NEAR(d.slope(), 0.1f, 1e-5f);
    // Across the 32-bit wrap of the clock.
    DerivativeFilterFloat_Size7 w;
    for (uint32_t i = 0; i < 7; i++) {
        w.update(-2.0f * float(i), 0xFFFFFFF0U + 5 * i);
    }
    EXPECT_FLOAT_EQ(w.slope(), -0.4f);
}

TEST(DerivativeFilter, ResetStartsAfresh)
{
    DerivativeFilterFloat_Size7 d;
    for (uint32_t i = 1; i <= 7; i++) {
        d.update(float(i), 10 * i);
    }
    ASSERT_FLOAT_EQ(d.slope(), 0.1f);
    d.reset();
    EXPECT_EQ(d.slope(), 0.0f);
    // A few samples after a reset must not combine with the old timestamps.
    d.update(50.0f, 200);
    d.update(51.0f, 210);
    EXPECT_EQ(d.slope(), 0.0f);
    for (uint32_t i = 2; i < 7; i++) {
        d.update(50.0f + float(i), 200 + 10 * i);
    }
    EXPECT_FLOAT_EQ(d.slope(), 0.1f);
}
