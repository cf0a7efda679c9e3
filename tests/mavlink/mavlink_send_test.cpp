// Sending: the channel hooks, sequence numbers, MAVLink 2 trimming and MAVLink 1 framing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/mavlink/mavlink.h"
#include "tests/mavlink/test_link.h"

namespace {

// Packets are built on tx and parsed on rx, so the sender's sequence counter and flags stay apart
// from the parser's state.
const mavlink_channel_t tx = MAVLINK_COMM_4;
const mavlink_channel_t rx = MAVLINK_COMM_0;

class MavlinkSend : public ::testing::Test {
protected:
    // Channel state, recorded bytes and mavlink_system are global, so they are set again before
    // each test. The send helpers take no system or component id; they use mavlink_system, which
    // is why the tests can expect 42 and 7.
    void SetUp() override
    {
        fresh_channel(tx);
        fresh_channel(rx);
        clear_sent();
        mavlink_system = {42, 7};
    }
};

TEST_F(MavlinkSend, EachPacketIsOneLockedWriteWithTheNextSequenceNumber)
{
    // Starting at 254 makes three packets cross the 8-bit limit: 254, 255, then 254 + 2 = 256,
    // which is stored as 0.
    mavlink_get_channel_status(tx)->current_tx_seq = 254;
    for (int i = 0; i < 3; i++) {
        mavlink_msg_system_time_send(tx, 1700000000000000ULL + i, 1234);
    }
    const SentBytes& s = sent(tx);
    // One unlock per packet and no write outside the lock mean that packets from two threads could
    // not mix their bytes on the link.
    EXPECT_EQ(s.unlocks, 3);
    EXPECT_EQ(s.writes_unlocked, 0);
    const std::vector<mavlink_message_t> got = feed(rx, s.bytes);
    ASSERT_EQ(got.size(), 3u);
    size_t total = 0;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].seq, uint8_t(254 + i));  // wraps after 255
        EXPECT_EQ(got[i].sysid, 42);
        EXPECT_EQ(got[i].compid, 7);
        // The size given to the lock must be the whole frame, because a port may use it to reserve
        // buffer space. The sum checked after the loop shows that no byte was written beyond those
        // sizes.
        EXPECT_EQ(s.lock_sizes[i], mavlink_msg_get_send_buffer_length(&got[i]));
        total += s.lock_sizes[i];
        EXPECT_EQ(mavlink_msg_system_time_get_time_unix_usec(&got[i]), 1700000000000000ULL + i);
    }
    EXPECT_EQ(total, s.bytes.size());
}

TEST_F(MavlinkSend, MavlinkTwoTrimsTrailingZerosButNeverTheFirstByte)
{
    // Lengths follow the wire order: value 4 bytes, count 2, index 2, id 16, type 1. With 'x' as
    // the last non-zero byte the payload is 4 + 2 + 2 + 1 = 9. A non-zero type is the final byte,
    // so nothing can be cut.
    const struct {
        const char* what;
        mavlink_param_value_t packet;
        uint8_t len;
    } cases[] = {
        {"all fields zero", {0.0f, 0, 0, {}, 0}, 1},
        {"last field zero", {1.0f, 2, 3, {'x'}, 0}, 9},
        {"zeros inside stay", {0.0f, 0, 0, {}, 9}, MAVLINK_MSG_ID_PARAM_VALUE_LEN},
    };
    for (const auto& c : cases) {
        mavlink_message_t msg;
        const uint16_t n = mavlink_msg_param_value_encode_chan(1, 1, tx, &msg, &c.packet);
        EXPECT_EQ(msg.len, c.len) << c.what;
        EXPECT_EQ(n, MAVLINK_NUM_NON_PAYLOAD_BYTES + c.len) << c.what;
        const std::vector<mavlink_message_t> got = feed(rx, wire_bytes(msg));
        ASSERT_EQ(got.size(), 1u) << c.what;
        mavlink_param_value_t back;
        // The receiver has to put the trimmed zeros back, otherwise the fields past the received
        // length would hold stale bytes.
        mavlink_msg_param_value_decode(&got[0], &back);
        EXPECT_EQ(back.param_value, c.packet.param_value) << c.what;
        EXPECT_EQ(back.param_count, c.packet.param_count) << c.what;
        EXPECT_EQ(back.param_index, c.packet.param_index) << c.what;
        EXPECT_EQ(std::memcmp(back.param_id, c.packet.param_id, sizeof(back.param_id)), 0) << c.what;
        EXPECT_EQ(back.param_type, c.packet.param_type) << c.what;
    }
}

TEST_F(MavlinkSend, MavlinkOneCarriesTheBaseFieldsUntrimmed)
{
    mavlink_get_channel_status(tx)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    // The zeros are base fields and the final 11, 12, 13 are extension fields. MAVLink 1 must keep
    // the former at full length and drop the latter.
    mavlink_msg_sys_status_send(tx, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 13);
    const std::vector<uint8_t>& out = sent(tx).bytes;
    // A MAVLink 1 frame is 6 header bytes, the base payload and a 2-byte checksum.
    ASSERT_EQ(out.size(), 6u + MAVLINK_MSG_ID_SYS_STATUS_MIN_LEN + 2);
    EXPECT_EQ(out[0], MAVLINK_STX_MAVLINK1);
    EXPECT_EQ(out[1], MAVLINK_MSG_ID_SYS_STATUS_MIN_LEN);
    const std::vector<mavlink_message_t> got = feed(rx, out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(mavlink_get_channel_status(rx)->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1, 0);
    mavlink_sys_status_t s;
    mavlink_msg_sys_status_decode(&got[0], &s);
    EXPECT_EQ(s.onboard_control_sensors_health, 3u);
    EXPECT_EQ(s.onboard_control_sensors_present_extended, 0u);  // not carried by MAVLink 1

    // An id above 255 still goes out as MAVLink 2.
    clear_sent();
    // The MAVLink 1 header has one byte for the message id and PLAY_TUNE is 258, so the format
    // changes although the output flag is still set.
    mavlink_msg_play_tune_send(tx, 1, 1, "MFT200L8", nullptr);
    EXPECT_EQ(sent(tx).bytes.at(0), MAVLINK_STX);
}

TEST_F(MavlinkSend, ShortTextIsCopiedOnlyToItsEnd)
{
    // "abc" is 4 bytes: the 16-byte field must be filled with zeros, not read past the literal.
    mavlink_message_t msg;
    mavlink_msg_param_set_pack_chan(1, 1, tx, &msg, 1, 1, "abc", 2.0f, MAV_PARAM_TYPE_REAL32);
    // The field has no room for a terminator when full, so the strings below are built with an
    // explicit length of 16.
    char id[16];
    mavlink_msg_param_set_get_param_id(&msg, id);
    EXPECT_EQ(std::string(id, sizeof(id)), std::string("abc") + std::string(13, '\0'));
    // With 21 characters the source is longer than the field: the first 16 are kept and "extra" is
    // dropped.
    const char full[] = "0123456789ABCDEFextra";
    mavlink_msg_param_set_pack_chan(1, 1, tx, &msg, 1, 1, full, 2.0f, MAV_PARAM_TYPE_REAL32);
    mavlink_msg_param_set_get_param_id(&msg, id);
    EXPECT_EQ(std::string(id, sizeof(id)), "0123456789ABCDEF");
}

}  // namespace
