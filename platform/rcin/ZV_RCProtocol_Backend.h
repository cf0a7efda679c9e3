#pragma once

#include <stdint.h>

#include "platform/rcin/ZV_RCProtocol.h"

/*
 * Base of the RC input decoders: holds the last decoded channels and counts frames (for
 * detection) and new inputs (for the front end).
 */
class ZV_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_RCIN_CHANNELS = 18;

    explicit ZV_RCProtocol_Backend(ZV_RCProtocol &frontend) : frontend(frontend) {}
    virtual ~ZV_RCProtocol_Backend() {}
    ZV_RCProtocol_Backend(const ZV_RCProtocol_Backend &) = delete;
    ZV_RCProtocol_Backend &operator=(const ZV_RCProtocol_Backend &) = delete;

    // Widths in microseconds of the two halves of one captured pulse.
    virtual void process_pulse(uint32_t width_s0, uint32_t width_s1) {}
    virtual void process_byte(uint8_t byte, uint32_t baudrate) {}
    virtual void process_handshake(uint32_t baudrate) {}
    virtual void start_bind(void) {}
    virtual void update(void) {}
    virtual bool is_rx_active() const { return true; }

    uint16_t read(uint8_t chan) const { return chan < MAX_RCIN_CHANNELS ? _pwm_values[chan] : 0; }
    void read(uint16_t *pwm, uint8_t n) const;
    // True once for each new input counted since the last call.
    bool new_input();
    uint8_t num_channels() const { return _num_channels; }
    uint32_t get_rc_frame_count() const { return _rc_frame_count; }
    void reset_rc_frame_count() { _rc_frame_count = 0; }
    uint32_t get_rc_input_count() const { return _rc_input_count; }
    int16_t get_RSSI() const { return _rssi; }
    int16_t get_rx_link_quality() const { return _rx_link_quality; }

    // Eight 11-bit little-endian values per 11 bytes; a remainder below 8 is not decoded.
    static void decode_11bit_channels(const uint8_t *data, uint8_t nchannels, uint16_t *values, uint16_t mult,
                                      uint16_t div, uint16_t offset);

    // RSSI 0..255 from a receiver's -dBm figure, or from its link quality in percent.
    static int16_t rssi_from_dbm(uint8_t minus_dbm);
    static int16_t rssi_from_link_quality(uint8_t percent);

protected:
    // One decoded frame.
    void add_input(uint8_t num_channels, const uint16_t *values, bool in_failsafe, int16_t rssi = -1,
                   int16_t rx_link_quality = -1);
    void configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode);
    void log_data(ZV_RCProtocol::rcprotocol_t prot, uint32_t timestamp_us, const uint8_t *data, uint8_t len) const;

    ZV_RCProtocol &frontend;

private:
    uint32_t _rc_input_count = 0;
    uint32_t _last_rc_input_count = 0;
    uint32_t _rc_frame_count = 0;
    uint16_t _pwm_values[MAX_RCIN_CHANNELS] = {};
    uint8_t _num_channels = 0;
    int16_t _rssi = -1;
    int16_t _rx_link_quality = -1;
};
