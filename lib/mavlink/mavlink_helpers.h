#pragma once

// The codec's functions: channel state, the frame parser, packing, signing and sending.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/mavlink/mavlink_comm.h"
#include "lib/mavlink/mavlink_crc.h"
#include "lib/mavlink/mavlink_types.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the MAVLink codec copies fields as they lie in memory: little-endian targets only"
#endif

// --- channels ---

// Parser status, flags and signing of a channel; an out-of-range channel gets a spare status
// that no link uses.
mavlink_status_t* mavlink_get_channel_status(mavlink_channel_t chan);

// The channel's receive buffer: the last packet its parser completed (null out of range).
mavlink_message_t* mavlink_get_channel_buffer(mavlink_channel_t chan);

// Forgets the frame the channel's parser is assembling and any bytes it still holds.
void mavlink_reset_channel_status(mavlink_channel_t chan);

// --- receiving ---

// Feeds one byte to the channel's parser: a mavlink_framing_t. On MAVLINK_FRAMING_OK the packet
// is in *r_message; *r_mavlink_status receives a copy of the channel status either way (both may
// be null). A refused candidate frame is searched again from its second byte, so a good frame
// hidden behind a truncated or corrupted one is still found.
uint8_t mavlink_frame_char(mavlink_channel_t chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_mavlink_status);

// As mavlink_frame_char(), but 1 for a packet and 0 otherwise.
uint8_t mavlink_parse_char(mavlink_channel_t chan, uint8_t c, mavlink_message_t* r_message,
                           mavlink_status_t* r_mavlink_status);

// A packet that a refused candidate had covered may already lie complete in the channel's
// buffer after an OK: this returns such packets without a new byte (1 for each packet, 0 when
// there is none). Call it until 0 after the bytes at hand are fed.
uint8_t mavlink_parse_buffered(mavlink_channel_t chan, mavlink_message_t* r_message,
                               mavlink_status_t* r_mavlink_status);

// --- message table ---

// Checksum seed, lengths and target field offsets of a known message; null for unknown ids.
const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);

// --- building and sending ---

// Frames msg, whose msgid is set and whose payload holds `length` bytes: header, MAVLink 2
// trimming of trailing zeros (MAVLink 1 sends min_length bytes), sequence number from the status,
// checksum, and a signature when the status signs. Returns the frame length.
uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                         mavlink_status_t* status, uint8_t min_length, uint8_t length,
                                         uint8_t crc_extra);
uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id, uint8_t component_id,
                                       mavlink_channel_t chan, uint8_t min_length, uint8_t length,
                                       uint8_t crc_extra);

// Frames a packed payload as from mavlink_system and sends it on the channel through the comm_*
// hooks; sequence number and signature timestamp advance under the channel lock.
void mavlink_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const uint8_t* packet,
                                        uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Sends a framed packet unchanged (forwarding).
void mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t* msg);

// The frame of msg as it goes on the wire; buf needs MAVLINK_MAX_PACKET_LEN bytes.
uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg);
uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t* msg);

// --- payload access (used by the generated message code) ---

inline uint8_t* mavlink_payload(mavlink_message_t* msg)
{
    return reinterpret_cast<uint8_t*>(msg->payload64);
}

inline const uint8_t* mavlink_payload(const mavlink_message_t* msg)
{
    return reinterpret_cast<const uint8_t*>(msg->payload64);
}

// The payload read as `length` bytes: itself when long enough, else a zero-extended copy in `copy`.
inline const uint8_t* mavlink_payload_full_length(const mavlink_message_t* msg, uint8_t* copy, size_t length)
{
    if (msg->len >= length) {
        return mavlink_payload(msg);
    }
    memcpy(copy, mavlink_payload(msg), msg->len);
    memset(copy + msg->len, 0, length - msg->len);
    return copy;
}

template <typename T>
inline void mavlink_put(uint8_t* buf, size_t offset, const T& value)
{
    memcpy(buf + offset, &value, sizeof(T));
}

template <typename T>
inline void mavlink_get(const uint8_t* buf, size_t offset, T& value)
{
    memcpy(&value, buf + offset, sizeof(T));
}

// A field of a received packet; bytes beyond the packet's length read as zero.
template <typename T>
inline T mavlink_get_field(const mavlink_message_t* msg, size_t offset)
{
    T value{};
    if (msg->len > offset) {
        const size_t n = msg->len - offset < sizeof(T) ? msg->len - offset : sizeof(T);
        memcpy(&value, mavlink_payload(msg) + offset, n);
    }
    return value;
}

template <typename T>
inline uint16_t mavlink_get_array(const mavlink_message_t* msg, size_t offset, T* dest, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++) {
        dest[i] = mavlink_get_field<T>(msg, offset + i * sizeof(T));
    }
    return count;
}

// Text into a char field: stops at the terminator and zero-fills the rest, so a short string
// is never read past its end. A null source leaves the field empty.
template <size_t N>
inline void mavlink_set_chars(char (&dest)[N], const char* src)
{
    size_t i = 0;
    for (; src != nullptr && i < N && src[i] != '\0'; i++) {
        dest[i] = src[i];
    }
    for (; i < N; i++) {
        dest[i] = '\0';
    }
}

// An array field from N elements at src; a null source leaves it zero.
template <typename T, size_t N>
inline void mavlink_set_array(T (&dest)[N], const T* src)
{
    if (src != nullptr) {
        memcpy(dest, src, sizeof(dest));
    } else {
        memset(dest, 0, sizeof(dest));
    }
}
