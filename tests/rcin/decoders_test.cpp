/*
 * Feeds hand-built frames and pulse trains to single RC decoders and checks the channel values,
 * frame counts and failsafe state that come out. Decoders are built directly on a front-end
 * object, so no port scan or protocol lock takes part, and failsafe is read back from that object.
 * Time is the shared now_us, which the tests move by hand. The pauses matter as much as the bytes,
 * because several decoders accept a frame start only after silence.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/math/crc.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"
#include "platform/rcin/ZV_RCProtocol_DSM.h"
#include "platform/rcin/ZV_RCProtocol_IBUS.h"
#include "platform/rcin/ZV_RCProtocol_PPMSum.h"
#include "platform/rcin/ZV_RCProtocol_SBUS.h"
#include "platform/rcin/ZV_RCProtocol_SRXL.h"
#include "platform/rcin/ZV_RCProtocol_ST24.h"
#include "platform/rcin/ZV_RCProtocol_SUMD.h"
#include "tests/rcin/rcin_test_support.h"

using namespace rcin_test;

namespace {

struct DecoderTest : ::testing::Test {
    TestEnv env;
    ZV_RCProtocol front;
    void SetUp() override
    {
        now_us = 1000000;
        env = TestEnv();
    }
    // Bytes spacing_us apart after a 10 ms gap.
    void feed(ZV_RCProtocol_Backend &b, const std::vector<uint8_t> &frame, uint32_t baud, uint32_t spacing_us = 100)
    {
        now_us += 10000;
        for (uint8_t byte : frame) {
            b.process_byte(byte, baud);
            now_us += spacing_us;
        }
    }
    std::vector<uint16_t> channels(const ZV_RCProtocol_Backend &b)
    {
        std::vector<uint16_t> v(b.num_channels());
        b.read(v.data(), uint8_t(v.size()));
        return v;
    }
};

TEST_F(DecoderTest, SbusFramesDecodeAndFlagFailsafe)
{
    struct Case {
        uint16_t raw0;
        uint8_t flags;
        uint16_t expect0;
        bool failsafe;
    };
    // Raw 1024 gives 875 + 640 = 1515 and 2047 gives 2154. The cases share one front, so the last
    // one also shows that failsafe is cleared after the case before it raised it.
    const Case cases[] = {
        {1024, 0x00, 875 + 1024 * 1000 / 1600, false},
        {2047, 0x00, 875 + 2047 * 1000 / 1600, false},
        {1024, 0x08, 875 + 1024 * 1000 / 1600, true},  // failsafe flag
        {0, 0x00, 875, true},                          // throttle below 876 us
        {1024, 0x04, 875 + 1024 * 1000 / 1600, false}, // lost-frame flag alone is not failsafe
    };
    for (const Case &c : cases) {
        ZV_RCProtocol_SBUS sbus(front, ZV_RCProtocol::SBUS, true, 100000);
        uint16_t raw[16];
        for (int i = 0; i < 16; i++) {
            raw[i] = uint16_t(200 + 100 * i);
        }
        raw[0] = c.raw0;
        feed(sbus, sbus_frame(raw, c.flags), 100000);
        ASSERT_EQ(sbus.get_rc_frame_count(), 1u);
        const auto v = channels(sbus);
        ASSERT_EQ(v.size(), 16u);
        EXPECT_EQ(v[0], c.expect0);
        EXPECT_EQ(v[15], 875 + 1700 * 1000 / 1600);
        EXPECT_EQ(front.failsafe_active(), c.failsafe);
        // A failsafe frame is counted and its channels stored, yet it does not pass as new input.
        EXPECT_EQ(sbus.new_input(), !c.failsafe);
    }
}

TEST_F(DecoderTest, SbusRefusesWrongBaudTruncatedAndUnframedBytes)
{
    ZV_RCProtocol_SBUS sbus(front, ZV_RCProtocol::SBUS, true, 100000);
    uint16_t raw[16] = {};
    auto f = sbus_frame(raw, 0);
    feed(sbus, f, 115200);
    // 24 of 25 bytes, one short of the end byte 0x00. The next feed begins with 0x00, so these
    // bytes must be dropped at the 10 ms gap or they would complete a frame.
    feed(sbus, std::vector<uint8_t>(f.begin(), f.begin() + 24), 100000);
    // Start byte not first after the gap.
    std::vector<uint8_t> shifted = {0x00};
    shifted.insert(shifted.end(), f.begin(), f.end());
    feed(sbus, shifted, 100000);
    EXPECT_EQ(sbus.get_rc_frame_count(), 0u);
}

TEST_F(DecoderTest, IbusChecksumAndMarkers)
{
    uint16_t ch[14];
    for (int i = 0; i < 14; i++) {
        ch[i] = uint16_t(1000 + 50 * i);
    }
    ZV_RCProtocol_IBUS ibus(front);
    feed(ibus, ibus_frame(ch), 115200);
    ASSERT_EQ(ibus.get_rc_frame_count(), 1u);
    EXPECT_EQ(channels(ibus), std::vector<uint16_t>(ch, ch + 14));
    EXPECT_FALSE(front.failsafe_active());

    auto bad_sum = ibus_frame(ch);
    bad_sum[31] ^= 1;
    auto bad_marker = ibus_frame(ch);
    bad_marker[1] = 0x41;
    feed(ibus, bad_sum, 115200);
    feed(ibus, bad_marker, 115200);
    EXPECT_EQ(ibus.get_rc_frame_count(), 1u);

    ch[3] |= 0x2000;  // high nibble of channel 4 marks failsafe
    feed(ibus, ibus_frame(ch), 115200);
    EXPECT_EQ(ibus.get_rc_frame_count(), 2u);
    EXPECT_TRUE(front.failsafe_active());
    // 1150 is 0x47E and fits in the low 12 bits, so masking off the marker 0x2 above them gives
    // the value back.
    EXPECT_EQ(ibus.read(3), 1150);
}

TEST_F(DecoderTest, SumdFrames)
{
    struct Case {
        uint8_t status;
        std::vector<uint16_t> us;
        bool accepted;
        std::vector<uint16_t> expect;
        bool failsafe;
    };
    std::vector<uint16_t> many(32);
    for (int i = 0; i < 32; i++) {
        many[i] = uint16_t(1000 + 10 * i);
    }
    std::vector<uint16_t> many_expect(many.begin(), many.begin() + 18);
    std::swap(many_expect[0], many_expect[1]);  // 1010,1000,1020 -> 1010,1020,1000
    std::swap(many_expect[1], many_expect[2]);
    // With more than two channels the first one sent moves to third place. Status 0x81 still
    // delivers channels, but with failsafe, while status 0x02 and a frame of a single channel are
    // refused.
    const Case cases[] = {
        {0x01, {1100, 1200, 1300, 1400}, true, {1200, 1300, 1100, 1400}, false},
        {0x81, {1100, 1200, 1300, 1400}, true, {1200, 1300, 1100, 1400}, true},
        {0x01, {1100, 1200}, true, {1100, 1200}, false},  // two channels are not reordered
        {0x01, many, true, many_expect, false},
        {0x02, {1100, 1200, 1300, 1400}, false, {}, false},
        {0x01, {1100}, false, {}, false},
    };
    for (const Case &c : cases) {
        // 32 channels make 3 + 64 + 2 = 69 bytes: about 6 ms at 87 us each but 3.45 ms at 50 us.
        ZV_RCProtocol_SUMD sumd(front);
        // A 32-channel frame outlasts the 5 ms frame limit at 115,200 baud: sent faster here
        // to show the frame buffer holds it.
        feed(sumd, sumd_frame(c.status, c.us), 115200, c.us.size() > 20 ? 50 : 87);
        ASSERT_EQ(sumd.get_rc_frame_count(), c.accepted ? 1u : 0u) << int(c.status) << " " << c.us.size();
        if (c.accepted) {
            EXPECT_EQ(channels(sumd), c.expect);
            EXPECT_EQ(front.failsafe_active(), c.failsafe);
        }
    }
}

TEST_F(DecoderTest, SumdRefusesBadCrcAndSlowFrames)
{
    ZV_RCProtocol_SUMD sumd(front);
    auto f = sumd_frame(0x01, {1100, 1200, 1300});
    auto bad = f;
    bad.back() ^= 0x80;
    feed(sumd, bad, 115200);
    // Longer than 5 ms from the header.
    now_us += 10000;
    // The bytes are intact and 6 ms are inserted after the fourth, so only the time limit can
    // refuse the frame. The normal feed that follows shows that the decoder recovers.
    for (size_t i = 0; i < f.size(); i++) {
        sumd.process_byte(f[i], 115200);
        now_us += i == 3 ? 6000 : 100;
    }
    EXPECT_EQ(sumd.get_rc_frame_count(), 0u);
    feed(sumd, f, 115200);
    EXPECT_EQ(sumd.get_rc_frame_count(), 1u);
}

TEST_F(DecoderTest, SrxlVersion1AndCrc)
{
    uint16_t raw[12];
    for (int i = 0; i < 12; i++) {
        raw[i] = uint16_t(i * 300);
    }
    ZV_RCProtocol_SRXL srxl(front);
    auto f = srxl_v1_frame(raw);
    auto bad = f;
    bad[5] ^= 1;
    feed(srxl, bad, 115200);
    EXPECT_EQ(srxl.get_rc_frame_count(), 0u);
    feed(srxl, f, 115200);
    ASSERT_EQ(srxl.get_rc_frame_count(), 1u);
    const auto v = channels(srxl);
    ASSERT_EQ(v.size(), 12u);
    for (int i = 0; i < 12; i++) {
        // The 12-bit range maps to 800 to 2199 us: raw 3300 gives 4620000 / 4096 = 1127, so 1927.
        EXPECT_EQ(v[i], ((raw[i] * 1400u) >> 12) + 800u);
    }
    // A frame right after the last byte (no 8 ms gap) is ignored.
    for (uint8_t b : f) {
        srxl.process_byte(b, 115200);
        now_us += 100;
    }
    EXPECT_EQ(srxl.get_rc_frame_count(), 1u);
}

TEST_F(DecoderTest, St24PacketsAndLongestLength)
{
    ZV_RCProtocol_ST24 st24(front);
    // raw * 1000 / 4095 is added to 999, so 4095 gives 1999 and 1000 gives 1243. Packet type 0
    // carries these 12 channels, while type 1 further down carries 18.
    std::vector<uint16_t> raw = {0, 4095, 2048, 1000, 0, 0, 0, 0, 0, 0, 0, 0};
    feed(st24, st24_frame(0, raw), 115200);
    ASSERT_EQ(st24.get_rc_frame_count(), 1u);
    const auto v = channels(st24);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[0], 999);
    EXPECT_EQ(v[1], 1999);
    EXPECT_EQ(v[2], 999 + 500);
    EXPECT_EQ(v[3], 999 + 244);

    auto bad = st24_frame(0, raw);
    bad.back() ^= 1;
    feed(st24, bad, 115200);
    // The longest packet, of a type carrying no channels, passes through without harm.
    std::vector<uint8_t> longest = {0x55, 0x55, 66};
    // The length of 66 counts the type, 64 data bytes and the CRC. The CRC itself runs over the
    // length byte and the 65 bytes after it.
    for (int i = 0; i < 65; i++) {
        longest.push_back(uint8_t(i == 0 ? 2 : i));
    }
    longest.push_back(crc_crc8(&longest[2], 66));
    feed(st24, longest, 115200);
    EXPECT_EQ(st24.get_rc_frame_count(), 1u);

    std::vector<uint16_t> raw18(18, 4095);
    feed(st24, st24_frame(1, raw18), 115200);
    EXPECT_EQ(st24.get_rc_frame_count(), 2u);
    EXPECT_EQ(st24.num_channels(), 18);
}

// One DSM frame of 11-bit words.
std::vector<uint8_t> dsm11_frame(const uint16_t value[7])
{
    std::vector<uint8_t> f = {0x00, 0xB2};
    for (int ch = 0; ch < 7; ch++) {
        // The channel number sits from bit 11 up and the value below it: channel 1 at 342 is
        // 0x0956, sent high byte first. Values must stay under 2048 or they would change the
        // channel number.
        const uint16_t w = uint16_t(ch << 11 | value[ch]);
        f.push_back(uint8_t(w >> 8));
        f.push_back(uint8_t(w & 0xFF));
    }
    return f;
}

TEST_F(DecoderTest, Dsm11BitIsRecognisedAfterSixFrames)
{
    ZV_RCProtocol_DSM dsm(front);
    const uint16_t values[7] = {1024, 342, 1706, 1024, 1024, 1024, 1024};
    // Nothing is reported while the word format is unknown, because the same bits read with
    // another shift would give other channels.
    for (int i = 0; i < 6; i++) {
        feed(dsm, dsm11_frame(values), 115200);
        EXPECT_EQ(dsm.get_rc_frame_count(), 0u);
    }
    EXPECT_EQ(dsm.channel_shift(), 11);
    feed(dsm, dsm11_frame(values), 115200);
    ASSERT_EQ(dsm.get_rc_frame_count(), 1u);
    const auto v = channels(dsm);
    ASSERT_EQ(v.size(), 7u);
    // Channels 0, 1, 2 land at 2, 0, 1.
    EXPECT_EQ(v[2], 1500);
    // 342 lies 682 below centre: -682000 / 1700 truncates to -401, so 1099. 1706 lies as far above
    // and gives 1901.
    EXPECT_EQ(v[0], (342 - 1024) * 1000 / 1700 + 1500);
    EXPECT_EQ(v[1], (1706 - 1024) * 1000 / 1700 + 1500);
    // After 200 ms without frames the format is learnt again.
    now_us += 300000;
    feed(dsm, dsm11_frame(values), 115200);
    EXPECT_EQ(dsm.channel_shift(), 0);
    EXPECT_EQ(dsm.get_rc_frame_count(), 0u);
}

TEST_F(DecoderTest, PpmNeedsFiveChannelsBetweenGaps)
{
    struct Case {
        std::vector<uint32_t> widths;
        int reports;
        uint8_t channels;
    };
    // A long width opens and closes each set of channels. The third case drops 500 and 2500,
    // neither a channel nor a gap, which leaves five. In the last, six widths lie between the
    // gaps, so without the reset at 0 they would be reported.
    const Case cases[] = {
        {{3000, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 3000}, 1, 8},
        {{3000, 1000, 1100, 1200, 1300, 3000}, 0, 0},
        {{3000, 1000, 1100, 500, 1200, 2500, 1300, 1400, 3000}, 1, 5},  // odd widths skipped
        {{1000, 1100, 1200, 1300, 1400, 1500, 3000}, 0, 0},            // not yet synchronised
        {{3000, 1000, 1100, 1200, 0, 1300, 1400, 1500, 3000}, 0, 0},    // overrun marker resets
    };
    for (const Case &c : cases) {
        ZV_RCProtocol_PPMSum ppm(front);
        for (uint32_t w : c.widths) {
            // The two parts must add up to the channel's width: 400 us in one and the rest in the
            // other. Two zeros are the overrun marker.
            ppm.process_pulse(w == 0 ? 0 : w - 400, w == 0 ? 0 : 400);
        }
        EXPECT_EQ(int(ppm.get_rc_frame_count()), c.reports);
        EXPECT_EQ(ppm.num_channels(), c.channels);
    }
}

TEST_F(DecoderTest, SerialDecodersReadPulseTrains)
{
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = uint16_t(172 + 100 * i);
    }
    uint16_t ch[14];
    for (int i = 0; i < 14; i++) {
        ch[i] = uint16_t(1000 + 70 * i);
    }
    struct Case {
        std::unique_ptr<ZV_RCProtocol_Backend> decoder;
        std::vector<uint8_t> frame;
        uint32_t baud;
        bool parity;
        bool inverted;
    };
    Case cases[5];
    cases[0] = {std::make_unique<ZV_RCProtocol_SBUS>(front, ZV_RCProtocol::SBUS, true, 100000), sbus_frame(raw, 0),
                100000, true, true};
    cases[1] = {std::make_unique<ZV_RCProtocol_SBUS>(front, ZV_RCProtocol::FASTSBUS, true, 200000),
                sbus_frame(raw, 0), 200000, true, true};
    cases[2] = {std::make_unique<ZV_RCProtocol_SBUS>(front, ZV_RCProtocol::SBUS_NI, false, 100000),
                sbus_frame(raw, 0), 100000, true, false};
    cases[3] = {std::make_unique<ZV_RCProtocol_IBUS>(front), ibus_frame(ch), 115200, false, false};
    // SUMD frames start with low bits right after the gap: the start of the next frame must not
    // be cut short by the idle run before it.
    cases[4] = {std::make_unique<ZV_RCProtocol_SUMD>(front), sumd_frame(0x01, {1100, 1150, 1200, 1250, 1300, 1350}),
                115200, false, false};
    for (Case &c : cases) {
        // Three frames form one train with 7 ms idle between them: the decoder must rebuild bytes
        // from level times and find each start after the pause, losing none.
        for (const Pulse &p : serial_pulses({c.frame, c.frame, c.frame}, c.baud, c.parity, c.inverted, 7000)) {
            c.decoder->process_pulse(p.first, p.second);
        }
        EXPECT_EQ(c.decoder->get_rc_frame_count(), 3u) << c.baud;
    }
    EXPECT_EQ(cases[3].decoder->read(13), ch[13]);
    EXPECT_EQ(cases[0].decoder->read(15), 875 + raw[15] * 1000 / 1600);
}

TEST(Decode11Bit, PacksLittleEndianAndSkipsRemainder)
{
    uint16_t raw[16];
    for (int i = 0; i < 16; i++) {
        raw[i] = uint16_t(i * 131 + 1);
    }
    const auto f = sbus_frame(raw, 0);
    uint16_t out[16] = {};
    ZV_RCProtocol_Backend::decode_11bit_channels(&f[1], 16, out, 1, 1, 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 16), std::vector<uint16_t>(raw, raw + 16));
    uint16_t part[12] = {};
    // Channels are decoded in groups of eight, so asking for 12 fills eight and leaves the rest of
    // part at zero. With a fifth argument of 0, index 7 comes out as the bare offset 1500 although
    // its raw value is 918.
    ZV_RCProtocol_Backend::decode_11bit_channels(&f[1], 12, part, 1, 0, 1500);
    EXPECT_EQ(part[7], 1500);
    EXPECT_EQ(part[8], 0);
}

} // namespace
