// The decoders whose receivers take telemetry back on the wire: frames built by hand (or by
// the world's receiver encoders), their link figures, their replies on a port, and the SRXL2
// bus layer.
#include <gtest/gtest.h>

#include "core/math/crc.h"
#include "lib/srxl2/srxl2.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"
#include "platform/rcin/ZV_RCProtocol_CRSF.h"
#include "platform/rcin/ZV_RCProtocol_DSM.h"
#include "platform/rcin/ZV_RCProtocol_IBUS.h"
#include "platform/rcin/ZV_RCProtocol_PPMSum.h"
#include "platform/rcin/ZV_RCProtocol_SBUS.h"
#include "platform/rcin/ZV_RCProtocol_SRXL.h"
#include "platform/rcin/ZV_RCProtocol_ST24.h"
#include "platform/rcin/ZV_RCProtocol_SUMD.h"
#include "platform/rcin/ZV_RCProtocol_FPort.h"
#include "platform/rcin/ZV_RCProtocol_FPort2.h"
#include "platform/rcin/ZV_RCProtocol_GHST.h"
#include "platform/rcin/ZV_RCProtocol_SRXL2.h"
#include "sim/rc/RCFrames.h"
#include "tests/rcin/rcin_test_support.h"

using namespace rcin_test;
namespace rc = zavik::rc;

