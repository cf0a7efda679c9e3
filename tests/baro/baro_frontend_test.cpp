/*
 * Exercises the ZV_Baro front end with one fake LPS22H: ground calibration, altitude, field
 * elevation, sensor health, the range filter and air density, plus a barometer heard over CAN. A
 * test sets the chip's pressure and the parameters, calls start() to initialise and calibrate,
 * then run_ms() to move the fake clock and update. The pressure present during start() becomes the
 * ground reference, so whether a value is set before or after it changes the meaning of a test.
 * Hooks plays the vehicle's part, offering an origin and counting height resets.
 */
#include <gtest/gtest.h>

#include <memory>

#include "sensors/baro/ZV_Baro.h"
#include "sensors/baro/ZV_Baro_DroneCAN.h"
#include "tests/baro/baro_support.h"
#include "tests/compass/support/param_poke.h"

namespace {

using baro_test::standard_pressure;

class Hooks : public ZV_Baro_Hooks {
public:
    bool origin = false;
    int32_t origin_alt_cm = 0;
    int datum_resets = 0;
    // The height is written even when there is no origin, so only the return value tells the
    // caller whether to use it.
    bool ahrs_origin_alt_cm(int32_t &alt_cm) const override
    {
        alt_cm = origin_alt_cm;
        return origin;
    }
    void ahrs_reset_height_datum() override { datum_resets++; }
};

class BaroFrontEnd : public ::testing::Test {
protected:
    // The chip is attached after the reset and before any test calls init(), so every test here
    // starts with one sensor on the bus.
    void SetUp() override
    {
        cb_test::reset();
        ZV_Baro_DroneCAN::reset_registry();
        cb_test::attach_spi("lps22h", &lps.chip);
        baro.reset(new ZV_Baro());
        baro->set_hooks(&hooks);
    }
    void TearDown() override { baro.reset(); }

    void set(const char *name, float value)
    {
        // A failed ASSERT in a helper leaves only the helper; the test is marked as failed but
        // carries on.
        ASSERT_TRUE(cb_test::set_param(baro.get(), ZV_Baro::var_info, name, value)) << name;
    }
    // Time moves before each update, and a part step counts as a whole one: 1100 ms gives 11
    // updates and 250 ms would give 3.
    void run_ms(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 100) {
            cb_test::advance_ms(100);
            baro->update();
        }
    }
    void start()
    {
        baro->init();
        baro->calibrate(true);
    }

    baro_test::Lps22h lps;
    Hooks hooks;
    std::unique_ptr<ZV_Baro> baro;
};

TEST_F(BaroFrontEnd, AltitudeDifferenceFollowsTheStandardAtmosphere)
{
    start();
    struct Case {
        float ground_temp, base, pressure, expected;
    };
    const Case cases[] = {
        {15.0f, 101325.0f, 101325.0f, 0.0f},
        {15.0f, 101325.0f, 89874.52f, 1000.0f},
        // Warmer air is thinner: the same pressure step is a larger height.
        {30.0f, 101325.0f, 89874.52f, 1000.0f * 303.15f / 288.15f},
    };
    for (const Case &c : cases) {
        set("_GND_TEMP", c.ground_temp);
        // The result is positive when the second pressure is the lower one. For the warm case the
        // expected height is 1000 * 303.15 / 288.15, about 1052 m.
        EXPECT_NEAR(baro->get_altitude_difference(c.base, c.pressure), c.expected, 0.5f) << c.pressure;
    }
}

TEST_F(BaroFrontEnd, CalibrationStoresTheSeaLevelPressureOfTheAverage)
{
    lps.set(98000.0f, 21.0f);
    start();
    EXPECT_TRUE(cb_test::has_text("Calibrating barometer"));
    EXPECT_TRUE(cb_test::has_text("Barometer 1 calibration complete"));
    // No field elevation: the sea-level equivalent is the pressure itself.
    EXPECT_NEAR(baro->get_ground_pressure(0), 98000.0f, 5.0f);
    // _GND_TEMP is not set here, so the ground temperature is the sensor's own reading.
    EXPECT_FLOAT_EQ(baro->get_ground_temperature(), 21.0f);
    run_ms(200);
    EXPECT_TRUE(baro->healthy());
    EXPECT_NEAR(baro->get_altitude(), 0.0f, 0.5f);
}

TEST_F(BaroFrontEnd, NoCalibrationAfterAWatchdogReset)
{
    set("1_GND_PRESS", 99000.0f);
    // Must be set before start(), because calibrate() is where the reset is looked at.
    cb_test::set_watchdog_reset(true);
    start();
    EXPECT_TRUE(cb_test::has_text("Baro: skipping calibration after WDG reset"));
    EXPECT_FALSE(cb_test::has_text("Calibrating barometer"));
    // The stored value survives although the chip reads 101325 Pa.
    EXPECT_FLOAT_EQ(baro->get_ground_pressure(0), 99000.0f);
}

