// The frame parser. Each channel keeps the raw bytes of the frame it is assembling: when a
// candidate frame is refused, the search for a start marker resumes at its second byte, so a good
// frame that a truncated or corrupted one had swallowed is still found.

#include <string.h>

#include "lib/mavlink/mavlink_helpers.h"
#include "lib/mavlink/mavlink_signing.h"

namespace {

// The candidate frame at the front of a channel's buffer, as far as its bytes have told.
struct Candidate {
    bool mavlink2;
    bool is_signed;
    uint8_t header_len;     // start marker included
    uint16_t checked_len;   // header, payload and checksum; 0 until the length byte is in
    uint16_t frame_len;     // with the signature block
    const mavlink_msg_entry_t* entry;

    uint8_t payload_len() const { return uint8_t(checked_len - header_len - MAVLINK_NUM_CHECKSUM_BYTES); }
};

struct ChannelState {
    mavlink_status_t status;
    mavlink_message_t msg;  // the last packet completed
    Candidate c;
    uint16_t held;          // bytes in buf
    uint16_t parsed;        // bytes of buf taken by the candidate so far
    // Between calls it holds at most one packet's bytes (an unfinished candidate holds less,
    // and a completed packet takes its bytes away), so the byte a call adds always fits.
    uint8_t buf[MAVLINK_MAX_PACKET_LEN + 1];
};

ChannelState channels[MAVLINK_COMM_NUM_BUFFERS];
mavlink_status_t spare_status;

enum class Verdict {
    more,           // the candidate needs more bytes
    refuse,         // not a frame this channel can take: search again from its second byte
    refuse_signed,  // a frame with a valid checksum, refused by signing
    accept,
};

bool is_start(uint8_t b)
{
    return b == MAVLINK_STX || b == MAVLINK_STX_MAVLINK1;
}

uint32_t msgid_of(const ChannelState& cs)
{
    const uint8_t* b = cs.buf;
    return cs.c.mavlink2 ? uint32_t(b[7]) | (uint32_t(b[8]) << 8) | (uint32_t(b[9]) << 16) : b[5];
}

void discard(ChannelState& cs, uint16_t n)
{
    memmove(cs.buf, cs.buf + n, cs.held - n);
    cs.held = uint16_t(cs.held - n);
    cs.parsed = 0;
}

// Drops the first `from` bytes and any bytes up to the next start marker.
void discard_to_start(ChannelState& cs, uint16_t from)
{
    while (from < cs.held && !is_start(cs.buf[from])) {
        from++;
    }
    discard(cs, from);
}

// Gives up the candidate at the front and keeps the bytes from the next start marker on.
void resync(ChannelState& cs)
{
    discard_to_start(cs, 1);
}

// Removes a frame whose checksum held. A signature block that was not verified may be the start
// of the next frame (the frame was cut inside its signature), so it is searched again.
void consume(ChannelState& cs, bool signature_verified)
{
    if (cs.c.is_signed && !signature_verified) {
        discard_to_start(cs, cs.c.checked_len);
    } else {
        discard(cs, cs.c.frame_len);
    }
}

bool checksum_ok(const ChannelState& cs)
{
    const uint16_t end = uint16_t(cs.c.checked_len - MAVLINK_NUM_CHECKSUM_BYTES);
    uint16_t crc = crc_calculate(cs.buf + 1, uint16_t(end - 1));
    crc_accumulate(cs.c.entry->crc_extra, &crc);
    return cs.buf[end] == (crc & 0xFF) && cs.buf[end + 1] == (crc >> 8);
}

// A checksum-valid frame meets the channel's signing rules.
Verdict signing_verdict(ChannelState& cs)
{
    mavlink_status_t& status = cs.status;
    if (status.signing == nullptr) {
        return Verdict::accept;
    }
    if (cs.c.is_signed) {
        return mavlink_signature_check(status.signing, status.signing_streams, cs.buf, cs.c.checked_len)
                   ? Verdict::accept
                   : Verdict::refuse_signed;
    }
    const mavlink_accept_unsigned_t accept = status.signing->accept_unsigned_callback;
    return accept != nullptr && accept(&status, msgid_of(cs)) ? Verdict::accept : Verdict::refuse_signed;
}

// Judges the candidate after its latest byte, the n-th.
Verdict examine(ChannelState& cs, uint16_t n)
{
    Candidate& c = cs.c;
    if (n == 1) {
        c.mavlink2 = cs.buf[0] == MAVLINK_STX;
        c.is_signed = false;
        c.header_len = c.mavlink2 ? MAVLINK_NUM_HEADER_BYTES : MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
        c.checked_len = 0;
        c.frame_len = 0;
        c.entry = nullptr;
        return Verdict::more;
    }
    if (n == 2) {
        c.checked_len = uint16_t(c.header_len + cs.buf[1] + MAVLINK_NUM_CHECKSUM_BYTES);
        c.frame_len = c.checked_len;
        return Verdict::more;
    }
    if (n == 3 && c.mavlink2) {
        if ((cs.buf[2] & ~MAVLINK_IFLAG_MASK) != 0) {
            return Verdict::refuse;  // an incompat flag this codec does not know
        }
        c.is_signed = (cs.buf[2] & MAVLINK_IFLAG_SIGNED) != 0;
        c.frame_len = uint16_t(c.checked_len + (c.is_signed ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
        return Verdict::more;
    }
    if (n == c.header_len) {
        c.entry = mavlink_get_msg_entry(msgid_of(cs));
        if (c.entry == nullptr) {
            return Verdict::refuse;
        }
        // MAVLink 1 sends every base field and no extension, so its length is known; checking
        // it drops most false starts at once.
        const uint8_t len = c.payload_len();
        return c.mavlink2 || (len >= c.entry->min_len && len <= c.entry->max_len) ? Verdict::more
                                                                                   : Verdict::refuse;
    }
    if (n == c.checked_len) {
        if (!checksum_ok(cs)) {
            return Verdict::refuse;
        }
        return c.is_signed ? Verdict::more : signing_verdict(cs);
    }
    if (n == c.frame_len) {
        return signing_verdict(cs);
    }
    return Verdict::more;
}

void unpack(const ChannelState& cs, mavlink_message_t* msg)
{
    const Candidate& c = cs.c;
    const uint8_t* b = cs.buf;
    const uint8_t len = c.payload_len();
    msg->magic = b[0];
    msg->len = len;
    if (c.mavlink2) {
        msg->incompat_flags = b[2];
        msg->compat_flags = b[3];
        msg->seq = b[4];
        msg->sysid = b[5];
        msg->compid = b[6];
    } else {
        msg->incompat_flags = 0;
        msg->compat_flags = 0;
        msg->seq = b[2];
        msg->sysid = b[3];
        msg->compid = b[4];
    }
    msg->msgid = msgid_of(cs);
    uint8_t* payload = mavlink_payload(msg);
    memcpy(payload, b + c.header_len, len);
    memset(payload + len, 0, sizeof(msg->payload64) - len);
    const uint8_t* ck = b + c.header_len + len;
    msg->ck[0] = ck[0];
    msg->ck[1] = ck[1];
    msg->checksum = uint16_t(ck[0] | (ck[1] << 8));
    if (c.is_signed) {
        memcpy(msg->signature, ck + MAVLINK_NUM_CHECKSUM_BYTES, MAVLINK_SIGNATURE_BLOCK_LEN);
    } else {
        memset(msg->signature, 0, sizeof(msg->signature));
    }
}

mavlink_parse_state_t parse_state(const ChannelState& cs)
{
    const Candidate& c = cs.c;
    const uint16_t n = cs.parsed;
    if (n == 0) {
        return MAVLINK_PARSE_STATE_IDLE;
    }
    if (n < c.header_len) {
        static const mavlink_parse_state_t v2[] = {
            MAVLINK_PARSE_STATE_GOT_STX, MAVLINK_PARSE_STATE_GOT_LENGTH,
            MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS, MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
            MAVLINK_PARSE_STATE_GOT_SEQ, MAVLINK_PARSE_STATE_GOT_SYSID,
            MAVLINK_PARSE_STATE_GOT_COMPID, MAVLINK_PARSE_STATE_GOT_MSGID1,
            MAVLINK_PARSE_STATE_GOT_MSGID2};
        static const mavlink_parse_state_t v1[] = {
            MAVLINK_PARSE_STATE_GOT_STX, MAVLINK_PARSE_STATE_GOT_LENGTH, MAVLINK_PARSE_STATE_GOT_SEQ,
            MAVLINK_PARSE_STATE_GOT_SYSID, MAVLINK_PARSE_STATE_GOT_COMPID};
        return c.mavlink2 ? v2[n - 1] : v1[n - 1];
    }
    const uint16_t payload_end = uint16_t(c.checked_len - MAVLINK_NUM_CHECKSUM_BYTES);
    if (n < payload_end) {
        return MAVLINK_PARSE_STATE_GOT_MSGID3;
    }
    if (n == payload_end) {
        return MAVLINK_PARSE_STATE_GOT_PAYLOAD;
    }
    return n == payload_end + 1 ? MAVLINK_PARSE_STATE_GOT_CRC1 : MAVLINK_PARSE_STATE_SIGNATURE_WAIT;
}

// Runs the held bytes through the parser until a packet completes or none are left.
uint8_t advance(ChannelState& cs)
{
    mavlink_status_t& status = cs.status;
    uint8_t result = MAVLINK_FRAMING_INCOMPLETE;
    while (cs.parsed < cs.held) {
        if (cs.parsed == 0 && !is_start(cs.buf[0])) {
            const uint16_t before = cs.held;
            discard_to_start(cs, 1);
            status.parse_error = uint8_t(status.parse_error + (before - cs.held));
            continue;
        }
        switch (examine(cs, ++cs.parsed)) {
        case Verdict::more:
            break;
        case Verdict::refuse:
            status.packet_rx_drop_count++;
            // A refused signature outranks the false starts its bytes may then show.
            if (result != MAVLINK_FRAMING_BAD_SIGNATURE) {
                result = MAVLINK_FRAMING_BAD_CRC;
            }
            resync(cs);
            break;
        case Verdict::refuse_signed:
            status.packet_rx_drop_count++;
            status.flags |= MAVLINK_STATUS_FLAG_IN_BADSIG;
            result = MAVLINK_FRAMING_BAD_SIGNATURE;
            consume(cs, false);
            break;
        case Verdict::accept: {
            const bool verified = cs.c.is_signed && status.signing != nullptr;
            unpack(cs, &cs.msg);
            status.packet_rx_success_count++;
            status.current_rx_seq = cs.msg.seq;
            status.flags &= uint8_t(~(MAVLINK_STATUS_FLAG_IN_MAVLINK1 | MAVLINK_STATUS_FLAG_IN_SIGNED |
                                      MAVLINK_STATUS_FLAG_IN_BADSIG));
            if (!cs.c.mavlink2) {
                status.flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
            }
            if (verified) {
                status.flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
            }
            consume(cs, verified);
            return MAVLINK_FRAMING_OK;
        }
        }
    }
    return result;
}

uint8_t report(ChannelState& cs, uint8_t result, mavlink_message_t* r_message, mavlink_status_t* r_status)
{
    cs.status.msg_received = result;
    cs.status.parse_state = parse_state(cs);
    if (result == MAVLINK_FRAMING_OK && r_message != nullptr && r_message != &cs.msg) {
        *r_message = cs.msg;
    }
    if (r_status != nullptr && r_status != &cs.status) {
        *r_status = cs.status;
    }
    return result;
}

bool valid(mavlink_channel_t chan)
{
    return unsigned(chan) < MAVLINK_COMM_NUM_BUFFERS;
}

}  // namespace

mavlink_status_t* mavlink_get_channel_status(mavlink_channel_t chan)
{
    return valid(chan) ? &channels[chan].status : &spare_status;
}

mavlink_message_t* mavlink_get_channel_buffer(mavlink_channel_t chan)
{
    return valid(chan) ? &channels[chan].msg : nullptr;
}

void mavlink_reset_channel_status(mavlink_channel_t chan)
{
    if (valid(chan)) {
        ChannelState& cs = channels[chan];
        cs.held = 0;
        cs.parsed = 0;
        cs.status.parse_state = MAVLINK_PARSE_STATE_IDLE;
    }
}

uint8_t mavlink_frame_char(mavlink_channel_t chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_mavlink_status)
{
    if (!valid(chan)) {
        return MAVLINK_FRAMING_INCOMPLETE;
    }
    ChannelState& cs = channels[chan];
    if (cs.held == sizeof(cs.buf)) {
        // Not reachable (see buf); kept so that no fault elsewhere can overrun the buffer.
        cs.status.packet_rx_drop_count++;
        resync(cs);
    }
    cs.buf[cs.held++] = c;
    return report(cs, advance(cs), r_message, r_mavlink_status);
}

uint8_t mavlink_parse_char(mavlink_channel_t chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_mavlink_status)
{
    return mavlink_frame_char(chan, c, r_message, r_mavlink_status) == MAVLINK_FRAMING_OK ? 1 : 0;
}

uint8_t mavlink_parse_buffered(mavlink_channel_t chan, mavlink_message_t* r_message,
                               mavlink_status_t* r_mavlink_status)
{
    if (!valid(chan) || channels[chan].parsed == channels[chan].held) {
        return 0;
    }
    ChannelState& cs = channels[chan];
    return report(cs, advance(cs), r_message, r_mavlink_status) == MAVLINK_FRAMING_OK ? 1 : 0;
}
