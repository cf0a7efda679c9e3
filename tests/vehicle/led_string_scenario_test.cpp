// A NeoPixel string on servo output 7 beside the board's RGB LED: the string shows the same
// notification colours, on every LED, read from the bits on its pad.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/chips/led/LedString.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using zavik::chips::LedString;

constexpr uint8_t STRING_OUTPUT = 7;
constexpr uint8_t STRING_LEDS = 4;

// The board's LED (on I2C bus 0) and NeoPixel strings; four LEDs on the output of function 120.
const char *const DEFAULTS = "NTF_LED_TYPES 258\n"
                             "NTF_LED_LEN 4\n"
                             "SERVO7_FUNCTION 120\n";

template <typename Colour> char colour_letter(const Colour &c)
{
    static const char names[] = ".BGCRMYW";
    return names[(c.r != 0 ? 4 : 0) | (c.g != 0 ? 2 : 0) | (c.b != 0 ? 1 : 0)];
}

// The ten steps in the order that starts with the first lit step after a dark one.
std::string from_first_lit(std::string s)
{
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '.' && s[(i + s.size() - 1) % s.size()] == '.') {
            std::rotate(s.begin(), s.begin() + long(i), s.end());
            break;
        }
    }
    return s;
}

TEST(LedStringScenario, TheStringShowsTheNotificationColoursOnEveryLed)
{
    const int code = run_vehicle_world(
        [](VehicleWorld &w) {
            static LedString string(STRING_OUTPUT, LedString::Kind::NEOPIXEL, STRING_LEDS);
            Vanemast &v = w.vehicle();
            ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));

            // Start-up: red and blue alternating while the gyros calibrate.
            std::string startup;
            for (const LedString::Colour &c : string.first_led_history()) {
                startup += colour_letter(c);
            }
            EXPECT_NE(startup.find("RBRB"), std::string::npos) << startup;

            // Disarmed with safety on: both flash blue, a step every 100 ms.
            std::string on_string;
            std::string on_board;
            for (int i = 0; i < 10; i++) {
                w.sleep_ms(100);
                on_string += colour_letter(string.colours()[0]);
                on_board += colour_letter(w.led().colour());
                for (const LedString::Colour &c : string.colours()) {
                    EXPECT_EQ(c, string.colours()[0]) << "one colour along the string";
                }
            }
            EXPECT_EQ(from_first_lit(on_string), "BBBBB.....");
            EXPECT_EQ(from_first_lit(on_board), from_first_lit(on_string));
            EXPECT_EQ(string.bad_timing(), 0u);
        },
        DEFAULTS);
    EXPECT_EQ(code, 0);
}

} // namespace
