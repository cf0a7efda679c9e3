/*
 * Checks that rotating by a Rotation value gives the same result for vectors, quaternions and the
 * matrix built from Euler angles, and that the inverse undoes it. rotation_cases is the reference
 * table for the fixed orientations. Values that are no rotation must leave a vector alone and be
 * counted in the shared internal-error registry, so tests compare its count before and after
 * instead of expecting zero. Custom values are answered by a source object registered through a
 * static setter, which has to be cleared before that object goes away.
 */
#include <gtest/gtest.h>

#include "core/frame/ZV_InternalError.h"
#include "core/math/zv_math.h"

namespace {

// Roll is applied first, then pitch, then yaw. Several angle sets can give one matrix:
// ROTATION_PITCH_180 is listed as roll 180 with yaw 180, since diag(1,-1,-1) followed by
// diag(-1,-1,1) is diag(-1,1,-1), a half turn about y.
struct RotationCase {
    Rotation r;
    float roll, pitch, yaw; // degrees, 321 order
};

// One set of Euler angles per orientation that gives the same matrix.
const RotationCase rotation_cases[] = {
    {ROTATION_NONE, 0, 0, 0},
    {ROTATION_YAW_45, 0, 0, 45},
    {ROTATION_YAW_90, 0, 0, 90},
    {ROTATION_YAW_135, 0, 0, 135},
    {ROTATION_YAW_180, 0, 0, 180},
    {ROTATION_YAW_225, 0, 0, 225},
    {ROTATION_YAW_270, 0, 0, 270},
    {ROTATION_YAW_315, 0, 0, 315},
    {ROTATION_ROLL_180, 180, 0, 0},
    {ROTATION_ROLL_180_YAW_45, 180, 0, 45},
    {ROTATION_ROLL_180_YAW_90, 180, 0, 90},
    {ROTATION_ROLL_180_YAW_135, 180, 0, 135},
    {ROTATION_PITCH_180, 180, 0, 180},
    {ROTATION_ROLL_180_YAW_225, 180, 0, 225},
    {ROTATION_ROLL_180_YAW_270, 180, 0, 270},
    {ROTATION_ROLL_180_YAW_315, 180, 0, 315},
    {ROTATION_ROLL_90, 90, 0, 0},
    {ROTATION_ROLL_90_YAW_45, 90, 0, 45},
    {ROTATION_ROLL_90_YAW_90, 90, 0, 90},
    {ROTATION_ROLL_90_YAW_135, 90, 0, 135},
    {ROTATION_ROLL_270, 270, 0, 0},
    {ROTATION_ROLL_270_YAW_45, 270, 0, 45},
    {ROTATION_ROLL_270_YAW_90, 270, 0, 90},
    {ROTATION_ROLL_270_YAW_135, 270, 0, 135},
    {ROTATION_PITCH_90, 0, 90, 0},
    {ROTATION_PITCH_270, 0, 270, 0},
    {ROTATION_PITCH_180_YAW_90, 180, 0, 270},
    {ROTATION_PITCH_180_YAW_270, 180, 0, 90},
    {ROTATION_PITCH_90_YAW_270, 0, 90, 270},
    {ROTATION_PITCH_90_YAW_180, 0, 90, 180},
    {ROTATION_PITCH_90_YAW_90, 0, 90, 90},
    {ROTATION_ROLL_270_YAW_180, 270, 0, 180},
    {ROTATION_ROLL_90_YAW_180, 90, 0, 180},
    {ROTATION_PITCH_270_YAW_90, 0, 270, 90},
    {ROTATION_PITCH_270_YAW_180, 0, 270, 180},
    {ROTATION_PITCH_270_YAW_270, 0, 270, 270},
    {ROTATION_ROLL_270_YAW_270, 270, 0, 270},
    {ROTATION_ROLL_90_YAW_270, 90, 0, 270},
    {ROTATION_ROLL_90_PITCH_68_YAW_293, 90, 68.8f, 293.3f},
    {ROTATION_PITCH_315, 0, 315, 0},
    {ROTATION_ROLL_90_PITCH_315, 90, 315, 0},
    {ROTATION_PITCH_7, 0, 7, 0},
    {ROTATION_ROLL_45, 45, 0, 0},
    {ROTATION_ROLL_315, 315, 0, 0},
};

// The tolerance is absolute and applies to each component separately; callers scale it to the
// vector where needed.
void expect_near(const Vector3f &a, const Vector3f &b, float tol, const char *what, int r)
{
    EXPECT_NEAR(a.x, b.x, tol) << what << " rotation " << r;
    EXPECT_NEAR(a.y, b.y, tol) << what << " rotation " << r;
    EXPECT_NEAR(a.z, b.z, tol) << what << " rotation " << r;
}

// Yaw by 90 degrees for 101 and a roll of 180 for 102.
class TestCustomRotations : public ZV_CustomRotationSource {
public:
    // Both overrides take their rotation from matrix(), so the vector and quaternion results
    // cannot drift apart.
    void rotate(enum Rotation r, Vector3f &v) override
    {
        Matrix3f m;
        matrix(r, m);
        v = m * v;
    }
    void from_rotation(enum Rotation r, Quaternion &q) override
    {
        Matrix3f m;
        matrix(r, m);
        q.from_rotation_matrix(m);
    }
    static void matrix(enum Rotation r, Matrix3f &m)
    {
        // Every value other than ROTATION_CUSTOM_1 gets the roll of 180 degrees.
        if (r == ROTATION_CUSTOM_1) {
            m.from_euler(0, 0, radians(90));
        } else {
            m.from_euler(radians(180), 0, 0);
        }
    }
};

} // namespace