namespace {

// Gives each channel its own value, 60 us above the one before, so a swapped or shifted channel
// misses the 1 us tolerance the tests allow.
rc::Channels ramp()
{
    rc::Channels us;
    for (uint8_t i = 0; i < rc::NUM_CHANNELS; i++) {
        us[i] = uint16_t(1000 + 60 * i);
    }
    return us;
}

// Drives one decoder at a time on a clock that moves only when the test moves it. No port is
// attached, and failsafe is read back from front.
struct AnsweringTest : ::testing::Test {
    TestEnv env;
    ZV_RCProtocol front;
    void SetUp() override
    {
        now_us = 1000000;
        front.init(env);
    }
    void feed(ZV_RCProtocol_Backend &b, const rc::Bytes &frame, uint32_t baud, uint32_t gap_us = 10000)
    {
        // The pause comes before the frame, so its first byte follows silence even when feeds run
        // back to back.
        now_us += gap_us;
        for (uint8_t byte : frame) {
            b.process_byte(byte, baud);
            now_us += 20;
        }
    }
    std::vector<uint16_t> channels(const ZV_RCProtocol_Backend &b)
    {
        std::vector<uint16_t> v(b.num_channels());
        b.read(v.data(), uint8_t(v.size()));
        return v;
    }
};

TEST_F(AnsweringTest, CrsfPackedChannelsAndBadFrameBeforeAGoodOne)
{
    ZV_RCProtocol_CRSF *crsf = ZV_RCProtocol_CRSF::get_singleton();
    ASSERT_NE(crsf, nullptr);
    const rc::Channels us = ramp();
    rc::Bytes bad = rc::crsf_channels_frame(us);
    bad[5] ^= 0x10;
    rc::Bytes both = bad;
    const rc::Bytes good = rc::crsf_channels_frame(us);
    both.insert(both.end(), good.begin(), good.end());
    // One feed means no pause between the two frames: the decoder has to find the second start
    // from the bytes alone, not from a gap.
    feed(*crsf, both, 416666);
    ASSERT_EQ(crsf->get_rc_frame_count(), 1u) << "the good frame is found behind the bad one";
    const std::vector<uint16_t> v = channels(*crsf);
    ASSERT_EQ(v.size(), 18u);
    for (uint8_t i = 0; i < 16; i++) {
        EXPECT_NEAR(v[i], us[i], 1) << i;
    }
    // Another baud, or a frame too long for the buffer, gives nothing.
    feed(*crsf, good, 115200);
    // 61 payload bytes with type and CRC make a length of 63, or 65 bytes on the wire once address
    // and length are added.
    rc::Bytes longest = rc::crsf_frame(0x16, rc::Bytes(61, 0));
    longest[1] = 63;
    feed(*crsf, longest, 416666);
    EXPECT_EQ(crsf->get_rc_frame_count(), 1u);
}

TEST_F(AnsweringTest, CrsfLinkStatisticsGiveRssiAndLinkQuality)
{
    ZV_RCProtocol_CRSF &crsf = *ZV_RCProtocol_CRSF::get_singleton();
    struct Case {
        uint8_t ant1, ant2, lq, antenna;
        uint32_t options;
        int16_t rssi;
    };
    // The second case has a strong antenna 2 that is not active and still expects 0, so the active
    // antenna counts, not the better one. In the last case a quality of 100 shows as 250, where
    // the -60 dBm of antenna 1 would show as 219.
    const Case cases[] = {
        {60, 90, 80, 0, 0, 219},    // -60 dBm on antenna 1
        {130, 40, 80, 0, 0, 0},     // below -120 dBm
        {90, 40, 80, 1, 0, 255},    // antenna 2 active: -40 dBm
        {60, 60, 100, 0, ZV_RCProtocol::OPTION_USE_LQ_AS_RSSI, 250},
    };
    for (const Case &c : cases) {
        env.options = c.options;
        crsf.update();
        feed(crsf, rc::crsf_link_statistics_frame(c.ant1, c.ant2, c.lq, c.antenna, 20), 416666);
        feed(crsf, rc::crsf_channels_frame(ramp()), 416666);
        EXPECT_EQ(crsf.get_RSSI(), c.rssi) << int(c.ant1);
        EXPECT_EQ(crsf.get_rx_link_quality(), c.lq);
        EXPECT_EQ(crsf.rf_mode(), 14) << "RF mode held to 14";
    }
    // Receiver link statistics: RSSI in percent, link quality kept.
    env.options = 0;
    crsf.update();
    // The second byte is a percentage: 50 * 255 / 100 gives 127. The quality of 100 checked below
    // is left over from the last case above, since this frame does not change it.
    feed(crsf, rc::crsf_frame(0x1C, {70, 50, 10, 0, 0}), 416666);
    feed(crsf, rc::crsf_channels_frame(ramp()), 416666);
    EXPECT_EQ(crsf.get_RSSI(), 127);
    EXPECT_EQ(crsf.get_rx_link_quality(), 100);
}

TEST_F(AnsweringTest, CrsfSubsetChannelsStayWithinTheirData)
{
    ZV_RCProtocol_CRSF &crsf = *ZV_RCProtocol_CRSF::get_singleton();
    feed(crsf, rc::crsf_channels_frame(ramp()), 416666);
    const uint16_t before5 = channels(crsf)[5 + 4];
    // First channel 5, 13-bit values: 8 data bytes hold four whole values; the fifth would be
    // made of the last 12 bits and the CRC.
    rc::Bytes payload = {uint8_t(5 | (3 << 5))};
    // Values are packed from the lowest bit up, at shifts 0, 13, 26 and 39, which fills 52 of the
    // 64 bits and leaves the top 12 at zero. The bytes then go out lowest first.
    uint64_t bits = 0;
    for (uint64_t i = 0; i < 4; i++) {
        bits |= uint64_t(4000) << (13 * i);
    }
    for (int i = 0; i < 8; i++) {
        payload.push_back(uint8_t(bits >> (8 * i)));
    }
    feed(crsf, rc::crsf_frame(0x17, payload), 416666);
    const std::vector<uint16_t> v = channels(crsf);
    for (uint8_t i = 5; i < 9; i++) {
        // A 13-bit step is an eighth of a microsecond: 4000 / 8 = 500 above the base of 988, so
        // 1488.
        EXPECT_EQ(v[i], 988 + 500) << i;
    }
    EXPECT_EQ(v[9], before5) << "no channel from the CRC";
}

TEST_F(AnsweringTest, GhstChannelFramesReportAndLinkFramesWait)
{
    ZV_RCProtocol_GHST &ghst = *ZV_RCProtocol_GHST::get_singleton();
    rc::Channels us = ramp();
    for (uint8_t i = 4; i < 16; i++) {
        // Index 4 gets 880 + 5 * 48 = 1120 and index 15 gets 1505. A value between the steps would
        // be rounded and could miss the 1 us tolerance.
        us[i] = uint16_t(880 + 5 * (20 + 7 * i));  // on the 5 us steps of the 8-bit channels
    }
    feed(ghst, rc::ghst_channels_frame(us, 0x10), 420000);
    ASSERT_EQ(ghst.get_rc_frame_count(), 1u);
    std::vector<uint16_t> v = channels(ghst);
    ASSERT_EQ(v.size(), 16u);
    for (uint8_t i = 0; i < 8; i++) {
        EXPECT_NEAR(v[i], us[i], 1) << i;
    }
    // Link statistics store channels 1..4 and the link but report nothing.
    rc::Channels moved = us;
    moved[0] = 1900;
    // The low digit of 0x25 is the RF mode, 5, which is read at once. Quality 77 and the RSSI of
    // 60, shown as 219 as for CRSF, are read after the next channels frame.
    feed(ghst, rc::ghst_link_statistics_frame(moved, 77, 60, 0x25), 420000);
    EXPECT_EQ(ghst.get_rc_frame_count(), 1u);
    EXPECT_EQ(ghst.rf_mode(), 5);
    feed(ghst, rc::ghst_channels_frame(us, 0x11), 420000);
    v = channels(ghst);
    EXPECT_EQ(ghst.get_rx_link_quality(), 77);
    EXPECT_EQ(ghst.get_RSSI(), 219);
    EXPECT_NEAR(v[8], us[8], 1);
    // A damaged CRC or a length past 12 drops the frame.
    rc::Bytes bad = rc::ghst_channels_frame(us, 0x12);
    bad.back() ^= 1;
    feed(ghst, bad, 420000);
    rc::Bytes too_long = rc::ghst_channels_frame(us, 0x12);
    too_long[1] = 13;
    feed(ghst, too_long, 420000);
    EXPECT_EQ(ghst.get_rc_frame_count(), 2u);
}

TEST_F(AnsweringTest, FportControlFramesWithStuffingFailsafeAndRssi)
{
    ZV_RCProtocol_FPort fport(front, true);
    rc::Channels us = ramp();
    // 0x7E and 0x7D inside the frame arrive escaped.
    us[0] = 875 + 0x7E * 1000 / 1600;
    struct Case {
        uint8_t flags, rssi;
        bool failsafe;
        int16_t shown_rssi;
    };
    // RSSI is scaled by 5.1 and held at 255: 40 becomes 204, while 100 would be 510. Flag 0x08 is
    // the same failsafe bit as in SBUS.
    const Case cases[] = {{0x00, 40, false, 204}, {0x08, 100, true, 255}};
    for (const Case &c : cases) {
        const uint32_t before = fport.get_rc_frame_count();
        feed(fport, rc::fport_control_frame(us, c.flags, c.rssi), 115200);
        ASSERT_EQ(fport.get_rc_frame_count(), before + 1);
        EXPECT_EQ(front.failsafe_active(), c.failsafe);
        EXPECT_EQ(fport.get_RSSI(), c.shown_rssi);
        const std::vector<uint16_t> v = channels(fport);
        for (uint8_t i = 0; i < 16; i++) {
            // Channels travel as 11-bit SBUS values in steps of 0.625 us, so the expected value is
            // what survives that rounding, not the original.
            EXPECT_NEAR(v[i], rc::sbus_resolution_us(us[i]), 1) << i;
        }
    }
    rc::Bytes bad = rc::fport_control_frame(us, 0, 50);
    bad[10] ^= 0x01;
    feed(fport, bad, 115200);
    EXPECT_EQ(fport.get_rc_frame_count(), 2u) << "bad checksum";
}

TEST_F(AnsweringTest, Fport2ControlFramesOfEachSize)
{
    ZV_RCProtocol_FPort2 fport2(front, true);
    const rc::Channels us = ramp();
    feed(fport2, rc::fport2_control_frame(us, 0x08, 30), 115200);
    ASSERT_EQ(fport2.get_rc_frame_count(), 1u);
    EXPECT_TRUE(front.failsafe_active());
    EXPECT_EQ(fport2.num_channels(), 16);
    EXPECT_NEAR(channels(fport2)[15], rc::sbus_resolution_us(us[15]), 1);
    // An 8-channel frame: length 0x0D, 16 bytes.
    rc::Bytes eight = {0x0D, 0xFF};
    for (int i = 0; i < 11; i++) {
        eight.push_back(0x55);
    }
    eight.push_back(0);
    eight.push_back(50);
    // The length byte stays out of the sum: 14 bytes are covered, from the type byte at index 1 to
    // the RSSI. The size is taken before the checksum is appended.
    eight.push_back(crc_sum8_with_carry(&eight[1], uint8_t(eight.size() - 1)));
    feed(fport2, eight, 115200);
    EXPECT_EQ(fport2.get_rc_frame_count(), 2u);
    EXPECT_EQ(fport2.num_channels(), 8);
    // A control frame whose type byte is not 0xFF is dropped.
    rc::Bytes wrong = rc::fport2_control_frame(us, 0, 30);
    wrong[1] = 0xFE;
    feed(fport2, wrong, 115200);
    EXPECT_EQ(fport2.get_rc_frame_count(), 2u);
}

// The answering decoders on a port the front end scans: lock, then answer the receiver.
struct PortTest : ::testing::Test {
    // Bytes take the whole route here: wire() queues them in the fake port, new_input() reads them
    // and feeds the decoders, and replies land in uart.tx. Tests clear tx just before the frame
    // whose reply they check.
    TestEnv env;
    FakeUart uart;
    ZV_RCProtocol front;
    void SetUp() override
    {
        now_us = 1000000;
        front.init(env);
        front.add_uart(&uart);
    }
    // Frames on the wire, then one front-end tick 1 ms later.
    void wire(const rc::Bytes &bytes)
    {
        uart.rx.insert(uart.rx.end(), bytes.begin(), bytes.end());
        now_us += 1000;
        front.new_input();
    }
};

TEST_F(PortTest, FportAnswersTelemetryRequestsWithOrWithoutPad)
{
    // The option changes between passes without a new init(), so the second pass shows that a
    // locked decoder picks it up while running.
    for (uint32_t options : {0u, ZV_RCProtocol::OPTION_FPORT_PAD}) {
        env.options = options;
        for (int i = 0; i < 3; i++) {
            wire(rc::fport_control_frame(ramp(), 0, 80));
            now_us += 8000;
        }
        ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::FPORT);
        uart.tx.clear();
        wire(rc::fport_downlink_frame(0x10, 0, 0));
        // The pad is one extra byte in front: the message then starts at index 1 and the total
        // grows from 10 to 11 bytes.
        const size_t pad = options != 0 ? 1 : 0;
        ASSERT_EQ(uart.tx.size(), 10u + pad) << "an empty packet: nothing to stuff";
        if (pad != 0) {
            EXPECT_EQ(uart.tx[0], 0xFF);
        }
        EXPECT_EQ(uart.tx[pad], 0x08);
        EXPECT_EQ(uart.tx[pad + 1], 0x81);
        EXPECT_EQ(crc_sum8_with_carry(&uart.tx[pad], 10), 0);
    }
}

