/*
 * Keeps the running checksum in a variable of the caller, so a frame can be summed in pieces,
 * provided they are fed in wire order.
 */
#pragma once

// The X.25 checksum of MAVLink frames (CRC-16/MCRF4XX: polynomial 0x1021 reflected, start 0xFFFF,
// no final XOR).

#include <stdint.h>

#define X25_INIT_CRC 0xFFFF

inline void crc_init(uint16_t* crc_accum)
{
    *crc_accum = X25_INIT_CRC;
}

inline void crc_accumulate(uint8_t data, uint16_t* crc_accum)
{
    uint8_t tmp = static_cast<uint8_t>(data ^ (*crc_accum & 0xFF));
    // The cast drops the bits shifted above bit 7; the shifts below rely on an 8-bit value.
    tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
    *crc_accum = static_cast<uint16_t>((*crc_accum >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

inline void crc_accumulate_buffer(uint16_t* crc_accum, const uint8_t* buf, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++) {
        crc_accumulate(buf[i], crc_accum);
    }
}

inline uint16_t crc_calculate(const uint8_t* buf, uint16_t length)
{
    uint16_t crc;
    crc_init(&crc);
    crc_accumulate_buffer(&crc, buf, length);
    return crc;
}
