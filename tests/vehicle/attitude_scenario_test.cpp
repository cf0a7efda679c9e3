// The unit's own attitude on the simulated board: turned to a set of attitudes and slewed in pan,
// the AHRS agrees with the world. The world's field points at true north, so the declination
// is set to match.
#include <gtest/gtest.h>

#include <math.h>

#include "core/math/scalar.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr const char *NO_DECLINATION = "COMPASS_AUTODEC 0\nCOMPASS_DEC 0\n";

struct Errors {
    float roll, pitch, yaw;
};

Errors attitude_errors(const VehicleWorld &w)
{
    const ZV_AHRS &ahrs = ZV::ahrs();
    const Vector3f truth = w.attitude_deg();
    return {fabsf(wrap_180(degrees(ahrs.get_roll()) - truth.x)), fabsf(wrap_180(degrees(ahrs.get_pitch()) - truth.y)),
            fabsf(wrap_180(degrees(ahrs.get_yaw()) - truth.z))};
}

TEST(AttitudeScenario, TheAhrsAgreesWithTheWorldHeldStillAndThroughAPanSlew)
{
    const int code = run_vehicle_world(
        [](VehicleWorld &w) {
            ASSERT_TRUE(w.wait_for(
                [&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
            w.sleep_ms(5000);
            const Vector3f poses[] = {{0, 0, 0}, {0, 0, 90}, {10, -20, 200}, {-25, 15, 300}, {5, 40, 45}};
            for (const Vector3f &p : poses) {
                SCOPED_TRACE(testing::Message() << "roll " << p.x << " pitch " << p.y << " yaw " << p.z);
                w.turn_to(p.x, p.y, p.z, 2000);
                w.sleep_ms(8000);
                const Errors e = attitude_errors(w);
                EXPECT_LT(e.roll, 1.0f);
                EXPECT_LT(e.pitch, 1.0f);
                EXPECT_LT(e.yaw, 3.0f);
            }
            // Level again, then four seconds of pan at 90 deg/s.
            w.turn_to(0, 0, 0, 2000);
            w.sleep_ms(8000);
            float worst = 0.0f;
            for (int i = 0; i < 40; i++) {
                w.tumble(100, 90.0f, 0.0f);
                worst = fmaxf(worst, attitude_errors(w).yaw);
            }
            // The compass is read at 10 Hz and each reading is the mean since the last, so it
            // lags the turn; the yaw correction pulls toward it and the error grows toward that
            // lag (about 7 degrees at 90 deg/s) while the slew lasts.
            EXPECT_LT(worst, 7.5f);
            // Stopped, the yaw settles back on the world's.
            w.sleep_ms(8000);
            EXPECT_LT(attitude_errors(w).yaw, 3.0f);
        },
        NO_DECLINATION);
    EXPECT_EQ(code, 0);
}

} // namespace
