/*
 * Feeds encoded receiver frames to ZV_RCProtocol and checks which protocol it locks on to and what
 * it then reports. Frames arrive either as raw bytes or as high and low pulse widths, and both
 * paths move the shared test clock forward, because lock and silence depend on time. The fixture's
 * environment object supplies the options and the protocol mask and counts requests to switch
 * pulse capture off. Cases that need other options build their own front end inside a loop.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "platform/rcin/ZV_RCProtocol.h"
#include "tests/rcin/rcin_test_support.h"

using namespace rcin_test;

namespace {

// The environment is handed over by reference, so a test may change env.protocols after init and
// expect the front end to follow.
struct FrontEndTest : ::testing::Test {
    TestEnv env;
    ZV_RCProtocol rc;
    void SetUp() override
    {
        now_us = 1000000;
        rc.init(env);
    }
    // Leaves 10 ms of quiet before the frame, which sets it apart from the one before, then spaces
    // the bytes 100 us apart.
    void bytes(const std::vector<uint8_t> &frame, uint32_t baud)
    {
        now_us += 10000;
        for (uint8_t b : frame) {
            rc.process_byte(b, baud);
            now_us += 100;
        }
    }
    // The clock moves before the call, so the decoder sees a time at the end of the high and low
    // pair, as a capture would deliver it.
    void pulses(const std::vector<Pulse> &train)
    {
        for (const Pulse &p : train) {
            now_us += p.first + p.second;
            rc.process_pulse(p.first, p.second);
        }
    }
    // Only channel 0 varies. The others stay at raw 1000, which scales to 875 + 625 = 1500 us.
    std::vector<uint8_t> sbus(uint16_t raw0, uint8_t flags = 0)
    {
        uint16_t raw[16];
        for (int i = 0; i < 16; i++) {
            raw[i] = 1000;
        }
        raw[0] = raw0;
        return sbus_frame(raw, flags);
    }
};

TEST_F(FrontEndTest, SbusPulseTrainLocksAfterThirdFrame)
{
    const auto f = sbus(1200);
    // Two good frames must not be enough on the pulse path; the third, sent below, brings the
    // lock.
    pulses(serial_pulses({f, f}, 100000, true, true, 7000));
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::NONE);
    pulses(serial_pulses({f}, 100000, true, true, 7000));
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::SBUS);
    EXPECT_STREQ(rc.protocol_name(), "SBUS");
    EXPECT_FALSE(rc.detected_with_bytes());
    EXPECT_TRUE(rc.new_input());
    // Reading new_input() clears it, so a second call without another frame returns false.
    EXPECT_FALSE(rc.new_input());
    EXPECT_EQ(rc.num_channels(), 16);
    // Raw 1200 gives 875 + 750 = 1625. For raw 1300 further down, the integer division drops the
    // half: 875 + 812 = 1687.
    EXPECT_EQ(rc.read(0), 875 + 1200 * 1000 / 1600);
    // A lock won from pulses must leave pulse capture running, since that is where the next frames
    // come from.
    EXPECT_EQ(env.pulse_disables, 0);
    // Locked: the next frame is new input at once.
    pulses(serial_pulses({sbus(1300)}, 100000, true, true, 7000));
    EXPECT_TRUE(rc.new_input());
    EXPECT_EQ(rc.read(0), 875 + 1300 * 1000 / 1600);
}

TEST_F(FrontEndTest, ByteProtocolLocksOnFirstFrameAndStopsPulses)
{
    bytes(sumd_frame(0x01, {1100, 1200, 1300, 1400}), 115200);
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::SUMD);
    EXPECT_TRUE(rc.detected_with_bytes());
    EXPECT_EQ(env.pulse_disables, 1);
    EXPECT_TRUE(rc.new_input());
    // The first value on the SUMD wire is read back at index 2, so the decoder reorders channels.
    EXPECT_EQ(rc.read(2), 1100);
    EXPECT_EQ(rc.get_RSSI(), -1);
}

// One front end per case: the decoders with replies exist once at a time.
TEST(FrontEndOptions, LockedProtocolIgnoresOthersUnlessMultiReceiver)
{
    now_us = 1000000;
    uint16_t ch[14];
    for (int i = 0; i < 14; i++) {
        ch[i] = 1500;
    }
    struct Case {
        uint32_t options;
        uint32_t silence_ms;
        ZV_RCProtocol::rcprotocol_t expect;
    };
    const Case cases[] = {
        {0, 50, ZV_RCProtocol::SUMD},
        {0, 500, ZV_RCProtocol::SUMD},
        {ZV_RCProtocol::OPTION_MULTI_RECEIVER, 50, ZV_RCProtocol::SUMD},
        {ZV_RCProtocol::OPTION_MULTI_RECEIVER, 500, ZV_RCProtocol::IBUS},
    };
    // Both the option and a long enough silence are needed to change protocol: 50 ms keeps SUMD
    // even with the option set, and 500 ms keeps it without the option.
    for (const Case &c : cases) {
        ZV_RCProtocol front;
        TestEnv e;
        e.options = c.options;
        front.init(e);
        now_us += 10000;
        for (uint8_t b : sumd_frame(0x01, {1100, 1200, 1300})) {
            front.process_byte(b, 115200);
            now_us += 100;
        }
        // The rest of the case means nothing unless SUMD holds the lock first, hence an assert.
        ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::SUMD);
        now_us += c.silence_ms * 1000;
        for (uint8_t b : ibus_frame(ch)) {
            front.process_byte(b, 115200);
            now_us += 100;
        }
        EXPECT_EQ(front.protocol_detected(), c.expect) << c.options << " " << c.silence_ms;
    }
}

// One front end per case: the decoders with replies exist once at a time.
TEST(FrontEndOptions, FailsafeFramesCountOnlyWithOption)
{
    now_us = 1000000;
    for (uint32_t options : {0u, ZV_RCProtocol::OPTION_FAILSAFE_COUNTS}) {
        ZV_RCProtocol front;
        TestEnv e;
        e.options = options;
        front.init(e);
        now_us += 10000;
        // Status 0x81 marks failsafe, where the other tests send 0x01. The frame still locks the
        // protocol and sets the failsafe flag; the option decides only whether it counts as new
        // input.
        for (uint8_t b : sumd_frame(0x81, {1100, 1200, 1300})) {
            front.process_byte(b, 115200);
            now_us += 100;
        }
        EXPECT_EQ(front.protocol_detected(), ZV_RCProtocol::SUMD);
        EXPECT_TRUE(front.failsafe_active());
        EXPECT_EQ(front.new_input(), options != 0);
    }
}

TEST_F(FrontEndTest, ProtocolMaskSelectsDecoders)
{
    // Protocol p is enabled by bit p + 1. Bit 0 alone, the default in TestEnv, lets both SBUS and
    // SUMD through in the other tests.
    env.protocols = 1u << (ZV_RCProtocol::IBUS + 1);
    bytes(sumd_frame(0x01, {1100, 1200, 1300}), 115200);
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::NONE);
    uint16_t ch[14] = {};
    bytes(ibus_frame(ch), 115200);
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::IBUS);
    // Disabling the detected protocol drops it.
    env.protocols = 1u << (ZV_RCProtocol::SUMD + 1);
    bytes(sumd_frame(0x01, {1100, 1200, 1300}), 115200);
    // The 300 ms of silence lets the old lock lapse. Only the state after the second SUMD frame is
    // checked, so the test does not fix what the first one does.
    now_us += 300000;
    bytes(sumd_frame(0x01, {1100, 1200, 1300}), 115200);
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::SUMD);
}


// Two protocol values can share a name, as SBUS_NI does with SBUS, so a name does not identify a
// protocol. NONE yields a null pointer, which callers must not print unchecked.
TEST(RCProtocolNames, TableAndNone)
{
    EXPECT_STREQ(ZV_RCProtocol::protocol_name_from_protocol(ZV_RCProtocol::SBUS_NI), "SBUS");
    EXPECT_STREQ(ZV_RCProtocol::protocol_name_from_protocol(ZV_RCProtocol::FASTSBUS), "FastSBUS");
    EXPECT_STREQ(ZV_RCProtocol::protocol_name_from_protocol(ZV_RCProtocol::DRONECAN), "DroneCAN");
    EXPECT_EQ(ZV_RCProtocol::protocol_name_from_protocol(ZV_RCProtocol::NONE), nullptr);
}

} // namespace
