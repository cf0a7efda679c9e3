// Signing: signatures, the timestamp and replay rules on receive, the accept-unsigned callback,
// and the timestamps and framing of signed packets sent.

#include <gtest/gtest.h>

#include <cstring>

#include "lib/mavlink/mavlink.h"
#include "tests/mavlink/test_link.h"

namespace {

const mavlink_channel_t rx = MAVLINK_COMM_1;
const mavlink_channel_t tx = MAVLINK_COMM_2;
// Signing timestamps count units of 10 microseconds, so 60 seconds are 6,000,000 units.
const uint64_t minute = 6000000;

const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class MavlinkSigning : public ::testing::Test {
protected:
    // The receiver's clock starts at 100 minutes, which leaves room for test timestamps both
    // behind and ahead of it.
    void SetUp() override
    {
        fresh_channel(rx);
        fresh_channel(tx);
        clear_sent();
        receiver.attach(rx, key, 100 * minute);
    }

    // A signed COMMAND_ACK from the given stream with the given timestamp.
    std::vector<uint8_t> signed_packet(uint64_t timestamp, uint8_t link_id = 4, uint8_t sysid = 9,
                                       const uint8_t* with_key = key)
    {
        // A new sender for each call stamps the packet with exactly the timestamp given, whatever
        // was packed before.
        TestSigning sender;
        sender.attach(tx, with_key, timestamp, link_id);
        mavlink_message_t msg;
        mavlink_msg_command_ack_pack_chan(sysid, 1, tx, &msg, 400, 0, 0, 0, 1, 1);
        // The channel must let go of the signing state before sender goes out of scope. The
        // signature is already in msg by then, so the bytes returned below still carry it.
        mavlink_get_channel_status(tx)->signing = nullptr;
        return wire_bytes(msg);
    }

    // Feeds one frame to the receiver: true when the packet came through.
    bool accepted(const std::vector<uint8_t>& frame, uint8_t* last_result = nullptr)
    {
        std::vector<uint8_t> results;
        // One frame must give exactly one packet. The last recorded result is the verdict on the
        // frame, so frame must not be empty when last_result is wanted.
        const bool ok = feed(rx, frame, &results).size() == 1;
        if (last_result != nullptr) {
            *last_result = results.back();
        }
        return ok;
    }

    TestSigning receiver;
};

TEST_F(MavlinkSigning, TimestampAndReplayRules)
{
    // The rows share one receiver and depend on their order. System and component stay the same,
    // so the link id alone tells the streams apart. The row at now + 1000 moves the channel's
    // clock, which raises the oldest accepted time to now - minute + 1000. The last row, at now -
    // minute + 6, is therefore too old although its stream last saw now - minute + 5.
    const uint64_t now = 100 * minute;
    const struct {
        const char* what;
        uint64_t timestamp;
        uint8_t link_id;
        bool accept;
    } steps[] = {
        {"new stream a minute behind", now - minute, 4, true},
        {"the same timestamp again (a replay)", now - minute, 4, false},
        {"older on the same stream", now - minute - 1, 4, false},
        {"newer on the same stream", now - minute + 5, 4, true},
        {"another link is another stream", now - minute + 1, 5, true},
        {"new stream more than a minute behind", now - minute - 1, 6, false},
        {"ahead of the channel", now + 1000, 6, true},
        {"newer on a known stream, but over a minute behind the channel", now - minute + 6, 4, false},
    };
    for (const auto& s : steps) {
        uint8_t result = 0;
        EXPECT_EQ(accepted(signed_packet(s.timestamp, s.link_id), &result), s.accept) << s.what;
        // These packets carry a correct signature, yet a timestamp refusal is reported with the
        // same result as a wrong signature.
        if (!s.accept) {
            EXPECT_EQ(result, MAVLINK_FRAMING_BAD_SIGNATURE) << s.what;
        }
    }
    // A valid packet ahead of the channel moved the channel's timestamp up to it.
    EXPECT_EQ(receiver.signing.timestamp, now + 1000);
    // Links 4, 5 and 6 are stored. Link 6 was refused at first and entered the table with its
    // later, valid packet.
    EXPECT_EQ(receiver.streams.num_signing_streams, 3);
}

TEST_F(MavlinkSigning, WrongKeyIsRefusedAndLeavesTheTimestamp)
{
    uint8_t other[32];
    std::memcpy(other, key, sizeof(other));
    // A single changed bit, 32 becoming 33 in the last byte, is enough to make a different key.
    other[31] ^= 1;
    uint8_t result = 0;
    // The timestamp is 100 minutes ahead. If it were taken over before the signature was checked,
    // one forged frame would make the genuine packets that follow look too old.
    EXPECT_FALSE(accepted(signed_packet(200 * minute, 4, 9, other), &result));
    EXPECT_EQ(result, MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.signing.timestamp, 100 * minute);
    EXPECT_EQ(receiver.streams.num_signing_streams, 0);
    EXPECT_NE(mavlink_get_channel_status(rx)->flags & MAVLINK_STATUS_FLAG_IN_BADSIG, 0);
    // The refused frame was skipped whole: the next one is taken.
    EXPECT_TRUE(accepted(signed_packet(100 * minute)));
}

TEST_F(MavlinkSigning, FullStreamTableLearnsNoMoreStreams)
{
    // Each system id is a new stream and fills one slot. The timestamps rise with the id, so no
    // packet is refused for its age.
    for (uint8_t sysid = 1; sysid <= MAVLINK_MAX_SIGNING_STREAMS; sysid++) {
        ASSERT_TRUE(accepted(signed_packet(100 * minute + sysid, 0, sysid)));
    }
    // System 200 would need a new slot. The next line sends the same timestamp from a known
    // stream, which shows that the full table and not the time caused the refusal.
    EXPECT_FALSE(accepted(signed_packet(101 * minute, 0, 200)));
    EXPECT_TRUE(accepted(signed_packet(101 * minute, 0, 1)));  // a known stream still passes
}

bool accept_only_radio_status(const mavlink_status_t* status, uint32_t msgid)
{
    // Comparing the status pointer also checks that the callback is told about the receiving
    // channel and not another one.
    return status == mavlink_get_channel_status(rx) && msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

TEST_F(MavlinkSigning, UnsignedPacketsPassOnlyThroughTheCallback)
{
    mavlink_message_t msg;
    // No signing state is attached to tx here, so both packets are packed without a signature.
    mavlink_msg_command_ack_pack_chan(9, 1, tx, &msg, 400, 0, 0, 0, 1, 1);
    const std::vector<uint8_t> ack = wire_bytes(msg);
    mavlink_msg_radio_status_pack_chan(9, 1, tx, &msg, 100, 90, 50, 10, 12, 0, 0);
    const std::vector<uint8_t> radio = wire_bytes(msg);

    uint8_t result = 0;
    EXPECT_FALSE(accepted(ack, &result));
    EXPECT_EQ(result, MAVLINK_FRAMING_BAD_SIGNATURE);
    receiver.signing.accept_unsigned_callback = accept_only_radio_status;
    // The same ack is still refused once a callback is set, because the callback answers false for
    // its id.
    EXPECT_FALSE(accepted(ack));
    EXPECT_TRUE(accepted(radio));
    EXPECT_EQ(mavlink_get_channel_status(rx)->flags & MAVLINK_STATUS_FLAG_IN_SIGNED, 0);

    // Without signing state a channel takes unsigned and signed packets alike, unchecked.
    mavlink_get_channel_status(rx)->signing = nullptr;
    EXPECT_TRUE(accepted(ack));
    // Timestamp 1 is far more than a minute behind the receiver's former clock, so it can pass
    // only because nothing is checked.
    EXPECT_TRUE(accepted(signed_packet(1)));
}

TEST_F(MavlinkSigning, SentPacketsCarryRisingTimestamps)
{
    TestSigning sender;
    sender.attach(tx, key, 5000, 3);
    mavlink_msg_heartbeat_send(tx, 5, 3, 0, 0, 4, MAVLINK_VERSION);
    mavlink_msg_heartbeat_send(tx, 5, 3, 0, 0, 4, MAVLINK_VERSION);
    const std::vector<uint8_t>& out = sent(tx).bytes;
    // This is 12 + 9 + 13 = 34 bytes. The heartbeat's last wire byte is the non-zero version, so
    // trimming does not shorten the payload.
    const size_t frame = MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MSG_ID_HEARTBEAT_LEN + MAVLINK_SIGNATURE_BLOCK_LEN;
    ASSERT_EQ(out.size(), 2 * frame);
    for (size_t k = 0; k < 2; k++) {
        const uint8_t* f = out.data() + k * frame;
        EXPECT_EQ(f[2], MAVLINK_IFLAG_SIGNED);
        // The block holds 1 byte of link id, 6 bytes of timestamp and 6 bytes of signature.
        const uint8_t* block = f + frame - MAVLINK_SIGNATURE_BLOCK_LEN;
        EXPECT_EQ(block[0], 3);  // link id
        uint64_t ts = 0;
        for (int i = 0; i < 6; i++) {
            // The timestamp is little-endian: 5000 arrives as 0x88, 0x13, and 136 + 19 * 256 =
            // 5000. The cast comes before the shift because shifts go up to 40 bits, too far for
            // an int.
            ts |= uint64_t(block[1 + i]) << (8 * i);
        }
        EXPECT_EQ(ts, 5000 + k);
    }
    // The state holds the next timestamp to use, so after 5000 and 5001 it stands at 5002.
    EXPECT_EQ(sender.signing.timestamp, 5002u);
    EXPECT_EQ(sent(tx).lock_sizes, (std::vector<uint16_t>{uint16_t(frame), uint16_t(frame)}));

    // A receiver with the same key takes both, in order, once.
    receiver.attach(rx, key, 5000);
    // Attaching again sets the receiver's clock back to 5000; at the 100 minutes from SetUp both
    // frames would be too old. On the second feed neither timestamp is newer than the stored 5001.
    EXPECT_EQ(feed(rx, out).size(), 2u);
    EXPECT_TRUE(feed(rx, out).empty());
}

TEST_F(MavlinkSigning, MavlinkOneOutputIsNeverSigned)
{
    TestSigning sender;
    sender.attach(tx, key, 5000, 3);
    mavlink_get_channel_status(tx)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_message_t msg;
    mavlink_msg_heartbeat_pack_chan(1, 1, tx, &msg, 5, 3, 0, 0, 4, MAVLINK_VERSION);
    EXPECT_EQ(msg.magic, MAVLINK_STX_MAVLINK1);
    // With 6 + 9 + 2 = 17 bytes there is no room for a signature block, and the unchanged
    // timestamp below shows that none was used up.
    EXPECT_EQ(wire_bytes(msg).size(), 6u + MAVLINK_MSG_ID_HEARTBEAT_LEN + 2);
    EXPECT_EQ(sender.signing.timestamp, 5000u);
    // Ids above 255 have no MAVLink 1 form: they go out as signed MAVLink 2.
    const uint8_t secret[32] = {};
    // SETUP_SIGNING has id 256, the first that does not fit in one byte. The MAVLink 1 flag is
    // still set on the channel.
    mavlink_msg_setup_signing_pack_chan(1, 1, tx, &msg, 2, 3, secret, 77);
    EXPECT_EQ(msg.magic, MAVLINK_STX);
    EXPECT_EQ(msg.incompat_flags, MAVLINK_IFLAG_SIGNED);
}

}  // namespace
