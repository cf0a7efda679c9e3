#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// SRXL versions 1, 2 and 5 at 115,200 baud; frames are told apart by their header.
class ZV_RCProtocol_SRXL : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_SRXL(ZV_RCProtocol &frontend);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t MAX_FRAME = 35;

private:
    void process_timed_byte(uint32_t timestamp_us, uint8_t byte);
    void decode_frame();
    void decode_v5();

    SoftSerial _ss;
    uint32_t _last_data_us = 0;
    uint8_t _frame_len = 0;  // 0: waiting for a gap
    uint8_t _ofs = 0;
    uint8_t _buf[MAX_FRAME] = {};
    uint16_t _values[MAX_RCIN_CHANNELS] = {};
    uint8_t _num_values = 0;
};
