/*
 * Declares a backend that gathers bytes from a UART or a pulse pin into one frame buffer and
 * decodes it when full.
 */
#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// IBUS: 32-byte frames of 14 channels at 115,200 baud.
class ZV_RCProtocol_IBUS : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_IBUS(ZV_RCProtocol &frontend);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t FRAME_SIZE = 32;
    static constexpr uint8_t NUM_CHANNELS = 14;

private:
    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_frame(uint32_t timestamp_us);

    SoftSerial _ss;
    uint8_t _buf[FRAME_SIZE] = {};
    // At 0, bytes are ignored until a gap is followed by the length byte.
    uint8_t _ofs = 0;
    uint32_t _last_byte_us = 0;
};
