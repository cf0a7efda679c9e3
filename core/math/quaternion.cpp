/*
 * Converts unit quaternions to and from matrices, Euler angles, rotation vectors and the fixed
 * board orientations, and composes them. The 321 angles are computed directly, while the 312
 * angles pass through a Matrix3. Both rotate() overloads build a second quaternion and multiply it
 * on the right. Most formulas hold only at unit length, and the product does not restore it, so
 * callers that chain many products need normalize().
 */
#include "core/math/quaternion.h"

#include "core/frame/ZV_InternalError.h"

// Holds for unit length only. Example: a 90 degree yaw, (0.7071, 0, 0, 0.7071), has q4q4 = 0.5 and
// q1q4 = 0.5, so a.x = 1 - 2 * 0.5 = 0, a.y = -1 and b.x = 1.
template <typename T>
void QuaternionT<T>::rotation_matrix(Matrix3<T> &m) const
{
    const T q3q3 = q3 * q3, q3q4 = q3 * q4, q2q2 = q2 * q2, q2q3 = q2 * q3, q2q4 = q2 * q4;
    const T q1q2 = q1 * q2, q1q3 = q1 * q3, q1q4 = q1 * q4, q4q4 = q4 * q4;

    m.a.x = 1 - 2 * (q3q3 + q4q4);
    m.a.y = 2 * (q2q3 - q1q4);
    m.a.z = 2 * (q2q4 + q1q3);
    m.b.x = 2 * (q2q3 + q1q4);
    m.b.y = 1 - 2 * (q2q2 + q4q4);
    m.b.z = 2 * (q3q4 - q1q2);
    m.c.x = 2 * (q2q4 - q1q3);
    m.c.y = 2 * (q3q4 + q1q2);
    m.c.z = 1 - 2 * (q2q2 + q3q3);
}

// The branches exist to keep the divisor large. In each one s is four times the component computed
// as 0.25 * s, and for a rotation matrix s is at least 2. The other three components come from
// sums or differences of mirrored off-diagonal elements.
template <typename T>
void QuaternionT<T>::from_rotation_matrix(const Matrix3<T> &m)
{
    const T m00 = m.a.x, m11 = m.b.y, m22 = m.c.z;
    const T m10 = m.b.x, m01 = m.a.y, m20 = m.c.x;
    const T m02 = m.a.z, m21 = m.c.y, m12 = m.b.z;
    const T tr = m00 + m11 + m22;

    // For a unit quaternion the trace is 4 * q1 * q1 - 1, so a positive trace means |q1| > 0.5.
    if (tr > 0) {
        const T s = sqrtf(tr + 1) * 2;
        q1 = 0.25f * s;
        q2 = (m21 - m12) / s;
        q3 = (m02 - m20) / s;
        q4 = (m10 - m01) / s;
    } else if ((m00 > m11) && (m00 > m22)) {
        const T s = sqrtf(1 + m00 - m11 - m22) * 2;
        q1 = (m21 - m12) / s;
        q2 = 0.25f * s;
        q3 = (m01 + m10) / s;
        q4 = (m02 + m20) / s;
    } else if (m11 > m22) {
        const T s = sqrtf(1 + m11 - m00 - m22) * 2;
        q1 = (m02 - m20) / s;
        q2 = (m01 + m10) / s;
        q3 = 0.25f * s;
        q4 = (m12 + m21) / s;
    } else {
        // Example: a 180 degree yaw is diag(-1, -1, 1) with trace -1. It ends here with s =
        // sqrtf(4) * 2 = 4, giving q4 = 1 and the rest 0.
        const T s = sqrtf(1 + m22 - m00 - m11) * 2;
        q1 = (m10 - m01) / s;
        q2 = (m02 + m20) / s;
        q3 = (m12 + m21) / s;
        q4 = 0.25f * s;
    }
}

// Product of the half-angle quaternions q(yaw) q(pitch) q(roll) written out, matching the order of
// Matrix3::from_euler.
template <typename T>
void QuaternionT<T>::from_euler(T roll, T pitch, T yaw)
{
    const T cr2 = cosf(roll * 0.5f), cp2 = cosf(pitch * 0.5f), cy2 = cosf(yaw * 0.5f);
    const T sr2 = sinf(roll * 0.5f), sp2 = sinf(pitch * 0.5f), sy2 = sinf(yaw * 0.5f);

    q1 = cr2 * cp2 * cy2 + sr2 * sp2 * sy2;
    q2 = sr2 * cp2 * cy2 - cr2 * sp2 * sy2;
    q3 = cr2 * sp2 * cy2 + sr2 * cp2 * sy2;
    q4 = cr2 * cp2 * sy2 - sr2 * sp2 * cy2;
}