TEST_F(PortTest, FportEmptyPollsAreAnsweredTwoInThree)
{
    for (int i = 0; i < 3; i++) {
        wire(rc::fport_control_frame(ramp(), 0, 80));
        now_us += 8000;
    }
    ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::FPORT);
    int answered = 0;
    // Six polls are two whole rounds of three, so four answers are expected wherever in the round
    // the polling starts.
    for (int i = 0; i < 6; i++) {
        uart.tx.clear();
        wire(rc::fport_downlink_frame(0x00, 0, 0));
        answered += uart.tx.empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, 4);
}

TEST_F(PortTest, Fport2AnswersPolls)
{
    for (int i = 0; i < 3; i++) {
        wire(rc::fport2_control_frame(ramp(), 0, 80));
        now_us += 8000;
    }
    ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::FPORT2);
    uart.tx.clear();
    wire(rc::fport2_downlink_frame(0x1B, 0x10, 0, 0));
    ASSERT_EQ(uart.tx.size(), 10u);
    EXPECT_EQ(uart.tx[0], 0x08);
    EXPECT_EQ(uart.tx[1], 0x1B);
    // The sum starts at the id 0x1B, at index 1, because FPort2 leaves the length byte out, unlike
    // FPort above. Checksum included, an intact message gives 0.
    EXPECT_EQ(crc_sum8_with_carry(&uart.tx[1], 9), 0);
}

