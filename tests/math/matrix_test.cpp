/*
 * Checks the vector, 3x3 matrix and n-by-n matrix routines against hand-worked values and against
 * identities such as m * inverse(m) = I, which spare writing out expected matrices. Each test
 * builds its own inputs and shares no state with the others. random_matrix supplies the n-by-n
 * tests from a fixed seed, so a failure repeats on the next run. Matrices that have no usable
 * inverse must be reported through a false return.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/math/zv_math.h"

TEST(Vector, AngleBetweenVectors)
{
    struct Case {
        Vector3f a, b;
        float expected;
    };
    // All in the x-y plane, so that the 2-D form must agree.
    const Case cases[] = {
        {{1, 0, 0}, {-2, 0, 0}, ZV_PI},
        {{1, 0, 0}, {3, 0, 0}, 0.0f},
        {{1, 0, 0}, {0, 5, 0}, ZV_PI_2},
        {{0, 0, 0}, {1, 0, 0}, 0.0f},
        {{1, 1, 0}, {1, 0, 0}, ZV_PI / 4},
    };
    for (const Case &c : cases) {
        // The zero vector has no direction, and the expected angle for it is 0, not NaN. For
        // (1,1,0) and (1,0,0) the cosine is 1 / sqrt(2), hence pi/4.
        EXPECT_NEAR(c.a.angle(c.b), c.expected, 1e-6f);
        EXPECT_NEAR(c.a.xy().angle(c.b.xy()), c.expected, 1e-6f);
    }
    // Kept out of the table because xy() would reduce (0,0,5) to the zero vector, whose 2-D angle
    // is 0 and not pi/2.
    EXPECT_NEAR(Vector3f(1, 0, 0).angle(Vector3f(0, 0, 5)), ZV_PI_2, 1e-6f);
    // Heading of a 2-D vector: pi/2 + atan2(-x, y).
    EXPECT_NEAR(Vector2f(0, 1).angle(), ZV_PI_2, 1e-6f);
    // Worked through the formula: pi/2 + atan2(-1, 0) = pi/2 - pi/2 = 0.
    EXPECT_NEAR(Vector2f(1, 0).angle(), 0.0f, 1e-6f);
}

TEST(Vector, ProductsAndChecks)
{
    const Vector3f a(1, 2, 3), b(-4, 5, 0.5f);
    // Between vectors * is the dot product: -4 + 10 + 1.5 = 7.5.
    EXPECT_FLOAT_EQ(a * b, 7.5f);
    const Vector3f c = a % b;
    // % is the cross product, here (-14, -12.5, 13), which must be perpendicular to both factors.
    EXPECT_NEAR(c * a, 0.0f, 1e-5f);
    EXPECT_NEAR(c * b, 0.0f, 1e-5f);
    EXPECT_EQ(a % b, -(b % a));
    // In 2-D the cross product is a scalar: 1*4 - 2*3 = -2.
    EXPECT_FLOAT_EQ(Vector2f(1, 2) % Vector2f(3, 4), -2.0f);
    EXPECT_TRUE(Vector3f(NAN, 0, 0).is_nan());
    EXPECT_TRUE(Vector3f(0, INFINITY, 0).is_inf());
    EXPECT_TRUE(Vector2f(-INFINITY, 0).is_inf());
    EXPECT_NE(a, Vector3f(1, 2, 3.001f));
    EXPECT_EQ(a, Vector3f(1, 2, 3 + 1e-8f));
}

TEST(Matrix3, InverseTransposeAndProducts)
{
    Matrix3f m(2, 1, 0, -1, 3, 1, 0.5f, 0, 4);
    Matrix3f inv;
    ASSERT_TRUE(m.inverse(inv));
    const Matrix3f id = m * inv;
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = 0; j < 3; j++) {
            EXPECT_NEAR(id[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
        }
    }
    // det(m) is 28.5, so the inverse must have determinant 1/28.5.
    EXPECT_NEAR(m.det() * inv.det(), 1.0f, 1e-5f);

    const Vector3f v(1, -1, 2);
    // Both sides come to (4, -2, 7); multiplying by m itself would give a different vector.
    EXPECT_EQ(m.mul_transpose(v), m.transposed() * v);
    const Vector2f xy = m.mulXY(v);
    EXPECT_FLOAT_EQ(xy.x, (m * v).x);
    EXPECT_FLOAT_EQ(xy.y, (m * v).y);

    // Singular: false and untouched.
    Matrix3f singular(1, 2, 3, 2, 4, 6, 0, 1, 1);
    // The second row is twice the first, so the determinant is exactly 0.
    const Matrix3f copy = singular;
    EXPECT_FALSE(singular.invert());
    EXPECT_EQ(singular, copy);
    // The nines would reveal even a partly written result.
    Matrix3f out(9, 9, 9, 9, 9, 9, 9, 9, 9);
    EXPECT_FALSE(singular.inverse(out));
    EXPECT_EQ(out, Matrix3f(9, 9, 9, 9, 9, 9, 9, 9, 9));
}

TEST(Matrix3, SmallRotationUpdateMatchesTheExactRotation)
{
    Matrix3f m;
    m.from_euler(0.2f, -0.1f, 0.4f);
    const Vector3f g(0.001f, -0.002f, 0.0015f);
    Matrix3f updated = m;
    updated.rotate(g);
    Quaternion q, dq;
    q.from_rotation_matrix(m);
    // The angle is about 0.0027 rad, so a first-order update differs from the exact rotation by
    // roughly angle^2 / 2 = 3.6e-6, inside the 1e-5 tolerance. In q * dq the small turn acts on a
    // vector first and m after it.
    dq.from_axis_angle(g);
    Matrix3f exact;
    (q * dq).rotation_matrix(exact);
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = 0; j < 3; j++) {
            EXPECT_NEAR(updated[i][j], exact[i][j], 1e-5f);
        }
    }
}

namespace {

// Returns n * n values in row-major order. Swapping the first and last rows moves their large
// entries off the diagonal: for n = 3 they end up at (0,2), (1,1) and (2,0).
std::vector<float> random_matrix(uint16_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> m(n * n);
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            // Diagonally dominant keeps it well conditioned.
            m[i * n + j] = d(rng) + (i == j ? float(n) : 0.0f);
        }
    }
    // A row swap makes the pivoting do something.
    for (uint16_t j = 0; j < n; j++) {
        std::swap(m[j], m[(n - 1) * n + j]);
    }
    return m;
}

} // namespace

TEST(MatrixAlg, InverseOfEverySizeGivesTheIdentity)
{
    for (uint16_t n : {2, 3, 4, 5, 9}) {
        const std::vector<float> a = random_matrix(n, n);
        std::vector<float> inv(n * n);
        ASSERT_TRUE(mat_inverse(a.data(), inv.data(), n)) << n;
        float *prod = matrix_multiply(a.data(), inv.data(), n);
        ASSERT_NE(prod, nullptr);
        for (uint16_t i = 0; i < n; i++) {
            for (uint16_t j = 0; j < n; j++) {
                EXPECT_NEAR(prod[i * n + j], i == j ? 1.0f : 0.0f, 2e-5f) << "n=" << n;
            }
        }
        // The product is a new[] array that the caller owns. The EXPECT checks above do not leave
        // the loop, so this line is reached even when they fail.
        delete[] prod;
    }
}

TEST(MatrixAlg, IdentityAndSingularMatrices)
{
    for (uint16_t n : {3, 4, 9}) {
        std::vector<float> id(n * n, 0.0f), inv(n * n);
        for (uint16_t i = 0; i < n; i++) {
            id[i * n + i] = 1.0f;
        }
        ASSERT_TRUE(mat_inverse(id.data(), inv.data(), n));
        // Exact comparison: inverting the identity must introduce no rounding at all.
        EXPECT_EQ(inv, id);

        std::vector<float> zero_row = random_matrix(n, 7);
        for (uint16_t j = 0; j < n; j++) {
            // Row 2 exists even for the smallest size, 3, and a row of zeros makes the matrix
            // singular.
            zero_row[2 * n + j] = 0.0f;
        }
        EXPECT_FALSE(mat_inverse(zero_row.data(), inv.data(), n)) << n;
    }
    std::vector<float> inf_m = random_matrix(4, 3);
    // Index 5 of a 4x4 matrix is row 1, column 1.
    inf_m[5] = INFINITY;
    std::vector<float> inv(16);
    EXPECT_FALSE(mat_inverse(inf_m.data(), inv.data(), 4));
}
