#pragma once

// Scalar helpers shared by every subsystem. Everything is single precision.

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <type_traits>

// Float constants (the <math.h> ones are double and would promote the arithmetic).
static constexpr float ZV_PI = 3.14159265358979323846f;
static constexpr float ZV_2PI = 6.28318530717958647692f;
static constexpr float ZV_PI_2 = 1.57079632679489661923f;
static constexpr float ZV_SQRT2 = 1.41421356237309504880f;
static constexpr float DEG_TO_RAD = ZV_PI / 180.0f;
static constexpr float RAD_TO_DEG = 180.0f / ZV_PI;

static inline constexpr float radians(float deg) { return deg * DEG_TO_RAD; }
static inline constexpr float degrees(float rad) { return rad * RAD_TO_DEG; }

template <typename T>
static inline constexpr T sq(T v) { return v * v; }

// Comparisons against FLT_EPSILON.
static inline bool is_zero(float x) { return fabsf(x) < FLT_EPSILON; }
static inline bool is_equal(float a, float b) { return fabsf(a - b) < FLT_EPSILON; }
static inline bool is_positive(float x) { return x >= FLT_EPSILON; }
static inline bool is_negative(float x) { return x <= -FLT_EPSILON; }

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
static inline bool is_equal(T a, T b) { return a == b; }

// 0 for NaN; +-pi/2 at and beyond +-1.
float safe_asin(float x);
// sqrt, 0 where it would be NaN.
float safe_sqrt(float x);

// Angles into [0, 360) / [0, 36000) and (-180, 180] / (-18000, 18000].
float wrap_360(float angle);
float wrap_360_cd(float angle);
float wrap_180(float angle);
float wrap_180_cd(float angle);
// Radians into [0, 2 pi) and (-pi, pi].
float wrap_2PI(float radian);
float wrap_PI(float radian);

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
static inline int32_t wrap_360_cd(T angle)
{
    int32_t res = int32_t(angle % 36000);
    if (res < 0) {
        res += 36000;
    }
    return res;
}

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
static inline int32_t wrap_180_cd(T angle)
{
    int32_t res = wrap_360_cd(angle);
    if (res > 18000) {
        res -= 36000;
    }
    return res;
}

// Clamps x into [low, high]. A NaN gives the middle of the range and records cnstring_nan
// with the caller's line.
float constrain_value_line(float x, float low, float high, uint32_t line);
#define constrain_float(amt, low, high) constrain_value_line(float(amt), float(low), float(high), __LINE__)

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
static inline T constrain_value(T amt, T low, T high)
{
    return amt < low ? low : (amt > high ? high : amt);
}
static inline int16_t constrain_int16(int16_t amt, int16_t low, int16_t high) { return constrain_value(amt, low, high); }
static inline uint16_t constrain_uint16(uint16_t amt, uint16_t low, uint16_t high) { return constrain_value(amt, low, high); }
static inline int32_t constrain_int32(int32_t amt, int32_t low, int32_t high) { return constrain_value(amt, low, high); }
static inline uint32_t constrain_uint32(uint32_t amt, uint32_t low, uint32_t high) { return constrain_value(amt, low, high); }
static inline int64_t constrain_int64(int64_t amt, int64_t low, int64_t high) { return constrain_value(amt, low, high); }

// Gain of a first-order low-pass filter with the given cutoff for one step of dt seconds.
float calc_lowpass_alpha_dt(float dt, float cutoff_freq);

// Saturating conversions (truncating toward zero).
int16_t float_to_int16(float v);
uint16_t float_to_uint16(float v);

// A small deterministic pseudo-random generator.
uint16_t get_random16(void);
