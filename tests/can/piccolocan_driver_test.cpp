// The PiccoloCAN driver's command passes on the simulated bus, against frames worked out by
// hand, and the devices' reports coming back.
#include <gtest/gtest.h>

#include <vector>

#include "core/can/ZV_PiccoloCAN.h"
#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "platform/can/CANIface.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/can/can_test_support.h"

struct PiccoloCANTestAccess {
    static void start_without_thread(ZV_PiccoloCAN &p) { p._initialized = true; }
    static void set_rates(ZV_PiccoloCAN &p, int16_t esc_hz, int16_t srv_hz)
    {
        p._esc_hz.set(esc_hz);
        p._srv_hz.set(srv_hz);
    }
    static int16_t esc_rate(const ZV_PiccoloCAN &p) { return p._esc_hz.get(); }
    static int16_t srv_rate(const ZV_PiccoloCAN &p) { return p._srv_hz.get(); }
};

namespace {

struct Frame {
    uint32_t id;
    std::vector<uint8_t> data;
    bool operator==(const Frame &o) const { return id == o.id && data == o.data; }
};

std::ostream &operator<<(std::ostream &os, const Frame &f)
{
    os << std::hex << f.id << ":";
    for (uint8_t b : f.data) {
        os << " " << int(b);
    }
    return os;
}

struct Rig {
    ChibiOS::CANIface iface{0};
    mcu::sim::CanTestNode node;
    std::vector<Frame> heard;
    // The servo set's ESC telemetry reader reports to the store, which must come first.
    ZV_ESC_Telem esc_telem;
    SRV_Channels srv;
    ZV_PiccoloCAN pcan;
    Rig()
    {
        node.on_receive([this](const mcu::sim::CanWireFrame &f) {
            heard.push_back(Frame{f.id, std::vector<uint8_t>(f.data, f.data + f.dlc)});
        });
        node.attach();
    }
    ~Rig() { node.detach(); }
    void start()
    {
        ASSERT_TRUE(iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        ASSERT_TRUE(pcan.add_interface(&iface));
        PiccoloCANTestAccess::start_without_thread(pcan);
    }
    // Outputs 0 and 1 drive motors 1 and 2 at these pulses.
    void motors(uint16_t m1, uint16_t m2)
    {
        SRV_Channels::srv_channel(0)->set_function(SRV_Channel::k_motor1);
        SRV_Channels::srv_channel(1)->set_function(SRV_Channel::k_motor1 + 1);
        SRV_Channels::update_aux_servo_function();
        SRV_Channels::srv_channel(0)->set_output_pwm(m1);
        SRV_Channels::srv_channel(1)->set_output_pwm(m2);
    }
    // An ESC's status A: mode, status bytes, command, RPM.
    bool report(uint8_t address, uint8_t status0, uint16_t rpm)
    {
        const uint8_t d[7] = {3, status0, 0, 0x05, 0xDC, uint8_t(rpm >> 8), uint8_t(rpm)};
        return pcan.handle_frame(
            ZV_HAL::CANFrame(piccolo::frame_id(piccolo::ESC_STATUS_A, piccolo::DEVICE_ESC, address) |
                                 ZV_HAL::CANFrame::FlagEFF,
                             d, 7));
    }
    void pass()
    {
        heard.clear();
        pcan.send_esc_messages();
        hal.scheduler->delay(2);
    }
};

} // namespace

TEST(PiccoloCANDriver, DisarmedOnlyDisablesArmedCommandsTheActiveGroup)
{
    can_test::power_up();
    Rig r;
    board_test::run([&] {
        r.start();
        r.motors(1100, 1200);
        hal.util->set_soft_armed(false);
        r.pcan.update();
        r.pass();
        ASSERT_EQ(r.heard.size(), 1u);
        EXPECT_EQ(r.heard[0], (Frame{0x072020FF, {}}));

        // Armed, ESCs 0 and 1 active and not heard: group 0's command packet to all, 1100 and
        // 1200 us, the other two slots left alone.
        hal.util->set_soft_armed(true);
        r.pcan.update();
        r.pass();
        ASSERT_EQ(r.heard.size(), 1u);
        EXPECT_EQ(r.heard[0], (Frame{0x070020FF, {0x04, 0x4C, 0x04, 0xB0, 0x7F, 0xFF, 0x7F, 0xFF}}));
        // Nothing new from the main thread: nothing to send.
        r.pass();
        EXPECT_TRUE(r.heard.empty());

        // ESC 2 (address 2) reports its software inhibit bit: it gets an enable packet and no
        // command.
        ASSERT_TRUE(r.report(2, 0x40, 0));
        r.pcan.update();
        r.pass();
        ASSERT_EQ(r.heard.size(), 2u);
        EXPECT_EQ(r.heard[0], (Frame{0x07212002, {}}));
        EXPECT_EQ(r.heard[1], (Frame{0x070020FF, {0x04, 0x4C, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF}}));
        hal.util->set_soft_armed(false);
    });
}

TEST(PiccoloCANDriver, PresenceAndThePreArmCheck)
{
    can_test::power_up();
    Rig r;
    board_test::run([&] {
        r.start();
        r.motors(1000, 1000);
        char text[50] = {};
        // During the first 2 s every device counts as present.
        EXPECT_TRUE(r.pcan.pre_arm_check(text, sizeof(text)));
        hal.scheduler->delay(2100);
        EXPECT_FALSE(r.pcan.pre_arm_check(text, sizeof(text)));
        EXPECT_STREQ(text, "ESC 1 not detected");
        ASSERT_TRUE(r.report(1, 0x00, 5000));
        EXPECT_FALSE(r.pcan.pre_arm_check(text, sizeof(text)));
        EXPECT_STREQ(text, "ESC 2 not detected");
        ASSERT_TRUE(r.report(2, 0x80, 0));
        EXPECT_FALSE(r.pcan.pre_arm_check(text, sizeof(text)));
        EXPECT_STREQ(text, "ESC 2 is hardware inhibited");
        ASSERT_TRUE(r.report(2, 0x00, 0));
        EXPECT_TRUE(r.pcan.pre_arm_check(text, sizeof(text))) << text;

        // Frames of another group, standard frames, address 0 and other devices are not taken.
        const uint8_t d[7] = {};
        EXPECT_FALSE(r.pcan.handle_frame(ZV_HAL::CANFrame(0x06802001 | ZV_HAL::CANFrame::FlagEFF, d, 7)));
        EXPECT_FALSE(r.pcan.handle_frame(ZV_HAL::CANFrame(0x123, d, 7)));
        EXPECT_FALSE(r.pcan.handle_frame(ZV_HAL::CANFrame(0x07802000 | ZV_HAL::CANFrame::FlagEFF, d, 7)));
        EXPECT_FALSE(r.pcan.handle_frame(ZV_HAL::CANFrame(0x07804001 | ZV_HAL::CANFrame::FlagEFF, d, 7)));
    });
}

TEST(PiccoloCANDriver, RatesAreClampedToOneToFiveHundredHertz)
{
    ZV_PiccoloCAN p;
    PiccoloCANTestAccess::set_rates(p, 0, 1000);
    p.clamp_rates();
    EXPECT_EQ(PiccoloCANTestAccess::esc_rate(p), 1);
    EXPECT_EQ(PiccoloCANTestAccess::srv_rate(p), 500);
}
