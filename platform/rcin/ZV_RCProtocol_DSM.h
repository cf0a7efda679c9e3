/*
 * Declares a decoder that keeps three things between calls: the bytes of the frame being received,
 * what it has learned about the word format, and the channel values gathered so far.
 */
#pragma once

#include "platform/rcin/SoftSerial.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

// DSM satellite receivers: 16-byte frames at 115,200 baud, 10-bit or 11-bit channel words.
class ZV_RCProtocol_DSM : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_DSM(ZV_RCProtocol &frontend);
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    void process_byte(uint8_t byte, uint32_t baudrate) override;

    static constexpr uint8_t FRAME_SIZE = 16;
    uint8_t channel_shift() const { return _channel_shift; }

private:
    void process_timed_byte(uint32_t timestamp_ms, uint8_t byte);
    bool decode(uint32_t frame_time_ms, const uint8_t frame[FRAME_SIZE]);
    void guess_format(bool reset, const uint8_t *frame, uint8_t nwords);

    SoftSerial _ss;
    uint8_t _buf[FRAME_SIZE] = {};
    uint8_t _ofs = 0;
    uint32_t _last_rx_ms = 0;
    uint32_t _last_frame_ms = 0;
    // Position of the channel number in a word, 10 or 11; 0 while the format is unknown.
    uint8_t _channel_shift = 0;
    // Bit n is set once channel number n was seen under the 10-bit reading; _cs11 does the same
    // for 11 bits.
    uint32_t _cs10 = 0;
    uint32_t _cs11 = 0;
    uint8_t _samples = 0;
    uint16_t _values[MAX_RCIN_CHANNELS] = {};
    // Highest channel number seen plus one; it never shrinks.
    uint8_t _num_values = 0;
};
