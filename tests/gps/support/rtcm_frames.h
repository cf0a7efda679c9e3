// RTCMv3 frames for the tests: preamble, length, a counting payload and its CRC-24Q.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/math/crc.h"

inline std::vector<uint8_t> rtcm_frame(uint16_t payload_len, uint8_t fill)
{
    std::vector<uint8_t> f = {0xD3, uint8_t(payload_len >> 8), uint8_t(payload_len)};
    for (uint16_t i = 0; i < payload_len; i++) {
        f.push_back(uint8_t(fill + i));
    }
    const uint32_t crc = crc_crc24(f.data(), uint16_t(f.size()));
    f.push_back(uint8_t(crc >> 16));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}
