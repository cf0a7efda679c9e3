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

// True while there may be another frame in the buffer.
bool MavlinkWire::take_frame(std::vector<mavlink_message_t> &out)
{
    size_t start = 0;
    while (start < _rx.size() && _rx[start] != MAVLINK_STX && _rx[start] != MAVLINK_STX_MAVLINK1) {
        start++;
    }
    _rx.erase(_rx.begin(), _rx.begin() + long(start));
    if (_rx.size() < 2) {
        return false;
    }
    const bool v2 = _rx[0] == MAVLINK_STX;
    const size_t header = v2 ? MAVLINK_NUM_HEADER_BYTES : MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
    if (_rx.size() < header) {
        return false;
    }
    const uint8_t len = _rx[1];
    const bool is_signed = v2 && (_rx[2] & MAVLINK_IFLAG_SIGNED) != 0;
    const size_t total = header + len + MAVLINK_NUM_CHECKSUM_BYTES + (is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0);
    if (_rx.size() < total) {
        return false;
    }
    mavlink_message_t msg{};
    msg.magic = _rx[0];
    msg.len = len;
    if (v2) {
        msg.incompat_flags = _rx[2];
        msg.compat_flags = _rx[3];
        msg.seq = _rx[4];
        msg.sysid = _rx[5];
        msg.compid = _rx[6];
        msg.msgid = uint32_t(_rx[7]) | uint32_t(_rx[8]) << 8 | uint32_t(_rx[9]) << 16;
    } else {
        msg.seq = _rx[2];
        msg.sysid = _rx[3];
        msg.compid = _rx[4];
        msg.msgid = _rx[5];
    }
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg.msgid);
    uint16_t crc = crc_calculate(&_rx[1], uint16_t(header - 1 + len));
    if (entry != nullptr) {
        crc_accumulate(entry->crc_extra, &crc);
    }
    const uint16_t wire_crc = uint16_t(_rx[header + len] | _rx[header + len + 1] << 8);
    if (entry == nullptr || crc != wire_crc) {
        _bad_frames++;
        _rx.erase(_rx.begin());
        return true;
    }
    memcpy(mavlink_payload(&msg), &_rx[header], len);
    out.push_back(msg);
    _rx.erase(_rx.begin(), _rx.begin() + long(total));
    return true;
}

} // namespace world
} // namespace zavik
