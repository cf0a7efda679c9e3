// Analog input from the voltages the world sets on the converter's channels, averaged by the
// timer thread's ticks.
#include "core/hal/ZV_HAL.h"
#include "platform/board/AnalogIn.h"
#include "tests/bus/bus_test_support.h"

using bus_test::run;

namespace {

class AnalogInTest : public bus_test::BoardFixture {
protected:
    ChibiOS::AnalogIn analog;

    // The timer thread's 1 kHz calls.
    void tick_for(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            zk::sleep_us(1000);
            analog._timer_tick();
        }
    }
};

TEST_F(AnalogInTest, SourcesReadTheVoltagesOnTheirPins)
{
    mcu::sim::set_adc_input(10, 1.65f);
    mcu::sim::set_adc_input(11, 0.5f);
    mcu::sim::set_adc_input(15, 4.0f);  // above the reference: full scale
    float v10 = 0, v11 = 0, v15 = 0, rssi = -1, ratiometric = 0, latest = 0;
    run([&] {
        analog.init();
        ZV_HAL::AnalogSource *battery = analog.channel(10);
        ZV_HAL::AnalogSource *current = analog.channel(11);
        ZV_HAL::AnalogSource *high = analog.channel(15);
        ZV_HAL::AnalogSource *servo_rssi = analog.channel(103);
        ASSERT_NE(servo_rssi, nullptr);
        tick_for(100);
        v10 = battery->voltage_average();
        ratiometric = battery->voltage_average_ratiometric();
        latest = battery->voltage_latest();
        v11 = current->voltage_average();
        v15 = high->voltage_average();
        rssi = servo_rssi->voltage_average();
    });
    EXPECT_NEAR(v10, 1.65f, 0.001f);
    EXPECT_NEAR(latest, 1.65f, 0.001f);
    // The board has no 5 V sense: ratiometric is plain.
    EXPECT_NEAR(ratiometric, 1.65f, 0.001f);
    EXPECT_NEAR(v11, 0.5f, 0.001f);
    EXPECT_NEAR(v15, 4095 * 3.3f / 4096, 0.0001f);
    EXPECT_EQ(rssi, 0.0f);
    EXPECT_EQ(analog.board_voltage(), 0.0f);
    EXPECT_EQ(analog.power_status_flags(), 0);
    EXPECT_GT(mcu::sim::adc_buffers_filled(), 100u);
}

// After 300 accepted ticks the count went to 254, was halved to 127 and stands at 173; the
// average keeps the weight of the halved sums.
TEST_F(AnalogInTest, ALongUnreadSourceHalvesItsSums)
{
    float average = 0;
    uint8_t count = 0;
    run([&] {
        analog.init();
        ChibiOS::AnalogSource *s = static_cast<ChibiOS::AnalogSource *>(analog.channel(11));
        mcu::sim::set_adc_input(11, 1.0f);
        zk::sleep_us(1000);
        // 253 ticks at the first level, then the halving, then 47 at the second.
        for (int i = 0; i < 300; i++) {
            if (i == 253) {
                mcu::sim::set_adc_input(11, 2.0f);
            }
            zk::sleep_us(10000);
            analog._timer_tick();
        }
        count = s->sample_count();
        average = s->voltage_average();
    });
    EXPECT_EQ(count, 173);
    // 127 weights at 1 V (253 values and the first 2 V one, halved) and 46 at 2 V.
    const float expected = (126.5f * 1.0f + 0.5f * 2.0f + 46.0f * 2.0f) / 173.0f;
    EXPECT_NEAR(average, expected, 0.002f);
}

TEST_F(AnalogInTest, PinsOutsideTheTableAndASeventeenthSourceAreRefused)
{
    run([&] {
        analog.init();
        ZV_HAL::AnalogSource *s = analog.channel(11);
        EXPECT_FALSE(s->set_pin(13));
        EXPECT_FALSE(s->set_pin(255));
        EXPECT_TRUE(s->set_pin(11));
        EXPECT_TRUE(s->set_pin(103));
        EXPECT_TRUE(s->set_pin(12));
        EXPECT_EQ(static_cast<ChibiOS::AnalogSource *>(s)->pin(), 12);
        for (int i = 1; i < ChibiOS::AnalogIn::ANALOG_MAX_CHANNELS; i++) {
            EXPECT_NE(analog.channel(10), nullptr);
        }
        EXPECT_EQ(analog.channel(10), nullptr);
    });
}

} // namespace