// Same ratio as c.y over c.z in rotation_matrix(), without building the matrix; yaw likewise uses
// b.x over a.x.
template <typename T>
T QuaternionT<T>::get_euler_roll() const
{
    return atan2f(2 * (q1 * q2 + q3 * q4), 1 - 2 * (q2 * q2 + q3 * q3));
}

template <typename T>
T QuaternionT<T>::get_euler_pitch() const
{
    // This is -c.x of the matrix. Rounding can take it just outside +-1, where a plain asinf would
    // return NaN.
    return safe_asin(2 * (q1 * q3 - q2 * q4));
}

template <typename T>
T QuaternionT<T>::get_euler_yaw() const
{
    return atan2f(2 * (q1 * q4 + q2 * q3), 1 - 2 * (q3 * q3 + q4 * q4));
}

template <typename T>
void QuaternionT<T>::to_euler(T &roll, T &pitch, T &yaw) const
{
    roll = get_euler_roll();
    pitch = get_euler_pitch();
    yaw = get_euler_yaw();
}

// The sign of the result follows the branch taken in from_rotation_matrix, so q1 may come out
// negative. q and -q describe the same rotation.
template <typename T>
void QuaternionT<T>::from_vector312(T roll, T pitch, T yaw)
{
    Matrix3<T> m;
    m.from_euler312(roll, pitch, yaw);
    from_rotation_matrix(m);
}

template <typename T>
Vector3<T> QuaternionT<T>::to_vector312() const
{
    Matrix3<T> m;
    rotation_matrix(m);
    return m.to_euler312();
}

