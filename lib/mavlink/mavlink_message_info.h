#pragma once

// Field-level description of every message, for code that handles messages generically (tests,
// inspection tools). It is linked only into programs that call it.

#include <stddef.h>
#include <stdint.h>

#include "lib/mavlink/mavlink_types.h"

enum mavlink_field_type_t {
    MAVLINK_TYPE_CHAR,
    MAVLINK_TYPE_UINT8_T,
    MAVLINK_TYPE_INT8_T,
    MAVLINK_TYPE_UINT16_T,
    MAVLINK_TYPE_INT16_T,
    MAVLINK_TYPE_UINT32_T,
    MAVLINK_TYPE_INT32_T,
    MAVLINK_TYPE_UINT64_T,
    MAVLINK_TYPE_INT64_T,
    MAVLINK_TYPE_FLOAT,
    MAVLINK_TYPE_DOUBLE,
};

struct mavlink_field_info_t {
    const char* name;
    uint8_t type;           // mavlink_field_type_t
    uint8_t array_length;   // 0 for a single value
    uint8_t wire_offset;    // in the payload
    uint16_t struct_offset; // in the message's mavlink_<name>_t
    bool extension;
};

struct mavlink_message_info_t {
    uint32_t msgid;
    const char* name;
    uint8_t num_fields;
    const mavlink_field_info_t* fields;   // in wire order
    uint16_t struct_size;
    void (*decode)(const mavlink_message_t* msg, void* packet);
    uint16_t (*encode_chan)(uint8_t system_id, uint8_t component_id, mavlink_channel_t chan,
                            mavlink_message_t* msg, const void* packet);
    void (*send_struct)(mavlink_channel_t chan, const void* packet);
};

const mavlink_message_info_t* mavlink_get_message_info_by_id(uint32_t msgid);
const mavlink_message_info_t* mavlink_get_message_info_by_name(const char* name);
size_t mavlink_message_info_count();
const mavlink_message_info_t* mavlink_get_message_info_by_index(size_t index);
