#pragma once

#include "platform/rcin/SPortPacket.h"
#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * FPort: byte-stuffed frames between 0x7E delimiters at 115,200 baud (inverted), carrying 16
 * channels and the receiver's SPort telemetry requests, which are answered on the same wire.
 */
class ZV_RCProtocol_FPort : public ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t CONTROL_FRAME_SIZE = 29;
    static constexpr uint8_t DOWNLINK_FRAME_SIZE = 12;
    static constexpr uint8_t NUM_CHANNELS = 16;

    ZV_RCProtocol_FPort(ZV_RCProtocol &frontend, bool inverted);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    // Answers written to the port since start.
    uint32_t replies_sent() const { return _replies_sent; }

private:
    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_control(uint32_t timestamp_us);
    void decode_downlink(uint32_t timestamp_us);
    void answer();

    const bool _inverted;
    SoftSerial _ss;
    uint32_t _saved_width = 0;
    uint8_t _buf[CONTROL_FRAME_SIZE] = {};
    uint8_t _ofs = 0;
    bool _escape = false;
    uint32_t _last_byte_us = 0;
    bool _data_frames_seen = false;
    uint8_t _null_frame_count = 0;
    SPortPacket _packet;
    uint32_t _replies_sent = 0;
};
