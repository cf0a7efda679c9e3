// The button's settings and its pre-arm check of the configured pins.
#include <gtest/gtest.h>

#include <string>

#include "platform/peripherals/ZV_Button.h"

namespace {

// One button per program: a second would panic.
ZV_Button &button()
{
    static ZV_Button b;
    return b;
}

void configure(int8_t enable, int8_t pin1, int8_t pin2)
{
    button().enable.set(enable);
    button().pin1.set(pin1);
    button().pin2.set(pin2);
}

TEST(Button, StartsDisabledWithNoPins)
{
    const ZV_Button &b = button();
    EXPECT_EQ(ZV::button(), &b);
    EXPECT_EQ(b.enable.get(), 0);
    for (uint8_t i = 0; i < ZV_Button::NUM_PINS; i++) {
        EXPECT_EQ(b.pin(i).get(), -1) << "pin " << unsigned(i + 1);
    }
    EXPECT_EQ(b.report_send_time.get(), 10);
    EXPECT_EQ(b.options1.get(), 0);
    EXPECT_EQ(b.func4.get(), 0);
}

TEST(Button, ArmingCheckReportsTheFirstUnusablePin)
{
    struct Case {
        int8_t enable;
        int8_t pin1;
        int8_t pin2;
        const char *text; // null: passes
    };
    const Case cases[] = {
        {0, 99, 50, nullptr},                             // disabled: the pins are not looked at
        {1, -1, -1, nullptr},                             // nothing configured
        {1, 58, -1, nullptr},                             // a free GPIO pin
        {1, 58, 99, "BTN_PIN2=99 invalid"},               // no such pin
        {1, 50, 99, "BTN_PIN1=50, set SERVO1_FUNCTION=-1"}, // a servo output's pin, and the first failure only
        {1, -5, -1, "BTN_PIN1=-5 invalid"},
    };
    for (const Case &c : cases) {
        configure(c.enable, c.pin1, c.pin2);
        char text[60] = {};
        const bool passed = button().arming_checks(sizeof(text), text);
        SCOPED_TRACE(testing::Message() << "enable " << int(c.enable) << " pins " << int(c.pin1) << ","
                                        << int(c.pin2));
        EXPECT_EQ(passed, c.text == nullptr);
        EXPECT_EQ(std::string(text), c.text == nullptr ? "" : c.text);
    }
    configure(0, -1, -1);
}

} // namespace
