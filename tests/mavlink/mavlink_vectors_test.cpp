// The codec against frames made by an independent implementation: every frame decodes to the
// listed field values, is rebuilt byte for byte from them (signature included), passes the
// channel's signature check with the listed key, and is refused with any single byte changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/mavlink/mavlink.h"
#include "lib/mavlink/mavlink_message_info.h"
#include "tests/mavlink/frame_vectors.h"
#include "tests/mavlink/test_link.h"

namespace {

const mavlink_channel_t rx = MAVLINK_COMM_1;
const mavlink_channel_t tx = MAVLINK_COMM_2;

// Gives the width of one element, used both for the step between array elements and for the number
// of bytes copied. The default covers char and the 8-bit integers.
size_t element_size(uint8_t type)
{
    switch (type) {
    case MAVLINK_TYPE_UINT16_T:
    case MAVLINK_TYPE_INT16_T:
        return 2;
    case MAVLINK_TYPE_UINT32_T:
    case MAVLINK_TYPE_INT32_T:
    case MAVLINK_TYPE_FLOAT:
        return 4;
    case MAVLINK_TYPE_UINT64_T:
    case MAVLINK_TYPE_INT64_T:
    case MAVLINK_TYPE_DOUBLE:
        return 8;
    default:
        return 1;
    }
}

// One numeric JSON value in the field's own representation (little-endian bytes).
void encode_number(uint8_t type, const std::string& text, uint8_t* out)
{
    switch (type) {
    case MAVLINK_TYPE_FLOAT: {
        // The text is parsed as a double and narrowed, because the struct holds a 4-byte float and
        // the tests compare its bytes exactly.
        const float f = float(std::strtod(text.c_str(), nullptr));
        std::memcpy(out, &f, 4);
        return;
    }
    case MAVLINK_TYPE_DOUBLE: {
        const double d = std::strtod(text.c_str(), nullptr);
        std::memcpy(out, &d, 8);
        return;
    }
    case MAVLINK_TYPE_INT8_T:
    case MAVLINK_TYPE_INT16_T:
    case MAVLINK_TYPE_INT32_T:
    case MAVLINK_TYPE_INT64_T: {
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        // Copying the first bytes of the 8-byte value keeps its low part on a little-endian host.
        // For a 16-bit field, -2 becomes FE FF.
        std::memcpy(out, &v, element_size(type));
        return;
    }
    default: {
        // Unsigned parsing is needed for 64-bit values above the signed maximum, which strtoll
        // would clamp.
        const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        std::memcpy(out, &v, element_size(type));
        return;
    }
    }
}

// The bytes a field holds in a struct for the JSON value (text fields zero-padded).
std::vector<uint8_t> field_bytes(const mavlink_field_info_t& f, const mini_json::Value& v)
{
    const size_t size = element_size(f.type);
    // An array_length of 0 marks a single value, which still takes one element.
    const size_t count = f.array_length ? f.array_length : 1;
    std::vector<uint8_t> out(size * count, 0);
    // A char array comes as one JSON string, while other arrays come as a list. The copy stops at
    // the field's size, so a text that fills the field has no terminator.
    if (f.type == MAVLINK_TYPE_CHAR && f.array_length) {
        std::memcpy(out.data(), v.text.data(), std::min(v.text.size(), out.size()));
    } else if (f.array_length) {
        // Both bounds matter: a short list leaves zeros at the end, and a long one cannot write
        // past the field.
        for (size_t i = 0; i < v.items.size() && i < count; i++) {
            encode_number(f.type, v.items[i].text, out.data() + i * size);
        }
    } else {
        encode_number(f.type, v.text, out.data());
    }
    return out;
}

// A struct of the message filled from the vector's fields.
std::vector<uint8_t> struct_from(const mavlink_message_info_t& info, const mini_json::Value& fields)
{
    // Starting from zeros gives padding and absent fields a fixed value, so the encoders do not
    // read random bytes.
    std::vector<uint8_t> s(info.struct_size, 0);
    for (unsigned i = 0; i < info.num_fields; i++) {
        const mavlink_field_info_t& f = info.fields[i];
        if (fields.has(f.name)) {
            const std::vector<uint8_t> b = field_bytes(f, fields[f.name]);
            std::memcpy(s.data() + f.struct_offset, b.data(), b.size());
        }
    }
    return s;
}

// Leaves the channel without signing state when the vector is unsigned. The signing object belongs
// to the caller and must live for as long as the channel uses it.
void attach_vector_signing(mavlink_channel_t chan, TestSigning& signing, const FrameVector& v,
                           uint64_t timestamp)
{
    if (v.is_signed) {
        signing.attach(chan, v.key.data(), timestamp, v.link_id);
    }
}

// Meant for signed frames, whose last 13 bytes are the signature block; the + 1 steps over the
// link id. In a 34-byte frame the timestamp starts at 34 - 13 + 1 = 22.
uint64_t frame_timestamp(const FrameVector& v)
{
    const uint8_t* t = v.bytes.data() + v.bytes.size() - MAVLINK_SIGNATURE_BLOCK_LEN + 1;
    uint64_t ts = 0;
    for (int i = 0; i < 6; i++) {
        ts |= uint64_t(t[i]) << (8 * i);
    }
    return ts;
}

class MavlinkVectors : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty list the loops below would check nothing and still pass, so the missing
        // vectors are made a failure here.
        ASSERT_FALSE(frame_vectors().empty()) << "no test vectors";
        fresh_channel(rx);
        fresh_channel(tx);
        clear_sent();
    }
};