TEST_F(PortTest, CrsfSendsAQueuedFrameOnlyWhileNoChannelsArrive)
{
    // The scan reaches 416,666 baud after four line settings.
    for (int ms = 0; ms < 4100; ms++) {
        now_us += 1000;
        front.new_input();
    }
    for (int i = 0; i < 3; i++) {
        wire(rc::crsf_channels_frame(ramp()));
        now_us += 3000;
    }
    ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::CRSF);
    ZV_RCProtocol_CRSF &crsf = *ZV_RCProtocol_CRSF::get_singleton();
    // The two payloads differ, 0x11 and 0x22, so the frame finally sent shows that the refused one
    // did not replace the waiting one.
    ASSERT_TRUE(crsf.queue_telemetry(0x08, rc::Bytes(8, 0x11).data(), 8));
    EXPECT_FALSE(crsf.queue_telemetry(0x08, rc::Bytes(8, 0x22).data(), 8)) << "one frame waits at a time";
    uart.tx.clear();
    // Channels keep coming: no slot.
    for (int i = 0; i < 50; i++) {
        wire(rc::crsf_channels_frame(ramp()));
        now_us += 3000;
    }
    EXPECT_TRUE(uart.tx.empty());
    // Half a second without channels: the next quiet moment sends it.
    for (int ms = 0; ms < 600; ms++) {
        now_us += 1000;
        front.new_input();
    }
    const rc::Bytes want = rc::crsf_frame(0x08, rc::Bytes(8, 0x11));
    // An exact match means that the frame goes out once, with nothing repeated or added during the
    // 600 ms.
    EXPECT_EQ(uart.tx, want);
}

