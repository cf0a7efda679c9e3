#pragma once

#include "core/math/matrix3.h"
#include "core/math/rotations.h"
#include "core/math/vector3.h"

// q1 is the scalar part, (q2, q3, q4) the vector part (x, y, z).
template <typename T>
class QuaternionT {
public:
    T q1, q2, q3, q4;

    constexpr QuaternionT() : q1(1), q2(0), q3(0), q4(0) {}
    constexpr QuaternionT(T _q1, T _q2, T _q3, T _q4) : q1(_q1), q2(_q2), q3(_q3), q4(_q4) {}

    T &operator[](uint8_t i) { return i == 0 ? q1 : (i == 1 ? q2 : (i == 2 ? q3 : q4)); }
    const T &operator[](uint8_t i) const { return i == 0 ? q1 : (i == 1 ? q2 : (i == 2 ? q3 : q4)); }

    bool is_nan() const { return isnan(q1) || isnan(q2) || isnan(q3) || isnan(q4); }
    // Every component below FLT_EPSILON in magnitude.
    bool is_zero() const { return ::is_zero(q1) && ::is_zero(q2) && ::is_zero(q3) && ::is_zero(q4); }
    void zero() { q1 = q2 = q3 = q4 = 0; }
    void initialise() { *this = QuaternionT<T>(); }

    void rotation_matrix(Matrix3<T> &m) const;
    void from_rotation_matrix(const Matrix3<T> &m);

    // 321 Euler angles, radians.
    void from_euler(T roll, T pitch, T yaw);
    void from_euler(const Vector3<T> &v) { from_euler(v.x, v.y, v.z); }
    void to_euler(T &roll, T &pitch, T &yaw) const;
    T get_euler_roll() const;
    T get_euler_pitch() const;
    T get_euler_yaw() const;

    // 312 Euler angles, through the matrix.
    void from_vector312(T roll, T pitch, T yaw);
    Vector3<T> to_vector312() const;

    // The quaternion of a board orientation; it agrees with Vector3::rotate.
    void from_rotation(enum Rotation rotation);
    // this := this x q(rotation).
    void rotate(enum Rotation rotation);
    // this := this x q(v) with v a rotation vector.
    void rotate(const Vector3<T> &v);

    void from_axis_angle(Vector3<T> axis, T theta);
    // v = axis x angle.
    void from_axis_angle(const Vector3<T> &v);
    void to_axis_angle(Vector3<T> &v) const;

    T length() const;
    // Unchanged, with flow_of_ctrl recorded, when the length is below FLT_EPSILON.
    void normalize();

    // The conjugate.
    QuaternionT<T> inverse() const { return QuaternionT<T>(q1, -q2, -q3, -q4); }
    void invert() { q2 = -q2; q3 = -q3; q4 = -q4; }

    // Hamilton product this x v.
    QuaternionT<T> operator*(const QuaternionT<T> &v) const;
    QuaternionT<T> &operator*=(const QuaternionT<T> &v);
    // Rotates v by this quaternion.
    Vector3<T> operator*(const Vector3<T> &v) const;
    // conj(v) x this.
    QuaternionT<T> operator/(const QuaternionT<T> &v) const;

    // v.inverse() x this.
    QuaternionT<T> angular_difference(const QuaternionT<T> &v) const;
    // Angle between the vertical axes of the two attitudes.
    T roll_pitch_difference(const QuaternionT<T> &v) const;
};

typedef QuaternionT<float> Quaternion;
