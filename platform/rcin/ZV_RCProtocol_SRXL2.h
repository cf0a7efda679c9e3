#pragma once

#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * SRXL2 receivers at 115,200 baud: packets are collected here and handed to the SRXL2 bus
 * layer, whose callbacks bring the channels, bind and video-transmitter settings back and
 * send its replies on the RC input port.
 */
class ZV_RCProtocol_SRXL2 : public ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_CHANNELS = 18;
    static constexpr uint8_t DEVICE_ID_STARTING = 0x30;
    static constexpr uint8_t DEVICE_ID_ANSWERING = 0x31;
    static constexpr uint8_t DEVICE_PRIORITY = 20;

    explicit ZV_RCProtocol_SRXL2(ZV_RCProtocol &frontend);
    ~ZV_RCProtocol_SRXL2() override;

    void process_byte(uint8_t byte, uint32_t baudrate) override;
    void process_handshake(uint32_t baudrate) override;
    void start_bind() override;
    void update() override;

    static ZV_RCProtocol_SRXL2 *get_singleton() { return _singleton; }
    uint8_t device_id() const { return _device_id; }

    // The bus layer's callbacks.
    void change_baud_rate(uint32_t baudrate);
    void send_on_uart(const uint8_t *buffer, uint8_t length);
    void capture_scaled_input(const uint16_t *values, bool in_failsafe, int8_t rssi);
    void apply_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
    {
        configure_vtx(band, channel, power, pitmode);
    }

private:
    void process_packet();
    void setup_device(uint8_t id);

    static ZV_RCProtocol_SRXL2 *_singleton;

    uint8_t _buf[80] = {};
    uint8_t _ofs = 0;
    uint8_t _frame_len = 0;
    uint8_t _device_id = 0;
    uint32_t _last_run_ms = 0;
    uint32_t _handshake_start_ms = 0;
    uint32_t _last_handshake_ms = 0;
    bool _handshake_done_once = false;
    bool _seen_packet = false;
    bool _forcing_handshake = false;
    bool _have_channels = false;
    bool _in_failsafe = false;
    int16_t _rssi = -1;
    uint16_t _channels[MAX_CHANNELS] = {};
};
