/*
 * Scalar helpers that give a defined result for awkward input: inverse sine and square root
 * without NaN, angle wrapping, clamping, a low-pass coefficient and a small pseudo-random
 * generator. The wrap functions differ only in period and in whether the result is centred on
 * zero.
 */
#include "core/math/scalar.h"

#include "core/frame/ZV_InternalError.h"

float safe_asin(float x)
{
    if (isnan(x)) {
        return 0.0f;
    }
    if (x >= 1.0f) {
        return ZV_PI_2;
    }
    if (x <= -1.0f) {
        return -ZV_PI_2;
    }
    return asinf(x);
}

float safe_sqrt(float x)
{
    const float ret = sqrtf(x);
    return isnan(ret) ? 0.0f : ret;
}

static float wrap_positive(float angle, float period)
{
    // fmodf keeps the sign of angle, so a negative remainder needs one period added: -90 becomes
    // 270.
    float res = fmodf(angle, period);
    if (res < 0.0f) {
        res += period;
    }
    return res;
}

static float wrap_signed(float angle, float period)
{
    float res = wrap_positive(angle, period);
    // The strict comparison keeps exactly half a period positive: 180 and -180 both give 180,
    // while 270 gives -90.
    if (res > 0.5f * period) {
        res -= period;
    }
    return res;
}

float wrap_360(float angle) { return wrap_positive(angle, 360.0f); }
float wrap_360_cd(float angle) { return wrap_positive(angle, 36000.0f); }
float wrap_180(float angle) { return wrap_signed(angle, 360.0f); }
float wrap_180_cd(float angle) { return wrap_signed(angle, 36000.0f); }
float wrap_2PI(float radian) { return wrap_positive(radian, ZV_2PI); }
float wrap_PI(float radian) { return wrap_signed(radian, ZV_2PI); }

float constrain_value_line(float x, float low, float high, uint32_t line)
{
    if (isnan(x)) {
        // Records the line supplied by the caller, then falls back to the middle of the range.
        ZV::internalerror().error(ZV_InternalError::error_t::cnstring_nan, uint16_t(line));
        return 0.5f * (low + high);
    }
    if (x < low) {
        return low;
    }
    if (x > high) {
        return high;
    }
    return x;
}

float calc_lowpass_alpha_dt(float dt, float cutoff_freq)
{
    if (dt < -FLT_EPSILON || cutoff_freq < -FLT_EPSILON) {
        INTERNAL_ERROR(ZV_InternalError::error_t::invalid_arguments);
        return 1.0f;
    }
    // Tested before dt, so zero for both returns 1, meaning no filtering.
    if (is_zero(cutoff_freq)) {
        return 1.0f;
    }
    if (is_zero(dt)) {
        return 0.0f;
    }
    // Example: dt = 0.01 and 10 Hz give rc = 0.0159 and a result of about 0.39.
    const float rc = 1.0f / (ZV_2PI * cutoff_freq);
    return dt / (dt + rc);
}

int16_t float_to_int16(float v)
{
    // Clamping comes first because casting an out-of-range float is undefined. The cast drops the
    // fraction.
    return int16_t(constrain_float(v, INT16_MIN, INT16_MAX));
}

uint16_t float_to_uint16(float v)
{
    return uint16_t(constrain_float(v, 0, UINT16_MAX));
}

// The state is shared, so each call shifts what later callers receive.
uint16_t get_random16(void)
{
    // Two multiply-with-carry generators; only the second reaches the output, which keeps the
    // sequence fixed for a given call count.
    static uint32_t m_z = 362436069U;
    static uint32_t m_w = 521288629U;
    m_z = 36969U * (m_z & 0xFFFFU) + (m_z >> 16);
    m_w = 18000U * (m_w & 0xFFFFU) + (m_w >> 16);
    return uint16_t(m_w & 0xFFFFU);
}