TEST_F(MavlinkVectors, EveryMessageIsKnownWithTheVectorsChecksumSeed)
{
    for (const FrameVector& v : frame_vectors()) {
        // The message is looked up by name here and by id below, so the two tables are checked
        // against the same vector.
        const mavlink_message_info_t* info = mavlink_get_message_info_by_name(v.name.c_str());
        ASSERT_NE(info, nullptr) << v.label();
        EXPECT_EQ(info->msgid, v.id) << v.label();
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(v.id);
        ASSERT_NE(entry, nullptr) << v.label();
        // This seed goes into the checksum and depends on the message definition. If it differed,
        // frames of this message would fail the checksum on the other side.
        EXPECT_EQ(entry->crc_extra, v.crc_extra) << v.label();
        // Every field of the vector exists in our definition, and no field of ours is missing.
        for (const auto& member : v.fields.members) {
            // The names are compared in both directions, because one direction alone would miss
            // either an extra field or an absent one.
            bool found = false;
            for (unsigned i = 0; i < info->num_fields; i++) {
                found = found || member.first == info->fields[i].name;
            }
            EXPECT_TRUE(found) << v.label() << ": field " << member.first;
        }
        for (unsigned i = 0; i < info->num_fields; i++) {
            EXPECT_TRUE(v.fields.has(info->fields[i].name)) << v.label() << ": no " << info->fields[i].name;
        }
    }
}

// One channel takes every frame in turn, so a short frame after a long one must read zeros.
TEST_F(MavlinkVectors, EveryFrameDecodesToItsFields)
{
    for (const FrameVector& v : frame_vectors()) {
        // A new signing object for each frame starts with no known streams, so a frame is not
        // refused for being older than an earlier vector.
        TestSigning signing;
        *mavlink_get_channel_status(rx) = mavlink_status_t{};
        // With the clock at 0 no vector can be more than a minute behind the channel.
        attach_vector_signing(rx, signing, v, 0);

        std::vector<uint8_t> results;
        const std::vector<mavlink_message_t> got = feed(rx, v.bytes, &results);
        ASSERT_EQ(got.size(), 1u) << v.label();
        EXPECT_EQ(results.back(), MAVLINK_FRAMING_OK) << v.label();
        const mavlink_message_t& msg = got[0];
        EXPECT_EQ(msg.msgid, v.id);
        EXPECT_EQ(msg.seq, v.seq);
        EXPECT_EQ(msg.sysid, v.sysid);
        EXPECT_EQ(msg.compid, v.compid);
        EXPECT_EQ(msg.magic, v.version == 1 ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX) << v.label();
        const uint8_t flags = mavlink_get_channel_status(rx)->flags;
        EXPECT_EQ((flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) != 0, v.version == 1) << v.label();
        EXPECT_EQ((flags & MAVLINK_STATUS_FLAG_IN_SIGNED) != 0, v.is_signed) << v.label();

        const mavlink_message_info_t* info = mavlink_get_message_info_by_id(v.id);
        ASSERT_NE(info, nullptr) << v.label();
        // decode writes through a struct pointer, and a struct with 64-bit fields needs 8-byte
        // alignment.
        alignas(8) uint8_t decoded[512];
        ASSERT_LE(info->struct_size, sizeof(decoded));
        // A non-zero fill exposes a field that decode leaves untouched; with zeros it could pass
        // by chance.
        std::memset(decoded, 0xA5, sizeof(decoded));
        info->decode(&msg, decoded);
        for (unsigned i = 0; i < info->num_fields; i++) {
            const mavlink_field_info_t& f = info->fields[i];
            const std::vector<uint8_t> expected = field_bytes(f, v.fields[f.name]);
            // Fields are compared one at a time, so padding between them, which still holds the
            // fill, does not count.
            EXPECT_EQ(std::vector<uint8_t>(decoded + f.struct_offset, decoded + f.struct_offset + expected.size()),
                      expected)
                << v.label() << ": field " << f.name;
        }

        // Routing reads the targets at the table's offsets.
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(v.id);
        if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM) {
            // The target is read straight from the payload. When trimming has cut it off, the byte
            // past the received length has to read as zero.
            EXPECT_EQ(mavlink_payload(&msg)[entry->target_system_ofs],
                      std::stoul(v.fields["target_system"].text)) << v.label();
        }
        if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT) {
            EXPECT_EQ(mavlink_payload(&msg)[entry->target_component_ofs],
                      std::stoul(v.fields["target_component"].text)) << v.label();
        }

        // Forwarding sends the packet exactly as it came.
        EXPECT_EQ(wire_bytes(msg), v.bytes) << v.label();
        clear_sent();
        // Resending must keep the packet's own sequence number, ids and signature. Nothing in this
        // test gives tx a key, so a signed frame has to leave with the signature it came with.
        mavlink_resend_uart(tx, &msg);
        EXPECT_EQ(sent(tx).bytes, v.bytes) << v.label();
    }
}

