// The frame parser on damaged streams: garbage, truncated frames, bad checksums, unknown flags
// and ids between good frames must cost no good frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "lib/mavlink/mavlink.h"
#include "lib/mavlink/mavlink_message_info.h"
#include "tests/mavlink/frame_vectors.h"
#include "tests/mavlink/test_link.h"

namespace {

// Separate channels keep the encoder's sequence and signing state away from the parser's.
const mavlink_channel_t rx = MAVLINK_COMM_0;
const mavlink_channel_t tx = MAVLINK_COMM_3;

// A HEARTBEAT frame from our encoder (checked against the vectors elsewhere); 21 bytes.
std::vector<uint8_t> heartbeat(uint8_t seq)
{
    // A local status lets the caller choose the sequence number without touching a channel's own
    // counter.
    mavlink_status_t status{};
    status.current_tx_seq = seq;
    const mavlink_heartbeat_t hb{0x01020304, 5, 3, 81, 4, 3};
    mavlink_message_t msg;
    mavlink_msg_heartbeat_encode_status(7, 1, &status, &msg, &hb);
    return wire_bytes(msg);
}

// A MAVLink 2 frame with any header, checksummed with the given seed.
std::vector<uint8_t> raw_frame(uint32_t msgid, uint8_t incompat, const std::vector<uint8_t>& payload,
                               uint8_t crc_extra)
{
    // Ten header bytes: marker, payload length, incompat and compat flags, sequence, system and
    // component id, then the 24-bit message id with its low byte first (0x123456 goes out as 56 34
    // 12).
    std::vector<uint8_t> f = {MAVLINK_STX, uint8_t(payload.size()), incompat, 0, 0, 9, 9,
                              uint8_t(msgid), uint8_t(msgid >> 8), uint8_t(msgid >> 16)};
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum skips the start marker, covers the rest of the header and the payload, and ends
    // with the seed byte, which is not sent itself.
    uint16_t crc = crc_calculate(f.data() + 1, uint16_t(f.size() - 1));
    crc_accumulate(crc_extra, &crc);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class MavlinkParser : public ::testing::Test {
protected:
    // Parser state belongs to the channel and outlives a test, so without this a half-read frame
    // could leak into the next one.
    void SetUp() override { fresh_channel(rx); }
};

TEST_F(MavlinkParser, RefusedCandidateCostsNoGoodFrame)
{
    // The payload heartbeat() sends: 0x01020304 low byte first, then the single bytes. With it the
    // unknown-flag case is a correct frame in all but its flag.
    const std::vector<uint8_t> hb_payload = {4, 3, 2, 1, 5, 3, 81, 4, 3};
    std::vector<uint8_t> bad_checksum = heartbeat(200);
    // The last byte of an unsigned frame belongs to the checksum.
    bad_checksum.back() ^= 0x40;
    const struct {
        const char* what;
        std::vector<uint8_t> noise;
        bool refusal;  // the noise holds a candidate frame that must be refused
    } cases[] = {
        {"garbage without start markers", {0x00, 0x11, 0x22, 0x7F}, false},
        {"MAVLink 2 header claiming 255 bytes, cut short", {MAVLINK_STX, 255, 0, 0, 1, 2, 3, 0, 0, 0}, true},
        {"MAVLink 1 header claiming 200 bytes, cut short", {MAVLINK_STX_MAVLINK1, 200, 1, 2, 3, 0}, true},
        {"start markers inside garbage", {MAVLINK_STX, MAVLINK_STX_MAVLINK1, MAVLINK_STX, 0x05}, true},
        {"unknown incompat flag, valid checksum", raw_frame(0, 0x02, hb_payload, MAVLINK_MSG_ID_HEARTBEAT_CRC), true},
        {"unknown message id", raw_frame(0x123456, 0, {1, 2, 3}, 0), true},
        {"bad checksum", bad_checksum, true},
        {"frame cut after its header", std::vector<uint8_t>(bad_checksum.begin(), bad_checksum.begin() + 10), true},
    };
    for (const auto& c : cases) {
        fresh_channel(rx);
        // Enough good frames after the noise for the longest bogus candidate to run out.
        std::vector<std::vector<uint8_t>> good;
        // 16 frames of 21 bytes make 336, more than the 267 bytes (10 + 255 + 2) of the longest
        // unsigned candidate.
        for (uint8_t seq = 0; seq < 16; seq++) {
            good.push_back(heartbeat(seq));
        }
        std::vector<std::vector<uint8_t>> parts = {c.noise};
        parts.insert(parts.end(), good.begin(), good.end());
        const std::vector<mavlink_message_t> got = feed(rx, concat(parts));
        // Must stop on a mismatch, as the loop below indexes got by the size of good.
        ASSERT_EQ(got.size(), good.size()) << c.what;
        for (size_t i = 0; i < good.size(); i++) {
            EXPECT_EQ(wire_bytes(got[i]), good[i]) << c.what << ", frame " << i;
        }
        const mavlink_status_t* status = mavlink_get_channel_status(rx);
        EXPECT_EQ(status->packet_rx_success_count, good.size()) << c.what;
        // Bytes that never form a candidate are not counted as drops. The exact count is left
        // open, since one stretch of noise can hold several candidates.
        EXPECT_EQ(status->packet_rx_drop_count > 0, c.refusal) << c.what;
    }
}

TEST_F(MavlinkParser, NoGoodFrameLostInANoisyStream)
{
    const std::vector<FrameVector>& vectors = frame_vectors();
    ASSERT_FALSE(vectors.empty());
    // A fixed seed gives the same noise on each run.
    std::mt19937 rng(20240611);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> good;
    for (int round = 0; round < 4; round++) {
        for (size_t k = 0; k < vectors.size(); k++) {
            const std::vector<uint8_t>& other = vectors[rng() % vectors.size()].bytes;
            std::vector<uint8_t> noise;
            switch (rng() % 4) {
            case 0:  // garbage, start markers included
                for (unsigned n = rng() % 40; n > 0; n--) {
                    noise.push_back(rng() % 8 == 0 ? (rng() % 2 ? MAVLINK_STX : MAVLINK_STX_MAVLINK1) : uint8_t(rng()));
                }
                break;
            case 1: {  // a frame cut short (cut in a signature: see the test below)
                // Header (10 bytes for MAVLink 2, 6 for MAVLink 1), payload and two checksum
                // bytes. A signature is left out: a cut there would leave a frame whose checksum
                // is still good.
                const size_t checked = (other[0] == MAVLINK_STX ? 10 : 6) + other[1] + 2;
                // Keeps between 1 and checked - 1 bytes, so the marker is present but the checksum
                // is not complete.
                noise.assign(other.begin(), other.begin() + 1 + rng() % (checked - 1));
                break;
            }
            case 2: {  // a frame with one byte changed under its checksum
                noise = other;
                const size_t checked = (noise[0] == MAVLINK_STX ? 10 : 6) + noise[1] + 2;
                // Index 0 is spared, so the noise still starts as a candidate. The XOR value is 1
                // to 255, never 0, so the byte really changes.
                noise[1 + rng() % (checked - 1)] ^= uint8_t(1 + rng() % 255);
                break;
            }
            // Roughly a quarter of the frames follow their predecessor directly.
            default:
                break;
            }
            stream.insert(stream.end(), noise.begin(), noise.end());
            good.push_back(vectors[k].bytes);
            stream.insert(stream.end(), vectors[k].bytes.begin(), vectors[k].bytes.end());
        }
    }
    // Clean traffic at the end lets a bogus candidate at the tail run out.
    for (uint8_t seq = 0; seq < 16; seq++) {
        good.push_back(heartbeat(seq));
        const std::vector<uint8_t> hb = heartbeat(seq);
        stream.insert(stream.end(), hb.begin(), hb.end());
    }

    const std::vector<mavlink_message_t> got = feed(rx, stream);
    ASSERT_EQ(got.size(), good.size());
    for (size_t i = 0; i < good.size(); i++) {
        // Stops at the first difference, because one lost or extra frame would shift all later
        // ones.
        ASSERT_EQ(wire_bytes(got[i]), good[i]) << "frame " << i;
    }
    EXPECT_GT(mavlink_get_channel_status(rx)->packet_rx_drop_count, 0);
}

// A signed frame cut inside its signature takes the next frame's first bytes as its signature:
// the next frame must survive, whether the channel checks signatures (and refuses the cut one) or
// not (and takes it unchecked).
TEST_F(MavlinkParser, FrameCutInItsSignatureCostsNotTheNext)
{
    static const uint8_t key[32] = {7};
    TestSigning sender;
    sender.attach(tx, key, 1000, 2);
    mavlink_message_t msg;
    mavlink_msg_heartbeat_pack_chan(7, 1, tx, &msg, 5, 3, 81, 0x01020304, 4, 3);
    const std::vector<uint8_t> signed_frame = wire_bytes(msg);
    // The channel's state outlives sender, a local object, and a signing pointer left behind would
    // also affect later tests that encode on tx.
    mavlink_get_channel_status(tx)->signing = nullptr;
    const std::vector<uint8_t> next = heartbeat(9);
    // Removes 1 to LEN - 1 bytes, so at least one signature byte remains and the checksum before
    // it is whole.
    for (size_t cut = 1; cut < MAVLINK_SIGNATURE_BLOCK_LEN; cut++) {
        const std::vector<uint8_t> cut_frame(signed_frame.begin(), signed_frame.end() - cut);
        for (bool checking : {false, true}) {
            fresh_channel(rx);
            TestSigning receiver;
            if (checking) {
                receiver.attach(rx, key, 1000);
                // With signing attached, unsigned frames are accepted only if this callback
                // agrees; the two heartbeats after the cut frame are unsigned.
                receiver.signing.accept_unsigned_callback = [](const mavlink_status_t*, uint32_t) { return true; };
            }
            const std::vector<mavlink_message_t> got = feed(rx, concat({cut_frame, next, heartbeat(10)}));
            // Unchecked, the cut frame counts too and makes three. Checked, its signature,
            // completed with bytes of the next frame, does not match, which leaves two. In both
            // cases next is the second to last.
            ASSERT_EQ(got.size(), checking ? 2u : 3u) << "cut " << cut;
            EXPECT_EQ(wire_bytes(got[got.size() - 2]), next) << "cut " << cut;
        }
    }
}

// A refused candidate that covered several complete frames releases them one call at a time.
TEST_F(MavlinkParser, FramesBehindARefusalComeOutWithoutNewBytes)
{
    const std::vector<uint8_t> bogus = {MAVLINK_STX, 61, 0, 0, 0, 1, 1, 0, 0, 0};  // ends with the third frame
    const std::vector<uint8_t> stream = concat({bogus, heartbeat(1), heartbeat(2), heartbeat(3)});
    // The bogus frame claims 10 + 61 + 2 = 73 bytes, just its header plus three heartbeats of 21.
    ASSERT_EQ(stream.size(), bogus.size() + 61 + 2);
    mavlink_message_t msg;
    uint8_t last = 0;
    for (size_t i = 0; i < stream.size(); i++) {
        // The bogus checksum is complete only at the last byte. That call refuses the candidate,
        // goes back over the bytes it covered and returns the first heartbeat.
        last = mavlink_frame_char(rx, stream[i], &msg, nullptr);
        if (i + 1 < stream.size()) {
            ASSERT_NE(last, MAVLINK_FRAMING_OK) << "byte " << i;
        }
    }
    ASSERT_EQ(last, MAVLINK_FRAMING_OK);
    EXPECT_EQ(msg.seq, 1);
    // Hands out one waiting frame per call, and returns 0 when none is left.
    ASSERT_EQ(mavlink_parse_buffered(rx, &msg, nullptr), 1);
    EXPECT_EQ(msg.seq, 2);
    ASSERT_EQ(mavlink_parse_buffered(rx, &msg, nullptr), 1);
    EXPECT_EQ(msg.seq, 3);
    EXPECT_EQ(mavlink_parse_buffered(rx, &msg, nullptr), 0);
    // Idle shows that no partial candidate stays behind.
    EXPECT_EQ(mavlink_get_channel_status(rx)->parse_state, MAVLINK_PARSE_STATE_IDLE);
}

TEST_F(MavlinkParser, TrimmedPayloadReadsAsZeros)
{
    mavlink_message_t msg;
    // A 16-character name fills its field without a terminator, and the type is nonzero, so this
    // frame leaves nonzero bytes right up to the end of the payload.
    mavlink_msg_param_value_pack_chan(7, 1, tx, &msg, "ABCDEFGHIJKLMNOP", 1.5f, 9, 300, 7);
    const std::vector<uint8_t> full = wire_bytes(msg);
    // Same message with zeros at the end: 14 bytes of the name and the type. MAVLink 2 does not
    // send trailing zeros, so the payload shrinks from 25 bytes to 10.
    mavlink_msg_param_value_pack_chan(7, 1, tx, &msg, "AB", 1.5f, 0, 300, 7);
    const std::vector<uint8_t> trimmed = wire_bytes(msg);
    ASSERT_EQ(trimmed[1], 10);  // value, count, index and "AB"

    // The full frame goes first, so stale bytes from it would show up behind the shorter payload.
    const std::vector<mavlink_message_t> got = feed(rx, concat({full, trimmed}));
    ASSERT_EQ(got.size(), 2u);
    const mavlink_message_t& last = got[1];
    for (size_t i = last.len; i < sizeof(last.payload64); i++) {
        ASSERT_EQ(mavlink_payload(&last)[i], 0) << "payload byte " << i;
    }
    mavlink_param_value_t pv;
    mavlink_msg_param_value_decode(&last, &pv);
    // Built with an explicit length, so the comparison covers all 16 bytes and does not stop at
    // the first zero.
    EXPECT_EQ(std::string(pv.param_id, sizeof(pv.param_id)), std::string("AB") + std::string(14, '\0'));
    EXPECT_EQ(pv.param_type, 0);
    EXPECT_EQ(pv.param_count, 300);
    // The getter reads the message directly, past its received length, and so relies on the zero
    // fill.
    EXPECT_EQ(mavlink_msg_param_value_get_param_type(&last), 0);
    EXPECT_EQ(mavlink_msg_param_value_get_param_value(&last), 1.5f);
}

TEST_F(MavlinkParser, ChannelOutOfRangeIsIgnored)
{
    // The first value after the last channel.
    const mavlink_channel_t bad = mavlink_channel_t(MAVLINK_COMM_NUM_BUFFERS);
    mavlink_message_t msg;
    for (uint8_t b : heartbeat(1)) {
        EXPECT_EQ(mavlink_frame_char(bad, b, &msg, nullptr), MAVLINK_FRAMING_INCOMPLETE);
    }
    EXPECT_EQ(mavlink_get_channel_buffer(bad), nullptr);
    // Unlike the buffer, the status pointer is non-null even for a bad channel.
    EXPECT_NE(mavlink_get_channel_status(bad), nullptr);
}

TEST(MavlinkMessageTable, LookupFindsEveryKnownIdAndNoOther)
{
    // The first loop proves that every listed id is found. The second counts all hits below 20000;
    // if the totals agree, no unlisted id in that range was matched.
    size_t below_limit = 0;
    for (size_t i = 0; i < mavlink_message_info_count(); i++) {
        const mavlink_message_info_t* info = mavlink_get_message_info_by_index(i);
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(info->msgid);
        ASSERT_NE(e, nullptr) << info->name;
        EXPECT_EQ(e->msgid, info->msgid);
        below_limit += info->msgid < 20000 ? 1 : 0;
    }
    size_t found = 0;
    for (uint32_t id = 0; id < 20000; id++) {
        found += mavlink_get_msg_entry(id) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(found, below_limit);
    // The largest id that fits in 24 bits.
    EXPECT_EQ(mavlink_get_msg_entry(0xFFFFFF), nullptr);
}

}  // namespace
