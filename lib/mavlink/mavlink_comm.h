#pragma once

// What the codec needs from the firmware around it. The link layer defines these; a test defines
// simple versions of its own.

#include <stdint.h>

#include "lib/mavlink/mavlink_types.h"

// Source ids of every packet sent with mavlink_msg_*_send().
extern mavlink_system_t mavlink_system;

// One packet of `size` bytes follows: the channel is locked until comm_send_unlock(), so that
// packets from several threads never interleave. The packet arrives in one or more
// comm_send_buffer() calls in between.
void comm_send_lock(mavlink_channel_t chan, uint16_t size);
void comm_send_buffer(mavlink_channel_t chan, const uint8_t* buf, uint16_t len);
void comm_send_unlock(mavlink_channel_t chan);

// Free transmit space of the channel's port (the codec itself never asks).
uint16_t comm_get_txspace(mavlink_channel_t chan);
