/*
 * Stands in for the link below the codec: the comm_* hooks record, per channel, what is sent, and
 * the helpers push bytes through the parser and set up signing. The hooks, sent() and clear_sent()
 * all work on one static array, so records carry over from test to test until cleared. Parser
 * state is separate and is reset per channel by fresh_channel().
 */
#include "tests/mavlink/test_link.h"

#include <cstring>

mavlink_system_t mavlink_system = {1, 1};

namespace {

// The extra last element collects calls made with a channel number out of range.
SentBytes channels_sent[MAVLINK_COMM_NUM_BUFFERS + 1];

SentBytes& slot(mavlink_channel_t chan)
{
    // The cast turns a negative channel into a large number, so that too lands in the extra
    // element.
    return channels_sent[unsigned(chan) < MAVLINK_COMM_NUM_BUFFERS ? unsigned(chan) : MAVLINK_COMM_NUM_BUFFERS];
}

}  // namespace

void comm_send_lock(mavlink_channel_t chan, uint16_t size)
{
    slot(chan).lock_sizes.push_back(size);
    slot(chan).locked = true;
}

void comm_send_buffer(mavlink_channel_t chan, const uint8_t* buf, uint16_t len)
{
    SentBytes& s = slot(chan);
    // A write outside a lock is counted but its bytes are still recorded.
    if (!s.locked) {
        s.writes_unlocked++;
    }
    s.bytes.insert(s.bytes.end(), buf, buf + len);
}

void comm_send_unlock(mavlink_channel_t chan)
{
    slot(chan).unlocks++;
    slot(chan).locked = false;
}

uint16_t comm_get_txspace(mavlink_channel_t)
{
    return 8192;
}

SentBytes& sent(mavlink_channel_t chan)
{
    return slot(chan);
}

void clear_sent()
{
    for (SentBytes& s : channels_sent) {
        s = SentBytes();
    }
}

void fresh_channel(mavlink_channel_t chan)
{
    // The status also holds the signing pointers, so call this before TestSigning::attach(), not
    // after.
    mavlink_reset_channel_status(chan);
    *mavlink_get_channel_status(chan) = mavlink_status_t{};
}

std::vector<mavlink_message_t> feed(mavlink_channel_t chan, const std::vector<uint8_t>& bytes,
                                    std::vector<uint8_t>* results)
{
    std::vector<mavlink_message_t> out;
    mavlink_message_t msg;
    mavlink_status_t status;
    for (uint8_t b : bytes) {
        const uint8_t r = mavlink_frame_char(chan, b, &msg, &status);
        if (results != nullptr) {
            results->push_back(r);
        }
        if (r == MAVLINK_FRAMING_OK) {
            out.push_back(msg);
            // One byte can yield several packets, so out may hold more entries than *results has
            // MAVLINK_FRAMING_OK codes; *results gets exactly one entry per byte.
            while (mavlink_parse_buffered(chan, &msg, &status)) {
                out.push_back(msg);
            }
        }
    }
    return out;
}

std::vector<uint8_t> wire_bytes(const mavlink_message_t& msg)
{
    std::vector<uint8_t> buf(MAVLINK_MAX_PACKET_LEN);
    buf.resize(mavlink_msg_to_send_buffer(buf.data(), &msg));
    return buf;
}

// The channel keeps pointers into this object, which must therefore stay alive and in place while
// the channel uses them. key must supply as many bytes as secret_key holds.
void TestSigning::attach(mavlink_channel_t chan, const uint8_t* key, uint64_t timestamp, uint8_t link_id)
{
    signing = mavlink_signing_t{};
    streams = mavlink_signing_streams_t{};
    std::memcpy(signing.secret_key, key, sizeof(signing.secret_key));
    signing.timestamp = timestamp;
    signing.link_id = link_id;
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    status->signing = &signing;
    status->signing_streams = &streams;
}
