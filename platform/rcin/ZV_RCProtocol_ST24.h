#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// ST24: two sync bytes, a length, a typed packet and a CRC-8, at 115,200 baud.
class ZV_RCProtocol_ST24 : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_ST24(ZV_RCProtocol &frontend);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t MIN_LENGTH = 9;
    static constexpr uint8_t MAX_LENGTH = 66;
    // Sync bytes, length, packet and CRC of the longest packet.
    static constexpr uint8_t MAX_FRAME = 3 + MAX_LENGTH;

private:
    enum class State : uint8_t { UNSYNCED, SYNC2, LENGTH, PACKET };

    void process_byte_decoded(uint8_t byte);
    void decode_packet();

    SoftSerial _ss;
    State _state = State::UNSYNCED;
    uint8_t _len = 0;
    uint8_t _ofs = 0;
    uint8_t _buf[MAX_FRAME] = {};
};
