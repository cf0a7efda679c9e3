/*
 * Splits MAVlite messages into S.Port packets, joins them again and checks that damaged input
 * yields no message. chunks() encodes and feed() runs packets through a decoder, so a test can
 * drop or alter packets in between. The decoder keeps its place from packet to packet, which is
 * why some tests reuse it after a failure.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "link/telemetry/ZV_Frsky_MAVlite.h"

using ZV_Frsky_Encoding::sport_packet_t;

namespace {

ZV_Frsky_MAVlite_Message param_set(const char *name, float value)
{
    ZV_Frsky_MAVlite_Message msg;
    msg.msgid = 23;
    msg.set_float(value, 0);
    msg.set_string(name, 4);
    return msg;
}

std::vector<sport_packet_t> chunks(const ZV_Frsky_MAVlite_Message &msg)
{
    // Eight is enough: a payload of 31 bytes makes 34 stream bytes, which fit in 7 packets of 5.
    sport_packet_t out[8];
    const uint8_t n = ZV_Frsky_MAVlite_MAVliteToSPort::process(msg, out, 8);
    return std::vector<sport_packet_t>(out, out + n);
}

// Feeds packets; returns how many messages completed, the last in `msg`.
int feed(ZV_Frsky_MAVlite_SPortToMAVlite &decoder, const std::vector<sport_packet_t> &packets,
         ZV_Frsky_MAVlite_Message &msg)
{
    int done = 0;
    for (const sport_packet_t &p : packets) {
        done += decoder.process(msg, p) ? 1 : 0;
    }
    return done;
}

} // namespace

TEST(MAVlite, ChunksCarrySequenceStreamAndChecksum)
{
    // len 2, id 77, payload 0x10 0x20: stream 02 4D 10 20 + checksum (0+2+0x4D+0x10+0x20 = 0x7F)
    ZV_Frsky_MAVlite_Message msg;
    msg.msgid = 77;
    const uint8_t payload[2] = {0x10, 0x20};
    msg.set_bytes(payload, 0, 2);
    const auto packets = chunks(msg);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].frame, 0x32);
    // The low byte is the sequence number 0 and the high byte the first stream byte, the length 2;
    // the other four stream bytes fill data from its low end.
    EXPECT_EQ(packets[0].appid, 0x0200);
    EXPECT_EQ(packets[0].data, 0x7F20104Du);
}

TEST(MAVlite, RoundTripOfEveryLength)
{
    for (uint8_t len = 0; len <= ZV_Frsky_MAVlite_Message::MAX_PAYLOAD; len++) {
        ZV_Frsky_MAVlite_Message msg;
        msg.msgid = 22;
        for (uint8_t i = 0; i < len; i++) {
            msg.set_uint8(uint8_t(0xA0 + i), i);
        }
        const auto packets = chunks(msg);
        // Length, id and checksum add 3 bytes to the payload, and each packet takes 5, rounded up:
        // a payload of 2 fits in one packet, 3 needs two.
        ASSERT_EQ(packets.size(), size_t((len + 3 + 4) / 5)) << int(len);
        ZV_Frsky_MAVlite_SPortToMAVlite decoder;
        ZV_Frsky_MAVlite_Message got;
        ASSERT_EQ(feed(decoder, packets, got), 1) << int(len);
        EXPECT_EQ(got.msgid, 22);
        ASSERT_EQ(got.len, len);
        EXPECT_EQ(memcmp(got.payload, msg.payload, len), 0);
    }
}

TEST(MAVlite, LostMiddlePacketDropsTheMessageUntilTheNextStart)
{
    auto packets = chunks(param_set("VTX_BAND", 2.0f));
    ASSERT_EQ(packets.size(), 3u);
    ZV_Frsky_MAVlite_SPortToMAVlite decoder;
    ZV_Frsky_MAVlite_Message got;
    // Packet 2 arrives where 1 is due, so the message is given up; sequence 0 then restarts the
    // same decoder.
    EXPECT_EQ(feed(decoder, {packets[0], packets[2]}, got), 0);
    EXPECT_EQ(feed(decoder, packets, got), 1);
    char name[17];
    ASSERT_TRUE(got.get_string(name, 4));
    EXPECT_STREQ(name, "VTX_BAND");
}

TEST(MAVlite, BadChecksumIsRefused)
{
    auto packets = chunks(param_set("A", 1.0f));
    packets.back().data ^= 0x01000000;
    // The second packet carries the last float byte in its appid, then the letter and the checksum
    // in the two low bytes of data. This flip turns 'A' (0x41) into 0x40, which no longer fits the
    // checksum.
    packets.back().data ^= 0x00000001;
    ZV_Frsky_MAVlite_SPortToMAVlite decoder;
    ZV_Frsky_MAVlite_Message got;
    EXPECT_EQ(feed(decoder, packets, got), 0);
}

TEST(MAVlite, LengthAboveThePayloadIsRefused)
{
    // sequence 0, length 40, then junk: never writes beyond the payload and never completes
    ZV_Frsky_MAVlite_SPortToMAVlite decoder;
    ZV_Frsky_MAVlite_Message got;
    std::vector<sport_packet_t> packets;
    packets.push_back({0, 0x30, uint16_t(0x00 | (40 << 8)), 0x55555514});
    // The sequence runs on without a gap and brings 50 stream bytes, more than the 43 such a
    // message would take, so no lost packet explains the refusal.
    for (uint8_t seq = 1; seq < 10; seq++) {
        packets.push_back({0, 0x30, uint16_t(seq | 0x5500), 0x55555555});
    }
    EXPECT_EQ(feed(decoder, packets, got), 0);
    // a good message afterwards is received
    EXPECT_EQ(feed(decoder, chunks(param_set("B", 2.0f)), got), 1);
}

TEST(MAVlite, NamesAreCutTo16AndTerminated)
{
    ZV_Frsky_MAVlite_Message msg = param_set("ABCDEFGHIJKLMNOPQRS", 1.0f);
    // 4 bytes of value and 16 of name; the last 3 letters are dropped.
    EXPECT_EQ(msg.len, 20);
    char name[17];
    ASSERT_TRUE(msg.get_string(name, 4));
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNOP");
}

TEST(MAVlite, AccessReachingByte32Fails)
{
    ZV_Frsky_MAVlite_Message msg;
    // A float at 27 ends at byte 30, the last one usable; at 28 it would need byte 31.
    EXPECT_TRUE(msg.set_float(1.0f, 27));
    EXPECT_FALSE(msg.set_float(1.0f, 28));
    float f;
    EXPECT_FALSE(msg.get_float(f, 28));
    uint16_t v;
    EXPECT_FALSE(msg.get_uint16(v, 30));
    EXPECT_TRUE(msg.get_uint16(v, 29));
}

TEST(MAVlite, TransmitRefusedWithoutRoomForTheWholeMessage)
{
    const ZV_Frsky_MAVlite_Message msg = param_set("VTX_BAND", 2.0f);
    sport_packet_t out[8];
    // 12 payload bytes make 15 stream bytes and so 3 packets; with room for 2 the result is 0, not
    // a partial count.
    EXPECT_EQ(ZV_Frsky_MAVlite_MAVliteToSPort::process(msg, out, 2), 0);
    EXPECT_EQ(ZV_Frsky_MAVlite_MAVliteToSPort::process(msg, out, 3), 3);
}
