#pragma once

#include <stdint.h>

/*
 * Byte-wise framing of RTCMv3 correction messages: preamble 0xD3, 10-bit payload length,
 * payload, CRC-24Q. A frame whose payload does not fit the buffer (more than 714 bytes) is
 * never completed.
 */
class RTCM3_Parser {
public:
    static constexpr uint8_t PREAMBLE = 0xD3;
    static constexpr uint16_t BUFFER_SIZE = 720;
    // Preamble and length in front, CRC behind.
    static constexpr uint16_t FRAME_OVERHEAD = 6;

    // True when this byte completed a frame.
    bool read(uint8_t byte);
    // Length of the complete frame (0 when none) and where it is.
    uint16_t get_len(const uint8_t *&bytes) const;
    // Drops the complete frame; bytes after it stay.
    void clear_packet();
    void reset();

private:
    // Checks the buffer for a complete frame, skipping past bad ones.
    bool parse();
    // Moves the next preamble after the first byte to the front, or empties the buffer.
    void resync();

    uint8_t _pkt[BUFFER_SIZE];
    uint16_t _pkt_bytes = 0;
    uint16_t _pkt_len = 0;
    uint16_t _found_len = 0;
};
