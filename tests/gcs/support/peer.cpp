/*
 * Plays the far end of a serial link: bytes from the firmware gather in _rx, are cut into MAVLink
 * frames and stored with their arrival time, and tests then query them by message id. The queries
 * build on one another: texts and acks filter through of, and both text searches go through texts.
 * Messages packed with _status are signed once sign_with has been called.
 */
#include "tests/gcs/support/peer.h"

#include <string.h>

#include <algorithm>

#include "platform/kernel/kernel.h"
#include "sim/world/MavlinkWire.h"

std::vector<uint8_t> ScriptedPeer::wire(const mavlink_message_t &msg)
{
    return zavik::world::MavlinkWire::to_bytes(msg);
}

void ScriptedPeer::sign_with(const uint8_t key[32], uint64_t timestamp, uint8_t link_id)
{
    memcpy(_signing.secret_key, key, sizeof(_signing.secret_key));
    _signing.timestamp = timestamp;
    _signing.link_id = link_id;
    _signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    // _status keeps a pointer to this object's _signing, so a copied peer would sign with the
    // original's key and timestamp.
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
        mavlink_message_t msg;
        size_t length = 0;
        const zavik::world::FrameAt at = zavik::world::frame_at_front(_rx, msg, length);
        // A partial frame stays in _rx and is tried again when on_receive adds bytes.
        if (at == zavik::world::FrameAt::INCOMPLETE) {
            return;
        }
        if (at == zavik::world::FrameAt::BAD) {
            _rx.erase(_rx.begin());
            continue;
        }
        const bool is_signed = (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
        Received r{msg, zk::now_us64(), is_signed, 0, 0};
        if (is_signed) {
            const uint8_t *sig = &_rx[length - MAVLINK_SIGNATURE_BLOCK_LEN];
            r.link_id = sig[0];
            // The timestamp follows the link id with its low byte first, so it is read from the
            // last byte back: 01 02 00 00 00 00 gives 0x0201, or 513.
            for (int i = 5; i >= 0; i--) {
                r.signature_timestamp = r.signature_timestamp << 8 | sig[1 + i];
            }
        }
        received.push_back(r);
        _rx.erase(_rx.begin(), _rx.begin() + long(length));
    }
}

// The pointers refer into received and become invalid when a later frame makes it grow or clear
// empties it.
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
        // The text field has 50 characters and may lack a terminator; the zeroed 51st byte
        // supplies one.
        char text[51] = {};
        mavlink_msg_statustext_get_text(&r->msg, text);
        ret.push_back(text);
    }
    return ret;
}

std::vector<mavlink_command_ack_t> ScriptedPeer::acks(uint16_t command) const
{
    std::vector<mavlink_command_ack_t> out;
    for (const Received *r : of(MAVLINK_MSG_ID_COMMAND_ACK)) {
        mavlink_command_ack_t a;
        mavlink_msg_command_ack_decode(&r->msg, &a);
        if (a.command == command) {
            out.push_back(a);
        }
    }
    return out;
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
