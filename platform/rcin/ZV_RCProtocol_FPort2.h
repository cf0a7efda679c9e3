#pragma once

#include "platform/rcin/SPortPacket.h"
#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * FPort2: length-prefixed frames without stuffing at 115,200 baud (inverted), with 8, 16 or
 * 24 channels, and telemetry polls answered on the same wire.
 */
class ZV_RCProtocol_FPort2 : public ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_FRAME = 38;
    static constexpr uint8_t MAX_CHANNELS = 24;

    ZV_RCProtocol_FPort2(ZV_RCProtocol &frontend, bool inverted);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    uint32_t replies_sent() const { return _replies_sent; }

    // Whole frame size for a length byte; 0 when it is none.
    static uint8_t frame_size(uint8_t length);

private:
    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_control(uint32_t timestamp_us);
    void decode_downlink();
    void answer_poll(bool with_packet);

    const bool _inverted;
    SoftSerial _ss;
    uint32_t _saved_width = 0;
    uint8_t _buf[MAX_FRAME] = {};
    uint8_t _ofs = 0;
    uint8_t _size = 0;
    uint32_t _last_byte_us = 0;
    uint8_t _last_control_channels = 0;
    SPortPacket _packet;
    uint32_t _replies_sent = 0;
};
