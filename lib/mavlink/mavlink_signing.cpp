/*
 * Signs outgoing frames and verifies received ones. Both directions feed the hash in the same
 * order: secret key, frame bytes, then the link id and timestamp that open the signature block.
 * They also share the channel's timestamp: signing sends it and steps it on, and an accepted
 * packet can only raise it. The stream table adds a per-sender memory that the check reads and
 * updates last, after the signature has matched.
 */
#include "lib/mavlink/mavlink_signing.h"

#include "lib/mavlink/mavlink_sha256.h"

namespace {

// Reads six bytes, low byte first, so 01 02 00 00 00 00 gives 0x0201 = 513. The widening cast
// comes before the shift because shifts reach 40 bits.
uint64_t get_timestamp(const uint8_t* bytes)
{
    uint64_t t = 0;
    for (unsigned i = 0; i < 6; i++) {
        t |= uint64_t(bytes[i]) << (8 * i);
    }
    return t;
}

}  // namespace

void mavlink_sign_packet(mavlink_signing_t* signing, uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN],
                         const uint8_t* header, uint8_t header_len, const uint8_t* payload,
                         uint8_t payload_len, const uint8_t checksum[MAVLINK_NUM_CHECKSUM_BYTES])
{
    signature[0] = signing->link_id;
    for (unsigned i = 0; i < 6; i++) {
        signature[1 + i] = static_cast<uint8_t>(signing->timestamp >> (8 * i));
    }
    signing->timestamp++;

    mavlink_sha256_ctx ctx;
    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, signing->secret_key, sizeof(signing->secret_key));
    mavlink_sha256_update(&ctx, header, header_len);
    mavlink_sha256_update(&ctx, payload, payload_len);
    mavlink_sha256_update(&ctx, checksum, MAVLINK_NUM_CHECKSUM_BYTES);
    // The hash covers the link id and timestamp too, so these seven bytes must be filled in before
    // this point.
    mavlink_sha256_update(&ctx, signature, 7);
    mavlink_sha256_final_48(&ctx, signature + 7);
}

bool mavlink_signature_check(mavlink_signing_t* signing, mavlink_signing_streams_t* streams,
                             const uint8_t* frame, uint16_t signed_len)
{
    if (signing == nullptr || streams == nullptr) {
        return false;
    }
    const uint8_t* block = frame + signed_len;
    mavlink_sha256_ctx ctx;
    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, signing->secret_key, sizeof(signing->secret_key));
    // The 7 extra bytes are the link id and timestamp, read in place, so frame must hold
    // signed_len + 13 bytes.
    mavlink_sha256_update(&ctx, frame, signed_len + 7u);
    uint8_t expected[6];
    mavlink_sha256_final_48(&ctx, expected);
    // Differences are gathered over all six bytes, so the loop runs equally long wherever the
    // first mismatch lies.
    uint8_t difference = 0;
    for (unsigned i = 0; i < 6; i++) {
        difference |= static_cast<uint8_t>(expected[i] ^ block[7 + i]);
    }
    if (difference != 0) {
        return false;
    }

    const uint8_t link_id = block[0];
    const uint64_t timestamp = get_timestamp(block + 1);
    const uint8_t sysid = frame[5];
    const uint8_t compid = frame[6];
    // Adding on the left avoids an unsigned underflow while the channel's timestamp is still
    // small. At 10000000, the oldest value that passes is 4000000.
    if (timestamp + MAVLINK_SIGNING_MAX_AGE < signing->timestamp) {
        return false;
    }
    uint16_t i = 0;
    while (i < streams->num_signing_streams &&
           (streams->stream[i].link_id != link_id || streams->stream[i].sysid != sysid ||
            streams->stream[i].compid != compid)) {
        i++;
    }
    if (i == streams->num_signing_streams) {
        // A full table learns no new stream: refusing is the only answer that cannot be replayed.
        if (i >= MAVLINK_MAX_SIGNING_STREAMS) {
            return false;
        }
        streams->stream[i].link_id = link_id;
        streams->stream[i].sysid = sysid;
        streams->stream[i].compid = compid;
        streams->num_signing_streams++;
    } else if (timestamp <= streams->stream[i].timestamp) {
        // An equal timestamp is a replay of a packet already accepted.
        return false;
    }
    streams->stream[i].timestamp = timestamp;
    if (timestamp > signing->timestamp) {
        signing->timestamp = timestamp;
    }
    return true;
}