template <typename T>
void QuaternionT<T>::from_rotation(enum Rotation rotation)
{
    // Constants of the fixed orientations, equal to Vector3::rotate to single precision.
    const T h = 0.70710678f;   // cos 45
    const T c22 = 0.92387953f; // cos 22.5
    const T s22 = 0.38268343f; // sin 22.5
    const T c45_22 = 0.65328148f;
    const T s45_22 = 0.27059805f;
    // Entries are q(yaw) q(pitch) q(roll) for the angles in the name, with the overall sign chosen
    // so that q1 is not negative. Example: ROLL_180_YAW_45 is (c22, 0, 0, s22) x (0, 1, 0, 0) =
    // (0, c22, s22, 0). Cases that share a line are two names for one rotation.
    switch (rotation) {
    case ROTATION_NONE: q1 = 1; q2 = 0; q3 = 0; q4 = 0; return;
    case ROTATION_YAW_45: q1 = c22; q2 = 0; q3 = 0; q4 = s22; return;
    case ROTATION_YAW_90: q1 = h; q2 = 0; q3 = 0; q4 = h; return;
    case ROTATION_YAW_135: q1 = s22; q2 = 0; q3 = 0; q4 = c22; return;
    case ROTATION_YAW_180: q1 = 0; q2 = 0; q3 = 0; q4 = 1; return;
    case ROTATION_YAW_225: q1 = s22; q2 = 0; q3 = 0; q4 = -c22; return;
    case ROTATION_YAW_270: q1 = h; q2 = 0; q3 = 0; q4 = -h; return;
    case ROTATION_YAW_315: q1 = c22; q2 = 0; q3 = 0; q4 = -s22; return;
    case ROTATION_ROLL_180: q1 = 0; q2 = 1; q3 = 0; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_45: q1 = 0; q2 = c22; q3 = s22; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_90:
    case ROTATION_PITCH_180_YAW_270: q1 = 0; q2 = h; q3 = h; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_135: q1 = 0; q2 = s22; q3 = c22; q4 = 0; return;
    case ROTATION_PITCH_180: q1 = 0; q2 = 0; q3 = 1; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_225: q1 = 0; q2 = s22; q3 = -c22; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_270:
    case ROTATION_PITCH_180_YAW_90: q1 = 0; q2 = h; q3 = -h; q4 = 0; return;
    case ROTATION_ROLL_180_YAW_315: q1 = 0; q2 = c22; q3 = -s22; q4 = 0; return;
    case ROTATION_ROLL_90: q1 = h; q2 = h; q3 = 0; q4 = 0; return;
    case ROTATION_ROLL_90_YAW_45: q1 = c45_22; q2 = c45_22; q3 = s45_22; q4 = s45_22; return;
    case ROTATION_ROLL_90_YAW_90: q1 = 0.5f; q2 = 0.5f; q3 = 0.5f; q4 = 0.5f; return;
    case ROTATION_ROLL_90_YAW_135: q1 = s45_22; q2 = s45_22; q3 = c45_22; q4 = c45_22; return;
    case ROTATION_ROLL_270: q1 = h; q2 = -h; q3 = 0; q4 = 0; return;
    case ROTATION_ROLL_270_YAW_45: q1 = c45_22; q2 = -c45_22; q3 = -s45_22; q4 = s45_22; return;
    case ROTATION_ROLL_270_YAW_90: q1 = 0.5f; q2 = -0.5f; q3 = -0.5f; q4 = 0.5f; return;
    case ROTATION_ROLL_270_YAW_135: q1 = s45_22; q2 = -s45_22; q3 = -c45_22; q4 = c45_22; return;
    case ROTATION_PITCH_90: q1 = h; q2 = 0; q3 = h; q4 = 0; return;
    case ROTATION_PITCH_270: q1 = h; q2 = 0; q3 = -h; q4 = 0; return;
    case ROTATION_PITCH_90_YAW_270: q1 = 0.5f; q2 = 0.5f; q3 = 0.5f; q4 = -0.5f; return;
    case ROTATION_PITCH_90_YAW_180: q1 = 0; q2 = h; q3 = 0; q4 = -h; return;
    case ROTATION_PITCH_90_YAW_90: q1 = 0.5f; q2 = -0.5f; q3 = 0.5f; q4 = 0.5f; return;
    case ROTATION_ROLL_270_YAW_180: q1 = 0; q2 = 0; q3 = -h; q4 = h; return;
    case ROTATION_ROLL_90_YAW_180: q1 = 0; q2 = 0; q3 = h; q4 = h; return;
    case ROTATION_PITCH_270_YAW_90: q1 = 0.5f; q2 = 0.5f; q3 = -0.5f; q4 = 0.5f; return;
    case ROTATION_PITCH_270_YAW_180: q1 = 0; q2 = h; q3 = 0; q4 = h; return;
    case ROTATION_PITCH_270_YAW_270: q1 = 0.5f; q2 = -0.5f; q3 = -0.5f; q4 = -0.5f; return;
    case ROTATION_ROLL_270_YAW_270: q1 = 0.5f; q2 = -0.5f; q3 = 0.5f; q4 = -0.5f; return;
    case ROTATION_ROLL_90_YAW_270: q1 = 0.5f; q2 = 0.5f; q3 = -0.5f; q4 = -0.5f; return;
    case ROTATION_ROLL_90_PITCH_68_YAW_293:
        q1 = 0.267745005f; q2 = 0.706988047f; q3 = 0.0129576833f; q4 = -0.654455967f;
        return;
    case ROTATION_PITCH_315: q1 = c22; q2 = 0; q3 = -s22; q4 = 0; return;
    case ROTATION_ROLL_90_PITCH_315: q1 = c45_22; q2 = c45_22; q3 = -s45_22; q4 = s45_22; return;
    case ROTATION_PITCH_7: q1 = 0.998134798f; q2 = 0; q3 = 0.0610485395f; q4 = 0; return;
    case ROTATION_ROLL_45: q1 = c22; q2 = s22; q3 = 0; q4 = 0; return;
    case ROTATION_ROLL_315: q1 = c22; q2 = -s22; q3 = 0; q4 = 0; return;
    case ROTATION_CUSTOM_1:
    case ROTATION_CUSTOM_2:
        // With no source registered the quaternion keeps its present value. In rotate() that is
        // the identity of a new object, so the product changes nothing.
        if (ZV_CustomRotationSource::get() != nullptr) {
            ZV_CustomRotationSource::get()->from_rotation(rotation, *this);
        }
        return;
    // Listing this value instead of using a default lets a compiler warn when a new enumerator has
    // no case. Unlisted values also leave the switch and reach the error, with the quaternion
    // unchanged.
    case ROTATION_FIXED_MAX:
        break;
    }
    INTERNAL_ERROR(ZV_InternalError::error_t::bad_rotation);
}

template <typename T>
void QuaternionT<T>::rotate(enum Rotation rotation)
{
    QuaternionT<T> r;
    r.from_rotation(rotation);
    *this *= r;
}

// v is a rotation vector in radians, applied in the body frame: the new rotation acts on a vector
// before the existing one does.
template <typename T>
void QuaternionT<T>::rotate(const Vector3<T> &v)
{
    QuaternionT<T> r;
    r.from_axis_angle(v);
    *this *= r;
}

