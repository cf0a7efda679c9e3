#pragma once

#include <stdint.h>

/*
 * The start of every binary log record: two marker bytes and the record's type id. Front ends
 * that pack their own records use these, so that only the logger's table says what the types
 * are.
 */
static constexpr uint8_t ZV_LOG_HEAD_BYTE1 = 0xA3;
static constexpr uint8_t ZV_LOG_HEAD_BYTE2 = 0x95;

#define LOG_PACKET_HEADER uint8_t head1, head2, msgid;
#define LOG_PACKET_HEADER_INIT(id) ZV_LOG_HEAD_BYTE1, ZV_LOG_HEAD_BYTE2, uint8_t(id)
static constexpr uint8_t LOG_PACKET_HEADER_LEN = 3;
