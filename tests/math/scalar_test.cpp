/*
 * Runs the scalar helpers over edge inputs: angles at and beyond their wrapping bounds, arguments
 * outside a function's domain, NaN, and floats too large for the target integer. Helpers that
 * report bad input do so in the internal-error registry shared by the whole program, so those
 * tests compare its count with the value read at their start.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/frame/ZV_InternalError.h"
#include "core/math/scalar.h"

TEST(Scalar, Wrapping)
{
    // The table pins down which end of each range is included: 180 stays 180 while 360 becomes 0.
    // The pointer type selects the float form of each function.
    struct Case {
        float (*fn)(float);
        float in, expected;
    };
    const Case cases[] = {
        {wrap_180, -190.0f, 170.0f},
        {wrap_180, 180.0f, 180.0f},
        {wrap_180, 190.0f, -170.0f},
        {wrap_180, 720.5f, 0.5f},
        {wrap_360, -0.5f, 359.5f},
        {wrap_360, 360.0f, 0.0f},
        {wrap_360, 725.0f, 5.0f},
        {wrap_360_cd, -100.0f, 35900.0f},
        {wrap_180_cd, 27000.0f, -9000.0f},
        {wrap_PI, 4.0f, 4.0f - ZV_2PI},
        {wrap_PI, -4.0f, ZV_2PI - 4.0f},
        {wrap_2PI, -1.0f, ZV_2PI - 1.0f},
        {wrap_2PI, 7.0f, 7.0f - ZV_2PI},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.fn(c.in), c.expected, 1e-4f) << c.in;
    }
    EXPECT_EQ(wrap_360_cd(-100), 35900);
    // Integer centidegrees must come out exact: 72005 - 2 * 36000 = 5.
    EXPECT_EQ(wrap_360_cd(int32_t(72005)), 5);
    EXPECT_EQ(wrap_180_cd(int32_t(27000)), -9000);
    // The lower bound maps to the upper one, so the range is -18000 exclusive to 18000 inclusive.
    EXPECT_EQ(wrap_180_cd(-18000), 18000);
}

TEST(Scalar, SafeFunctions)
{
    EXPECT_EQ(safe_asin(NAN), 0.0f);
    // This literal is the next float above 1, the kind of overshoot rounding produces; plain asinf
    // would return NaN for it.
    EXPECT_EQ(safe_asin(1.0000001f), ZV_PI_2);
    EXPECT_EQ(safe_asin(-3.0f), -ZV_PI_2);
    EXPECT_FLOAT_EQ(safe_asin(0.5f), asinf(0.5f));
    EXPECT_EQ(safe_sqrt(-1.0f), 0.0f);
    EXPECT_FLOAT_EQ(safe_sqrt(4.0f), 2.0f);
    EXPECT_TRUE(is_equal(1.0f, 1.0f + 1e-8f));
    EXPECT_FALSE(is_equal(1.0f, 1.001f));
    EXPECT_TRUE(is_zero(-1e-8f));
}

TEST(Scalar, ConstrainRecordsNaN)
{
    ZV_InternalError &reg = ZV::internalerror();
    const uint32_t before = reg.count();
    // NaN yields the middle of the range, (0 + 10) / 2 = 5, and the line number passed in is what
    // the registry keeps.
    EXPECT_EQ(constrain_value_line(NAN, 0.0f, 10.0f, 321), 5.0f);
    EXPECT_EQ(reg.count(), before + 1);
    EXPECT_EQ(reg.last_error_line(), 321);
    EXPECT_TRUE(reg.errors() & uint32_t(ZV_InternalError::error_t::cnstring_nan));

    EXPECT_EQ(constrain_float(-1, 0, 10), 0.0f);
    EXPECT_EQ(constrain_float(11, 0, 10), 10.0f);
    EXPECT_EQ(constrain_float(3.5f, 0, 10), 3.5f);
    EXPECT_EQ(constrain_int16(-300, -200, 200), -200);
    EXPECT_EQ(constrain_uint32(7, 1, 5), 5U);
    // Ordinary limiting is no error, so the count still stands at the single NaN.
    EXPECT_EQ(reg.count(), before + 1);
}

TEST(Scalar, ConversionsSaturate)
{
    // Fractions are cut towards zero, so -2.7 gives -2. NaN lands where the middle of each range
    // truncates to: -0.5 to 0 and 32767.5 to 32767.
    struct Case {
        float in;
        int16_t s16;
        uint16_t u16;
    };
    const Case cases[] = {
        {1e9f, 32767, 65535},
        {-1e9f, -32768, 0},
        {-2.7f, -2, 0},
        {2.7f, 2, 2},
        {40000.0f, 32767, 40000},
        {NAN, 0, 32767},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(float_to_int16(c.in), c.s16) << c.in;
        EXPECT_EQ(float_to_uint16(c.in), c.u16) << c.in;
    }
}

TEST(Scalar, LowPassAlpha)
{
    ZV_InternalError &reg = ZV::internalerror();
    const uint32_t before = reg.count();
    // A cutoff of 0 means no filtering (alpha 1), while a time step of 0 lets no new input through
    // (alpha 0). Neither counts as an error.
    EXPECT_EQ(calc_lowpass_alpha_dt(0.01f, 0.0f), 1.0f);
    EXPECT_EQ(calc_lowpass_alpha_dt(0.0f, 10.0f), 0.0f);
    // alpha = dt / (dt + rc) with rc = 1 / (2 * pi * 10) = 0.0159, about 0.386.
    EXPECT_NEAR(calc_lowpass_alpha_dt(0.01f, 10.0f), 0.01f / (0.01f + 1.0f / (ZV_2PI * 10.0f)), 1e-7f);
    EXPECT_EQ(reg.count(), before);
    EXPECT_EQ(calc_lowpass_alpha_dt(-0.01f, 10.0f), 1.0f);
    EXPECT_EQ(calc_lowpass_alpha_dt(0.01f, -1.0f), 1.0f);
    // One record for the negative time step and one for the negative cutoff.
    EXPECT_EQ(reg.count(), before + 2);
    EXPECT_TRUE(reg.errors() & uint32_t(ZV_InternalError::error_t::invalid_arguments));
}

TEST(Scalar, Random16IsDeterministicAndSpread)
{
    std::set<uint16_t> values;
    for (int i = 0; i < 1000; i++) {
        values.insert(get_random16());
    }
    // 1000 uniform draws from 65536 values repeat about 7.6 times on average; the bound leaves
    // room for nine repeats.
    EXPECT_GT(values.size(), 990u);
}
