/*
 * Tests what the compass derives from the vehicle's position and attitude: automatic declination,
 * offsets learned in flight and calibration at a known yaw. The hooks class plays the vehicle, and
 * tests steer it by changing its members between runs of the simulated clock. One LIS3MDL with
 * constant readings supplies the field, so changes in the result come from the corrections alone.
 * The last test checks the arithmetic of the motor compensation and needs no board.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/math/zv_math.h"
#include "sensors/compass/Compass.h"
#include "sensors/compass/Compass_PerMotor.h"
#include "sensors/compass/ZV_Compass_DroneCAN.h"
#include "sensors/compass/ZV_Declination.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace {

class Hooks : public ZV_Compass_Hooks {
public:
    bool have_position = false;
    Location position;
    float yaw = 0.0f;
    float yaw_variance = 0.001f;
    uint8_t clips = 0;
    uint32_t flying_ms = 0;
    bool cal_running = false;

    bool ahrs_position(Location &loc) const override
    {
        // The position is filled in even when the answer is false; the caller has to go by the
        // return value.
        loc = position;
        return have_position;
    }
    bool ahrs_roll_pitch(float &roll, float &pitch) const override
    {
        roll = 0.0f;
        pitch = 0.0f;
        return true;
    }
    bool yaw_estimate(float &yaw_rad, float &variance, uint8_t &clip_count) const override
    {
        yaw_rad = yaw;
        variance = yaw_variance;
        clip_count = clips;
        return true;
    }
    uint32_t flying_time_ms() const override { return flying_ms; }
    void set_compass_cal_running(bool running) override { cal_running = running; }
};

class CompassLearning : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb_test::reset();
        ZV_Compass_DroneCAN::reset_registry();
        cb_test::set_i2c_buses(0, 1);
        chip.regs[0x0F] = 0x3D;
        chip.regs[0x27] = 0x08;
        // An uncalibrated sensor: some field plus a large hard-iron error.
        chip.set16le(0x28, 2000);
        chip.set16le(0x2A, -1500);
        chip.set16le(0x2C, 3500);
        cb_test::attach_i2c(0, 0x1C, &chip);
        // Latitude and longitude are in units of 1e-7 degrees, so this is 50 degrees north on the
        // zero meridian. It stays unavailable until a test sets have_position.
        hooks.position = Location(int32_t(50.0e7), 0, 0, Location::AltFrame::ABSOLUTE);
        compass.reset(new Compass());
        compass->set_hooks(&hooks);
    }
    void TearDown() override { compass.reset(); }

    void run_ms(uint32_t ms)
    {
        // Reads after every 100 ms, so each step of the learning gets its turn. Other durations
        // are rounded up: 250 would run for 300 ms.
        for (uint32_t t = 0; t < ms; t += 100) {
            cb_test::advance_ms(100);
            compass->read();
        }
    }

    cb_test::RegisterFake chip;
    Hooks hooks;
    std::unique_ptr<Compass> compass;
};

TEST_F(CompassLearning, DeclinationIsTakenFromTheFirstPosition)
{
    compass->init();
    run_ms(100);
    EXPECT_FLOAT_EQ(compass->get_declination(), 0.0f);
    // Before this the declination stays 0, although init() has run and samples are arriving.
    hooks.have_position = true;
    run_ms(100);
    EXPECT_NEAR(degrees(compass->get_declination()), 0.78143f, 1e-4f);
    // Once only: a later position does not move it.
    hooks.position = Location(int32_t(-30.0e7), int32_t(150.0e7), 0, Location::AltFrame::ABSOLUTE);
    run_ms(100);
    EXPECT_NEAR(degrees(compass->get_declination()), 0.78143f, 1e-4f);
}

TEST_F(CompassLearning, NoAutomaticDeclinationWhenDisabled)
{
    // The position is available from the start here, so only the parameter can keep the
    // declination at 0.
    ASSERT_TRUE(cb_test::set_param(compass.get(), Compass::var_info, "AUTODEC", 0));
    hooks.have_position = true;
    compass->init();
    run_ms(200);
    EXPECT_FLOAT_EQ(compass->get_declination(), 0.0f);
}

TEST_F(CompassLearning, LearnsOffsetsOnceInFlightFromTheEstimatedYaw)
{
    ASSERT_TRUE(cb_test::set_param(compass.get(), Compass::var_info, "LEARN", 3));
    hooks.have_position = true;
    hooks.yaw = radians(30.0f);
    compass->init();
    run_ms(200);
    EXPECT_TRUE(cb_test::has_text("CompassLearn: Initialised"));
    // Learning leaves the compass out of the yaw estimate.
    EXPECT_FALSE(compass->use_for_yaw(0));

    // Disarmed, or not yet flying long enough: nothing.
    hooks.flying_ms = 10000;
    run_ms(200);
    cb_test::set_armed(true);
    // Set before the clock runs again: armed with the earlier 10000 ms, learning would start at
    // once. 2999 is one short of the 3000 that is enough.
    hooks.flying_ms = 2999;
    run_ms(200);
    // A yaw estimate that is too uncertain: waits, showing the calibration as running.
    hooks.flying_ms = 3000;
    hooks.yaw_variance = 0.008f;
    run_ms(200);
    // Covers all three waiting phases above: the mode is still 3 and no offset has been stored.
    EXPECT_EQ(compass->get_learn_type(), 3);
    EXPECT_TRUE(compass->get_offsets(0).is_zero());
    EXPECT_TRUE(hooks.cal_running);

    hooks.yaw_variance = 0.001f;
    run_ms(200);
    // The mode returns to 0 once the offsets are found, so learning does not start over on later
    // reads.
    EXPECT_EQ(compass->get_learn_type(), 0);
    EXPECT_FALSE(hooks.cal_running);
    EXPECT_TRUE(cb_test::has_text("CompassLearn: Finished"));

    // The corrected field is now the world model's field seen from that yaw.
    run_ms(100);
    Matrix3f dcm;
    dcm.from_euler(0.0f, 0.0f, radians(30.0f));
    // The model gives the field in gauss and in earth axes. The factor of 1000 makes it
    // milligauss, and the transposed matrix turns it into the body axes of a vehicle level at yaw
    // 30 degrees.
    const Vector3f expected = dcm.transposed() * (ZV_Declination::get_earth_field_ga(hooks.position) * 1000.0f);
    const Vector3f &field = compass->get_field(0);
    for (uint8_t axis = 0; axis < 3; axis++) {
        EXPECT_NEAR(field[axis], expected[axis], 0.5f) << int(axis);
    }
    EXPECT_EQ(compass->get_diagonals(0), Vector3f(1.0f, 1.0f, 1.0f));
}

TEST_F(CompassLearning, FixedYawNeedsAPosition)
{
    compass->init();
    run_ms(100);
    // 4 is the refusal: the hooks report no position, and passing 0 for both coordinates does not
    // count as one.
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, 0.0f, 0.0f), 4);
    EXPECT_TRUE(cb_test::has_text("Mag: no position available"));
    // An explicit position will do.
    EXPECT_EQ(compass->mag_cal_fixed_yaw(0.0f, 0, 50.0f, 0.0f), 0);
    EXPECT_FALSE(compass->get_offsets(0).is_zero());
}

TEST(PerMotorCompensation, NoOutputGivesNoOffsetWhateverTheExponent)
{
    struct Case {
        float output, voltage_scale, expo, expected;
    };
    // With output, the result is the product raised to the exponent: 0.5 * 1 to the power of -1 is
    // 2, and 0.6 * 2 = 1.2 is raised to 0.65. A product of zero must give 0 before any power is
    // taken.
    const Case cases[] = {
        {0.6f, 0.0f, 0.65f, 0.0f},
        // 0^0 and 0^-1 would be 1 and infinity.
        {0.6f, 0.0f, 0.0f, 0.0f},
        {0.6f, 0.0f, -1.0f, 0.0f},
        {0.0f, 2.0f, 0.65f, 0.0f},
        {0.6f, 2.0f, 0.65f, powf(1.2f, 0.65f)},
        {0.5f, 1.0f, -1.0f, 2.0f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(Compass_PerMotor::scale_output(c.output, c.voltage_scale, c.expo), c.expected)
            << c.output << " " << c.voltage_scale << " " << c.expo;
    }
}

} // namespace
