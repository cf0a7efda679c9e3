/*
 * Feeds made-up pin edges to PWMSource and checks the pulse widths it reports. set_pin attaches a
 * handler that the test hardware stores, and edge calls that handler with a level and a time in
 * microseconds. SetUp resets the shared hardware state, so handlers do not carry over.
 */
#include <gtest/gtest.h>

#include "core/hal/PWMSource.h"
#include "tests/hal/support/test_hal.h"

namespace {

class PWMSourceTest : public ::testing::Test {
protected:
    void SetUp() override { test_hal::reset(); }
    // Drives the handler attached to the pin.
    void edge(uint8_t pin, bool high, uint32_t t) { test_hal::state().handlers[pin](pin, high, t); }
};

TEST_F(PWMSourceTest, MeasuresHighTime)
{
    ZV_HAL::PWMSource src;
    ASSERT_TRUE(src.set_pin(5, "RSSI"));
    EXPECT_TRUE(src.set_pin(5, "RSSI")); // unchanged pin keeps its state
    edge(5, false, 100);                 // falling edge without a rising one
    EXPECT_EQ(0, src.get_pwm_us());
    edge(5, true, 1000);
    edge(5, false, 2500);
    EXPECT_EQ(1500, src.get_pwm_us());
    EXPECT_EQ(0, src.get_pwm_us()); // read once
    edge(5, true, 3000);
    edge(5, false, 4000);
    // The average has its own sum, which the reads above did not clear: (1500 + 1000) / 2 = 1250.
    EXPECT_EQ(1250, src.get_pwm_avg_us());
    // Each disabling of interrupts must have been undone by now.
    EXPECT_EQ(0, test_hal::state().interrupts_disabled);
}

TEST_F(PWMSourceTest, LongPulseIsClampedNotWrapped)
{
    ZV_HAL::PWMSource src;
    ASSERT_TRUE(src.set_pin(5, "RSSI"));
    edge(5, true, 1000);
    // Cut to 16 bits, 70000 would read as 4464, a believable but wrong pulse.
    edge(5, false, 1000 + 70000);
    EXPECT_EQ(65535, src.get_pwm_us());
}

TEST_F(PWMSourceTest, PinChangesAndFailures)
{
    ZV_HAL::PWMSource src;
    EXPECT_FALSE(src.set_pin(0, "RSSI"));
    EXPECT_FALSE(src.set_pin(-1, "RSSI"));
    test_hal::state().refuse_attach = true;
    EXPECT_FALSE(src.set_pin(7, "RSSI"));
    // A single text shows that the refused pins 0 and -1 were turned down silently.
    ASSERT_EQ(1U, test_hal::state().status_texts.size());
    EXPECT_EQ("RSSI: Failed to attach interrupt to 7", test_hal::state().status_texts[0]);
    test_hal::state().refuse_attach = false;
    EXPECT_TRUE(src.set_pin(8, "RSSI"));
}

} // namespace
