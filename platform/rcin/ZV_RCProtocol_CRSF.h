#pragma once

#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * CRSF receivers: addressed frames with a CRC-8 over type and payload, at 416,666 baud and
 * faster, carrying packed or sub-set channels and link statistics. Telemetry would go back
 * in the gaps between frames.
 */
class ZV_RCProtocol_CRSF : public ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t ADDRESS = 0xC8;
    static constexpr uint8_t FRAME_MAX = 64;
    static constexpr uint8_t LENGTH_MIN = 2;
    static constexpr uint8_t LENGTH_MAX = 62;
    static constexpr uint8_t MAX_CHANNELS = 24;

    enum FrameType : uint8_t {
        LINK_STATISTICS = 0x14,
        RC_CHANNELS_PACKED = 0x16,
        SUBSET_RC_CHANNELS_PACKED = 0x17,
        LINK_STATISTICS_RX = 0x1C,
        LINK_STATISTICS_TX = 0x1D,
    };

    explicit ZV_RCProtocol_CRSF(ZV_RCProtocol &frontend);
    ~ZV_RCProtocol_CRSF() override;

    void process_byte(uint8_t byte, uint32_t baudrate) override;
    void process_handshake(uint32_t baudrate) override;
    void update() override;
    bool is_rx_active() const override;

    static ZV_RCProtocol_CRSF *get_singleton() { return _singleton; }
    uint32_t bootstrap_baud() const;
    uint8_t rf_mode() const { return _rf_mode; }
    // Telemetry slots taken since start.
    uint32_t telemetry_slots() const { return _telemetry_slots; }
    // A frame to send in the next slot (type and payload); false while one is waiting.
    bool queue_telemetry(uint8_t type, const uint8_t *payload, uint8_t len);

private:
    bool check_frame();
    void skip_to_next_address();
    void decode_frame();
    void decode_subset(const uint8_t *payload, uint8_t payload_len);
    void decode_link_statistics(const uint8_t *payload, uint8_t payload_len);
    void send_telemetry();

    static ZV_RCProtocol_CRSF *_singleton;

    uint8_t _frame[FRAME_MAX] = {};
    uint8_t _ofs = 0;
    uint32_t _start_frame_us = 0;
    uint32_t _last_frame_us = 0;
    uint32_t _last_rx_frame_us = 0;
    uint32_t _last_rc_frame_us = 0;
    bool _seen_frame = false;
    bool _use_lq_for_rssi = false;
    uint16_t _channels[MAX_CHANNELS] = {};
    int16_t _rssi = -1;
    int16_t _link_quality = -1;
    uint8_t _rf_mode = 0;
    uint32_t _telemetry_slots = 0;
    uint8_t _telem[FRAME_MAX] = {};
    uint8_t _telem_len = 0;
};
