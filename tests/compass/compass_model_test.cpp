// The magnetometer drivers on the board's real I2C buses against the LIS3MDL model.
#include <gtest/gtest.h>

#include <memory>

#include "sensors/compass/Compass.h"
#include "sim/chips/compass/LIS3MDL.h"
#include "tests/compass/support/board_run.h"
#include "tests/compass/support/param_poke.h"

namespace {

using zavik::chips::LIS3MDL;

constexpr uint8_t INTERNAL_BUS = 0;
constexpr uint8_t EXTERNAL_BUS = 1;

class CompassOnBoard : public board_run::BoardFixture {
protected:
    // Destroyed once the kernel run is over and no bus thread calls the drivers any more.
    Compass *make_compass()
    {
        _compass.reset(new Compass());
        return _compass.get();
    }
    void TearDown() override
    {
        _compass.reset();
        BoardFixture::TearDown();
    }

private:
    std::unique_ptr<Compass> _compass;
};

TEST_F(CompassOnBoard, InternalChipReadsTheWorldField)
{
    LIS3MDL chip;
    ASSERT_TRUE(zavik::chips::attach_board_i2c(chip, INTERNAL_BUS, LIS3MDL::I2C_ADDRESS));
    chip.set_field(Vector3f(200.0f, -100.0f, 400.0f));
    Compass *compass = make_compass();
    Vector3f field;
    bool healthy = false;
    board_run::run([&] {
        compass->init();
        hal.scheduler->delay(300);
        healthy = compass->read();
        field = compass->get_field(0);
    });
    ASSERT_EQ(compass->get_count(), 1);
    EXPECT_TRUE(healthy);
    EXPECT_FALSE(compass->is_external(0));
    // Within the chip's resolution of 0.15 mGauss.
    EXPECT_NEAR(field.x, 200.0f, 0.2f);
    EXPECT_NEAR(field.y, -100.0f, 0.2f);
    EXPECT_NEAR(field.z, 400.0f, 0.2f);
    EXPECT_GT(chip.samples_made(), 20U);
}

// Mounted as the probe list expects an external LIS3MDL; its bias is taken out by the
// stored offsets, and noise averages out over the accumulated samples.
TEST_F(CompassOnBoard, ExternalChipWithBiasAndNoiseIsCorrectedByItsOffsets)
{
    LIS3MDL chip(ROTATION_YAW_90);
    ASSERT_TRUE(zavik::chips::attach_board_i2c(chip, EXTERNAL_BUS, LIS3MDL::I2C_ADDRESS));
    chip.set_field(Vector3f(150.0f, 50.0f, 420.0f));
    const Vector3f bias(30.0f, -20.0f, 10.0f);
    chip.set_bias(bias);
    chip.set_noise(2.0f, 7);
    Compass *compass = make_compass();
    // The bias in the body frame, removed by the offsets.
    Vector3f body_bias = bias;
    body_bias.rotate(ROTATION_YAW_90);
    ASSERT_TRUE(cb_test::set_vector_param(compass, Compass::var_info, "OFS", -body_bias));
    Vector3f field;
    board_run::run([&] {
        compass->init();
        hal.scheduler->delay(500);
        compass->read();
        field = compass->get_field(0);
    });
    ASSERT_EQ(compass->get_count(), 1);
    EXPECT_TRUE(compass->is_external(0));
    EXPECT_NEAR(field.x, 150.0f, 3.0f);
    EXPECT_NEAR(field.y, 50.0f, 3.0f);
    EXPECT_NEAR(field.z, 420.0f, 3.0f);
}

TEST_F(CompassOnBoard, AbsentChipIsNotFoundAndAStuckOneTurnsUnhealthy)
{
    LIS3MDL absent;
    absent.set_fault(LIS3MDL::Fault::ABSENT);
    ASSERT_TRUE(zavik::chips::attach_board_i2c(absent, INTERNAL_BUS, LIS3MDL::I2C_ADDRESS));
    LIS3MDL stuck;
    ASSERT_TRUE(zavik::chips::attach_board_i2c(stuck, INTERNAL_BUS, 0x1E));
    stuck.set_field(Vector3f(100.0f, 0.0f, 300.0f));
    Compass *compass = make_compass();
    bool healthy_before = false;
    bool healthy_after = true;
    board_run::run([&] {
        compass->init();
        hal.scheduler->delay(200);
        healthy_before = compass->read();
        stuck.set_fault(LIS3MDL::Fault::STUCK);
        hal.scheduler->delay(600);
        healthy_after = compass->read();
    });
    ASSERT_EQ(compass->get_count(), 1);
    EXPECT_EQ(ZV_HAL::Device::devid_get_address(uint32_t(compass->get_dev_id(0))), 0x1E);
    EXPECT_TRUE(healthy_before);
    EXPECT_FALSE(healthy_after);
}

} // namespace
