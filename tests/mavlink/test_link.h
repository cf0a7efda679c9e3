#pragma once

// The channel hooks as a test sees them, and helpers to feed bytes and set up signing.

#include <cstdint>
#include <vector>

#include "lib/mavlink/mavlink.h"

// What the codec sent on one channel through the comm_* hooks.
struct SentBytes {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> lock_sizes;
    int unlocks = 0;
    bool locked = false;
    int writes_unlocked = 0;   // comm_send_buffer() outside a lock
};

SentBytes& sent(mavlink_channel_t chan);
void clear_sent();

// The channel as after start-up: no partial frame, zeroed status, no signing.
void fresh_channel(mavlink_channel_t chan);

// Feeds the bytes one by one and returns every packet completed, buffered ones included; the
// framing result of each byte goes to *results when given.
std::vector<mavlink_message_t> feed(mavlink_channel_t chan, const std::vector<uint8_t>& bytes,
                                    std::vector<uint8_t>* results = nullptr);

// The frame of a packet as it goes on the wire.
std::vector<uint8_t> wire_bytes(const mavlink_message_t& msg);

// Signing state owned by a test and attached to a channel.
struct TestSigning {
    mavlink_signing_t signing{};
    mavlink_signing_streams_t streams{};

    void attach(mavlink_channel_t chan, const uint8_t* key, uint64_t timestamp, uint8_t link_id = 0);
};
