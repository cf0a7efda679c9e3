#pragma once

#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * GHST receivers: addressed frames of at most 14 bytes with a CRC-8 at 420,000 baud; four
 * 12-bit channels in every frame and four more 8-bit ones in each channel frame, and link
 * statistics. Telemetry frames go back in the slots the GHST telemetry picks.
 */
class ZV_RCProtocol_GHST : public ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t ADDRESS = 0x82;
    // Frames back to the receiver carry the receiver's own address.
    static constexpr uint8_t TELEMETRY_ADDRESS = 0x89;
    static constexpr uint8_t FRAME_MAX = 14;
    static constexpr uint8_t LENGTH_MAX = 12;
    static constexpr uint8_t NUM_CHANNELS = 16;
    // Frame rates in Hz of RF modes 5..12; telemetry runs in modes 5, 6, 8 and 10.
    static const uint16_t RF_MODE_RATES[8];

    explicit ZV_RCProtocol_GHST(ZV_RCProtocol &frontend);
    ~ZV_RCProtocol_GHST() override;

    void process_byte(uint8_t byte, uint32_t baudrate) override;
    void process_handshake(uint32_t baudrate) override;
    bool is_rx_active() const override;

    static ZV_RCProtocol_GHST *get_singleton() { return _singleton; }
    uint8_t rf_mode() const { return _rf_mode; }
    uint32_t telemetry_frames_sent() const { return _telem_sent; }

private:
    void decode_frame();
    void telemetry_slot();

    static ZV_RCProtocol_GHST *_singleton;

    uint8_t _frame[FRAME_MAX + 1] = {};
    uint8_t _ofs = 0;
    uint8_t _crc = 0;
    uint32_t _start_frame_us = 0;
    uint32_t _last_frame_us = 0;
    uint32_t _last_rc_frame_us = 0;
    bool _seen_frame = false;
    uint16_t _channels[NUM_CHANNELS] = {};
    int16_t _rssi = -1;
    int16_t _link_quality = -1;
    uint8_t _rf_mode = 0;
    uint8_t _telem[FRAME_MAX] = {};
    uint8_t _telem_len = 0;
    uint32_t _telem_sent = 0;
};

namespace ZV {
ZV_RCProtocol_GHST *ghost();
} // namespace ZV
