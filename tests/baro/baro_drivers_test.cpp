/*
 * Checks the barometer drivers in two ways: their static compensation functions are called with
 * worked numbers, and whole drivers run under ZV_Baro against fake register maps on SPI or I2C. A
 * test fills a fake's registers, attaches it, then lets init() find the chip and update() publish
 * the reading. The fake bus, clock and console and the DroneCAN registry are shared between tests,
 * so the fixture resets them before it makes a new ZV_Baro. Chips must be attached before init(),
 * which aborts when no driver accepts one.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "core/math/crc.h"

#include "sensors/baro/ZV_Baro.h"
#include "sensors/baro/ZV_Baro_BMP280.h"
#include "sensors/baro/ZV_Baro_DroneCAN.h"
#include "sensors/baro/ZV_Baro_MS56XX.h"
#include "tests/baro/baro_support.h"
#include "tests/compass/support/param_poke.h"

namespace {

using cb_test::RegisterFake;

// The worked example of the chip's datasheet.
constexpr uint16_t T1 = 27504;
constexpr int16_t T2 = 26435, T3 = -1000;
constexpr uint16_t P1 = 36477;
constexpr int16_t P2 = -10685, P3 = 3024, P4 = 2855, P5 = 140, P6 = -7, P7 = 15500, P8 = -14600, P9 = 6000;
constexpr int32_t ADC_T = 519888;
constexpr int32_t ADC_P = 415148;

// The drivers accept ids 0x58 and 0x60 in these tests and refuse 0x55, so the id alone decides
// whether this fake is found.
void setup_bmp280(RegisterFake &f, uint8_t id = 0x58)
{
    // Seven address bits on SPI: 0x74 is register 0xF4.
    f.spi = true;
    f.spi_base = 0x80;
    f.regs[0xD0] = id;
    // int32_t holds both the unsigned words, such as P1 = 36477, and the signed ones, such as P2 =
    // -10685, unchanged. The order must match the Calibration members, as each word lands two
    // bytes after the last, from 0x88 to 0x9E.
    const int32_t words[12] = {T1, T2, T3, P1, P2, P3, P4, P5, P6, P7, P8, P9};
    for (uint8_t i = 0; i < 12; i++) {
        f.set16le(uint8_t(0x88 + 2 * i), words[i]);
    }
    // Each 20-bit reading is spread over three bytes, top bits first, with its last four bits in
    // the upper half of the third. ADC_P is 0x655AC and becomes 65 5A C0 at 0xF7; ADC_T follows at
    // 0xFA.
    const int32_t raw[2] = {ADC_P, ADC_T};
    for (uint8_t i = 0; i < 2; i++) {
        f.regs[0xF7 + 3 * i] = uint8_t(raw[i] >> 12);
        f.regs[0xF8 + 3 * i] = uint8_t((raw[i] >> 4) & 0xFF);
        f.regs[0xF9 + 3 * i] = uint8_t((raw[i] & 0x0F) << 4);
    }
}

TEST(Bmp280Compensation, DatasheetExample)
{
    ZV_Baro_BMP280::Calibration cal{T1, T2, T3, P1, P2, P3, P4, P5, P6, P7, P8, P9};
    // Filled by the temperature step and needed by the pressure step, so temperature has to be
    // compensated first.
    int32_t t_fine = 0;
    // Hundredths of a degree: 2508 is 25.08 degrees.
    EXPECT_EQ(ZV_Baro_BMP280::compensate_temperature(cal, ADC_T, t_fine), 2508);
    EXPECT_EQ(t_fine, 128422);
    const uint32_t p = ZV_Baro_BMP280::compensate_pressure(cal, ADC_P, t_fine);
    // The integer result counts 1/256 Pa: 25767233 / 256 is about 100653.254 Pa.
    EXPECT_EQ(p, 25767233U);
    // The datasheet's 100653.27 Pa within the integer form's resolution.
    EXPECT_NEAR(float(p) / 256.0f, 100653.27f, 0.05f);
    // A calibration that would divide by zero gives no pressure.
    cal.p1 = 0;
    EXPECT_EQ(ZV_Baro_BMP280::compensate_pressure(cal, ADC_P, t_fine), 0U);
}

class BaroDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb_test::reset();
        ZV_Baro_DroneCAN::reset_registry();
        baro.reset(new ZV_Baro());
    }
    void TearDown() override { baro.reset(); }

    void init_and_sample()
    {
        baro->init();
        cb_test::advance_ms(100);
        baro->update();
    }

    std::unique_ptr<ZV_Baro> baro;
};

TEST_F(BaroDriver, Bmp280ReadsTheCalibrationAndConverts)
{
    RegisterFake chip;
    setup_bmp280(chip);
    cb_test::attach_spi("bmp280", &chip);
    init_and_sample();
    ASSERT_EQ(baro->num_instances(), 1);
    EXPECT_EQ(ZV_HAL::Device::devid_get_devtype(uint32_t(baro->get_bus_id(0))), ZV_Baro_BMP280::DEVTYPE);
    EXPECT_FLOAT_EQ(baro->get_temperature(0), 25.08f);
    EXPECT_NEAR(baro->get_pressure(0), 100653.25f, 0.01f);
    // Set-up written to the SPI write addresses (bit 7 clear), which the chip maps back.
    EXPECT_EQ(chip.regs[0xF4], 0x57);
    EXPECT_EQ(chip.regs[0xF5], 0x08);
}

TEST_F(BaroDriver, Lps2xhIdentifiesItsTypeAndConverts)
{
    struct Case {
        uint8_t whoami;
        int32_t pressure_raw;
        int16_t temperature_raw;
        float pressure;
        float temperature;
    };
    const Case cases[] = {
        // LPS22H: 4096 LSB per hPa, 0.01 degree per LSB.
        {0xB1, 4150272, 2512, 101325.0f, 25.12f},
        // Whole pascals: 4150300 LSB is 101325.68 Pa.
        {0xB1, 4150300, -1000, 101325.0f, -10.0f},
        // LPS25H: 42.5 degrees plus 480 LSB per degree.
        {0xBD, 3686400, -8160, 90000.0f, 25.5f},
    };
    for (const Case &c : cases) {
        // GoogleTest has already called SetUp() once; calling it again gives each case a new
        // ZV_Baro with no sensors registered yet. After the last case the framework's own
        // TearDown() finds an empty pointer and does nothing.
        SetUp();
        baro_test::Lps22h lps(c.whoami);
        lps.set_raw(c.pressure_raw, c.temperature_raw);
        cb_test::attach_spi("lps22h", &lps.chip);
        init_and_sample();
        ASSERT_EQ(baro->num_instances(), 1);
        // The comparison allows about 0.03 Pa at this size, so 101325.68 Pa must really come out
        // as 101325.
        EXPECT_FLOAT_EQ(baro->get_pressure(0), c.pressure) << int(c.whoami);
        EXPECT_NEAR(baro->get_temperature(0), c.temperature, 1e-4f) << int(c.whoami);
        EXPECT_NE(cb_test::console().find("LPS2XH whoami 0x"), std::string::npos);
        TearDown();
    }
}

TEST_F(BaroDriver, BothChipsAreUsedTogether)
{
    RegisterFake bmp;
    setup_bmp280(bmp, 0x60);
    baro_test::Lps22h lps;
    cb_test::attach_spi("bmp280", &bmp);
    cb_test::attach_spi("lps22h", &lps.chip);
    baro->init();
    baro->calibrate(true);
    EXPECT_EQ(baro->num_instances(), 2);
    EXPECT_EQ(baro->num_drivers(), 2);
    EXPECT_TRUE(baro->all_healthy());
    // The text counts barometers from 1, so this is instance 1.
    EXPECT_TRUE(cb_test::has_text("Barometer 2 calibration complete"));
}

using BaroDriverDeathTest = BaroDriver;

// Both fakes answer on the bus, but with ids that no driver takes. EXPECT_DEATH runs init() in a
// child process, so the abort does not end the test program.
TEST_F(BaroDriverDeathTest, NoChipThatAnswersIsASetUpError)
{
    RegisterFake bmp;
    setup_bmp280(bmp, 0x55);
    baro_test::Lps22h lps(0xB2);
    cb_test::attach_spi("bmp280", &bmp);
    cb_test::attach_spi("lps22h", &lps.chip);
    EXPECT_DEATH(baro->init(), "Baro: unable to initialise driver");
}

// The MS5611 datasheet's example: 1000.09 hPa, and 20.08 degrees (the integer form truncates
// the same 2007.98 to 20.07).
constexpr uint16_t MS5611_C[8] = {0, 40127, 36924, 23317, 23282, 33464, 28312, 0};
// D1 is the pressure conversion and D2 the temperature conversion. Both are below 2^24, so the
// casts to float further down lose nothing.
constexpr uint32_t MS5611_D1 = 9085466;
constexpr uint32_t MS5611_D2 = 8569150;

TEST(Ms56xxCompensation, DatasheetExampleAndFactoryCrc)
{
    float pressure = 0.0f;
    float temperature = 0.0f;
    ZV_Baro_MS56XX::compensate(ZV_Baro_MS56XX::BARO_MS5611, MS5611_C, float(MS5611_D1), float(MS5611_D2), pressure,
                               temperature);
    EXPECT_NEAR(pressure, 100009.0f, 1.0f);
    EXPECT_NEAR(temperature, 20.0799f, 0.0005f);

    uint16_t prom[8];
    memcpy(prom, MS5611_C, sizeof(prom));
    // The CRC is worked out while word 7 is still zero and then stored in that word.
    prom[7] = uint16_t(crc_crc4(prom));
    uint16_t copy[8];
    memcpy(copy, prom, sizeof(copy));
    EXPECT_TRUE(ZV_Baro_MS56XX::prom_valid(ZV_Baro_MS56XX::BARO_MS5611, copy));
    // A new copy for each check, so nothing the previous check did to its argument can affect this
    // one.
    memcpy(copy, prom, sizeof(copy));
    // One flipped bit turns word 3 from 0x5B15 into 0x5A15, which a CRC must catch.
    copy[3] ^= 0x0100;
    EXPECT_FALSE(ZV_Baro_MS56XX::prom_valid(ZV_Baro_MS56XX::BARO_MS5611, copy));
    uint16_t zero[8] = {};
    // A device that reads back nothing but zeros would give this PROM, so it has to be refused
    // too.
    EXPECT_FALSE(ZV_Baro_MS56XX::prom_valid(ZV_Baro_MS56XX::BARO_MS5611, zero));
}

// An MS5611 on the bus BARO_EXT_BUS names: PROM, then the temperature and pressure cycle.
TEST_F(BaroDriver, Ms5611OnTheExternalBusRunsItsConversionCycle)
{
    RegisterFake chip;
    uint16_t prom[8];
    memcpy(prom, MS5611_C, sizeof(prom));
    prom[7] = uint16_t(crc_crc4(prom));
    // PROM words are stored high byte first, unlike the BMP280's: word 1, 40127, is 9C at 0xA2 and
    // BF at 0xA3.
    for (uint8_t i = 0; i < 8; i++) {
        chip.regs[0xA0 + 2 * i] = uint8_t(prom[i] >> 8);
        chip.regs[0xA1 + 2 * i] = uint8_t(prom[i] & 0xFF);
    }
    // The ADC word is the result of the conversion started last.
    uint32_t conversions = 0;
    // D1 is 0x8AA21A and appears as 8A A2 1A from register 0. Other commands leave the last result
    // in place.
    chip.on_command = [&](uint8_t cmd) {
        if (cmd == 0x44 || cmd == 0x54) {
            const uint32_t v = cmd == 0x44 ? MS5611_D1 : MS5611_D2;
            chip.regs[0] = uint8_t(v >> 16);
            chip.regs[1] = uint8_t(v >> 8);
            chip.regs[2] = uint8_t(v);
            conversions++;
        }
    };
    cb_test::set_i2c_buses(0x2, 0x1);
    // The bus number here must agree with the _EXT_BUS value set below, and both must be in place
    // before init().
    cb_test::attach_i2c(1, 0x77, &chip);
    ASSERT_TRUE(cb_test::set_param(baro.get(), ZV_Baro::var_info, "_EXT_BUS", 1));
    init_and_sample();
    ASSERT_EQ(baro->num_instances(), 1);
    EXPECT_EQ(ZV_HAL::Device::devid_get_devtype(uint32_t(baro->get_bus_id(0))), 11);
    EXPECT_NE(cb_test::console().find("MS5611 found on bus 1 address 0x77"), std::string::npos);
    EXPECT_NEAR(baro->get_pressure(0), 100009.0f, 1.0f);
    EXPECT_NEAR(baro->get_temperature(0), 20.0799f, 0.0005f);
    // Several rounds must have run, and both kinds of conversion are needed to reach the two
    // values above.
    EXPECT_GE(conversions, 10U);
}

} // namespace
