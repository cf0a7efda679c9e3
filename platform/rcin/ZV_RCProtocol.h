#pragma once

#include <stdint.h>

#include "core/hal/UARTDriver.h"
#include "core/hal/ZV_HAL_Namespace.h"

class ZV_RCProtocol_Backend;
class ZV_RCTelemetrySource;

/*
 * What the front end needs from the rest of the system: the RC_OPTIONS and RC_PROTOCOLS words,
 * the pulse input switch, the raw-frame log record and the video-transmitter settings. The
 * board's form reads the RC channel set; tests give their own.
 */
class ZV_RCProtocol_Env {
public:
    virtual ~ZV_RCProtocol_Env() {}
    virtual uint32_t rc_options() = 0;
    virtual uint32_t rc_protocols() = 0;
    virtual void pulse_input_enable(bool enable) = 0;
    // One "RCDA" record; words holds the first 40 bytes of the frame, zero-padded.
    virtual void write_rcda(uint64_t time_us, uint32_t timestamp_us, uint8_t protocol, uint8_t len,
                            const uint32_t words[10]) = 0;
    // VTX_BAND, VTX_CHANNEL, the pit-mode bit of VTX_OPTIONS and the power (mW, 0 = keep).
    virtual void set_vtx(int8_t band, uint8_t channel, uint16_t power_mw, bool pitmode) = 0;
};

/*
 * The RC input front end: finds which decoder understands the pulses or bytes, locks onto it
 * and hands its channels on. Runs only in the rcin thread.
 */
class ZV_RCProtocol {
public:
    enum rcprotocol_t : uint8_t {
        PPM = 0,
        IBUS = 1,
        SBUS = 2,
        SBUS_NI = 3,
        DSM = 4,
        SUMD = 5,
        SRXL = 6,
        SRXL2 = 7,
        CRSF = 8,
        ST24 = 9,
        FPORT = 10,
        FPORT2 = 11,
        FASTSBUS = 12,
        DRONECAN = 13,
        GHST = 14,
        NONE = 15,
    };

    // RC_OPTIONS bits read here.
    static constexpr uint32_t OPTION_LOG_RAW_DATA = 16;
    static constexpr uint32_t OPTION_FAILSAFE_COUNTS = 4;
    static constexpr uint32_t OPTION_MULTI_RECEIVER = 1024;
    static constexpr uint32_t OPTION_FPORT_PAD = 8;
    static constexpr uint32_t OPTION_USE_LQ_AS_RSSI = 2048;
    static constexpr uint32_t OPTION_CRSF_420000 = 8192;

    static constexpr uint32_t SCAN_HOLD_MS = 200;
    static constexpr uint32_t UART_CONFIG_MS = 1000;

    ZV_RCProtocol() {}
    ~ZV_RCProtocol();
    ZV_RCProtocol(const ZV_RCProtocol &) = delete;
    ZV_RCProtocol &operator=(const ZV_RCProtocol &) = delete;

    // Creates the decoders; env must outlive the front end.
    void init(ZV_RCProtocol_Env &env);

    void process_pulse(uint32_t width_s0, uint32_t width_s1);
    void process_byte(uint8_t byte, uint32_t baudrate);
    void process_handshake(uint32_t baudrate);
    // Polls the added port and the decoders; true once per new input.
    bool new_input();
    uint8_t num_channels() const;
    uint16_t read(uint8_t chan) const;
    void read(uint16_t *pwm, uint8_t n) const;
    int16_t get_RSSI() const;
    int16_t get_rx_link_quality() const;
    void start_bind();
    const char *protocol_name() const;
    static const char *protocol_name_from_protocol(rcprotocol_t protocol);
    rcprotocol_t protocol_detected() const { return _detected_protocol; }
    bool detected_with_bytes() const { return _detected_with_bytes; }
    bool protocol_enabled(rcprotocol_t protocol) const;
    // Keeps a port assigned to RC input; the scanner opens it.
    void add_uart(ZV_HAL::UARTDriver *uart);
    bool has_uart() const { return _added.uart != nullptr; }
    // The added port once opened, for handshakes and baud changes; null before.
    ZV_HAL::UARTDriver *get_UART() const { return _added.opened ? _added.uart : nullptr; }
    // The added port while protocol p is locked from its bytes: where replies go.
    ZV_HAL::UARTDriver *get_detected_UART(rcprotocol_t p) const
    {
        return _detected_protocol == p && _detected_with_bytes ? get_UART() : nullptr;
    }
    uint8_t uart_config_index() const { return _added.config_index; }
    // Protocols whose pulses a telemetry user of the pin would confuse.
    void disable_for_pulses(rcprotocol_t protocol) { _disabled_for_pulses |= 1u << uint8_t(protocol); }

    // Called by the decoders.
    void set_failsafe_active(bool active) { _failsafe_active = active; }
    bool failsafe_active() const { return _failsafe_active; }
    uint32_t rc_options() const { return _env != nullptr ? _env->rc_options() : 0; }
    ZV_RCProtocol_Env *env() { return _env; }

    // The telemetry producers the answering decoders ask; null: none.
    void set_telemetry(ZV_RCTelemetrySource *telemetry) { _telemetry = telemetry; }
    ZV_RCTelemetrySource *telemetry() const { return _telemetry; }

    // Test and later-decoder seam: puts a decoder in place of the one built for the slot.
    void set_backend(rcprotocol_t protocol, ZV_RCProtocol_Backend *backend);

    struct SerialConfig {
        uint32_t baud;
        uint8_t parity;
        uint8_t stop_bits;
        bool invert_rx;
    };
    static const SerialConfig serial_configs[6];

private:
    static bool requires_3_frames(rcprotocol_t p);
    bool should_search(uint32_t now_ms) const;
    void refresh_enabled_mask();
    // Gives one input to the scanning decoders; true when one locked.
    template <typename Feed> bool scan(uint32_t now_ms, bool bytes, Feed feed);
    void detect(rcprotocol_t p, uint32_t now_ms, bool bytes);
    void check_added_uart();
    void open_added_uart();

    ZV_RCProtocol_Env *_env = nullptr;
    ZV_RCTelemetrySource *_telemetry = nullptr;
    ZV_RCProtocol_Backend *_backends[NONE] = {};
    bool _owned[NONE] = {};
    rcprotocol_t _detected_protocol = NONE;
    uint32_t _disabled_for_pulses = 0;
    bool _detected_with_bytes = false;
    bool _new_input = false;
    bool _had_input = false;
    bool _failsafe_active = false;
    uint32_t _last_input_ms = 0;
    uint32_t _rc_protocols_mask = 1;

    struct {
        ZV_HAL::UARTDriver *uart = nullptr;
        bool opened = false;
        uint32_t last_config_change_ms = 0;
        uint8_t config_index = 0;
    } _added;
};

namespace ZV {
// The one front end, created on first use.
ZV_RCProtocol &RC();
} // namespace ZV
