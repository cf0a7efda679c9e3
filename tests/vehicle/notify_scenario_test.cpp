// What an operator in the field sees and hears: the unit's RGB LED (an LED driver on I2C bus 0)
// and its tone pad through start-up, a target being heard and lost, a compass calibration, a
// GPS lock, and a ground station's PLAY_TUNE and LED_CONTROL.
#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <string.h>

#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using zavik::chips::LedColour;
using zavik::chips::ToneRecorder;


char colour_letter(const LedColour &c)
{
    static const char names[] = ".BGCRMYW";
    return names[(c.r != 0 ? 4 : 0) | (c.g != 0 ? 2 : 0) | (c.b != 0 ? 1 : 0)];
}

// The LED over the next second, one letter per 100 ms step.
std::string watch_led(VehicleWorld &w)
{
    std::string out;
    for (int i = 0; i < 10; i++) {
        w.sleep_ms(100);
        out += colour_letter(w.led().colour());
    }
    return out;
}

// The same ten steps in the order that starts with the sequence's step 0 (the first lit step
// after a dark one), so that where the second began does not matter.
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

std::vector<ToneRecorder::Note> notes_since(VehicleWorld &w, uint64_t since_us)
{
    std::vector<ToneRecorder::Note> out;
    for (const ToneRecorder::Note &n : w.tones().notes(w.now_us())) {
        if (n.at_us >= since_us) {
            out.push_back(n);
        }
    }
    return out;
}

void play_tune(VehicleWorld &w, const char *tune, const char *tune2 = "")
{
    mavlink_play_tune_t t{};
    t.target_system = UNIT_SYSID;
    t.target_component = 1;
    // The fields need no terminator when full.
    memcpy(t.tune, tune, std::min(strlen(tune), sizeof(t.tune)));
    memcpy(t.tune2, tune2, std::min(strlen(tune2), sizeof(t.tune2)));
    w.gcs.send(mavlink_msg_play_tune_encode_status, t);
}