// axis must have unit length, otherwise the result does not.
template <typename T>
void QuaternionT<T>::from_axis_angle(Vector3<T> axis, T theta)
{
    // The :: is needed because the member is_zero(), which takes no arguments, hides the scalar
    // function.
    if (::is_zero(theta)) {
        initialise();
        return;
    }
    const T st2 = sinf(0.5f * theta);
    q1 = cosf(0.5f * theta);
    q2 = axis.x * st2;
    q3 = axis.y * st2;
    q4 = axis.z * st2;
}

template <typename T>
void QuaternionT<T>::from_axis_angle(const Vector3<T> &v)
{
    const T theta = v.length();
    // Also guards the division below. Example: v = (0, 0, 1.5708) gives theta = 1.5708 and axis z,
    // hence (0.7071, 0, 0, 0.7071).
    if (::is_zero(theta)) {
        initialise();
        return;
    }
    from_axis_angle(v / theta, theta);
}

template <typename T>
void QuaternionT<T>::to_axis_angle(Vector3<T> &v) const
{
    v = Vector3<T>(q2, q3, q4);
    const T l = v.length();
    // For a rotation close to zero v stays as the tiny vector part, which avoids dividing by its
    // length.
    if (!::is_zero(l)) {
        v /= l;
        // atan2f gives a half angle from 0 to pi, so the doubled angle can reach 2 pi; wrapping
        // picks the shorter way round. Example: (-0.7071, 0, 0, 0.7071) gives 270 degrees, wrapped
        // to -90 about z.
        v *= wrap_PI(2.0f * atan2f(l, q1));
    }
}

template <typename T>
T QuaternionT<T>::length() const
{
    return sqrtf(q1 * q1 + q2 * q2 + q3 * q3 + q4 * q4);
}

// Removes the length error that repeated products build up.
template <typename T>
void QuaternionT<T>::normalize()
{
    const T len = length();
    if (::is_zero(len)) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return;
    }
    const T inv = 1.0f / len;
    q1 *= inv;
    q2 *= inv;
    q3 *= inv;
    q4 *= inv;
}

// The order of the factors matters: the result applies v first, then this. Example: x times y,
// (0,1,0,0) x (0,0,1,0), gives z, (0,0,0,1).
template <typename T>
QuaternionT<T> QuaternionT<T>::operator*(const QuaternionT<T> &v) const
{
    const T w1 = q1, x1 = q2, y1 = q3, z1 = q4;
    const T w2 = v.q1, x2 = v.q2, y2 = v.q3, z2 = v.q4;
    return QuaternionT<T>(w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
                          w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
                          w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
                          w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2);
}

// The product is complete before it is assigned, so q *= q works.
template <typename T>
QuaternionT<T> &QuaternionT<T>::operator*=(const QuaternionT<T> &v)
{
    *this = *this * v;
    return *this;
}

// Expands q v conj(q) into two cross products, valid at unit length. Example: a 90 degree yaw on
// (1, 0, 0) gives t = (0, 1.4142, 0), t * q1 = (0, 1, 0) and u % t = (-1, 0, 0), which sum to (0,
// 1, 0).
template <typename T>
Vector3<T> QuaternionT<T>::operator*(const Vector3<T> &v) const
{
    const Vector3<T> u(q2, q3, q4);
    const Vector3<T> t = (u % v) * T(2);
    return v + t * q1 + (u % t);
}

template <typename T>
QuaternionT<T> QuaternionT<T>::operator/(const QuaternionT<T> &v) const
{
    if (is_zero()) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
    }
    return v.inverse() * *this;
}

// For unit v the result d satisfies v x d = this, so it is the turn from v to this expressed in
// v's own body frame.
template <typename T>
QuaternionT<T> QuaternionT<T>::angular_difference(const QuaternionT<T> &v) const
{
    return v.inverse() * *this;
}

// mul_transpose(up) is the reference z axis seen from the body, which yaw does not affect. The two
// unit vectors are a chord d = 2 sin(angle / 2) apart. Example: level against 90 degrees of roll
// gives d = 1.4142, asin(0.7071) = 45 degrees, doubled to 90.
template <typename T>
T QuaternionT<T>::roll_pitch_difference(const QuaternionT<T> &v) const
{
    Matrix3<T> m1, m2;
    rotation_matrix(m1);
    v.rotation_matrix(m2);
    const Vector3<T> up(0, 0, 1);
    const T d = (m1.mul_transpose(up) - m2.mul_transpose(up)).length();
    return 2 * safe_asin(constrain_float(d * 0.5f, 0.0f, 1.0f));
}

// The definitions above are visible only here, so other element types would not link. The custom
// source also accepts only the float quaternion.
template class QuaternionT<float>;