TEST_F(PortTest, Srxl2AnswersAReceiverHandshakeAndReportsItsChannels)
{
    const rc::Channels us = ramp();
    wire(rc::srxl2_handshake(0x21, 0x31, 0));
    ZV_RCProtocol_SRXL2 &srxl2 = *ZV_RCProtocol_SRXL2::get_singleton();
    EXPECT_EQ(srxl2.device_id(), ZV_RCProtocol_SRXL2::DEVICE_ID_ANSWERING);
    ASSERT_EQ(rc::srxl2_packet_at(uart.tx.data(), uart.tx.size()), SRXL_HANDSHAKE_SIZE) << "handshake answered";
    EXPECT_EQ(uart.tx[3], 0x31);
    EXPECT_EQ(front.protocol_detected(), ZV_RCProtocol::NONE) << "a handshake carries no channels";
    // The broadcast address 0xFF closes the handshake. Clearing tx after it means that what is
    // found later can only answer the channels frame.
    wire(rc::srxl2_handshake(0x21, 0xFF, 0));
    uart.tx.clear();
    // 0x31 names the device allowed to speak next, and that is what draws the telemetry. With 0 in
    // its place, further down, the port stays quiet.
    wire(rc::srxl2_channels_frame(us, false, 0x31, 50));
    ASSERT_EQ(front.protocol_detected(), ZV_RCProtocol::SRXL2);
    EXPECT_EQ(rc::srxl2_packet_at(uart.tx.data(), uart.tx.size()), SRXL_TELEM_SIZE) << "telemetry asked for";
    uint16_t v[18];
    front.read(v, 18);
    for (uint8_t i = 0; i < 16; i++) {
        EXPECT_NEAR(v[i], us[i], 1) << i;
    }
    EXPECT_EQ(front.get_RSSI(), 127);
    // A bind request goes out in the next reply slot, in place of telemetry.
    front.start_bind();
    // The request must not go out on its own: on a shared bus it waits for a frame that names this
    // device.
    uart.tx.clear();
    wire(rc::srxl2_channels_frame(us, false, 0, 50));
    EXPECT_TRUE(uart.tx.empty()) << "not asked to speak";
    wire(rc::srxl2_channels_frame(us, false, 0x31, 50));
    ASSERT_EQ(rc::srxl2_packet_at(uart.tx.data(), uart.tx.size()), SRXL_BIND_SIZE);
    EXPECT_EQ(uart.tx[1], SRXL_BIND_ID);
    EXPECT_EQ(uart.tx[5], 0xB2);
    // Failsafe positions come from the packet and flag failsafe.
    wire(rc::srxl2_channels_frame(us, true, 0, 50));
    EXPECT_TRUE(front.failsafe_active());
}

