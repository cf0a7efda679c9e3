/*
 * Tests the helpers RCOutput implements itself, away from any output hardware. The prescaler, mode
 * name and DShot helpers are static and run from tables. The banner and ESC scaling helpers need
 * an object, which BannerOutput provides by stubbing the rest of the interface.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "core/hal/RCOutput.h"

namespace {

using ZV_HAL::RCOutput;

TEST(RCOutputHelpers, BitratePrescaler)
{
    // The result is the divider minus one: 84000000 / 600000 is 140, so 139 either way. If the
    // target is at or above the clock the result is 0, as subtracting from a divider of 0 would
    // wrap around. The flag matters when the ratio is not whole: 64.62 gives 63 rounded down and
    // 64 rounded to nearest.
    const struct {
        uint32_t clock, target;
        bool floor_it;
        uint32_t prescaler;
    } rows[] = {
        {84000000, 600000, true, 139},
        {84000000, 600000, false, 139},
        {1000000, 2000000, true, 0},
        {1000000, 1000000, true, 0},
        {84000000, 1100000, true, 75},  // 76.36 -> 76 - 1
        {84000000, 1100000, false, 75}, // rounds to 76
        {84000000, 1000000, false, 83},
        {84000000, 1300000, true, 63},  // 64.62 -> 64 - 1
        {84000000, 1300000, false, 64}, // rounds to 65
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.prescaler, RCOutput::calculate_bitrate_prescaler(r.clock, r.target, r.floor_it))
            << r.clock << "/" << r.target << " floor " << r.floor_it;
    }
}

TEST(RCOutputHelpers, ModeNamesAndDshot)
{
    // Indexed by the numeric value of the mode, so the order has to follow the enum. The last
    // entry is for 12, a value without a mode of its own. The loop bound below must grow with this
    // list.
    const char *names[] = {"None", "PWM", "OneS", "OS125", "Brush", "DS150", "DS300",
                           "DS600", "DS1200", "NeoP", "ProfiLED", "NeoP", "Unknown"};
    for (uint8_t m = 0; m < 13; m++) {
        EXPECT_STREQ(names[m], RCOutput::get_output_mode_string(RCOutput::output_mode(m)));
        // The DShot modes are the unbroken run from 5 to 8; a mode inserted before or among them
        // shifts this range.
        EXPECT_EQ(m >= 5 && m <= 8, RCOutput::is_dshot_protocol(RCOutput::output_mode(m))) << int(m);
    }
}

// Exists so that the base class can be instantiated. The stubs do nothing or return fixed values,
// and the tests below do not depend on them.
class BannerOutput : public RCOutput {
public:
    void init() override {}
    void set_freq(uint32_t, uint16_t) override {}
    uint16_t get_freq(uint8_t) override { return 0; }
    void enable_ch(uint8_t) override {}
    void disable_ch(uint8_t) override {}
    void write(uint8_t, uint16_t) override {}
    void set_reversible_mask(uint32_t) override {}
    void set_reversed_mask(uint32_t) override {}
    uint32_t get_reversed_mask() override { return 0; }
    void update_channel_masks() override {}
    void disable_channel_mask_updates() override {}
    void enable_channel_mask_updates() override {}
    void cork() override {}
    void push() override {}
    uint16_t read(uint8_t) override { return 0; }
    void read(uint16_t *, uint8_t) override {}
    uint16_t read_last_sent(uint8_t) override { return 0; }
    void read_last_sent(uint16_t *, uint8_t) override {}
    void set_failsafe_pwm(uint32_t, uint16_t) override {}
    bool force_safety_on(void) override { return true; }
    void force_safety_off(void) override {}
    bool enable_px4io_sbus_out(uint16_t) override { return false; }
    bool serial_setup_output(uint8_t, uint32_t, uint32_t) override { return false; }
    bool serial_write_bytes(const uint8_t *, uint16_t) override { return false; }
    uint16_t serial_read_bytes(uint8_t *, uint16_t) override { return 0; }
    void serial_end(void) override {}
    void set_output_mode(uint32_t, enum output_mode) override {}
    enum output_mode get_output_mode(uint32_t &mask) override { return MODE_PWM_NONE; }
    bool get_output_mode_banner(char[], uint8_t) const override { return false; }
    uint32_t get_disabled_channels(uint32_t) override { return 0; }
    void set_default_rate(uint16_t) override {}
    void set_telem_request_mask(uint32_t) override {}
    void set_bidir_dshot_mask(uint32_t) override {}
    void set_active_escs_mask(uint32_t) override {}
    void set_dshot_rate(uint8_t, uint16_t) override {}
    void set_dshot_esc_type(DshotEscType) override {}
    DshotEscType get_dshot_esc_type() const override { return DSHOT_ESC_NONE; }
    void send_dshot_command(uint8_t, uint8_t, uint32_t, uint16_t, bool) override {}
    bool set_serial_led_num_LEDs(const uint16_t, uint8_t, output_mode, uint32_t) override { return false; }
    void set_serial_led_rgb_data(const uint16_t, int8_t, uint8_t, uint8_t, uint8_t) override {}
    void serial_led_send(const uint16_t) override {}
    void timer_info(ExpandingString &) override {}
};

TEST(RCOutputHelpers, BannerEntriesAndTruncation)
{
    BannerOutput out;
    // The helper appends behind the text already there, so the buffer has to start as a terminated
    // string.
    char banner[40] = "RCOut:";
    out.append_to_banner(banner, sizeof(banner), RCOutput::MODE_PWM_NORMAL, 1, 4);
    // First and last channel are the same here, so a single number is printed instead of 5-5.
    out.append_to_banner(banner, sizeof(banner), RCOutput::MODE_PWM_DSHOT600, 5, 5);
    EXPECT_STREQ("RCOut: PWM:1-4 DS600:5", banner);

    // Twelve bytes hold eleven characters and the terminator. The entry OS125:1-8 is therefore cut
    // after OS12, and the text stays terminated.
    char small[12] = "RCOut:";
    out.append_to_banner(small, sizeof(small), RCOutput::MODE_PWM_ONESHOT125, 1, 8);
    EXPECT_STREQ("RCOut: OS12", small);
}

TEST(RCOutputHelpers, EscScaling)
{
    BannerOutput out;
    // The range maps linearly to -1 to 1, with the middle at 0: 500 above or below 1500 is a full
    // unit. The limits have to be set before anything is scaled.
    out.set_esc_scaling(1000, 2000);
    EXPECT_FLOAT_EQ(-1.0f, out.scale_esc_to_unity(1000));
    EXPECT_FLOAT_EQ(0.0f, out.scale_esc_to_unity(1500));
    EXPECT_FLOAT_EQ(1.0f, out.scale_esc_to_unity(2000));
}

} // namespace
