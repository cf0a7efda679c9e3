#include "tests/gcs/support/peer.h"

#include <string.h>

#include <algorithm>

#include "platform/kernel/kernel.h"

std::vector<uint8_t> ScriptedPeer::wire(const mavlink_message_t &msg)
{
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    return std::vector<uint8_t>(buf, buf + n);
}

void ScriptedPeer::sign_with(const uint8_t key[32], uint64_t timestamp, uint8_t link_id)
{
    memcpy(_signing.secret_key, key, sizeof(_signing.secret_key));
    _signing.timestamp = timestamp;
    _signing.link_id = link_id;
    _signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    _status.signing = &_signing;
}

void ScriptedPeer::on_receive(const uint8_t *data, size_t n)
{
    raw.insert(raw.end(), data, data + n);
    _rx.insert(_rx.end(), data, data + n);
    extract_frames();
}

// Frames the firmware sends are whole and valid; anything else is skipped a byte at a time.
void ScriptedPeer::extract_frames()
{
    for (;;) {
        size_t start = 0;
        while (start < _rx.size() && _rx[start] != MAVLINK_STX && _rx[start] != MAVLINK_STX_MAVLINK1) {
            start++;
        }
        _rx.erase(_rx.begin(), _rx.begin() + long(start));
        if (_rx.size() < 2) {
            return;
        }
        const bool v2 = _rx[0] == MAVLINK_STX;
        const size_t header = v2 ? MAVLINK_NUM_HEADER_BYTES : MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
        if (_rx.size() < header) {
            return;
        }
        const uint8_t len = _rx[1];
        const bool is_signed = v2 && (_rx[2] & MAVLINK_IFLAG_SIGNED);
        const size_t total = header + len + MAVLINK_NUM_CHECKSUM_BYTES + (is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0);
        if (_rx.size() < total) {
            return;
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
            _rx.erase(_rx.begin());
            continue;
        }
        memcpy(mavlink_payload(&msg), &_rx[header], len);
        Received r{msg, zk::now_us64(), is_signed, 0, 0};
        if (is_signed) {
            const uint8_t *sig = &_rx[header + len + MAVLINK_NUM_CHECKSUM_BYTES];
            r.link_id = sig[0];
            for (int i = 5; i >= 0; i--) {
                r.signature_timestamp = r.signature_timestamp << 8 | sig[1 + i];
            }
        }
        received.push_back(r);
        _rx.erase(_rx.begin(), _rx.begin() + long(total));
    }
}

std::vector<const Received *> ScriptedPeer::of(uint32_t msgid) const
{
    std::vector<const Received *> ret;
    for (const Received &r : received) {
        if (r.msg.msgid == msgid) {
            ret.push_back(&r);
        }
    }
    return ret;
}

std::vector<std::string> ScriptedPeer::texts() const
{
    std::vector<std::string> ret;
    for (const Received *r : of(MAVLINK_MSG_ID_STATUSTEXT)) {
        char text[51] = {};
        mavlink_msg_statustext_get_text(&r->msg, text);
        ret.push_back(text);
    }
    return ret;
}

bool ScriptedPeer::saw_text(const std::string &text) const
{
    const std::vector<std::string> all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

bool ScriptedPeer::saw_text_containing(const std::string &part) const
{
    for (const std::string &t : texts()) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
