/*
 * Three-component vector algebra for float and integer elements, with in-place rotation declared
 * alongside. The arithmetic is inline and stays in the element type, while lengths and angles are
 * taken in float. The rotation members are defined out of line, so they are usable only for
 * element types instantiated there. Products with a scalar scale the vector, whereas a product of
 * two vectors is the dot product and % is the cross product.
 */
#pragma once

#include <math.h>

#include "core/math/rotations.h"
#include "core/math/scalar.h"
#include "core/math/vector2.h"

template <typename T>
struct Vector3 {
    T x, y, z;

    // A default-constructed vector is zero rather than uninitialized.
    constexpr Vector3() : x(0), y(0), z(0) {}
    constexpr Vector3(T x0, T y0, T z0) : x(x0), y(y0), z(z0) {}

    Vector3<T> operator+(const Vector3<T> &v) const { return Vector3<T>(x + v.x, y + v.y, z + v.z); }
    // With unsigned elements a negative difference wraps: 1 - 2 in a Vector3ui component gives
    // 65535.
    Vector3<T> operator-(const Vector3<T> &v) const { return Vector3<T>(x - v.x, y - v.y, z - v.z); }
    Vector3<T> operator-() const { return Vector3<T>(-x, -y, -z); }
    Vector3<T> operator*(T num) const { return Vector3<T>(x * num, y * num, z * num); }
    // No zero check.
    Vector3<T> operator/(T num) const { return Vector3<T>(x / num, y / num, z / num); }
    Vector3<T> &operator+=(const Vector3<T> &v) { x += v.x; y += v.y; z += v.z; return *this; }
    Vector3<T> &operator-=(const Vector3<T> &v) { x -= v.x; y -= v.y; z -= v.z; return *this; }
    Vector3<T> &operator*=(T num) { x *= num; y *= num; z *= num; return *this; }
    Vector3<T> &operator/=(T num) { x /= num; y /= num; z /= num; return *this; }

    // Every component equal within FLT_EPSILON.
    bool operator==(const Vector3<T> &v) const { return is_equal(x, v.x) && is_equal(y, v.y) && is_equal(z, v.z); }
    bool operator!=(const Vector3<T> &v) const { return !(*this == v); }

    // Any index above 1 reads z, without a range check.
    T &operator[](uint8_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    const T &operator[](uint8_t i) const { return i == 0 ? x : (i == 1 ? y : z); }

    // Dot product.
    T operator*(const Vector3<T> &v) const { return x * v.x + y * v.y + z * v.z; }
    // Cross product.
    Vector3<T> operator%(const Vector3<T> &v) const
    {
        return Vector3<T>(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
    }

    // The sum is narrowed to T before length() takes the root, so integer components must be small
    // enough for their squares to fit.
    T length_squared() const { return x * x + y * y + z * z; }
    float length() const { return sqrtf(float(length_squared())); }
    // No zero check: a zero vector becomes NaN.
    void normalize() { *this /= T(length()); }
    // Has the same precondition as normalize(): the length must not be zero.
    Vector3<T> normalized() const { return *this / T(length()); }
    void zero() { x = y = z = 0; }
    bool is_zero() const { return ::is_zero(float(x)) && ::is_zero(float(y)) && ::is_zero(float(z)); }
    bool is_nan() const { return isnan(float(x)) || isnan(float(y)) || isnan(float(z)); }
    bool is_inf() const { return isinf(float(x)) || isinf(float(y)) || isinf(float(z)); }
    Vector2<T> xy() const { return Vector2<T>(x, y); }

    // Convert integer vectors first when fractions matter: (3, 4, 0) / 5 is (0, 0, 0) in int32_t
    // but (0.6, 0.8, 0) after the conversion.
    Vector3<float> tofloat() const { return Vector3<float>(float(x), float(y), float(z)); }

    // Angle between the two vectors, 0..pi; 0 when either is zero.
    float angle(const Vector3<T> &v) const
    {
        // The product is zero as soon as one length is, so a single test guards the division.
        const float len = length() * v.length();
        if (len <= 0.0f) {
            return 0.0f;
        }
        const float cosv = float(*this * v) / len;
        // acosf is defined only on [-1, 1], and rounding can carry the cosine of parallel or
        // opposite vectors slightly outside.
        if (cosv >= 1.0f) {
            return 0.0f;
        }
        if (cosv <= -1.0f) {
            return ZV_PI;
        }
        return acosf(cosv);
    }

    // v := M(rotation) v, with the fixed per-case formulas. Values that are not rotations
    // record bad_rotation and leave the vector unchanged.
    void rotate(enum Rotation rotation);
    // v := M(rotation)^T v.
    void rotate_inverse(enum Rotation rotation);
};

// Forwards to the member operator so that 2 * v and v * 2 agree.
template <typename T>
static inline Vector3<T> operator*(T num, const Vector3<T> &v) { return v * num; }

typedef Vector3<float> Vector3f;
typedef Vector3<int16_t> Vector3i;
typedef Vector3<uint16_t> Vector3ui;
typedef Vector3<int32_t> Vector3l;
