#pragma once

// Types and constants of the MAVLink codec: frames, channels, parser status and signing state.

#include <stddef.h>
#include <stdint.h>

#define MAVLINK_STX 0xFD                // MAVLink 2 start marker
#define MAVLINK_STX_MAVLINK1 0xFE       // MAVLink 1 start marker
#define MAVLINK_VERSION 3               // HEARTBEAT mavlink_version of the message set

#define MAVLINK_MAX_PAYLOAD_LEN 255
#define MAVLINK_CORE_HEADER_LEN 9       // MAVLink 2 header after the start marker
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_SIGNATURE_BLOCK_LEN 13  // link id, 48-bit timestamp, 48-bit signature
#define MAVLINK_NUM_NON_PAYLOAD_BYTES (MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES)
#define MAVLINK_MAX_PACKET_LEN (MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN)

#define MAVLINK_IFLAG_SIGNED 0x01       // incompat flag: a signature follows the checksum
#define MAVLINK_IFLAG_MASK 0x01         // every incompat flag this codec understands

#define MAVLINK_COMM_NUM_BUFFERS 5
#define MAVLINK_MAX_SIGNING_STREAMS 16

// mavlink_status_t::flags
#define MAVLINK_STATUS_FLAG_IN_MAVLINK1 0x01   // the last packet received was MAVLink 1
#define MAVLINK_STATUS_FLAG_OUT_MAVLINK1 0x02  // send MAVLink 1 framing (ids below 256)
#define MAVLINK_STATUS_FLAG_IN_SIGNED 0x04     // the last packet received carried a valid signature
#define MAVLINK_STATUS_FLAG_IN_BADSIG 0x08     // the last packet refused had a bad or no signature

// mavlink_signing_t::flags
#define MAVLINK_SIGNING_FLAG_SIGN_OUTGOING 0x01

// mavlink_msg_entry_t::flags
#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM 0x01
#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT 0x02

enum mavlink_channel_t {
    MAVLINK_COMM_0,
    MAVLINK_COMM_1,
    MAVLINK_COMM_2,
    MAVLINK_COMM_3,
    MAVLINK_COMM_4,
};

// Result of feeding one byte to the frame parser.
enum mavlink_framing_t {
    MAVLINK_FRAMING_INCOMPLETE = 0,
    MAVLINK_FRAMING_OK = 1,
    MAVLINK_FRAMING_BAD_CRC = 2,        // bad checksum, unknown message id or unknown incompat flag
    MAVLINK_FRAMING_BAD_SIGNATURE = 3,  // valid checksum, but signature, timestamp or unsigned refused
};

// Where the parser stands in the frame it is assembling.
enum mavlink_parse_state_t {
    MAVLINK_PARSE_STATE_UNINIT = 0,
    MAVLINK_PARSE_STATE_IDLE,
    MAVLINK_PARSE_STATE_GOT_STX,
    MAVLINK_PARSE_STATE_GOT_LENGTH,
    MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_SEQ,
    MAVLINK_PARSE_STATE_GOT_SYSID,
    MAVLINK_PARSE_STATE_GOT_COMPID,
    MAVLINK_PARSE_STATE_GOT_MSGID1,
    MAVLINK_PARSE_STATE_GOT_MSGID2,
    MAVLINK_PARSE_STATE_GOT_MSGID3,
    MAVLINK_PARSE_STATE_GOT_PAYLOAD,
    MAVLINK_PARSE_STATE_GOT_CRC1,
    MAVLINK_PARSE_STATE_SIGNATURE_WAIT,
};

// One packet, as received or as built for sending. The payload holds len bytes as on the wire;
// a received payload is zero-filled beyond len, so a trimmed packet reads as its full length.
typedef struct __mavlink_message {
    uint16_t checksum;  // as sent: low byte first
    uint8_t magic;      // MAVLINK_STX or MAVLINK_STX_MAVLINK1
    uint8_t len;
    uint8_t incompat_flags;
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid;     // 24 bits
    uint64_t payload64[(MAVLINK_MAX_PAYLOAD_LEN + 7) / 8];
    uint8_t ck[MAVLINK_NUM_CHECKSUM_BYTES];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];
} mavlink_message_t;

struct __mavlink_status;

// Whether an unsigned packet may pass on a channel that checks signatures.
typedef bool (*mavlink_accept_unsigned_t)(const struct __mavlink_status* status, uint32_t msgid);

// Signing state of one channel.
typedef struct __mavlink_signing {
    uint8_t flags;          // MAVLINK_SIGNING_FLAG_*
    uint8_t link_id;        // sent in every signature
    uint64_t timestamp;     // 10 us units since 2015-01-01; the next packet sent carries it
    uint8_t secret_key[32];
    mavlink_accept_unsigned_t accept_unsigned_callback;
} mavlink_signing_t;

// The remote streams (system, component, link) heard with a valid signature, and their timestamps.
// One table may serve every channel.
typedef struct __mavlink_signing_streams {
    uint16_t num_signing_streams;
    struct __mavlink_signing_stream {
        uint8_t link_id;
        uint8_t sysid;
        uint8_t compid;
        uint64_t timestamp;
    } stream[MAVLINK_MAX_SIGNING_STREAMS];
} mavlink_signing_streams_t;

// Parser state, counters, framing flags and signing of one channel.
typedef struct __mavlink_status {
    uint8_t msg_received;               // mavlink_framing_t of the last byte
    uint8_t parse_state;                // mavlink_parse_state_t
    uint8_t parse_error;                // bytes skipped outside any frame (wraps)
    uint8_t current_rx_seq;             // sequence number of the last packet received
    uint8_t current_tx_seq;             // sequence number of the next packet sent
    uint8_t flags;                      // MAVLINK_STATUS_FLAG_*
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;      // candidate frames refused
    mavlink_signing_t* signing;         // null: neither sign nor check
    mavlink_signing_streams_t* signing_streams;
} mavlink_status_t;

typedef struct __mavlink_system {
    uint8_t sysid;
    uint8_t compid;
} mavlink_system_t;

// What the codec knows of one message id.
typedef struct __mavlink_msg_entry {
    uint32_t msgid;
    uint8_t crc_extra;
    uint8_t min_len;    // payload without extension fields
    uint8_t max_len;    // payload with extension fields
    uint8_t flags;      // MAV_MSG_ENTRY_FLAG_*
    uint8_t target_system_ofs;
    uint8_t target_component_ofs;
} mavlink_msg_entry_t;
