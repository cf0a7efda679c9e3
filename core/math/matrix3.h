#pragma once

#include "core/math/vector2.h"
#include "core/math/vector3.h"

// A 3x3 matrix of three row vectors. Rotation matrices map body-frame vectors into the
// reference frame: v_ref = M v_body.
template <typename T>
class Matrix3 {
public:
    Vector3<T> a, b, c;

    constexpr Matrix3() {}
    constexpr Matrix3(const Vector3<T> &a0, const Vector3<T> &b0, const Vector3<T> &c0) : a(a0), b(b0), c(c0) {}
    constexpr Matrix3(T ax, T ay, T az, T bx, T by, T bz, T cx, T cy, T cz)
        : a(ax, ay, az), b(bx, by, bz), c(cx, cy, cz) {}

    Vector3<T> &operator[](uint8_t i) { return i == 0 ? a : (i == 1 ? b : c); }
    const Vector3<T> &operator[](uint8_t i) const { return i == 0 ? a : (i == 1 ? b : c); }

    Matrix3<T> operator+(const Matrix3<T> &m) const { return Matrix3<T>(a + m.a, b + m.b, c + m.c); }
    Matrix3<T> operator-(const Matrix3<T> &m) const { return Matrix3<T>(a - m.a, b - m.b, c - m.c); }
    Matrix3<T> operator*(T num) const { return Matrix3<T>(a * num, b * num, c * num); }
    Matrix3<T> operator/(T num) const { return Matrix3<T>(a / num, b / num, c / num); }
    Matrix3<T> &operator+=(const Matrix3<T> &m) { return *this = *this + m; }
    Matrix3<T> &operator-=(const Matrix3<T> &m) { return *this = *this - m; }
    Matrix3<T> &operator*=(T num) { return *this = *this * num; }
    bool operator==(const Matrix3<T> &m) const { return a == m.a && b == m.b && c == m.c; }
    bool operator!=(const Matrix3<T> &m) const { return !(*this == m); }

    // M v.
    Vector3<T> operator*(const Vector3<T> &v) const { return Vector3<T>(a * v, b * v, c * v); }
    // M^T v.
    Vector3<T> mul_transpose(const Vector3<T> &v) const
    {
        return Vector3<T>(a.x * v.x + b.x * v.y + c.x * v.z,
                          a.y * v.x + b.y * v.y + c.y * v.z,
                          a.z * v.x + b.z * v.y + c.z * v.z);
    }
    // x and y of M v.
    Vector2<T> mulXY(const Vector3<T> &v) const { return Vector2<T>(a * v, b * v); }

    Matrix3<T> operator*(const Matrix3<T> &m) const;
    Matrix3<T> &operator*=(const Matrix3<T> &m) { return *this = *this * m; }

    Vector3<T> colx() const { return Vector3<T>(a.x, b.x, c.x); }
    Vector3<T> coly() const { return Vector3<T>(a.y, b.y, c.y); }
    Vector3<T> colz() const { return Vector3<T>(a.z, b.z, c.z); }

    Matrix3<T> transposed() const { return Matrix3<T>(colx(), coly(), colz()); }
    void transpose() { *this = transposed(); }

    T det() const;
    // Inverse by the adjugate; false, out untouched, when |det| < FLT_EPSILON.
    bool inverse(Matrix3<T> &inv) const;
    bool invert();

    void zero() { a.zero(); b.zero(); c.zero(); }
    void identity()
    {
        zero();
        a.x = b.y = c.z = 1;
    }
    bool is_nan() const { return a.is_nan() || b.is_nan() || c.is_nan(); }

    // 321 Euler angles (radians): M = Rz(yaw) Ry(pitch) Rx(roll).
    void from_euler(float roll, float pitch, float yaw);
    // Any output may be null.
    void to_euler(float *roll, float *pitch, float *yaw) const;
    // 312 order: M = Rz(yaw) Rx(roll) Ry(pitch).
    void from_euler312(float roll, float pitch, float yaw);
    // (roll, pitch, yaw) in 312 order.
    Vector3<T> to_euler312() const;

    // First-order attitude update by a small rotation vector g: each row r becomes r + r x g.
    void rotate(const Vector3<T> &g);
};

typedef Matrix3<float> Matrix3f;
