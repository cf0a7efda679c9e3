#include <gtest/gtest.h>

#include <random>

#include "estimation/ekf/VodUVA3_core.h"

namespace {

// The yaw observation's Jacobian against central differences of its model, over random
// attitudes in both Euler sequences. (The velocity, position and height observations select
// one state each; the prediction's Jacobian is checked against a dense reference.)
TEST(FusionJacobians, YawObservationMatchesFiniteDifferences)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(-1.4f, 1.4f), yaw(-3.1f, 3.1f);
    for (VodUVA3_core::rotationOrder order :
         {VodUVA3_core::rotationOrder::TAIT_BRYAN_321, VodUVA3_core::rotationOrder::TAIT_BRYAN_312}) {
        for (int trial = 0; trial < 200; trial++) {
            Quaternion q;
            q.from_euler(angle(rng), angle(rng), yaw(rng));
            float y, H[4];
            if (!VodUVA3_core::yaw_and_jacobian(q, order, y, H)) {
                continue;
            }
            // The model's yaw at q matches the Euler angles of that sequence.
            const float expected = order == VodUVA3_core::rotationOrder::TAIT_BRYAN_321 ? q.get_euler_yaw()
                                                                                        : q.to_vector312().z;
            ASSERT_NEAR(wrap_PI(y - expected), 0.0f, 1e-4f);
            for (uint8_t k = 0; k < 4; k++) {
                const float h = 1e-3f;
                Quaternion qp = q, qm = q;
                qp[k] += h;
                qm[k] -= h;
                float yp, ym, unused[4];
                ASSERT_TRUE(VodUVA3_core::yaw_and_jacobian(qp, order, yp, unused));
                ASSERT_TRUE(VodUVA3_core::yaw_and_jacobian(qm, order, ym, unused));
                const float numeric = wrap_PI(yp - ym) / (2.0f * h);
                EXPECT_NEAR(H[k], numeric, 2e-2f * (1.0f + fabsf(numeric))) << "element " << int(k);
            }
        }
    }
}

} // namespace