TEST(NotifyScenario, TheLedAndTheTonePadTellTheUnitsState)
{
    const int code = run_vehicle_world(
        [](VehicleWorld &w) {
            Vanemast &v = w.vehicle();
            ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));

            // Start-up: red and blue alternating while the gyros calibrate, dimmed while USB is
            // connected (the ground station is on it); and a greeting.
            std::string startup;
            for (const zavik::chips::LedChange &c : w.led().changes()) {
                startup += colour_letter(c.colour);
                EXPECT_LE(std::max({c.colour.r, c.colour.g, c.colour.b}), 17) << "dim";
            }
            EXPECT_NE(startup.find("RBRBRB"), std::string::npos) << startup;
            const std::vector<ToneRecorder::Note> greeting = notes_since(w, 0);
            ASSERT_GE(greeting.size(), 3u);
            // The board has a card: the longer greeting, A then the D above it (the tone timer's
            // whole-count periods put a note within a few hertz).
            EXPECT_NEAR(greeting[0].frequency_hz, 1760.0f, 3.0f);
            EXPECT_NEAR(greeting[1].frequency_hz, 2349.3f, 3.0f);

            // The ground station reads the passed pre-arm checks in SYS_STATUS.
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            ASSERT_TRUE(w.wait_for([&] { return w.gcs.count(MAVLINK_MSG_ID_SYS_STATUS) != 0; }, 5000));
            const std::vector<const Received *> status = w.gcs.of(MAVLINK_MSG_ID_SYS_STATUS);
            mavlink_sys_status_t sys;
            mavlink_msg_sys_status_decode(&status.back()->msg, &sys);
            EXPECT_NE(sys.onboard_control_sensors_health & MAV_SYS_STATUS_PREARM_CHECK, 0u);

            // Nobody heard yet, checks passed, no fix: blue for half of each second.
            w.sleep_ms(500);
            EXPECT_EQ(from_first_lit(watch_led(w)), "BBBBB.....");

            // A target reports: to the indicators the unit is armed. Solid blue (no own fix),
            // and the arming tune, octave 2 G, sounding 2.8 s.
            const uint64_t heard_us = w.now_us();
            w.send_heartbeat(w.target, MAV_TYPE_FIXED_WING);
            for (int i = 0; i < 15; i++) {
                w.report_position(w.target, 100.0f, 100.0f, 50.0f);
                w.sleep_ms(200);
            }
            EXPECT_EQ(ZV_Notify::flags.armed, 1);
            std::vector<ToneRecorder::Note> armed = notes_since(w, heard_us);
            ASSERT_EQ(armed.size(), 1u);
            EXPECT_NEAR(armed[0].frequency_hz, 392.0f, 0.5f);
            EXPECT_LE(armed[0].at_us - heard_us, 1100000u) << "within a second of the first report";
            for (int i = 0; i < 5; i++) {
                w.report_position(w.target, 100.0f, 100.0f, 50.0f);
                w.sleep_ms(200);
            }
            std::string shown;
            for (int i = 0; i < 10; i++) {
                w.report_position(w.target, 100.0f, 100.0f, 50.0f);
                w.sleep_ms(100);
                shown += colour_letter(w.led().colour());
            }
            EXPECT_EQ(shown, "BBBBBBBBBB");

            // Reports stop: 5 s later the unit is disarmed again, with the short beep (octave 3
            // B sharp, at tempo 200) and the half-second blink.
            const uint64_t lost_us = w.now_us();
            w.sleep_ms(7000);
            EXPECT_EQ(ZV_Notify::flags.armed, 0);
            const std::vector<ToneRecorder::Note> disarmed = notes_since(w, lost_us);
            ASSERT_EQ(disarmed.size(), 1u);
            EXPECT_NEAR(disarmed[0].frequency_hz, 1046.5f, 0.5f);
            EXPECT_NEAR(double(disarmed[0].length_us), 262500.0, 2000.0);
            EXPECT_GE(disarmed[0].at_us - lost_us, 4000000u);
            EXPECT_EQ(from_first_lit(watch_led(w)), "BBBBB.....");

            // A compass calibration: the calibrating sequence, the started beep, the positive one
            // and the hum (a whole rest, then an octave 3 C, repeating), which comes back 2 s
            // after the beeps cut it off. Cancelled, the hum stops with the neutral beep.
            // Calibration needs the servos disarmed.
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0), MAV_RESULT_ACCEPTED);
            w.sleep_ms(3000);
            uint64_t cal_us = w.now_us();
            ASSERT_EQ(command(w, 42424, 0), MAV_RESULT_ACCEPTED);
            w.sleep_ms(300);
            EXPECT_EQ(ZV_Notify::flags.compass_cal_running, 1);
            EXPECT_EQ(from_first_lit(watch_led(w)), "RBGRBGRBG.");
            w.sleep_ms(4000);
            std::vector<ToneRecorder::Note> cal = notes_since(w, cal_us);
            ASSERT_GE(cal.size(), 3u);
            EXPECT_NEAR(cal[0].frequency_hz, 1046.5f, 0.5f) << "started";
            size_t hums = 0;
            for (const ToneRecorder::Note &n : cal) {
                hums += fabsf(n.frequency_hz - 523.3f) < 1.0f ? 1 : 0;
            }
            EXPECT_GE(hums, 1u) << "the hum comes back after the beeps";
            cal_us = w.now_us();
            ASSERT_EQ(command(w, 42426, 0), MAV_RESULT_ACCEPTED);
            w.sleep_ms(3000);
            EXPECT_EQ(ZV_Notify::flags.compass_cal_running, 0);
            cal = notes_since(w, cal_us);
            ASSERT_GE(cal.size(), 1u);
            EXPECT_NEAR(cal[0].frequency_hz, 1046.5f, 0.5f) << "cancelled";
            for (const ToneRecorder::Note &n : cal) {
                EXPECT_GT(fabsf(n.frequency_hz - 523.3f), 1.0f) << "no hum after the cancel";
            }
            EXPECT_EQ(from_first_lit(watch_led(w)), "BBBBB.....");

            // PLAY_TUNE from the ground station: octave 5 C, a quarter at tempo 120.
            uint64_t sent_us = w.now_us();
            play_tune(w, "MFT120L4O5C");
            w.sleep_ms(1000);
            std::vector<ToneRecorder::Note> played = notes_since(w, sent_us);
            ASSERT_EQ(played.size(), 1u);
            EXPECT_NEAR(played[0].frequency_hz, 2093.0f, 1.0f);
            EXPECT_NEAR(double(played[0].length_us), 437500.0, 2000.0);
            EXPECT_LE(played[0].at_us - sent_us, 100000u);

            // Joined across both fields; a bad character stops it cleanly after what played.
            sent_us = w.now_us();
            play_tune(w, "MFT240L8O5", "CDX>E");
            w.sleep_ms(1500);
            played = notes_since(w, sent_us);
            ASSERT_EQ(played.size(), 2u);
            EXPECT_NEAR(played[0].frequency_hz, 2093.0f, 1.0f);
            // The pitch of a 1 MHz counter's whole period: 426 us.
            EXPECT_NEAR(played[1].frequency_hz, 2349.3f, 3.0f);
            EXPECT_EQ(w.tones().tones().back().frequency_hz, 0.0f) << "silent after the stop";

            // A GPS lock: disarmed with a 3-D fix is green for half of each second.
            w.start_gps(-35.363261, 149.165230, 584.0);
            ASSERT_TRUE(w.wait_for([] { return ZV_Notify::flags.gps_status >= 3; }, 30000));
            EXPECT_EQ(from_first_lit(watch_led(w)), "GGGGG.....");

            // LED_CONTROL once the LED follows MAVLink: a steady magenta.
            set_param(w, "NTF_LED_OVERRIDE", 1);
            w.sleep_ms(200);
            mavlink_led_control_t lc{};
            lc.target_system = UNIT_SYSID;
            lc.target_component = 1;
            lc.custom_len = 3;
            lc.custom_bytes[0] = 255;
            lc.custom_bytes[2] = 255;
            w.gcs.send(mavlink_msg_led_control_encode_status, lc);
            EXPECT_EQ(watch_led(w), "MMMMMMMMMM");
        },
        "NTF_BUZZ_TYPES 1\n", 90000000);
    EXPECT_EQ(code, 0);
}

} // namespace