TEST_F(PortTest, Srxl2StartsTheHandshakeOnlyWhenItIsTheOnlyProtocol)
{
    // Bit 0 of the mask enables all protocols, so a single protocol's bit sits one above its
    // number. No bytes are received in either pass: what goes out is unprompted.
    for (uint32_t protocols : {1u, 1u << (ZV_RCProtocol::SRXL2 + 1)}) {
        ZV_RCProtocol_SRXL2 &srxl2 = *ZV_RCProtocol_SRXL2::get_singleton();
        // Both passes share one front end and one singleton. The mask for all protocols comes
        // first, so it is not checked against an id left over from a started handshake.
        env.protocols = protocols;
        uart.tx.clear();
        for (int ms = 0; ms < 400; ms++) {
            now_us += 1000;
            front.new_input();
        }
        const bool alone = protocols != 1u;
        EXPECT_EQ(srxl2.device_id() == ZV_RCProtocol_SRXL2::DEVICE_ID_STARTING, alone);
        EXPECT_EQ(rc::srxl2_packet_at(uart.tx.data(), uart.tx.size()) == SRXL_HANDSHAKE_SIZE, alone)
            << "RC_PROTOCOLS " << protocols;
    }
}

TEST_F(PortTest, ScanningCyclesTheSixLineSettings)
{
    for (int ms = 0; ms < 6600; ms++) {
        now_us += 1000;
        front.new_input();
    }
    // Six settings and then the first again, which shows that the scan wraps round. The first two
    // share a baud and differ only in inversion.
    const std::vector<uint32_t> bauds = {115200, 115200, 100000, 200000, 416666, 2000000, 115200};
    ASSERT_GE(uart.begins.size(), bauds.size());
    for (size_t i = 0; i < bauds.size(); i++) {
        EXPECT_EQ(uart.begins[i], bauds[i]) << i;
        const bool inverted = i == 1 || i == 2 || i == 3;
        EXPECT_EQ((uart.options_at_begin[i] & ZV_HAL::UARTDriver::OPTION_RXINV) != 0, inverted) << i;
        EXPECT_EQ(uart.parities[i], (i == 2 || i == 3) ? 2 : 0) << i;
    }
}

