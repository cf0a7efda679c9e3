#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// SUMD: header, status, channel count, 16-bit channels and a CRC-16, at 115,200 baud.
class ZV_RCProtocol_SUMD : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_SUMD(ZV_RCProtocol &frontend);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t MAX_CHANNELS = 32;
    // Header, status, count, 32 channels and the CRC.
    static constexpr uint8_t MAX_FRAME = 3 + 2 * MAX_CHANNELS + 2;

private:
    enum class State : uint8_t { IDLE, STATUS, COUNT, DATA, CRC_HIGH, CRC_LOW };

    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_frame();

    SoftSerial _ss;
    State _state = State::IDLE;
    uint32_t _header_us = 0;
    uint16_t _crc = 0;
    uint16_t _crc_rx = 0;
    uint8_t _count = 0;
    uint8_t _len = 0;
    uint8_t _buf[MAX_FRAME] = {};
};