TEST_F(MavlinkVectors, FieldsEncodeToTheSameFrame)
{
    for (const FrameVector& v : frame_vectors()) {
        const mavlink_message_info_t* info = mavlink_get_message_info_by_id(v.id);
        ASSERT_NE(info, nullptr) << v.label();
        const std::vector<uint8_t> packet = struct_from(*info, v.fields);

        // Packing into a message and sending through the channel hooks are separate paths that
        // must give the same bytes. Signing and status are set up again for each, since the first
        // pass moves the sequence number and the timestamp on.
        for (bool through_hooks : {false, true}) {
            TestSigning signing;
            mavlink_status_t* status = mavlink_get_channel_status(tx);
            *status = mavlink_status_t{};
            status->current_tx_seq = v.seq;
            if (v.version == 1) {
                status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
            }
            // The timestamp is part of what gets signed, so the channel is set to the one found in
            // the frame. Any other value would give a different signature.
            attach_vector_signing(tx, signing, v, v.is_signed ? frame_timestamp(v) : 0);
            clear_sent();
            if (through_hooks) {
                // send_struct takes no ids, so the vector's sender has to be put in the global
                // first.
                mavlink_system = {v.sysid, v.compid};
                info->send_struct(tx, packet.data());
                EXPECT_EQ(sent(tx).bytes, v.bytes) << v.label() << " sent";
                // The whole frame, signature included, must go out under one lock of exactly its
                // size.
                EXPECT_EQ(sent(tx).lock_sizes, std::vector<uint16_t>{uint16_t(v.bytes.size())}) << v.label();
                EXPECT_EQ(sent(tx).unlocks, 1);
                EXPECT_EQ(sent(tx).writes_unlocked, 0);
            } else {
                mavlink_message_t msg;
                // The message starts as garbage, so a byte the encoder forgets to write, such as a
                // zero, shows up as a difference.
                std::memset(&msg, 0x5A, sizeof(msg));
                const uint16_t n = info->encode_chan(v.sysid, v.compid, tx, &msg, packet.data());
                EXPECT_EQ(n, v.bytes.size()) << v.label();
                EXPECT_EQ(wire_bytes(msg), v.bytes) << v.label() << " packed";
            }
            // The counter wraps with its 8-bit type: a vector with sequence number 255 leaves 0.
            EXPECT_EQ(status->current_tx_seq, uint8_t(v.seq + 1));
        }
    }
}

TEST_F(MavlinkVectors, AnyChangedByteIsRefused)
{
    for (const FrameVector& v : frame_vectors()) {
        const size_t header = v.version == 1 ? 6 : 10;
        // Byte 1 is the payload length in both versions. A MAVLink 2 frame with 9 payload bytes
        // has 10 + 9 + 2 = 21 checked bytes, so index 21 is the first of the signature block.
        const size_t checked = header + v.bytes[1] + 2;  // header, payload and checksum
        for (size_t i = 0; i < v.bytes.size(); i++) {
            // The masks flip the lowest bit, the highest bit and all eight bits.
            for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                std::vector<uint8_t> bytes = v.bytes;
                bytes[i] ^= mask;
                TestSigning signing;
                // A damaged frame can leave the parser in the middle of a packet, which would
                // spoil the next case.
                fresh_channel(rx);
                attach_vector_signing(rx, signing, v, 0);
                std::vector<uint8_t> results;
                EXPECT_TRUE(feed(rx, bytes, &results).empty()) << v.label() << " byte " << i;
                // The whole list is searched because a checksum error is found before the
                // signature bytes are read, so it need not be the last result.
                const auto reported = [&](uint8_t r) {
                    return std::find(results.begin(), results.end(), r) != results.end();
                };
                // An unsigned frame ends at checked, so this branch is for signed ones. The
                // checksum still matches there, which leaves the signature to catch the change.
                if (i >= checked) {
                    EXPECT_TRUE(reported(MAVLINK_FRAMING_BAD_SIGNATURE)) << v.label() << " byte " << i;
                } else if (i >= 2) {
                    // Bytes 0 and 1 are left out: a changed start byte may begin no frame at all,
                    // and a changed length can leave the parser waiting for more. For these it is
                    // enough that no packet comes out.
                    EXPECT_TRUE(reported(MAVLINK_FRAMING_BAD_CRC)) << v.label() << " byte " << i;
                }
            }
        }
    }
}

}  // namespace