TEST_F(BaroFrontEnd, MissingGroundPressureIsTakenFromTheFirstReading)
{
    // Used here only to skip calibration, which leaves the ground pressure at zero for the first
    // update to fill.
    cb_test::set_watchdog_reset(true);
    set("_ALT_OFFSET", 0.0f);
    start();
    ASSERT_FLOAT_EQ(baro->get_ground_pressure(0), 0.0f);
    run_ms(100);
    EXPECT_NEAR(baro->get_ground_pressure(0), 101325.0f, 1.0f);
    EXPECT_FLOAT_EQ(baro->get_altitude(), 0.0f);
}

TEST_F(BaroFrontEnd, AltitudeOffsetMovesInSmallSteps)
{
    start();
    run_ms(100);
    const float before = baro->get_altitude();
    set("_ALT_OFFSET", 10.0f);
    run_ms(100);
    // Each update closes 2 % of the gap: 0.02 * 10 m is 0.2 m, then 0.02 * 9.8 m is 0.196 m, which
    // makes 0.396 m after two.
    EXPECT_NEAR(baro->get_altitude() - before, 0.2f, 1e-3f);
    run_ms(100);
    EXPECT_NEAR(baro->get_altitude() - before, 0.2f + 0.98f * 0.2f, 1e-3f);
}

// The tracked vehicle's reported pressure against the unit's own: its height above the unit.
TEST_F(BaroFrontEnd, TargetPressureGivesHeightAboveTheUnit)
{
    set("_GND_TEMP", 15.0f);
    // About 95461 Pa. Calibration runs with the field elevation still unset, so this pressure is
    // first taken as the ground pressure itself.
    lps.set(standard_pressure(500.0f), 15.0f);
    start();
    // The unit stands on a 500 m field.
    set("_FIELD_ELV", 500.0f);
    run_ms(1100);
    ASSERT_FLOAT_EQ(baro->get_field_elevation_active(), 500.0f);
    EXPECT_TRUE(cb_test::has_text("Field Elevation Set: 500m"));
    // Eleven updates ran, but the datum is reset only for the one change of elevation.
    EXPECT_EQ(hooks.datum_resets, 1);

    // Brings the unit's pressure down to sea level using the elevation now active, which gives
    // back the standard 101325 Pa.
    const float reference = baro->get_sealevel_pressure(baro->get_pressure());
    EXPECT_NEAR(reference, 101325.0f, 10.0f);
    // 800 m less the 500 m field is 300 m: against a sea-level reference the result is net of the
    // active field elevation.
    EXPECT_NEAR(baro->get_altitude_difference(reference, standard_pressure(800.0f)), 300.0f, 1.0f);
    EXPECT_NEAR(baro->get_altitude_difference(reference, baro->get_pressure()), 0.0f, 0.5f);
    // Re-zeroed on the unit's own pressure, the altitude is zero again.
    EXPECT_NEAR(baro->get_altitude(), 0.0f, 0.5f);
}

TEST_F(BaroFrontEnd, FieldElevationChangedWhileArmedIsReverted)
{
    start();
    run_ms(1100);
    // Armed before the parameter changes, so no unarmed update can accept the 250 m.
    cb_test::set_armed(true);
    set("_FIELD_ELV", 250.0f);
    run_ms(1100);
    EXPECT_TRUE(cb_test::has_text("Failed to Set Field Elevation: Armed"));
    EXPECT_FALSE(cb_test::has_text("Field Elevation Set"));
    EXPECT_FLOAT_EQ(baro->get_field_elevation_active(), 0.0f);
    EXPECT_EQ(hooks.datum_resets, 0);
}

TEST_F(BaroFrontEnd, FieldElevationComesFromTheOriginWhenUnset)
{
    start();
    hooks.origin = true;
    // 12345 cm is 123.45 m; the active elevation keeps the fraction while the message shows whole
    // metres.
    hooks.origin_alt_cm = 12345;
    run_ms(1100);
    EXPECT_FLOAT_EQ(baro->get_field_elevation_active(), 123.45f);
    EXPECT_TRUE(cb_test::has_text("Field Elevation Set: 123m"));
}