// While the scan sits at 416,666 baud, CRSF (when told to) or GHST (when CRSF is off) move the
// port to 420,000.
TEST(PortHandshake, CrsfAndGhstReopenAt420000)
{
    struct Case {
        uint32_t options;
        uint32_t protocols;
        bool reopens;
    };
    const uint32_t crsf = 1u << (ZV_RCProtocol::CRSF + 1);
    const uint32_t ghst = 1u << (ZV_RCProtocol::GHST + 1);
    // A mask of 1 includes CRSF, so without the option the port stays at 416,666. GHST moves it
    // when its bit stands without CRSF's, as the last two cases show.
    const Case cases[] = {
        {ZV_RCProtocol::OPTION_CRSF_420000, 1, true},
        {0, 1, false},
        {0, ghst, true},
        {0, ghst | crsf, false},
    };
    for (const Case &c : cases) {
        now_us = 1000000;
        TestEnv env;
        env.options = c.options;
        env.protocols = c.protocols;
        FakeUart uart;
        ZV_RCProtocol front;
        front.init(env);
        front.add_uart(&uart);
        // 4.5 s ends while the scan is on its fifth setting: late enough for 416,666 to have been
        // opened and too early for the sixth to replace the last entry of begins.
        for (int ms = 0; ms < 4500; ms++) {
            now_us += 1000;
            front.new_input();
        }
        ASSERT_FALSE(uart.begins.empty());
        EXPECT_EQ(uart.begins.back() == 420000, c.reopens) << c.options << " " << c.protocols;
    }
}

// Every protocol's stream, fed from the port's bytes alone, is told apart from the others.
TEST(Detection, ByteStreamsPickTheirProtocol)
{
    const rc::Channels us = ramp();
    struct Case {
        uint32_t baud;
        rc::Bytes frame;
        ZV_RCProtocol::rcprotocol_t expect;
    };
    // SBUS and FASTSBUS share one frame and are told apart by baud alone. The six streams at
    // 115,200 have only their framing and checksums to separate them.
    const Case cases[] = {
        {100000, rc::sbus_frame(us, 0), ZV_RCProtocol::SBUS},
        {200000, rc::sbus_frame(us, 0), ZV_RCProtocol::FASTSBUS},
        {115200, rc::ibus_frame(us), ZV_RCProtocol::IBUS},
        {115200, rc::sumd_frame(us, 0x01), ZV_RCProtocol::SUMD},
        {115200, rc::srxl_frame(us), ZV_RCProtocol::SRXL},
        {115200, rc::st24_frame(us), ZV_RCProtocol::ST24},
        {416666, rc::crsf_channels_frame(us), ZV_RCProtocol::CRSF},
        {420000, rc::ghst_channels_frame(us, 0x10), ZV_RCProtocol::GHST},
        {115200, rc::fport_control_frame(us, 0, 50), ZV_RCProtocol::FPORT},
        {115200, rc::fport2_control_frame(us, 0, 50), ZV_RCProtocol::FPORT2},
    };
    for (const Case &c : cases) {
        // Everything is rebuilt for each case, because a lock won by one stream would shut out the
        // next.
        now_us = 1000000;
        TestEnv env;
        ZV_RCProtocol front;
        front.init(env);
        // Five frames leave room for decoders that want several good ones before they report, and
        // the 12 ms between them is longer than the 8 ms pause SRXL waits for.
        for (int f = 0; f < 5; f++) {
            now_us += 12000;
            for (uint8_t b : c.frame) {
                front.process_byte(b, c.baud);
                now_us += 20;
            }
        }
        EXPECT_EQ(front.protocol_detected(), c.expect) << ZV_RCProtocol::protocol_name_from_protocol(c.expect);
        EXPECT_TRUE(front.detected_with_bytes());
    }
}

