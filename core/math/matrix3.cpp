/*
 * Implements the larger Matrix3 operations on three row vectors: products, inversion, Euler angle
 * conversion and a small-angle update. The Euler pairs mirror each other: each to_ function reads
 * back elements in which its from_ function left a single angle, or one angle scaled by a common
 * cosine. The angle functions assume a pure rotation matrix, and nothing here renormalises one.
 */
#include "core/math/matrix3.h"

template <typename T>
Matrix3<T> Matrix3<T>::operator*(const Matrix3<T> &m) const
{
    const Vector3<T> mx = m.colx(), my = m.coly(), mz = m.colz();
    return Matrix3<T>(a * mx, a * my, a * mz,
                      b * mx, b * my, b * mz,
                      c * mx, c * my, c * mz);
}

template <typename T>
T Matrix3<T>::det() const
{
    return a.x * (b.y * c.z - b.z * c.y) +
           a.y * (b.z * c.x - b.x * c.z) +
           a.z * (b.x * c.y - b.y * c.x);
}

// Each entry of inv is written while a, b and c are still being read, so inv must be a different
// object from this one; invert() passes a local for that reason. Example: diag(2, 4, 5) has d = 40
// and inv.a.x = 20 / 40 = 0.5.
template <typename T>
bool Matrix3<T>::inverse(Matrix3<T> &inv) const
{
    const T d = det();
    if (is_zero(float(d))) {
        return false;
    }
    inv.a.x = (b.y * c.z - c.y * b.z) / d;
    inv.a.y = (a.z * c.y - a.y * c.z) / d;
    inv.a.z = (a.y * b.z - a.z * b.y) / d;
    inv.b.x = (b.z * c.x - b.x * c.z) / d;
    inv.b.y = (a.x * c.z - a.z * c.x) / d;
    inv.b.z = (b.x * a.z - a.x * b.z) / d;
    inv.c.x = (b.x * c.y - c.x * b.y) / d;
    inv.c.y = (c.x * a.y - a.x * c.y) / d;
    inv.c.z = (a.x * b.y - b.x * a.y) / d;
    return true;
}

template <typename T>
bool Matrix3<T>::invert()
{
    Matrix3<T> inv;
    if (!inverse(inv)) {
        return false;
    }
    *this = inv;
    return true;
}

template <typename T>
void Matrix3<T>::from_euler(float roll, float pitch, float yaw)
{
    const float cp = cosf(pitch), sp = sinf(pitch);
    const float sr = sinf(roll), cr = cosf(roll);
    const float sy = sinf(yaw), cy = cosf(yaw);

    a.x = cp * cy;
    a.y = (sr * sp * cy) - (cr * sy);
    a.z = (cr * sp * cy) + (sr * sy);
    b.x = cp * sy;
    b.y = (sr * sp * sy) + (cr * cy);
    b.z = (cr * sp * sy) - (sr * cy);
    c.x = -sp;
    c.y = sr * cp;
    c.z = cr * cp;
}

// cos(pitch) scales both arguments of each atan2f and cancels. Near pitch = +-90 degrees both
// arguments approach zero, and roll and yaw can no longer be told apart.
template <typename T>
void Matrix3<T>::to_euler(float *roll, float *pitch, float *yaw) const
{
    if (pitch != nullptr) {
        *pitch = -safe_asin(c.x);
    }
    if (roll != nullptr) {
        *roll = atan2f(c.y, c.z);
    }
    if (yaw != nullptr) {
        *yaw = atan2f(b.x, a.x);
    }
}

template <typename T>
void Matrix3<T>::from_euler312(float roll, float pitch, float yaw)
{
    const float c3 = cosf(pitch), s3 = sinf(pitch);
    const float s2 = sinf(roll), c2 = cosf(roll);
    const float s1 = sinf(yaw), c1 = cosf(yaw);

    a.x = c1 * c3 - s1 * s2 * s3;
    b.y = c1 * c2;
    c.z = c3 * c2;
    a.y = -c2 * s1;
    a.z = s3 * c1 + c3 * s1 * s2;
    b.x = c3 * s1 + s3 * s2 * c1;
    b.z = s1 * s3 - s2 * c1 * c3;
    c.x = -s3 * c2;
    c.y = s2;
}

template <typename T>
Vector3<T> Matrix3<T>::to_euler312() const
{
    // Rounding can push |c.y| just past 1.
    return Vector3<T>(safe_asin(c.y), atan2f(-c.x, c.z), atan2f(-a.y, b.y));
}

// With M = identity and g = (0, 0, 0.01), row a becomes (1, -0.01, 0), a yaw of about 0.01 rad.
// Row lengths grow slightly with each call.
template <typename T>
void Matrix3<T>::rotate(const Vector3<T> &g)
{
    const Matrix3<T> delta(a % g, b % g, c % g);
    *this += delta;
}

template class Matrix3<float>;
