/*
 * Runs the compass front end against fake chips that are nothing but register arrays with optional
 * read and write hooks. A table gives each driver its chip contents, a way to spoil the identity
 * and the field expected in body axes; two parameterized tests go through it, and the remaining
 * tests cover behaviour of single drivers. Each test attaches its chips first, then calls init()
 * to probe them, advances the simulated clock so that the drivers poll, and calls read() to
 * publish the result. The simulated board is global and has to be reset before every new compass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sensors/compass/Compass.h"
#include "sensors/compass/ZV_Compass_BMM150.h"
#include "sensors/compass/ZV_Compass_DroneCAN.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace {

using cb_test::RegisterFake;

constexpr uint8_t INTERNAL_BUS = 0;
constexpr uint8_t EXTERNAL_BUS = 1;

void set_le16(RegisterFake &f, uint8_t reg, int16_t x, int16_t y, int16_t z)
{
    // Each axis takes two bytes, low byte first, so x, y and z start at reg, reg + 2 and reg + 4.
    f.set16le(reg, x);
    f.set16le(uint8_t(reg + 2), y);
    f.set16le(uint8_t(reg + 4), z);
}

void set_be24(RegisterFake &f, uint8_t reg, int32_t v)
{
    // High byte first, in two's complement: -2000 is stored as FF F8 30.
    f.regs[reg] = uint8_t((v >> 16) & 0xFF);
    f.regs[reg + 1] = uint8_t((v >> 8) & 0xFF);
    f.regs[reg + 2] = uint8_t(v & 0xFF);
}

Vector3f rotated(Vector3f v, enum Rotation r)
{
    // rotate() works in place, so the vector is taken by value and the caller's copy stays as it
    // was.
    v.rotate(r);
    return v;
}

ZV_Compass_BMM150::Trim bmm150_trim()
{
    // The braces zero the members not assigned below; dig_x1 and dig_y1 stay zero, and
    // bmm150_expected() passes them on as such.
    ZV_Compass_BMM150::Trim t{};
    t.dig_x2 = 26;
    t.dig_y2 = 26;
    t.dig_z1 = 24747;
    t.dig_z2 = 763;
    t.dig_xy1 = 29;
    t.dig_xy2 = -3;
    t.dig_xyz1 = 7053;
    return t;
}

void setup_bmm150(RegisterFake &f)
{
    f.regs[0x40] = 0x32;
    // The trim registers are filled from the same values that bmm150_expected() uses, so both
    // sides change together when a trim value is edited.
    const ZV_Compass_BMM150::Trim t = bmm150_trim();
    f.regs[0x64] = uint8_t(t.dig_x2);
    f.regs[0x65] = uint8_t(t.dig_y2);
    f.set16le(0x68, t.dig_z2);
    f.set16le(0x6A, t.dig_z1);
    f.set16le(0x6C, t.dig_xyz1);
    f.regs[0x70] = uint8_t(t.dig_xy2);
    f.regs[0x71] = t.dig_xy1;
    // 13-bit x and y, 15-bit z, in the top bits; rhall 6000 with the data-ready bit.
    f.set16le(0x42, 100 * 8);
    // Multiplying by 8 moves a value past the three low bits: -2000 becomes -16000, which still
    // fits in 16 bits. The z value moves by one bit only, so 1000 becomes 2000.
    f.set16le(0x44, -2000 * 8);
    f.set16le(0x46, 1000 * 2);
    f.set16le(0x48, (6000 << 2) | 1);
}

Vector3f bmm150_expected()
{
    const ZV_Compass_BMM150::Trim t = bmm150_trim();
    // Uses the driver's own compensation functions. The test therefore covers the reading of
    // registers, the trim layout, the axis order and the final factor of 0.625, but not the
    // compensation formulas themselves.
    return Vector3f(ZV_Compass_BMM150::compensate_xy(t, 100, 6000, t.dig_x1, t.dig_x2),
                    ZV_Compass_BMM150::compensate_xy(t, -2000, 6000, t.dig_y1, t.dig_y2),
                    ZV_Compass_BMM150::compensate_z(t, 1000, 6000)) *
           (10.0f / 16.0f);
}

// Self-clearing soft-reset bit.
void self_clearing(RegisterFake &f, uint8_t reg)
{
    // Stores the written value without bit 0, so a driver that waits for the bit to clear sees the
    // reset as done at once. The hook refers to f and therefore must not outlive it.
    f.on_write = [&f, reg](uint8_t r, uint8_t v) {
        if (r == reg) {
            f.regs[reg] = uint8_t(v & ~0x01);
        }
    };
}

void setup_hmc5843(RegisterFake &f)
{
    f.regs[10] = 'H';
    f.regs[11] = '4';
    f.regs[12] = '3';
    // The six data bytes are refreshed only when a read starts at 0x03. Register 0x00 decides
    // which set is served, so the driver's own configuration write switches between self-test and
    // field values.
    f.on_read = [&f](uint8_t reg) {
        if (reg != 0x03) {
            return;
        }
        // Positive bias during the self-test, the field otherwise; the chip sends X, Z, Y.
        const bool bias = f.regs[0x00] == 0x11;
        const int16_t x = bias ? 800 : 100;
        const int16_t y = bias ? 700 : -200;
        const int16_t z = bias ? 750 : 300;
        const int16_t order[3] = {x, z, y};
        for (uint8_t i = 0; i < 3; i++) {
            // High byte first: x lands in 0x03 and 0x04, z in 0x05 and 0x06, y in 0x07 and 0x08.
            f.regs[0x03 + 2 * i] = uint8_t(uint16_t(order[i]) >> 8);
            f.regs[0x04 + 2 * i] = uint8_t(order[i] & 0xFF);
        }
    };
}

Vector3f hmc5843_expected()
{
    // The divisors are the self-test readings that setup_hmc5843() serves for x, y and z; change
    // them in both places. For x the factor is 696 / 800 = 0.87.
    const Vector3f scaling(696.0f / 800.0f, 648.0f / 700.0f, 696.0f / 750.0f);
    // The raw field (100, -200, 300) enters with x and z negated. The rotation comes before the
    // scaling, so the factors apply to the rotated axes; swapping the two steps gives another
    // result.
    Vector3f v = rotated(Vector3f(-100.0f, -200.0f, -300.0f) * 0.9174312f, ROTATION_YAW_270);
    return Vector3f(v.x * scaling.x, v.y * scaling.y, v.z * scaling.z);
}

void setup_mmc3416(RegisterFake &f)
{
    f.regs[0x20] = 0x06;
    f.regs[0x06] = 0x01;
    // After a set pulse the chip reads offset + field, after a reset pulse offset - field.
    auto sign = std::make_shared<int>(1);
    // The sign lives behind a shared pointer because it must outlast this function and stay common
    // to all copies of the hook.
    f.on_write = [&f, sign](uint8_t reg, uint8_t v) {
        if (reg == 0x07 && (v & 0x20)) {
            *sign = 1;
        } else if (reg == 0x07 && (v & 0x40)) {
            *sign = -1;
        }
        // Refreshed on every register write, not only on a pulse. With sign 1 the x reading is
        // 33768, with -1 it is 31768; half the difference gives back the field of 1000 and cancels
        // the offset of 32768.
        const int16_t field[3] = {1000, 500, -250};
        for (uint8_t i = 0; i < 3; i++) {
            f.set16le(uint8_t(2 * i), 32768 + *sign * field[i]);
        }
    };
}

// One chip for the parameterized tests. The bus, address and device type must together give the id
// that the compass reports, and break_identity is applied on top of a finished setup.
struct DriverCase {
    const char *name;
    uint8_t bus;
    uint8_t address;
    uint8_t devtype;
    std::function<void(RegisterFake &)> setup;
    // Makes the identity check fail.
    std::function<void(RegisterFake &)> break_identity;
    // A function, so the value is worked out when the test runs and not while the table is being
    // built.
    std::function<Vector3f()> expected;
    bool external;
};

// The single-driver tests pick rows by position: 0 is the LIS3MDL, 1 the AK09916 and 2 the
// IST8310. Add new rows after these. The names become part of the test names, so they must be
// unique and purely alphanumeric.
const DriverCase driver_cases[] = {
    {"LIS3MDL", INTERNAL_BUS, 0x1C, 8,
     [](RegisterFake &f) {
         f.regs[0x0F] = 0x3D;
         f.regs[0x27] = 0x08;
         set_le16(f, 0x28, 1000, -2000, 3000);
     },
     [](RegisterFake &f) { f.regs[0x0F] = 0x3C; },
     [] { return Vector3f(1000.0f, -2000.0f, 3000.0f) * 0.14615609f; }, false},
    {"AK09916", INTERNAL_BUS, 0x0C, 9,
     [](RegisterFake &f) {
         f.regs[0x01] = 0x09;
         f.regs[0x10] = 0x01;
         set_le16(f, 0x11, 100, -200, 300);
     },
     [](RegisterFake &f) { f.regs[0x01] = 0x48; },
     [] { return Vector3f(150.0f, -300.0f, 450.0f); }, false},
    {"IST8310", INTERNAL_BUS, 0x0E, 10,
     [](RegisterFake &f) {
         f.regs[0x00] = 0x10;
         self_clearing(f, 0x0B);
         set_le16(f, 0x03, 100, -200, 300);
     },
     [](RegisterFake &f) { f.regs[0x00] = 0x11; },
     [] { return rotated(Vector3f(300.0f, -600.0f, -900.0f), ROTATION_PITCH_180); }, false},
    {"IST8308", INTERNAL_BUS, 0x0C, 16,
     [](RegisterFake &f) {
         f.regs[0x00] = 0x08;
         self_clearing(f, 0x32);
         f.regs[0x10] = 0x01;
         set_le16(f, 0x11, 100, -200, 300);
     },
     [](RegisterFake &f) { f.regs[0x00] = 0x09; },
     [] { return Vector3f(151.5f, -303.0f, -454.5f); }, false},
    {"QMC5883L", EXTERNAL_BUS, 0x0D, 13,
     [](RegisterFake &f) {
         f.regs[0x0C] = 0x01;
         f.regs[0x0D] = 0xFF;
         f.regs[0x06] = 0x04;
         set_le16(f, 0x00, 100, -200, 300);
     },
     [](RegisterFake &f) { f.regs[0x0D] = 0xFE; },
     [] {
         // Yaw comes first, then roll: (-100, -200, -300) becomes (200, -100, -300) and then (200,
         // 100, 300), before the factor of one third. In the other order x and y would change
         // sign.
         return rotated(rotated(Vector3f(-100.0f, -200.0f, -300.0f) * 0.33333334f, ROTATION_YAW_90),
                        ROTATION_ROLL_180);
     },
     true},
    {"RM3100", INTERNAL_BUS, 0x20, 17,
     [](RegisterFake &f) {
         for (uint8_t i = 0; i < 3; i++) {
             // The driver has to find 200 in 0x05, 0x07 and 0x09; the identity is broken below by
             // changing just one of them.
             f.regs[0x05 + 2 * i] = 200;
         }
         f.regs[0x34] = 0x80;
         set_be24(f, 0x24, 1000);
         set_be24(f, 0x27, -2000);
         set_be24(f, 0x2A, 3000);
     },
     [](RegisterFake &f) { f.regs[0x07] = 100; },
     [] { return Vector3f(1000.0f, -2000.0f, 3000.0f) * 0.13333334f; }, false},
    {"MMC3416", INTERNAL_BUS, 0x30, 12, setup_mmc3416, [](RegisterFake &f) { f.regs[0x20] = 0x07; },
     [] { return Vector3f(488.28125f, -244.140625f, -122.0703125f); }, false},
    {"HMC5843", INTERNAL_BUS, 0x1E, 7, setup_hmc5843, [](RegisterFake &f) { f.regs[12] = '4'; }, hmc5843_expected,
     false},
    {"BMM150", INTERNAL_BUS, 0x10, 5, setup_bmm150, [](RegisterFake &f) { f.regs[0x40] = 0x31; }, bmm150_expected,
     false},
};

// GoogleTest finds this overload through the namespace of DriverCase and prints the name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const DriverCase &c, std::ostream *os)
{
    *os << c.name;
}

class CompassDriver : public ::testing::TestWithParam<DriverCase> {
protected:
    void SetUp() override
    {
        cb_test::reset();
        ZV_Compass_DroneCAN::reset_registry();
        // The first mask lists the external buses, the second the internal ones. This decides what
        // is_external() reports for the chip.
        cb_test::set_i2c_buses(1U << EXTERNAL_BUS, 1U << INTERNAL_BUS);
        GetParam().setup(chip);
        // The fake is attached by pointer, so a test can still change its registers before init()
        // or between polls.
        cb_test::attach_i2c(GetParam().bus, GetParam().address, &chip);
        compass.reset(new Compass());
    }
    void TearDown() override { compass.reset(); }

    RegisterFake chip;
    std::unique_ptr<Compass> compass;
};

TEST_P(CompassDriver, FindsTheChipAndConvertsItsReadings)
{
    const DriverCase &c = GetParam();
    compass->init();
    ASSERT_EQ(compass->get_count(), 1) << cb_test::console();
    const uint32_t id = uint32_t(compass->get_dev_id(0));
    EXPECT_EQ(id, ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_I2C, c.bus, c.address, c.devtype));
    EXPECT_EQ(compass->is_external(0), c.external);

    cb_test::advance_ms(300);
    EXPECT_TRUE(compass->read());
    EXPECT_TRUE(compass->healthy(0));
    const Vector3f expected = c.expected();
    const Vector3f &field = compass->get_field(0);
    for (uint8_t axis = 0; axis < 3; axis++) {
        // The tolerance is a thousandth of the expected value but at least 0.001: 0.45 for 450,
        // and 0.001 for an axis near zero.
        EXPECT_NEAR(field[axis], expected[axis], 1e-3f * fmaxf(1.0f, fabsf(expected[axis]))) << "axis " << int(axis);
    }
}

TEST_P(CompassDriver, RefusesAChipOfAnotherIdentity)
{
    GetParam().break_identity(chip);
    compass->init();
    EXPECT_EQ(compass->get_count(), 0);
    EXPECT_EQ(compass->get_backend_count(), 0);
    EXPECT_NE(cb_test::console().find("No Compass backends available\n"), std::string::npos);
    // Nothing is left polling the chip.
    EXPECT_EQ(cb_test::periodic_count(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Chips, CompassDriver, ::testing::ValuesIn(driver_cases),
                         [](const ::testing::TestParamInfo<DriverCase> &info) { return std::string(info.param.name); });

class CompassDriverDetail : public ::testing::Test {
protected:
    // Also a fresh start for each row of a table.
    void SetUp() override
    {
        // The old compass goes before the board is reset, so it is taken down while the board it
        // was built on still stands. On the first call there is none and this does nothing.
        compass.reset();
        cb_test::reset();
        ZV_Compass_DroneCAN::reset_registry();
        cb_test::set_i2c_buses(1U << EXTERNAL_BUS, 1U << INTERNAL_BUS);
        compass.reset(new Compass());
    }
    void TearDown() override { compass.reset(); }

    std::unique_ptr<Compass> compass;
};

// Samples just inside the range are kept; one count beyond is dropped.
TEST_F(CompassDriverDetail, Ist8310DropsSamplesBeyondItsRange)
{
    RegisterFake chip;
    driver_cases[2].setup(chip);
    cb_test::attach_i2c(INTERNAL_BUS, 0x0E, &chip);
    compass->init();
    ASSERT_EQ(compass->get_count(), 1);

    set_le16(chip, 0x03, 5334, 0, 0);
    cb_test::advance_ms(100);
    compass->read();
    // 5334 counts times 3 is 16002; x is negative because of the 180 degree pitch in this driver's
    // mounting.
    EXPECT_NEAR(compass->get_field(0).x, -5334.0f * 3.0f, 0.5f);

    set_le16(chip, 0x03, 5335, 0, 0);
    // Taken before the clock moves: an accepted sample would change the time, so an equal time
    // proves that it was dropped.
    const uint32_t before = compass->last_update_ms(0);
    cb_test::advance_ms(100);
    compass->read();
    EXPECT_EQ(compass->last_update_ms(0), before);
}

// The board list probes the same LIS3MDL address again; a registered device is left alone.
TEST_F(CompassDriverDetail, ARegisteredAddressIsNotProbedTwice)
{
    RegisterFake chip;
    driver_cases[0].setup(chip);
    cb_test::attach_i2c(INTERNAL_BUS, 0x1C, &chip);
    compass->init();
    ASSERT_EQ(compass->get_count(), 1);
    size_t setups = 0;
    for (const auto &w : chip.writes) {
        // Counts the writes of 0xFC to 0x20, which the driver makes while setting the chip up; a
        // second probe that got through would make it two.
        setups += (w == std::make_pair(uint8_t(0x20), uint8_t(0xFC))) ? 1 : 0;
    }
    EXPECT_EQ(setups, 1U);
    EXPECT_EQ(compass->get_backend_count(), 1);
}

// A chip that stops converting is reset; meanwhile the front end calls it unhealthy.
TEST_F(CompassDriverDetail, Bmm150WithoutDataIsResetAndTurnsUnhealthy)
{
    RegisterFake chip;
    setup_bmm150(chip);
    cb_test::attach_i2c(INTERNAL_BUS, 0x10, &chip);
    compass->init();
    ASSERT_EQ(compass->get_count(), 1);
    cb_test::advance_ms(100);
    EXPECT_TRUE(compass->read());

    // The same rhall value as before but with the data-ready bit clear. The earlier writes are
    // forgotten next, so the ones checked below can only come from the recovery and not from
    // init().
    chip.set16le(0x48, 6000 << 2);
    chip.writes.clear();
    cb_test::advance_ms(600);
    EXPECT_FALSE(compass->read());
    EXPECT_TRUE(chip.was_written(0x4B, 0x82));
    EXPECT_TRUE(chip.was_written(0x4B, 0x01));
}

// The magnetometer inside an ICM20948 answers only once the IMU's bypass is on; one that
// answers before is something else at its address and is left to the plain probe.
TEST_F(CompassDriverDetail, Icm20948BypassReachesItsMagnetometer)
{
    struct Case {
        bool visible_without_bypass;
        bool conflict;
        enum Rotation rotation;
    };
    // The rotation tells which path found the chip: reached through the bypass it is turned by the
    // IMU's mounting, found by the plain probe it is not.
    const Case cases[] = {{false, false, ROTATION_PITCH_180_YAW_90}, {true, true, ROTATION_NONE}};
    for (const Case &c : cases) {
        SetUp();
        RegisterFake icm;
        icm.regs[0x00] = 0xEA;
        RegisterFake ak;
        driver_cases[1].setup(ak);
        ak.present = c.visible_without_bypass;
        // Any write to 0x06 reads back as 0x01, whatever was written. Bit 0x02 in 0x0F acts as the
        // bypass and makes the magnetometer answer from then on.
        icm.on_write = [&](uint8_t reg, uint8_t value) {
            if (reg == 0x06) {
                icm.regs[0x06] = 0x01;
            }
            if (reg == 0x0F && (value & 0x02)) {
                ak.present = true;
            }
        };
        cb_test::attach_i2c(INTERNAL_BUS, 0x69, &icm);
        cb_test::attach_i2c(INTERNAL_BUS, 0x0C, &ak);
        compass->init();
        ASSERT_EQ(compass->get_count(), 1);
        EXPECT_EQ(cb_test::console().find("ICM20948: AK09916 bus conflict\n") != std::string::npos, c.conflict);
        cb_test::advance_ms(100);
        compass->read();
        const Vector3f expected = rotated(Vector3f(150.0f, -300.0f, 450.0f), c.rotation);
        EXPECT_NEAR(compass->get_field(0).x, expected.x, 1e-3f);
        EXPECT_NEAR(compass->get_field(0).y, expected.y, 1e-3f);
        EXPECT_NEAR(compass->get_field(0).z, expected.z, 1e-3f);
        // Drops the compass while both fakes, which are local to this pass, still exist. The
        // fixture's own TearDown afterwards finds nothing left to do.
        TearDown();
    }
}

// COMPASS_DISBLMSK bit 8 turns off only the ICM20948 path; bit 6 the plain AK09916.
TEST_F(CompassDriverDetail, DisableMaskSkipsOnlyItsDriver)
{
    struct Case {
        uint32_t mask;
        bool found;
    };
    const Case cases[] = {{0, true}, {1U << 8, true}, {1U << 6, false}, {(1U << 6) | (1U << 5), false}};
    for (const Case &c : cases) {
        SetUp();
        RegisterFake ak;
        driver_cases[1].setup(ak);
        cb_test::attach_i2c(INTERNAL_BUS, 0x0C, &ak);
        compass->set_hooks(nullptr);
        // Has to come before init(), which does the probing that the mask restricts.
        ASSERT_TRUE(cb_test::set_param(compass.get(), Compass::var_info, "DISBLMSK", float(c.mask)));
        compass->init();
        EXPECT_EQ(compass->get_count() == 1, c.found) << c.mask;
        TearDown();
    }
}

} // namespace
