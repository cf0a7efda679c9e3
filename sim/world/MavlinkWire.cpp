/*
 * Turns messages into wire bytes and incoming bytes back into messages, using only state the
 * object holds itself. Received bytes are appended to `_rx`, and `take_frame` then runs until the
 * front of that buffer holds no complete candidate. It acts on the verdict of `frame_at_front`,
 * which parses the candidate but removes only the bytes before a start marker. A frame split over
 * several calls of `feed` therefore waits in `_rx` for its last byte.
 */
#include "sim/world/MavlinkWire.h"

#include <string.h>

namespace zavik {
namespace world {

std::vector<uint8_t> MavlinkWire::to_bytes(const mavlink_message_t &msg)
{
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    return std::vector<uint8_t>(buf, buf + n);
}

void MavlinkWire::use_mavlink1(bool on)
{
    _status.flags = on ? uint8_t(_status.flags | MAVLINK_STATUS_FLAG_OUT_MAVLINK1)
                       : uint8_t(_status.flags & ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
}

void MavlinkWire::feed(const uint8_t *data, size_t n, std::vector<mavlink_message_t> &out)
{
    _rx.insert(_rx.end(), data, data + n);
    while (take_frame(out)) {
    }
}

FrameAt frame_at_front(std::vector<uint8_t> &rx, mavlink_message_t &msg, size_t &length)
{
    size_t start = 0;
    while (start < rx.size() && rx[start] != MAVLINK_STX && rx[start] != MAVLINK_STX_MAVLINK1) {
        start++;
    }
    rx.erase(rx.begin(), rx.begin() + long(start));
    if (rx.size() < 2) {
        return FrameAt::INCOMPLETE;
    }
    const bool v2 = rx[0] == MAVLINK_STX;
    const size_t header = v2 ? MAVLINK_NUM_HEADER_BYTES : MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
    if (rx.size() < header) {
        return FrameAt::INCOMPLETE;
    }
    const uint8_t len = rx[1];
    const bool is_signed = v2 && (rx[2] & MAVLINK_IFLAG_SIGNED) != 0;
    // An unsigned MAVLink 2 frame with a 9-byte payload takes 10 + 9 + 2 = 21 bytes; a signature
    // adds 13.
    length = header + len + MAVLINK_NUM_CHECKSUM_BYTES + (is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0);
    if (rx.size() < length) {
        return FrameAt::INCOMPLETE;
    }
    // Cleared first because MAVLink 2 leaves out trailing zero bytes of a payload: the fields
    // beyond `len` must decode as zero.
    msg = mavlink_message_t{};
    msg.magic = rx[0];
    msg.len = len;
    if (v2) {
        msg.incompat_flags = rx[2];
        msg.compat_flags = rx[3];
        msg.seq = rx[4];
        msg.sysid = rx[5];
        msg.compid = rx[6];
        msg.msgid = uint32_t(rx[7]) | uint32_t(rx[8]) << 8 | uint32_t(rx[9]) << 16;
    } else {
        msg.seq = rx[2];
        msg.sysid = rx[3];
        msg.compid = rx[4];
        msg.msgid = rx[5];
    }
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg.msgid);
    // The checksum covers everything after the start marker up to the end of the payload, then the
    // message's own extra byte, so a sender with a different definition of the message fails here
    // too.
    uint16_t crc = crc_calculate(&rx[1], uint16_t(header - 1 + len));
    if (entry != nullptr) {
        crc_accumulate(entry->crc_extra, &crc);
    }
    const uint16_t wire_crc = uint16_t(rx[header + len] | rx[header + len + 1] << 8);
    if (entry == nullptr || crc != wire_crc) {
        return FrameAt::BAD;
    }
    memcpy(mavlink_payload(&msg), &rx[header], len);
    return FrameAt::WHOLE;
}

// True while there may be another frame in the buffer.
bool MavlinkWire::take_frame(std::vector<mavlink_message_t> &out)
{
    mavlink_message_t msg;
    size_t length = 0;
    switch (frame_at_front(_rx, msg, length)) {
    case FrameAt::INCOMPLETE:
        return false;
    case FrameAt::BAD:
        _bad_frames++;
        // Only the marker goes, since it may have been a data byte and a real frame may begin
        // inside the length it claimed.
        _rx.erase(_rx.begin());
        return true;
    case FrameAt::WHOLE:
        break;
    }
    out.push_back(msg);
    _rx.erase(_rx.begin(), _rx.begin() + long(length));
    return true;
}

} // namespace world
} // namespace zavik
