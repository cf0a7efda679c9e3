// The barometer drivers on the board's real SPI bus against the BMP280 and LPS22H models.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "sensors/baro/ZV_Baro.h"
#include "sim/chips/baro/BMP280.h"
#include "sim/chips/baro/LPS22H.h"
#include "tests/baro/baro_support.h"
#include "tests/compass/support/board_run.h"
#include "tests/compass/support/param_poke.h"

namespace {

using zavik::chips::BaroChipModel;
using zavik::chips::BMP280;
using zavik::chips::LPS22H;

class BaroOnBoard : public board_run::BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        ASSERT_TRUE(zavik::chips::attach_board_spi(bmp, "bmp280"));
        ASSERT_TRUE(zavik::chips::attach_board_spi(lps, "lps22h"));
        baro.reset(new ZV_Baro());
    }
    // Destroyed once the kernel run is over and no bus thread calls the drivers any more.
    void TearDown() override
    {
        baro.reset();
        BoardFixture::TearDown();
    }
    void set_conditions(float pressure, float temperature)
    {
        bmp.set_conditions(pressure, temperature);
        lps.set_conditions(pressure, temperature);
    }
    // Ten updates a second, as the vehicle runs them.
    void run_updates(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 100) {
            hal.scheduler->delay(100);
            baro->update();
        }
    }

    BMP280 bmp;
    LPS22H lps;
    std::unique_ptr<ZV_Baro> baro;
};

TEST_F(BaroOnBoard, BothChipsReadTheWorldPressureAndTemperature)
{
    struct Case {
        float pressure, temperature;
    };
    const Case cases[] = {{101325.0f, 20.0f}, {84500.0f, -5.5f}, {99000.0f, 38.0f}};
    std::vector<std::array<float, 4>> results;
    board_run::run([&] {
        baro->init();
        for (const Case &c : cases) {
            set_conditions(c.pressure, c.temperature);
            run_updates(300);
            results.push_back({baro->get_pressure(0), baro->get_temperature(0), baro->get_pressure(1),
                               baro->get_temperature(1)});
        }
    });
    ASSERT_EQ(baro->num_instances(), 2);
    ASSERT_EQ(results.size(), 3U);
    for (size_t i = 0; i < results.size(); i++) {
        // The BMP280's raw words resolve a fraction of a pascal and a hundredth of a degree;
        // the LPS22H reports whole pascals.
        EXPECT_NEAR(results[i][0], cases[i].pressure, 0.5f) << i;
        EXPECT_NEAR(results[i][1], cases[i].temperature, 0.01f) << i;
        EXPECT_NEAR(results[i][2], cases[i].pressure, 1.0f) << i;
        EXPECT_NEAR(results[i][3], cases[i].temperature, 0.01f) << i;
    }
}

// Calibrated on the ground, then carried 100 m up: both sensors see the climb.
TEST_F(BaroOnBoard, CalibratedAltitudeFollowsTheWorld)
{
    set_conditions(baro_test::standard_pressure(0.0f), 15.0f);
    bmp.set_noise(1.0f, 3);
    lps.set_noise(1.0f, 4);
    ASSERT_TRUE(cb_test::set_param(baro.get(), ZV_Baro::var_info, "_GND_TEMP", 15.0f));
    float altitude[2] = {};
    bool healthy = false;
    board_run::run([&] {
        baro->init();
        baro->calibrate(true);
        set_conditions(baro_test::standard_pressure(100.0f), 14.35f);
        run_updates(1000);
        altitude[0] = baro->get_altitude(0);
        altitude[1] = baro->get_altitude(1);
        healthy = baro->all_healthy();
    });
    EXPECT_TRUE(healthy);
    EXPECT_NEAR(altitude[0], 100.0f, 1.0f);
    EXPECT_NEAR(altitude[1], 100.0f, 1.0f);
}

TEST_F(BaroOnBoard, AStuckChipLosesThePrimary)
{
    uint8_t primary_before = 9;
    uint8_t primary_after = 9;
    bool healthy0 = true;
    // A live sensor's readings always move a little.
    lps.set_noise(1.0f, 5);
    board_run::run([&] {
        baro->init();
        baro->calibrate(true);
        run_updates(200);
        primary_before = baro->get_primary();
        bmp.set_fault(BaroChipModel::Fault::STUCK);
        run_updates(2500);
        primary_after = baro->get_primary();
        healthy0 = baro->healthy(0);
    });
    EXPECT_EQ(primary_before, 0);
    EXPECT_FALSE(healthy0);
    EXPECT_EQ(primary_after, 1);
}

TEST_F(BaroOnBoard, AnAbsentChipIsLeftOut)
{
    bmp.set_fault(BaroChipModel::Fault::ABSENT);
    board_run::run([&] { baro->init(); });
    EXPECT_EQ(baro->num_instances(), 1);
    EXPECT_EQ(ZV_HAL::Device::devid_get_devtype(uint32_t(baro->get_bus_id(0))), 10);
}

} // namespace