TEST(Rotation, EveryFixedOrientationMatchesItsMatrixAndInverts)
{
    const Vector3f samples[] = {{1, 2, 3}, {-0.5f, 4, -7}, {0, 0, 1}};
    // An orientation added below ROTATION_FIXED_MAX without a row in the table fails here.
    EXPECT_EQ(sizeof(rotation_cases) / sizeof(rotation_cases[0]), size_t(ROTATION_FIXED_MAX));
    for (const RotationCase &c : rotation_cases) {
        Matrix3f m;
        m.from_euler(radians(c.roll), radians(c.pitch), radians(c.yaw));
        Quaternion q;
        q.from_rotation(c.r);
        for (const Vector3f &v : samples) {
            // Float rounding error grows with the size of the components, so the tolerance follows
            // the length: (1,2,3) is about 3.74 long, which allows 7.5e-5.
            const float tol = 2e-5f * v.length();
            Vector3f rotated = v;
            rotated.rotate(c.r);
            expect_near(rotated, m * v, tol, "matrix", c.r);
            expect_near(q * v, rotated, tol, "quaternion", c.r);

            // Starts from the rotated vector, so this is a round trip that must end at v again.
            Vector3f back = rotated;
            back.rotate_inverse(c.r);
            expect_near(back, v, tol, "inverse", c.r);
        }
    }
}

TEST(Rotation, DocumentedExamples)
{
    Vector3f v(1, 2, 3);
    v.rotate(ROTATION_YAW_90);
    // A yaw of 90 degrees maps (x, y) to (-y, x) and keeps z.
    EXPECT_EQ(v, Vector3f(-2, 1, 3));

    Vector3f w(1, 2, 3);
    w.rotate(ROTATION_ROLL_180);
    // Two half turns about x cancel: (1,2,3) becomes (1,-2,-3) and then (1,2,3) again.
    w.rotate(ROTATION_ROLL_180);
    EXPECT_EQ(w, Vector3f(1, 2, 3));

    Vector3f up(0, 0, 1);
    up.rotate(ROTATION_ROLL_90_PITCH_68_YAW_293);
    // Roll 90 takes (0,0,1) to (0,-1,0), which pitch leaves alone because it lies on the y axis.
    // Yaw 293.3 then gives (sin 293.3, -cos 293.3, 0) = (-0.918, -0.396, 0).
    EXPECT_FLOAT_EQ(up.x, -0.91844636f);
    EXPECT_FLOAT_EQ(up.y, -0.3955455f);
    // Much tighter than float trigonometry allows: the cosine of a float pi/2 is about -4e-8, so a
    // z term computed that way would fail.
    EXPECT_NEAR(up.z, 0.0f, 1e-16f);
}

TEST(Rotation, ValuesThatAreNotRotationsRecordAndLeaveUnchanged)
{
    ZV_InternalError &reg = ZV::internalerror();
    // Walks the gap between the last fixed orientation and the first custom one.
    for (int r = ROTATION_FIXED_MAX; r < ROTATION_CUSTOM_1; r++) {
        const uint32_t before = reg.count();
        Vector3f v(1, 2, 3);
        v.rotate(Rotation(r));
        EXPECT_EQ(v, Vector3f(1, 2, 3)) << r;
        v.rotate_inverse(Rotation(r));
        EXPECT_EQ(v, Vector3f(1, 2, 3)) << r;
        Quaternion q(0.5f, 0.5f, 0.5f, 0.5f);
        q.rotate(Rotation(r));
        // One record for each of the three calls: rotate, rotate_inverse and the quaternion's
        // rotate.
        EXPECT_EQ(reg.count(), before + 3) << r;
        EXPECT_TRUE(reg.errors() & uint32_t(ZV_InternalError::error_t::bad_rotation));
    }
    EXPECT_FALSE(rotation_is_valid(Rotation(103)));
}

TEST(Rotation, CustomOrientationsGoThroughTheRegisteredSource)
{
    // The count must not move during this test: a custom value is valid even while no source is
    // registered.
    const uint32_t errors_before = ZV::internalerror().count();
    // Nothing registered: a valid rotation that does nothing yet.
    Vector3f v(1, 0, 0);
    v.rotate(ROTATION_CUSTOM_1);
    EXPECT_EQ(v, Vector3f(1, 0, 0));

    TestCustomRotations source;
    // The registration refers to a local object, so it must be withdrawn before the test returns.
    // The checks in between are EXPECT and not ASSERT, because an early return would skip that
    // step.
    ZV_CustomRotationSource::set(&source);
    v.rotate(ROTATION_CUSTOM_1);
    // v was still (1,0,0) after the unregistered call, so the yaw of 90 degrees takes it to
    // (0,1,0).
    EXPECT_NEAR(v.x, 0.0f, 1e-6f);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f);

    Vector3f w(1, 2, 3);
    w.rotate(ROTATION_CUSTOM_2);
    // A roll of 180 degrees keeps x and negates y and z.
    expect_near(w, Vector3f(1, -2, -3), 1e-6f, "custom 2", 102);
    w.rotate_inverse(ROTATION_CUSTOM_2);
    expect_near(w, Vector3f(1, 2, 3), 1e-6f, "custom 2 inverse", 102);

    Quaternion q;
    q.from_rotation(ROTATION_CUSTOM_1);
    expect_near(q * Vector3f(1, 0, 0), Vector3f(0, 1, 0), 1e-6f, "custom quaternion", 101);
    ZV_CustomRotationSource::set(nullptr);
    EXPECT_EQ(ZV::internalerror().count(), errors_before);
}
