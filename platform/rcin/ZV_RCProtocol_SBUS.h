/*
 * Declares a backend whose constructor arguments choose inversion and baud rate, so one class
 * covers the variants.
 */
#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// SBUS in its three forms: inverted at 100,000 or 200,000 baud, and not inverted.
class ZV_RCProtocol_SBUS : public ZV_RCProtocol_Backend {
public:
    ZV_RCProtocol_SBUS(ZV_RCProtocol &frontend, ZV_RCProtocol::rcprotocol_t protocol, bool inverted,
                       uint32_t baudrate);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t FRAME_SIZE = 25;
    static constexpr uint8_t NUM_CHANNELS = 16;

private:
    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_frame(uint32_t timestamp_us);

    const ZV_RCProtocol::rcprotocol_t _protocol;
    const bool _inverted;
    SoftSerial _ss;
    // Second width of the last pulse, kept for the next call when inverted.
    uint32_t _saved_width = 0;
    uint8_t _buf[FRAME_SIZE] = {};
    uint8_t _ofs = 0;
    // Updated on ignored bytes too, so a gap means real silence on the line.
    uint32_t _last_byte_us = 0;
};