// Corrupted, truncated, oversized and random frames go through every decoder without a read
// or write out of bounds (the suite runs this under AddressSanitizer as well).
TEST(Fuzz, EveryDecoderSurvivesDamagedFrames)
{
    const rc::Channels us = ramp();
    const std::vector<rc::Bytes> seeds = {
        rc::sbus_frame(us, 0),           rc::crsf_channels_frame(us),       rc::ghst_channels_frame(us, 0x10),
        rc::ibus_frame(us),              rc::sumd_frame(us, 1),             rc::srxl_frame(us),
        rc::st24_frame(us),              rc::dsm_frame(us, 0),              rc::fport_control_frame(us, 0, 50),
        rc::fport2_control_frame(us, 0, 50), rc::srxl2_channels_frame(us, false, 0, 50),
        rc::srxl2_handshake(0x21, 0x31, 0), rc::crsf_frame(0x17, rc::Bytes(20, 0xFF)),
    };
    const uint32_t bauds[] = {100000, 115200, 200000, 416666, 420000};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed start, so a failing run can be repeated
    // exactly. The upper 16 bits are returned because the low bits of such a generator repeat
    // after short periods.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    now_us = 1000000;
    TestEnv env;
    env.options = ZV_RCProtocol::OPTION_LOG_RAW_DATA;
    ZV_RCProtocol front;
    front.init(env);
    // Each decoder directly, so that none is shut out by another one locking.
    ZV_RCProtocol_PPMSum ppm(front);
    ZV_RCProtocol_IBUS ibus(front);
    ZV_RCProtocol_SBUS sbus(front, ZV_RCProtocol::SBUS, true, 100000);
    ZV_RCProtocol_SBUS sbus_ni(front, ZV_RCProtocol::SBUS_NI, false, 100000);
    ZV_RCProtocol_DSM dsm(front);
    ZV_RCProtocol_SUMD sumd(front);
    ZV_RCProtocol_SRXL srxl(front);
    ZV_RCProtocol_ST24 st24(front);
    ZV_RCProtocol_FPort fport(front, false);
    ZV_RCProtocol_FPort2 fport2(front, false);
    ZV_RCProtocol_Backend *const decoders[] = {&ppm,  &ibus,  &sbus,  &sbus_ni, &dsm,   &sumd,
                                               &srxl, &st24,  &fport, &fport2,  ZV_RCProtocol_CRSF::get_singleton(),
                                               ZV_RCProtocol_GHST::get_singleton(), ZV_RCProtocol_SRXL2::get_singleton()};
    uint32_t frames = 0;
    for (int round = 0; round < 3000; round++) {
        // A fresh copy each round: damage does not build up, and a frame truncated to nothing
        // cannot bring a modulo by zero to the next round.
        rc::Bytes f = seeds[next() % seeds.size()];
        switch (next() % 5) {
        case 0:  // bit damage
            // An odd number of flips cannot cancel out completely, so at least one bit is always
            // wrong.
            for (int k = 0; k < 3; k++) {
                f[next() % f.size()] ^= uint8_t(1u << (next() % 8));
            }
            break;
        case 1:  // truncated
            f.resize(next() % f.size());
            break;
        case 2:  // oversized, with a lying length byte
            // CRSF and GHST keep their length in byte 1 and ST24 in byte 2, so both are
            // overwritten. Up to 89 filler bytes follow, enough to run a 26-byte CRSF frame well
            // past 64.
            if (f.size() > 2) {
                f[1] = uint8_t(next());
                f[2] = uint8_t(next());
            }
            f.resize(f.size() + next() % 90, uint8_t(next()));
            break;
        case 3:  // random bytes
            for (uint8_t &b : f) {
                b = uint8_t(next());
            }
            break;
        // Left whole in about one round in five, which the count at the end relies on.
        default:
            break;
        }
        const uint32_t baud = bauds[next() % 5];
        for (uint8_t b : f) {
            const uint32_t w0 = next() % 300;
            const uint32_t w1 = next() % 300;
            // Each decoder gets the byte and then an unrelated pulse pair, so its two input paths
            // can disturb each other's state.
            for (ZV_RCProtocol_Backend *d : decoders) {
                d->process_byte(b, baud);
                d->process_pulse(w0, w1);
            }
            now_us += next() % 200;
        }
        // Pauses of up to 12 ms fall on both sides of the decoders' frame gaps, so some frames
        // start cleanly and others run on from the last.
        now_us += next() % 12000;
        for (ZV_RCProtocol_Backend *d : decoders) {
            d->update();
            EXPECT_LE(d->num_channels(), 18);
        }
    }
    for (ZV_RCProtocol_Backend *d : decoders) {
        frames += d->get_rc_frame_count();
    }
    // Surviving is not enough: decoders that ignored all input would pass the checks above, so
    // some frames must get through.
    EXPECT_GT(frames, 20u) << "the undamaged frames still decode";
}

} // namespace
