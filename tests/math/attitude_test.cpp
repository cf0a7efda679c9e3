/*
 * Checks the attitude maths by reaching the same rotation along different routes, through Euler
 * angles, matrices, quaternions and axis-angle vectors, and comparing the results. attitudes()
 * supplies the cases, matrices are compared element by element, and quaternions are compared up to
 * their sign. Angles are compared directly where they are unique; close to the singularity the
 * attitude rebuilt from them is compared instead. The zero-quaternion test reads the process-wide
 * error register, so it works with differences from the count at its start.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/frame/ZV_InternalError.h"
#include "core/math/zv_math.h"

namespace {

void expect_matrix_near(const Matrix3f &a, const Matrix3f &b, float tol)
{
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = 0; j < 3; j++) {
            EXPECT_NEAR(a[i][j], b[i][j], tol) << "element " << int(i) << "," << int(j);
        }
    }
}

// Quaternions q and -q are the same attitude.
void expect_same_attitude(const Quaternion &a, const Quaternion &b, float tol)
{
    // A negative dot product means -b is the nearer of the two forms. For b = -a it is negative, s
    // becomes -1, and the components then match.
    const float s = (a.q1 * b.q1 + a.q2 * b.q2 + a.q3 * b.q3 + a.q4 * b.q4) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(a.q1, s * b.q1, tol);
    EXPECT_NEAR(a.q2, s * b.q2, tol);
    EXPECT_NEAR(a.q3, s * b.q3, tol);
    EXPECT_NEAR(a.q4, s * b.q4, tol);
}

struct Attitude {
    float roll, pitch, yaw;
};

// Random attitudes plus the awkward ones around +-90 degrees of pitch (321) or roll (312).
std::vector<Attitude> attitudes(bool near_singular_roll)
{
    // The fixed seed gives the same attitudes in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> any(-ZV_PI, ZV_PI);
    // The middle angle of the rotation order stays within 98% of 90 degrees, about 88.2, so random
    // cases do not land on the singularity. The fixed edges below go closer on purpose.
    std::uniform_real_distribution<float> half(-ZV_PI_2 * 0.98f, ZV_PI_2 * 0.98f);
    std::vector<Attitude> out;
    for (int i = 0; i < 200; i++) {
        if (near_singular_roll) {
            out.push_back({half(rng), any(rng), any(rng)});
        } else {
            out.push_back({any(rng), half(rng), any(rng)});
        }
    }
    for (float edge : {89.9f, -89.9f, 89.99f, -89.99f}) {
        if (near_singular_roll) {
            out.push_back({radians(edge), 0.3f, -1.2f});
        } else {
            out.push_back({0.3f, radians(edge), -1.2f});
        }
    }
    return out;
}

} // namespace

TEST(Attitude, EulerMatrixAndQuaternionAgreeInEveryOrder)
{
    for (const Attitude &a : attitudes(false)) {
        Matrix3f m;
        m.from_euler(a.roll, a.pitch, a.yaw);
        Quaternion q;
        q.from_euler(a.roll, a.pitch, a.yaw);

        Matrix3f mq;
        q.rotation_matrix(mq);
        expect_matrix_near(mq, m, 2e-6f);

        Quaternion qm;
        qm.from_rotation_matrix(m);
        expect_same_attitude(qm, q, 2e-6f);

        // Back to angles and forward again: near +-90 pitch the angles are not unique, the
        // attitude is.
        float r, p, y;
        m.to_euler(&r, &p, &y);
        Matrix3f again;
        again.from_euler(r, p, y);
        // Looser than the 2e-6 above because an angle is poorly determined by its sine near 90
        // degrees. At 89.99 degrees the cosine is about 1.7e-4, so a rounding error of 6e-8 in the
        // sine moves the angle by about 3.4e-4 rad.
        expect_matrix_near(again, m, 1e-3f);
        Quaternion qa;
        qa.from_euler(q.get_euler_roll(), q.get_euler_pitch(), q.get_euler_yaw());
        expect_same_attitude(qa, q, 1e-3f);

        if (fabsf(a.pitch) < radians(85)) {
            EXPECT_NEAR(r, a.roll, 1e-4f);
            EXPECT_NEAR(p, a.pitch, 1e-4f);
            EXPECT_NEAR(y, a.yaw, 1e-4f);
            float qr, qp, qy;
            q.to_euler(qr, qp, qy);
            EXPECT_NEAR(qr, a.roll, 1e-4f);
            EXPECT_NEAR(qp, a.pitch, 1e-4f);
            EXPECT_NEAR(qy, a.yaw, 1e-4f);
        } else {
            // Roll and yaw can be traded against each other here without changing the attitude, so
            // pitch is the one angle still worth comparing.
            EXPECT_NEAR(p, a.pitch, 2e-3f);
        }
    }
}

TEST(Attitude, Order312RoundTrips)
{
    // In the 312 order roll is the middle angle, so roll takes the narrowed range and the near-90
    // edges.
    for (const Attitude &a : attitudes(true)) {
        Matrix3f m;
        m.from_euler312(a.roll, a.pitch, a.yaw);
        Quaternion q;
        q.from_vector312(a.roll, a.pitch, a.yaw);
        Matrix3f mq;
        q.rotation_matrix(mq);
        expect_matrix_near(mq, m, 2e-6f);

        const Vector3f e = m.to_euler312();
        Matrix3f again;
        again.from_euler312(e.x, e.y, e.z);
        expect_matrix_near(again, m, 1e-3f);
        const Vector3f eq = q.to_vector312();
        EXPECT_FALSE(eq.is_nan());
        if (fabsf(a.roll) < radians(85)) {
            EXPECT_NEAR(e.x, a.roll, 1e-4f);
            EXPECT_NEAR(e.y, a.pitch, 1e-4f);
            EXPECT_NEAR(e.z, a.yaw, 1e-4f);
            EXPECT_NEAR(eq.x, a.roll, 1e-4f);
        }
    }
}

TEST(Attitude, AnglesStayFiniteWhenRoundingPassesTheUnitLimit)
{
    // The last row holds values just beyond one in size. An arcsine of either gives NaN unless the
    // argument is limited first; limited to one, the pitch is exactly a quarter turn.
    Matrix3f m(0, 0, 1, 0, 1, 0, -1.0000001f, 1.0000001f, 0);
    EXPECT_FALSE(m.to_euler312().is_nan());
    float pitch;
    m.to_euler(nullptr, &pitch, nullptr);
    EXPECT_FLOAT_EQ(pitch, ZV_PI_2);
    // The sine of pitch is twice q1 times q3 here, which in single precision comes to about
    // 1.0000001.
    const Quaternion q(0.7071068f, 0, 0.7071068f, 0.0000001f);
    EXPECT_FALSE(isnan(q.get_euler_pitch()));
}

TEST(Quaternion, ProductsRotationsAndAxisAngle)
{
    Quaternion a, b;
    a.from_euler(0.3f, -0.2f, 1.1f);
    b.from_euler(-1.0f, 0.4f, -2.5f);
    Matrix3f ma, mb, mab;
    a.rotation_matrix(ma);
    b.rotation_matrix(mb);
    (a * b).rotation_matrix(mab);
    // Fixes the order of composition: a * b must rotate as ma * mb does, with b applied to a
    // vector first.
    expect_matrix_near(mab, ma * mb, 2e-6f);

    const Vector3f v(1, -2, 0.5f);
    const Vector3f rotated = a * v;
    EXPECT_NEAR((rotated - ma * v).length(), 0.0f, 1e-5f);
    EXPECT_NEAR((a.inverse() * rotated - v).length(), 0.0f, 1e-5f);
    // For a rotation matrix the transpose is the inverse, so this must bring back v without a
    // matrix inversion.
    EXPECT_NEAR((ma.mul_transpose(rotated) - v).length(), 0.0f, 1e-5f);

    // a = b x d gives back d.
    const Quaternion d = a.angular_difference(b);
    expect_same_attitude(b * d, a, 1e-6f);
    expect_same_attitude(a / b, d, 1e-6f);

    Vector3f axis_angle;
    a.to_axis_angle(axis_angle);
    Quaternion from_aa;
    from_aa.from_axis_angle(axis_angle);
    expect_same_attitude(from_aa, a, 1e-6f);

    Quaternion r = b;
    r.rotate(axis_angle);
    // rotate() must apply the extra turn on the right, in r's own frame. The result a * b would be
    // a different attitude.
    expect_same_attitude(r, b * a, 1e-6f);

    Quaternion id;
    id.from_axis_angle(Vector3f(0, 0, 0));
    // A zero vector has no axis to normalise, so the exact identity is demanded with no tolerance.
    expect_same_attitude(id, Quaternion(), 0.0f);
    id.from_axis_angle(Vector3f(0, 0, 1), 1e-8f);
    // The half angle of 5e-9 would still leave a nonzero component, so zero tolerance passes only
    // if an angle this small counts as no rotation.
    expect_same_attitude(id, Quaternion(), 0.0f);
}

TEST(Quaternion, RollPitchDifferenceIgnoresYaw)
{
    Quaternion a, b;
    a.from_euler(0.1f, 0.2f, 0.0f);
    b.from_euler(0.1f, 0.2f, 2.0f);
    EXPECT_NEAR(a.roll_pitch_difference(b), 0.0f, 1e-3f);
    b.from_euler(0.1f, 0.5f, 2.0f);
    EXPECT_NEAR(a.roll_pitch_difference(b), 0.3f, 1e-3f);
    // Upside down.
    b.from_euler(0.1f + ZV_PI, -0.2f, 0.0f);
    // Adding half a turn of roll and negating pitch reverses each component of the vertical as
    // seen from the body, so the tilt between the two is exactly pi.
    EXPECT_NEAR(a.roll_pitch_difference(b), ZV_PI, 1e-3f);
}

TEST(Quaternion, ZeroQuaternionRecordsFlowOfControl)
{
    ZV_InternalError &reg = ZV::internalerror();
    const uint32_t before = reg.count();
    Quaternion z(0, 0, 0, 0);
    z.normalize();
    EXPECT_TRUE(z.is_zero());
    // A zero quaternion has no direction to normalise to, so it stays zero and one error is
    // recorded.
    EXPECT_EQ(reg.count(), before + 1);
    EXPECT_TRUE(reg.errors() & uint32_t(ZV_InternalError::error_t::flow_of_ctrl));

    const Quaternion q = z / Quaternion();
    EXPECT_TRUE(q.is_zero());
    EXPECT_EQ(reg.count(), before + 2);

    Quaternion n(2, 0, 0, 0);
    n.normalize();
    EXPECT_FLOAT_EQ(n.length(), 1.0f);
    // Normalising a usable quaternion must not add to the count.
    EXPECT_EQ(reg.count(), before + 2);
}
