/*
 * Checks analytic Jacobians of the filter's static observation functions by nudging one input at a
 * time and comparing the slope with the returned derivative. The yaw test does this directly for
 * both rotation orders, since its differences must be wrapped. The other models go into a table of
 * lambdas sharing one signature, and a single loop draws a plausible state for each, takes the
 * Jacobian once, then calls the model again for values alone. Yaw and the magnetometer are also
 * compared with an independently computed value, because a derivative can agree with a model that
 * is itself wrong.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string.h>
#include <vector>

#include "estimation/ekf/VodUVA3_core.h"

namespace {

// Each fusion's Jacobian against central differences of its measurement model, over random
// states. (The velocity, position and height observations select one state each; the
// prediction's Jacobian is checked against a dense reference.)
//
// Yaw: the magnetometer's, the dual-antenna receiver's (321) and the held headings share one
// model; over random attitudes in both Euler sequences.
TEST(FusionJacobians, YawObservationMatchesFiniteDifferences)
{
    // The fixed seed makes a failing trial repeatable. Roll and pitch stay within 1.4 rad, about
    // 80 degrees, short of the 90 degrees where Euler yaw degenerates.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(-1.4f, 1.4f), yaw(-3.1f, 3.1f);
    for (VodUVA3_core::rotationOrder order :
         {VodUVA3_core::rotationOrder::TAIT_BRYAN_321, VodUVA3_core::rotationOrder::TAIT_BRYAN_312}) {
        for (int trial = 0; trial < 200; trial++) {
            Quaternion q;
            q.from_euler(angle(rng), angle(rng), yaw(rng));
            float y, H[4];
            // A false return means the model gives no yaw at this attitude, so y and H must not be
            // read.
            if (!VodUVA3_core::yaw_and_jacobian(q, order, y, H)) {
                continue;
            }
            // The model's yaw at q matches the Euler angles of that sequence.
            const float expected = order == VodUVA3_core::rotationOrder::TAIT_BRYAN_321 ? q.get_euler_yaw()
                                                                                        : q.to_vector312().z;
            // Both angles may sit on opposite sides of the ±pi seam: 3.1415 and -3.1415 differ by
            // 6.283 raw but by about 0.0002 once wrapped.
            ASSERT_NEAR(wrap_PI(y - expected), 0.0f, 1e-4f);
            for (uint8_t k = 0; k < 4; k++) {
                const float h = 1e-3f;
                Quaternion qp = q, qm = q;
                // The nudged quaternion is deliberately not normalised: H holds the slope along
                // each raw element, and rescaling would mix in the other three.
                qp[k] += h;
                qm[k] -= h;
                float yp, ym, unused[4];
                ASSERT_TRUE(VodUVA3_core::yaw_and_jacobian(qp, order, yp, unused));
                ASSERT_TRUE(VodUVA3_core::yaw_and_jacobian(qm, order, ym, unused));
                // Without the wrap, yp = -3.1411 and ym = 3.1411 would give a slope near -3141
                // instead of about 0.49.
                const float numeric = wrap_PI(yp - ym) / (2.0f * h);
                // The tolerance is absolute near zero and relative for steep slopes: 0.02 at a
                // slope of 0, 0.1 at a slope of 4.
                EXPECT_NEAR(H[k], numeric, 2e-2f * (1.0f + fabsf(numeric))) << "element " << int(k);
            }
        }
    }
}

// One observation component as a function of the states it reads, with its Jacobian.
struct Observation {
    const char *name;
    // Also selects how the test draws the state, so models with equal counts share one
    // distribution. At most 10, the size of the x and H buffers.
    uint8_t n_inputs;
    // Returns the observation; H is filled only when it is not null.
    std::function<float(const float *x, float *H)> model;
};

// Body field from the quaternion's own rotation (independent of the fusion's algebra).
float body_field_axis(const float *x, uint8_t axis)
{
    Quaternion q(x[0], x[1], x[2], x[3]);
    Matrix3f Tbn;
    q.rotation_matrix(Tbn);
    // The transpose takes the earth field into body axes; the last three inputs are an offset
    // added there.
    const Vector3f b = Tbn.mul_transpose(Vector3f(x[4], x[5], x[6])) + Vector3f(x[7], x[8], x[9]);
    return b[axis];
}

TEST(FusionJacobians, MagnetometerDeclinationAirDataAndFlowMatchFiniteDifferences)
{
    std::vector<Observation> table;
    for (uint8_t axis = 0; axis < 3; axis++) {
        static const char *const names[3] = {"magnetometer X", "magnetometer Y", "magnetometer Z"};
        // The axis is captured by value because the lambda runs after this loop has ended.
        table.push_back({names[axis], 10, [axis](const float *x, float *H) {
                             float J[3][10];
                             Quaternion q(x[0], x[1], x[2], x[3]);
                             const Vector3f b = VodUVA3_core::mag_observation_and_jacobian(
                                 q, Vector3f(x[4], x[5], x[6]), Vector3f(x[7], x[8], x[9]), J);
                             // The difference calls pass null and so skip the rotation check,
                             // which their nudged, non-unit quaternions need not satisfy.
                             if (H != nullptr) {
                                 // At a unit quaternion the model is the rotation itself.
                                 memcpy(H, J[axis], sizeof(J[axis]));
                                 EXPECT_NEAR(b[axis], body_field_axis(x, axis), 1e-5f);
                             }
                             return b[axis];
                         }});
    }
    table.push_back({"declination", 2, [](const float *x, float *H) {
                         float J[2];
                         const float d = VodUVA3_core::declination_observation(Vector3f(x[0], x[1], 0.4f), J);
                         if (H != nullptr) {
                             memcpy(H, J, sizeof(J));
                         }
                         return d;
                     }});

    table.push_back({"true airspeed", 5, [](const float *x, float *H) {
                         float J[5];
                         const float tas =
                             VodUVA3_core::airspeed_observation(Vector3f(x[0], x[1], x[2]), Vector2f(x[3], x[4]), J);
                         if (H != nullptr) {
                             memcpy(H, J, sizeof(J));
                         }
                         return tas;
                     }});

    table.push_back({"sideslip", 9, [](const float *x, float *H) {
                         float J[9], denominator;
                         const float beta = VodUVA3_core::sideslip_observation(
                             Quaternion(x[0], x[1], x[2], x[3]), Vector3f(x[4], x[5], x[6]), Vector2f(x[7], x[8]), J,
                             denominator);
                         if (H != nullptr) {
                             memcpy(H, J, sizeof(J));
                         }
                         return beta;
                     }});

    for (uint8_t axis = 0; axis < 2; axis++) {
        static const char *const names[2] = {"optical flow X", "optical flow Y"};
        table.push_back({names[axis], 7, [axis](const float *x, float *H) {
                             // Seven columns, for the quaternion and velocity; the remaining
                             // arguments are constants here, so no slope is checked for them.
                             float J[2][7];
                             // 12 m above the terrain, turning, with the sensor off the origin.
                             const Vector2f rates = VodUVA3_core::flow_observation_and_jacobian(
                                 Quaternion(x[0], x[1], x[2], x[3]), Vector3f(x[4], x[5], x[6]), 12.0f, 0.1f,
                                 Vector3f(0.1f, -0.2f, 0.3f), Vector3f(0.2f, 0.05f, 0.1f), J);
                             if (H != nullptr) {
                                 memcpy(H, J[axis], sizeof(J[axis]));
                             }
                             return rates[axis];
                         }});
    }

    // One generator serves the whole table, so adding or reordering entries changes the states
    // drawn for those after it.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> angle(-1.4f, 1.4f), yaw(-3.1f, 3.1f), field(-0.5f, 0.5f),
        north(0.1f, 0.5f);
    for (const Observation &o : table) {
        for (int trial = 0; trial < 100; trial++) {
            float x[10];
            if (o.n_inputs == 10) {
                Quaternion q;
                q.from_euler(angle(rng), angle(rng), yaw(rng));
                x[0] = q.q1;
                x[1] = q.q2;
                x[2] = q.q3;
                x[3] = q.q4;
                for (uint8_t i = 4; i < 10; i++) {
                    x[i] = field(rng);
                }
            } else if (o.n_inputs == 9) {
                // Flying forward: the relative wind mostly along the body's x axis.
                Quaternion q;
                const float heading = yaw(rng);
                // Roll and pitch stay within 0.42 rad, about 24 degrees.
                q.from_euler(0.3f * angle(rng), 0.3f * angle(rng), heading);
                x[0] = q.q1;
                x[1] = q.q2;
                x[2] = q.q3;
                x[3] = q.q4;
                // Velocity strays up to 2 m/s and wind up to 3 m/s per axis, so at least about 13
                // m/s of the 20 remains along the heading.
                x[4] = 20.0f * cosf(heading) + field(rng) * 4.0f;
                x[5] = 20.0f * sinf(heading) + field(rng) * 4.0f;
                x[6] = field(rng);
                x[7] = field(rng) * 6.0f;
                x[8] = field(rng) * 6.0f;
            } else if (o.n_inputs == 7) {
                // Tilted by less than the flow sensor's limit, moving at up to 10 m/s.
                Quaternion q;
                q.from_euler(0.4f * angle(rng), 0.4f * angle(rng), yaw(rng));
                x[0] = q.q1;
                x[1] = q.q2;
                x[2] = q.q3;
                x[3] = q.q4;
                for (uint8_t i = 4; i < 7; i++) {
                    x[i] = field(rng) * 20.0f;
                }
            } else if (o.n_inputs == 5) {
                std::uniform_real_distribution<float> speed(-20.0f, 20.0f);
                for (uint8_t i = 0; i < 5; i++) {
                    x[i] = speed(rng);
                }
                // Centres the north velocity on 25 m/s against winds within 20, making a relative
                // speed near zero, where its slope is ill-defined, rare.
                x[0] += 25.0f;
            } else {
                // A north field of at least 0.1 keeps the declination within about 79 degrees, so
                // the unwrapped difference below cannot cross ±pi.
                x[0] = north(rng);
                x[1] = field(rng);
            }
            float H[10];
            o.model(x, H);
            for (uint8_t k = 0; k < o.n_inputs; k++) {
                // Floats near 45 are spaced about 4e-6 apart, which shifts the quotient by roughly
                // 0.002. A step of 1e-5 would raise that to about 0.2, beyond the tolerance for
                // small slopes.
                const float h = 1e-3f;
                float xp[10], xm[10];
                memcpy(xp, x, sizeof(x));
                memcpy(xm, x, sizeof(x));
                xp[k] += h;
                xm[k] -= h;
                const float numeric = (o.model(xp, nullptr) - o.model(xm, nullptr)) / (2.0f * h);
                EXPECT_NEAR(H[k], numeric, 2e-2f * (1.0f + fabsf(numeric))) << o.name << " input " << int(k);
            }
        }
    }
}

} // namespace
