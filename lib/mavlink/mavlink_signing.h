#pragma once

// Packet signatures: a 48-bit SHA-256 of the secret key and the frame, with a link id and a
// 48-bit timestamp (10 us units since 2015-01-01) that must rise on every stream.

#include <stdint.h>

#include "lib/mavlink/mavlink_types.h"

// A timestamp more than this far behind the channel's own is refused (one minute).
#define MAVLINK_SIGNING_MAX_AGE 6000000ULL

// Fills the 13-byte signature block of a frame made of header, payload and checksum, with the
// signing state's link id and timestamp; the timestamp then advances by one.
void mavlink_sign_packet(mavlink_signing_t* signing, uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN],
                         const uint8_t* header, uint8_t header_len, const uint8_t* payload,
                         uint8_t payload_len, const uint8_t checksum[MAVLINK_NUM_CHECKSUM_BYTES]);

// Checks the signature block that follows the first signed_len bytes of a MAVLink 2 frame: the
// signature, then the timestamp against the channel's own (at most one minute behind) and against
// the last one of the sender's stream (it must be later). Only a packet that passes updates the
// stream and raises the channel's timestamp.
bool mavlink_signature_check(mavlink_signing_t* signing, mavlink_signing_streams_t* streams,
                             const uint8_t* frame, uint16_t signed_len);