TEST_F(BaroFrontEnd, StaleOrFrozenSensorTurnsUnhealthy)
{
    start();
    run_ms(200);
    ASSERT_TRUE(baro->all_healthy());
    char buf[32] = {};
    EXPECT_TRUE(baro->arming_checks(sizeof(buf), buf));
    // The same value for 2 s is a frozen sensor.
    run_ms(2000);
    EXPECT_FALSE(baro->healthy());
    EXPECT_FALSE(baro->arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "not healthy");
    // One reading that differs is enough to make the sensor healthy again.
    lps.set(101000.0f, 20.0f);
    run_ms(100);
    EXPECT_TRUE(baro->healthy());
    lps.stop();
    // The value changed only 700 ms ago, well short of the 2 s for a frozen sensor, so it is the
    // lack of new data that fails here.
    run_ms(600);
    EXPECT_FALSE(baro->healthy());
}

// A backend that only exposes the range filter.
class FilterProbe : public ZV_Baro_Backend {
public:
    using ZV_Baro_Backend::ZV_Baro_Backend;
    using ZV_Baro_Backend::pressure_ok;
    // The base class needs an update(); the test feeds pressure_ok() directly.
    void update() override {}
};

TEST_F(BaroFrontEnd, RangeFilterFollowsTheMean)
{
    struct Case {
        int8_t range;
        float samples[4];
        bool accepted[4];
        uint32_t rejected;
    };
    const Case cases[] = {
        // 10 % above passes and moves the mean a tenth of the way (to 101000); 12 % above
        // that is refused but pulls the mean about 0.18 of the way, so the same value then
        // passes.
        {10, {100000.0f, 110000.0f, 113120.0f, 113120.0f}, {true, true, false, true}, 1},
        {0, {100000.0f, 200000.0f, 50000.0f, 100000.0f}, {true, true, true, true}, 0},
        // A negative setting is read as 256 plus it: wide open.
        {-5, {100000.0f, 150000.0f, 100000.0f, 100000.0f}, {true, true, true, true}, 0},
        {10, {100000.0f, NAN, INFINITY, 100000.0f}, {true, false, false, true}, 0},
    };
    for (const Case &c : cases) {
        set("_FLTR_RNG", c.range);
        // A new probe for each case, so the mean and the error count start afresh. In the first
        // case the refused sample lifts the mean from 101000 to about 103200, and 113120 is then
        // less than 10 % above it.
        FilterProbe probe(*baro);
        for (uint8_t i = 0; i < 4; i++) {
            EXPECT_EQ(probe.pressure_ok(c.samples[i]), c.accepted[i]) << int(c.range) << " sample " << int(i);
        }
        // Only samples outside the range are counted: NAN and INFINITY are refused, yet the count
        // stays at 0.
        EXPECT_EQ(probe.error_count(), c.rejected);
    }
}

TEST_F(BaroFrontEnd, EquivalentAirspeedRatioAtAltitude)
{
    set("_GND_TEMP", 15.0f);
    lps.set(101325.0f, 15.0f);
    start();
    run_ms(100);
    // True airspeed grows with one over the square root of the density ratio, so 1 % here
    // corresponds to the 2 % allowed below.
    EXPECT_NEAR(baro->get_EAS2TAS(), 1.0f, 0.01f);
    EXPECT_NEAR(baro->get_air_density_ratio(), 1.0f, 0.02f);
}

// A barometer on the CAN bus heard before start-up becomes the first sensor; its readings
// are averaged and its temperature is the outside air's.
TEST_F(BaroFrontEnd, DroneCanBarometerHeardBeforeStartUpIsRegistered)
{
    // Only the address matters. No ZV_DroneCAN lies behind it, so the handlers may use the pointer
    // as an identity but must not read through it.
    static int node_object;
    ZV_DroneCAN *const node = reinterpret_cast<ZV_DroneCAN *>(&node_object);
    // Has to arrive before init(), which registers the nodes heard so far, ahead of the LPS22H
    // that the fixture attached.
    ZV_Baro_DroneCAN::handle_pressure(node, 0, 25, 100000.0f);
    baro->init();
    ASSERT_EQ(baro->num_instances(), 2);
    EXPECT_EQ(uint32_t(baro->get_bus_id(0)),
              ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_DRONECAN, 0, 25, 0));
    ZV_Baro_DroneCAN::handle_pressure(node, 0, 25, 100100.0f);
    ZV_Baro_DroneCAN::handle_pressure(node, 0, 25, 100300.0f);
    ZV_Baro_DroneCAN::handle_temperature(node, 25, 290.15f);
    run_ms(100);
    // The mean of 100100 and 100300. The reading from before start-up is not in it, or the result
    // would be about 100133.
    EXPECT_FLOAT_EQ(baro->get_pressure(0), 100200.0f);
    // The message carries kelvin: 290.15 - 273.15 is 17 degrees.
    EXPECT_FLOAT_EQ(baro->get_temperature(0), 17.0f);
    // Asked for instance 1, the LPS22H, but answered with the CAN sensor's temperature.
    EXPECT_NEAR(baro->get_external_temperature(1), 17.0f, 1e-4f);
}

} // namespace
