/*
 * Exercises the compass front end through simulated LIS3MDL chips and CAN messages: ordering of
 * devices, stored calibration, orientation, filtering, health and heading. Parameters are written
 * into a newly built compass before init(), since that is where devices are found and matched to
 * their stored settings. After that, advancing the clock lets the drivers collect samples and
 * read() turns them into the published field. The fixture can rebuild board and compass in the
 * middle of a test, which the tests with a table of cases rely on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sensors/compass/Compass.h"
#include "sensors/compass/ZV_Compass_DroneCAN.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace {

using cb_test::RegisterFake;

constexpr float LIS3MDL_SCALE = 0.14615609f;

// A LIS3MDL whose reading the test sets.
struct Lis3mdl {
    RegisterFake chip;
    Lis3mdl()
    {
        chip.regs[0x0F] = 0x3D;
        // Gives a field of about 438 on x and z and 0 on y, with a length of about 620.
        set_raw(3000, 0, 3000);
    }
    void set_raw(int16_t x, int16_t y, int16_t z)
    {
        // Marks a sample as ready. Nothing in the fake clears this, so each poll sees the same
        // reading again until stop() is called.
        chip.regs[0x27] = 0x08;
        chip.set16le(0x28, x);
        chip.set16le(0x2A, y);
        chip.set16le(0x2C, z);
    }
    void stop() { chip.regs[0x27] = 0; }
};

// The node object is opaque to the compass; any distinct address stands for one.
ZV_DroneCAN *can_node()
{
    // Static, so every call returns the same address and repeated messages count as coming from
    // the same node. The pointer must never be dereferenced.
    static int node;
    return reinterpret_cast<ZV_DroneCAN *>(&node);
}

uint32_t lis3mdl_id(uint8_t bus, uint8_t address)
{
    // Must match the id that the driver builds for itself; 8 is the device type used for this
    // chip.
    return ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_I2C, bus, address, 8);
}

class Hooks : public ZV_Compass_Hooks {
public:
    // Pairs of subsystem and code in the order reported. fresh() does not clear them, so a test
    // with several cases would see the errors of earlier ones too.
    std::vector<std::pair<uint8_t, uint8_t>> errors;
    void write_error(uint8_t subsystem, uint8_t code) override { errors.emplace_back(subsystem, code); }
};

class CompassFrontEnd : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { compass.reset(); }

    // A new board and compass, for a table of cases in one test.
    void fresh()
    {
        compass.reset();
        cb_test::reset();
        ZV_Compass_DroneCAN::reset_registry();
        // Buses 4 to 7 are external and 0 to 3 internal; the tests choose a bus number
        // accordingly.
        cb_test::set_i2c_buses(0xF0, 0x0F);
        compass.reset(new Compass());
        compass->set_hooks(&hooks);
    }

    void set(const char *name, float value)
    {
        // The value passes through a float, which is exact for whole numbers up to 2^24 only; a
        // larger device id would be rounded. A failed assertion ends this helper, not the calling
        // test.
        ASSERT_TRUE(cb_test::set_param(compass.get(), Compass::var_info, name, value)) << name;
    }
    void set_vector(const char *name, const Vector3f &v)
    {
        ASSERT_TRUE(cb_test::set_vector_param(compass.get(), Compass::var_info, name, v)) << name;
    }
    void attach(Lis3mdl &m, uint8_t bus, uint8_t address) { cb_test::attach_i2c(bus, address, &m.chip); }
    void run_ms(uint32_t ms)
    {
        // The drivers poll while the clock advances, and a single read() at the end handles all
        // they gathered.
        cb_test::advance_ms(ms);
        compass->read();
    }

    // Declared before the compass and so destroyed after it, because the compass keeps a pointer
    // to it.
    Hooks hooks;
    std::unique_ptr<Compass> compass;
};

TEST_F(CompassFrontEnd, FirstStartGivesPositionsInProbeOrderAndKeepsExtras)
{
    // Internal buses are probed at 0x1C, then 0x1E, bus by bus.
    Lis3mdl mags[5];
    attach(mags[0], 0, 0x1C);
    attach(mags[1], 1, 0x1C);
    attach(mags[2], 2, 0x1C);
    attach(mags[3], 3, 0x1C);
    attach(mags[4], 0, 0x1E);
    compass->init();

    // Five chips answer but only three get a state; the other two are kept by id alone.
    ASSERT_EQ(compass->get_count(), 3);
    EXPECT_EQ(compass->get_backend_count(), 3);
    EXPECT_EQ(uint32_t(compass->get_dev_id(0)), lis3mdl_id(0, 0x1C));
    EXPECT_EQ(uint32_t(compass->get_dev_id(1)), lis3mdl_id(1, 0x1C));
    EXPECT_EQ(uint32_t(compass->get_dev_id(2)), lis3mdl_id(2, 0x1C));
    for (uint8_t i = 0; i < 3; i++) {
        EXPECT_EQ(compass->get_stored_priority_id(i), compass->get_dev_id(i));
    }
    EXPECT_EQ(compass->get_unreg_count(), 2);
    EXPECT_EQ(uint32_t(compass->get_extra_dev_id(0)), lis3mdl_id(3, 0x1C));
    EXPECT_EQ(uint32_t(compass->get_extra_dev_id(1)), lis3mdl_id(0, 0x1E));
    // Extras are not polled.
    EXPECT_EQ(cb_test::periodic_count(), 3U);
}

TEST_F(CompassFrontEnd, StoredPriorityListReordersTheCalibration)
{
    Lis3mdl a, b;
    attach(a, 0, 0x1C);
    attach(b, 1, 0x1C);
    // Calibrated before: device a in state 0, device b in state 1, and b preferred.
    set("DEV_ID", float(lis3mdl_id(0, 0x1C)));
    set("DEV_ID2", float(lis3mdl_id(1, 0x1C)));
    // Different offsets on the two states show whether the calibration moved with its device or
    // stayed at its index.
    set_vector("OFS", Vector3f(10, 10, 10));
    set_vector("OFS2", Vector3f(20, 20, 20));
    set("PRIO1_ID", float(lis3mdl_id(1, 0x1C)));
    set("PRIO2_ID", float(lis3mdl_id(0, 0x1C)));
    compass->init();

    ASSERT_EQ(compass->get_count(), 2);
    EXPECT_EQ(uint32_t(compass->get_dev_id(0)), lis3mdl_id(1, 0x1C));
    EXPECT_EQ(compass->get_offsets(0), Vector3f(20, 20, 20));
    EXPECT_EQ(uint32_t(compass->get_dev_id(1)), lis3mdl_id(0, 0x1C));
    EXPECT_EQ(compass->get_offsets(1), Vector3f(10, 10, 10));
    // The calibration travels with its device.
    run_ms(100);
    // 3000 counts give 438.47, and the offset of 20 that belongs to device b makes 458.47.
    EXPECT_NEAR(compass->get_field(0).x, 3000.0f * LIS3MDL_SCALE + 20.0f, 1e-2f);
}

TEST_F(CompassFrontEnd, PriorityGapsCloseAndAMissingDeviceIsReported)
{
    Lis3mdl a;
    attach(a, 0, 0x1C);
    set("DEV_ID", float(lis3mdl_id(0, 0x1C)));
    set("PRIO2_ID", float(lis3mdl_id(0, 0x1C)));
    set("PRIO3_ID", float(lis3mdl_id(3, 0x1E)));
    compass->init();
    // The first place was empty, so both entries move up by one and the last place becomes 0. The
    // missing device keeps its place in the list.
    EXPECT_EQ(uint32_t(compass->get_priority_id(0)), lis3mdl_id(0, 0x1C));
    EXPECT_EQ(uint32_t(compass->get_priority_id(1)), lis3mdl_id(3, 0x1E));
    EXPECT_EQ(compass->get_priority_id(2), 0);
    char buf[50] = {};
    EXPECT_FALSE(compass->configured(buf, sizeof(buf)));
    // The message counts from 1, so this is the entry at index 1.
    EXPECT_STREQ(buf, "Compass 2 not found");
}

TEST_F(CompassFrontEnd, UncalibratedCompassFailsThePreArmCheck)
{
    Lis3mdl a;
    attach(a, 0, 0x1C);
    compass->init();
    char buf[50] = {};
    EXPECT_FALSE(compass->configured(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "Compass not calibrated");
    // An offset on one axis is enough to count as calibrated.
    compass->set_and_save_offsets(0, Vector3f(5, 0, 0));
    EXPECT_TRUE(compass->configured(buf, sizeof(buf)));
}

TEST_F(CompassFrontEnd, ScaleFactorIsUsedOnlyWithinItsRange)
{
    struct Case {
        float scale;
        float factor;
    };
    // Values out of range are ignored, not clamped: 1.6 and 0.6 both leave a factor of 1, while
    // 1.2 turns 438.47 into 526.16.
    const Case cases[] = {{0.0f, 1.0f}, {1.6f, 1.0f}, {0.6f, 1.0f}, {1.2f, 1.2f}, {0.7f, 0.7f}};
    for (const Case &c : cases) {
        fresh();
        Lis3mdl a;
        attach(a, 0, 0x1C);
        set("SCALE", c.scale);
        compass->init();
        run_ms(100);
        EXPECT_NEAR(compass->get_field(0).x, 3000.0f * LIS3MDL_SCALE * c.factor, 1e-2f) << "scale " << c.scale;
        // Drops the compass before the fake chip, a local of this pass, goes out of scope.
        compass.reset();
    }
}

TEST_F(CompassFrontEnd, OrientationFollowsTheBoardUnlessExternal)
{
    Lis3mdl internal_mag, external_mag;
    attach(internal_mag, 0, 0x1C);
    attach(external_mag, 4, 0x1C);
    set("ORIENT", float(ROTATION_YAW_90));
    set("ORIENT2", float(ROTATION_YAW_90));
    // Yaw 180 would show on either compass: the internal one must turn by it alone, and the
    // external one must not have it added to its own two quarter turns, which would bring x back
    // to +f.
    compass->set_board_orientation(ROTATION_YAW_180);
    internal_mag.set_raw(1000, 0, 0);
    external_mag.set_raw(1000, 0, 0);
    compass->init();
    ASSERT_EQ(compass->get_count(), 2);
    ASSERT_FALSE(compass->is_external(0));
    ASSERT_TRUE(compass->is_external(1));
    run_ms(100);
    const float f = 1000.0f * LIS3MDL_SCALE;
    // Internal: the board's yaw 180, not its own orientation.
    EXPECT_NEAR(compass->get_field(0).x, -f, 1e-2f);
    EXPECT_NEAR(compass->get_field(0).y, 0.0f, 1e-2f);
    // External on the probe list's yaw 90, then its own yaw 90.
    EXPECT_NEAR(compass->get_field(1).x, -f, 1e-2f);
    EXPECT_NEAR(compass->get_field(1).y, 0.0f, 1e-2f);
}

TEST_F(CompassFrontEnd, RangeFilterRejectsJumpsAndIgnoresNegativeSettings)
{
    struct Case {
        int8_t range;
        bool jump_accepted;
    };
    const Case cases[] = {{0, true}, {10, false}, {-5, true}};
    for (const Case &c : cases) {
        fresh();
        Lis3mdl a;
        attach(a, 0, 0x1C);
        set("FLTR_RNG", c.range);
        compass->init();
        // Lets the filter settle on a field of about 620 before the jump to about 1860.
        run_ms(200);
        const float before = compass->get_field(0).length();
        // Three times the field: far outside 10 percent.
        a.set_raw(9000, 0, 9000);
        run_ms(100);
        const float after = compass->get_field(0).length();
        if (c.jump_accepted) {
            // Must be three times the old field in full, so no earlier samples may be mixed into
            // this reading.
            EXPECT_NEAR(after, 3.0f * before, 1e-1f) << "range " << int(c.range);
        } else {
            // With every sample rejected, the last accepted field stays in place.
            EXPECT_NEAR(after, before, 1e-1f) << "range " << int(c.range);
        }
        compass.reset();
    }
}

TEST_F(CompassFrontEnd, HorizontalDifferenceOver200MilligaussIsInconsistent)
{
    const float differences[] = {199.0f, 201.0f};
    for (const float diff : differences) {
        fresh();
        Lis3mdl a, b;
        attach(a, 0, 0x1C);
        attach(b, 1, 0x1C);
        // Both chips deliver the same raw values, so this offset alone is the difference between
        // the two fields.
        set_vector("OFS2", Vector3f(diff, 0.0f, 0.0f));
        compass->init();
        run_ms(100);
        EXPECT_EQ(compass->consistent(), diff < 200.0f) << diff;
        compass.reset();
    }
}

TEST_F(CompassFrontEnd, SilentSensorTurnsUnhealthyAfterHalfASecondAndIsLogged)
{
    Lis3mdl a;
    attach(a, 0, 0x1C);
    compass->init();
    run_ms(100);
    ASSERT_TRUE(compass->healthy(0));
    // The first healthy reading reports once, with code 0. The size is asserted because back()
    // needs an element.
    ASSERT_EQ(hooks.errors.size(), 1U);
    EXPECT_EQ(hooks.errors.back(), std::make_pair(uint8_t(3), uint8_t(0)));

    a.stop();
    run_ms(400);
    EXPECT_TRUE(compass->healthy(0));
    // Makes 550 ms without a sample in all, past the half second; at 400 ms the sensor still
    // counted as healthy.
    run_ms(150);
    EXPECT_FALSE(compass->healthy(0));
    EXPECT_FALSE(compass->use_for_yaw());
    EXPECT_EQ(hooks.errors.back(), std::make_pair(uint8_t(3), uint8_t(4)));
}

TEST_F(CompassFrontEnd, HeadingFromTheFieldAndDeclination)
{
    Lis3mdl a;
    attach(a, 0, 0x1C);
    // Field pointing along body +y: the nose points 90 degrees left of magnetic north.
    a.set_raw(0, 3000, 1000);
    compass->init();
    run_ms(100);
    Matrix3f level;
    level.identity();
    EXPECT_NEAR(degrees(compass->calculate_heading(level)), -90.0f, 1e-3f);
    compass->set_declination(radians(10.0f), false);
    // The declination is added to the magnetic heading: -90 + 10 = -80.
    EXPECT_NEAR(degrees(compass->calculate_heading(level)), -80.0f, 1e-3f);
}

// A CAN magnetometer that starts sending after start-up is added while disarmed; when the
// extra list is already full it is refused, once reported, and the firmware runs on.
TEST_F(CompassFrontEnd, DroneCanDevicesJoinAtRuntimeAndSurplusIsRefused)
{
    Lis3mdl mags[8];
    for (uint8_t i = 0; i < 8; i++) {
        // Four buses with two addresses each make eight chips: three get a state and five fill the
        // extra list.
        attach(mags[i], uint8_t(i % 4), i < 4 ? 0x1C : 0x1E);
    }
    compass->init();
    ASSERT_EQ(compass->get_count(), 3);
    ASSERT_EQ(compass->get_unreg_count(), 5);

    ZV_Compass_DroneCAN::handle_magnetic_field(can_node(), 0, 42, 0, Vector3f(0.2f, 0.0f, 0.4f));
    run_ms(1100);
    // A second probe interval passes with the device still refused, which shows that the report is
    // not repeated.
    run_ms(1100);
    EXPECT_EQ(compass->get_unreg_count(), 5);
    size_t reports = 0;
    for (const std::string &t : cb_test::texts()) {
        reports += t == "Too many compass instances" ? 1 : 0;
    }
    EXPECT_EQ(reports, 1U);
}

TEST_F(CompassFrontEnd, DroneCanMagnetometerProbedOncePerSecondWhileDisarmed)
{
    compass->init();
    ASSERT_EQ(compass->get_count(), 0);
    // Makes the device known but adds no compass yet; that is left to the periodic probe.
    ZV_Compass_DroneCAN::handle_magnetic_field(can_node(), 0, 42, 0, Vector3f(0.2f, 0.0f, 0.4f));

    cb_test::set_armed(true);
    // Longer than the one second between probes, so only the armed state can be what holds the
    // device back.
    run_ms(1100);
    EXPECT_EQ(compass->get_count(), 0);

    cb_test::set_armed(false);
    run_ms(1100);
    ASSERT_EQ(compass->get_count(), 1);
    EXPECT_EQ(uint32_t(compass->get_dev_id(0)),
              ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_DRONECAN, 0, 42, 1));
    EXPECT_TRUE(compass->is_external(0));
    // Sent again now that a driver exists to take the sample. The message is in gauss and the
    // field in milligauss, so 0.2 becomes 200.
    ZV_Compass_DroneCAN::handle_magnetic_field(can_node(), 0, 42, 0, Vector3f(0.2f, 0.0f, 0.4f));
    run_ms(10);
    EXPECT_NEAR(compass->get_field(0).x, 200.0f, 1e-3f);
    EXPECT_NEAR(compass->get_field(0).z, 400.0f, 1e-3f);
}

} // namespace
