/*
 * Two-component vector arithmetic for float and integer element types, defined inline. Results
 * keep the element type, so integer vectors truncate on division and must leave room for their
 * products, while lengths and angles are computed in float. Equality goes through the scalar
 * is_equal overloads: a tolerance for float, exact for integers.
 */
#pragma once

#include <math.h>

#include "core/math/scalar.h"

template <typename T>
struct Vector2 {
    T x, y;

    constexpr Vector2() : x(0), y(0) {}
    constexpr Vector2(T x0, T y0) : x(x0), y(y0) {}

    Vector2<T> operator+(const Vector2<T> &v) const { return Vector2<T>(x + v.x, y + v.y); }
    Vector2<T> operator-(const Vector2<T> &v) const { return Vector2<T>(x - v.x, y - v.y); }
    Vector2<T> operator-() const { return Vector2<T>(-x, -y); }
    Vector2<T> operator*(T num) const { return Vector2<T>(x * num, y * num); }
    Vector2<T> operator/(T num) const { return Vector2<T>(x / num, y / num); }
    Vector2<T> &operator+=(const Vector2<T> &v) { x += v.x; y += v.y; return *this; }
    Vector2<T> &operator-=(const Vector2<T> &v) { x -= v.x; y -= v.y; return *this; }
    Vector2<T> &operator*=(T num) { x *= num; y *= num; return *this; }
    Vector2<T> &operator/=(T num) { x /= num; y /= num; return *this; }

    bool operator==(const Vector2<T> &v) const { return is_equal(x, v.x) && is_equal(y, v.y); }
    bool operator!=(const Vector2<T> &v) const { return !(*this == v); }

    // Index 0 is x and every other index is y; there is no range check.
    T &operator[](uint8_t i) { return i == 0 ? x : y; }
    const T &operator[](uint8_t i) const { return i == 0 ? x : y; }

    // Dot product.
    T operator*(const Vector2<T> &v) const { return x * v.x + y * v.y; }
    // The 2-D cross product (z of the 3-D one).
    T operator%(const Vector2<T> &v) const { return x * v.y - y * v.x; }

    // The sum is returned as T, so 16-bit components must stay small: (100, 100) gives 20000 and
    // fits.
    T length_squared() const { return x * x + y * y; }
    float length() const { return sqrtf(float(length_squared())); }
    // No zero check: a zero vector becomes NaN.
    void normalize() { *this /= T(length()); }
    // Integer elements truncate here as well: (3, 4) divided by its length 5 is (0, 0), so only
    // float vectors keep their direction.
    Vector2<T> normalized() const { return *this / T(length()); }
    void zero() { x = y = 0; }
    bool is_zero() const { return ::is_zero(float(x)) && ::is_zero(float(y)); }
    bool is_nan() const { return isnan(float(x)) || isnan(float(y)); }
    bool is_inf() const { return isinf(float(x)) || isinf(float(y)); }

    // Heading of the vector: pi/2 + atan2(-x, y).
    float angle() const { return ZV_PI_2 + atan2f(-float(x), float(y)); }

    // Angle between the two vectors, 0..pi; 0 when either is zero.
    float angle(const Vector2<T> &v) const
    {
        const float len = length() * v.length();
        if (len <= 0.0f) {
            return 0.0f;
        }
        const float cosv = float(*this * v) / len;
        // Rounding can push the quotient of parallel vectors just past 1, where acosf would return
        // NaN, so both ends are answered directly.
        if (cosv >= 1.0f) {
            return 0.0f;
        }
        if (cosv <= -1.0f) {
            return ZV_PI;
        }
        return acosf(cosv);
    }
};

// Allows the scalar on the left; the member operator covers only the scalar on the right.
template <typename T>
static inline Vector2<T> operator*(T num, const Vector2<T> &v) { return v * num; }

typedef Vector2<float> Vector2f;
typedef Vector2<int16_t> Vector2i;
typedef Vector2<int32_t> Vector2l;
