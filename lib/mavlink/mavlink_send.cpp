// Framing of outgoing packets and their way out through the channel hooks.

#include <string.h>

#include "lib/mavlink/mavlink_helpers.h"
#include "lib/mavlink/mavlink_signing.h"

namespace {

// The parts of one frame around its payload, which stays where it is (so that sending needs no
// second packet-sized buffer on the stack).
struct Frame {
    uint8_t header[MAVLINK_NUM_HEADER_BYTES];
    uint8_t header_len;
    uint8_t payload_len;
    bool is_signed;
    uint8_t ck[MAVLINK_NUM_CHECKSUM_BYTES];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];

    // Needs 16 bits: a signed MAVLink 2 frame with a full payload is 10 + 255 + 2 + 13 = 280
    // bytes.
    uint16_t size() const
    {
        return uint16_t(header_len + payload_len + MAVLINK_NUM_CHECKSUM_BYTES +
                        (is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
    }
};

// Framing and length, decided before the channel is locked so that the room asked for is the
// room used.
Frame plan(const mavlink_status_t* status, uint32_t msgid, const uint8_t* payload, uint8_t min_length,
           uint8_t length)
{
    Frame f{};
    // MAVLink 1 has one byte for the message id, so ids from 256 up go out as MAVLink 2 even on a
    // channel set to MAVLink 1; id 300 would otherwise be cut to 44.
    const bool mavlink1 = (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0 && msgid < 256;
    f.header_len = mavlink1 ? MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 : MAVLINK_NUM_HEADER_BYTES;
    // A MAVLink 1 header has no flags byte to announce a signature, so such a frame goes unsigned
    // even when the channel signs.
    f.is_signed = !mavlink1 && status->signing != nullptr &&
                  (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
    if (mavlink1) {
        f.payload_len = min_length;  // MAVLink 1 carries no extension fields
    } else {
        // Trailing zero bytes are not sent; the first byte always is.
        f.payload_len = length;
        // Only zeros at the end go: 5 0 7 0 0 is sent as 5 0 7, and all zeros as a single 0. The
        // receiver reads the missing bytes as zero again. A length of 0 stays 0 and the payload is
        // not touched.
        while (f.payload_len > 1 && payload[f.payload_len - 1] == 0) {
            f.payload_len--;
        }
    }
    return f;
}

// Header with the next sequence number, checksum and signature.
void seal(Frame& f, mavlink_status_t* status, uint32_t msgid, uint8_t system_id, uint8_t component_id,
          const uint8_t* payload, uint8_t crc_extra)
{
    uint8_t* h = f.header;
    const uint8_t seq = status->current_tx_seq++;
    // The header length set by plan() also tells the protocol version; the frame has no separate
    // field for it.
    if (f.header_len == MAVLINK_NUM_HEADER_BYTES) {
        h[0] = MAVLINK_STX;
        h[1] = f.payload_len;
        h[2] = f.is_signed ? MAVLINK_IFLAG_SIGNED : 0;
        h[3] = 0;
        h[4] = seq;
        h[5] = system_id;
        h[6] = component_id;
        // The id goes low byte first in three bytes: 0x012345 becomes 45 23 01, which msgid_of()
        // in the parser puts together again.
        h[7] = uint8_t(msgid);
        h[8] = uint8_t(msgid >> 8);
        h[9] = uint8_t(msgid >> 16);
    } else {
        h[0] = MAVLINK_STX_MAVLINK1;
        h[1] = f.payload_len;
        h[2] = seq;
        h[3] = system_id;
        h[4] = component_id;
        h[5] = uint8_t(msgid);
    }
    // The sum leaves out the start marker and ends with crc_extra, which is not sent. The parser
    // adds the same seed from its message table, so a packet whose seed differs between the two
    // ends fails there.
    uint16_t crc = crc_calculate(h + 1, uint16_t(f.header_len - 1));
    crc_accumulate_buffer(&crc, payload, f.payload_len);
    crc_accumulate(crc_extra, &crc);
    f.ck[0] = uint8_t(crc & 0xFF);
    f.ck[1] = uint8_t(crc >> 8);
    if (f.is_signed) {
        // Signing comes last because it takes the finished header, payload and checksum as input.
        mavlink_sign_packet(status->signing, f.signature, h, f.header_len, payload, f.payload_len, f.ck);
    }
}

// The frame parts of a packet already framed.
Frame parts_of(const mavlink_message_t* msg)
{
    // Everything is taken from the message and no channel status is touched, so a forwarded packet
    // keeps its sender's sequence number, checksum and signature.
    Frame f{};
    f.payload_len = msg->len;
    f.ck[0] = msg->ck[0];
    f.ck[1] = msg->ck[1];
    uint8_t* h = f.header;
    if (msg->magic == MAVLINK_STX_MAVLINK1) {
        f.header_len = MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
        h[0] = MAVLINK_STX_MAVLINK1;
        h[1] = msg->len;
        h[2] = msg->seq;
        h[3] = msg->sysid;
        h[4] = msg->compid;
        h[5] = uint8_t(msg->msgid);
        return f;
    }
    f.header_len = MAVLINK_NUM_HEADER_BYTES;
    // The packet's own flag decides here, not the signing setup of the channel it leaves on. The
    // flag lies under the checksum, so it has to go out as it came.
    f.is_signed = (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
    h[0] = MAVLINK_STX;
    h[1] = msg->len;
    h[2] = msg->incompat_flags;
    h[3] = msg->compat_flags;
    h[4] = msg->seq;
    h[5] = msg->sysid;
    h[6] = msg->compid;
    h[7] = uint8_t(msg->msgid);
    h[8] = uint8_t(msg->msgid >> 8);
    h[9] = uint8_t(msg->msgid >> 16);
    if (f.is_signed) {
        memcpy(f.signature, msg->signature, sizeof(f.signature));
    }
    return f;
}

// The calls follow wire order, and their lengths add up to f.size(), the room asked for in
// comm_send_lock(). The caller must hold that lock.
void send_parts(mavlink_channel_t chan, const Frame& f, const uint8_t* payload)
{
    comm_send_buffer(chan, f.header, f.header_len);
    comm_send_buffer(chan, payload, f.payload_len);
    comm_send_buffer(chan, f.ck, sizeof(f.ck));
    if (f.is_signed) {
        comm_send_buffer(chan, f.signature, sizeof(f.signature));
    }
}

}  // namespace

uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                         mavlink_status_t* status, uint8_t min_length, uint8_t length,
                                         uint8_t crc_extra)
{
    // The payload stays in place in msg; trimming only lowers msg->len.
    const uint8_t* payload = mavlink_payload(msg);
    Frame f = plan(status, msg->msgid, payload, min_length, length);
    seal(f, status, msg->msgid, system_id, component_id, payload, crc_extra);
    msg->magic = f.header[0];
    msg->len = f.payload_len;
    if (f.header_len == MAVLINK_NUM_HEADER_BYTES) {
        msg->incompat_flags = f.header[2];
        msg->compat_flags = f.header[3];
        msg->seq = f.header[4];
    } else {
        msg->incompat_flags = 0;
        msg->compat_flags = 0;
        msg->seq = f.header[2];
    }
    msg->sysid = system_id;
    msg->compid = component_id;
    msg->ck[0] = f.ck[0];
    msg->ck[1] = f.ck[1];
    msg->checksum = uint16_t(f.ck[0] | (f.ck[1] << 8));
    // An unsigned frame leaves the old signature bytes in msg; parts_of() ignores them because the
    // flag is clear.
    if (f.is_signed) {
        memcpy(msg->signature, f.signature, sizeof(msg->signature));
    }
    return f.size();
}

uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                       mavlink_channel_t chan, uint8_t min_length, uint8_t length,
                                       uint8_t crc_extra)
{
    // This takes a sequence number from the channel although nothing is sent yet;
    // mavlink_resend_uart() can then send the packet as framed.
    return mavlink_finalize_message_buffer(msg, system_id, component_id, mavlink_get_channel_status(chan),
                                           min_length, length, crc_extra);
}

void mavlink_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const uint8_t* packet,
                                        uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    // The packet is read here for its length, then for the checksum and again for sending, so it
    // must not change before this function returns.
    Frame f = plan(status, msgid, packet, min_length, length);
    comm_send_lock(chan, f.size());
    // Sequence number and signing timestamp advance under the lock, in the order packets leave.
    seal(f, status, msgid, mavlink_system.sysid, mavlink_system.compid, packet, crc_extra);
    send_parts(chan, f, packet);
    comm_send_unlock(chan);
}

void mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t* msg)
{
    const Frame f = parts_of(msg);
    comm_send_lock(chan, f.size());
    send_parts(chan, f, mavlink_payload(msg));
    comm_send_unlock(chan);
}

uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg)
{
    const Frame f = parts_of(msg);
    uint8_t* p = buf;
    memcpy(p, f.header, f.header_len);
    p += f.header_len;
    memcpy(p, mavlink_payload(msg), f.payload_len);
    p += f.payload_len;
    memcpy(p, f.ck, sizeof(f.ck));
    p += sizeof(f.ck);
    if (f.is_signed) {
        memcpy(p, f.signature, sizeof(f.signature));
    }
    // Equals the number of bytes written, as the copies above use the same part lengths as size().
    return f.size();
}

uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t* msg)
{
    // Goes through parts_of() so that the length agrees with what mavlink_msg_to_send_buffer()
    // writes.
    return parts_of(msg).size();
}
