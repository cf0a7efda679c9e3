// The compass front end's calibration commands on a unit without calibrators yet.
#include <gtest/gtest.h>

#include <memory>

#include "sensors/compass/Compass.h"
#include "sensors/compass/CompassCalibrator.h"
#include "tests/compass/support/cb_hal.h"

namespace {

TEST(CompassCalibrationCommands, AcceptAllSkipsEmptyPositionsAndStartNeedsDisarm)
{
    cb_test::reset();
    std::unique_ptr<Compass> compass(new Compass());
    compass->init();
    ASSERT_EQ(compass->get_calibrator(0), nullptr);

    struct Case {
        uint16_t command;
        float mask;
        uint8_t result;
    };
    const Case cases[] = {
        {42425, 0.0f, 0},    // accept all: nothing to accept is not a failure
        {42425, 256.0f, 4},  // mask out of range
        {42426, 0.0f, 0},    // cancel all
        {42424, 0.0f, 4},    // no healthy compass to calibrate
        {42424, -1.0f, 4},
        {42427, 0.0f, 4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compass->handle_mag_cal_command(c.command, c.mask, 0, 0, 0, 0), c.result) << c.command;
    }
    EXPECT_FALSE(compass->is_calibrating());
    EXPECT_EQ(compass->_get_cal_mask(), 0);

    cb_test::set_armed(true);
    EXPECT_EQ(compass->handle_mag_cal_command(42424, 0.0f, 0, 0, 0, 0), 4);
    EXPECT_TRUE(cb_test::has_text("Disarm to allow compass calibration"));
    cb_test::set_armed(false);
}

} // namespace
