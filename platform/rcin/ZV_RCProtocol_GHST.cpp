/*
 * Assembles addressed, CRC-checked frames from UART bytes, decodes channels and link statistics,
 * and uses the moment after a good frame to send telemetry. process_byte does the framing, then
 * calls decode_frame and telemetry_slot in that order, both reading the same _frame. Channel
 * values, RSSI and link quality persist between frames, so a channel frame is published together
 * with what earlier frames left. One handler may exist at a time, and its constructor registers it
 * for ZV::ghost().
 */
#include "platform/rcin/ZV_RCProtocol_GHST.h"

#include "core/hal/UARTDriver.h"
#include "core/hal/system.h"
#include "core/math/crc.h"
#include "platform/rcin/ZV_RCTelemetrySource.h"

ZV_RCProtocol_GHST *ZV_RCProtocol_GHST::_singleton;

// The index is the RF mode minus 5: mode 8 reads entry 3, 19 Hz. rf_mode() can return 0 to 31, so
// check the range before indexing.
const uint16_t ZV_RCProtocol_GHST::RF_MODE_RATES[8] = {55, 160, 250, 19, 250, 500, 150, 250};

namespace {
constexpr uint32_t FRAME_TIMEOUT_US = 10000;
constexpr uint32_t RX_ACTIVE_US = 150000;
constexpr uint32_t RC_FRAME_RECENT_US = 500000;
constexpr uint32_t TELEMETRY_WINDOW_US = 1000;
constexpr uint32_t BAUD_416666 = 416666;
constexpr uint32_t BAUD_420000 = 420000;

bool hi_res_type(uint8_t type)
{
    return type >= 0x10 && type <= 0x13;
}
} // namespace

ZV_RCProtocol_GHST::ZV_RCProtocol_GHST(ZV_RCProtocol &frontend) : ZV_RCProtocol_Backend(frontend)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Duplicate GHST handler");
    }
    _singleton = this;
}

ZV_RCProtocol_GHST::~ZV_RCProtocol_GHST()
{
    _singleton = nullptr;
}

bool ZV_RCProtocol_GHST::is_rx_active() const
{
    // Without _seen_frame, the zero start value of _last_frame_us would look like a recent frame
    // just after boot.
    return _seen_frame && ZV_HAL::micros() - _last_frame_us < RX_ACTIVE_US;
}

void ZV_RCProtocol_GHST::process_handshake(uint32_t baudrate)
{
    ZV_HAL::UARTDriver *uart = frontend.get_UART();
    // The port moves from 416,666 to 420,000 baud when GHST is enabled without CRSF. The
    // current-rate test keeps later calls from reopening it.
    if (uart == nullptr || baudrate != BAUD_416666 || uart->get_baud_rate() == BAUD_420000 ||
        !frontend.protocol_enabled(ZV_RCProtocol::GHST) || frontend.protocol_enabled(ZV_RCProtocol::CRSF)) {
        return;
    }
    uart->begin(BAUD_420000);
}

void ZV_RCProtocol_GHST::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate != BAUD_416666 && baudrate != BAUD_420000) {
        return;
    }
    const uint32_t now = ZV_HAL::micros();
    // The timeout runs from the first byte, not the last one. A run that began with a wrong
    // address also ends here, by time or at 14 bytes.
    if (_ofs > 0 && (now - _start_frame_us > FRAME_TIMEOUT_US || _ofs > FRAME_MAX - 1)) {
        _ofs = 0;
    }
    if (_ofs == 0) {
        _start_frame_us = now;
    }
    _frame[_ofs++] = byte;
    if (_ofs < 3 || _frame[0] != ADDRESS) {
        return;
    }
    const uint8_t length = _frame[1];
    if (_ofs == 3) {
        // The length counts type, payload and CRC: 12 makes a 14-byte frame, the largest allowed,
        // and below 2 there is no room for type and CRC.
        if (length > LENGTH_MAX || length < 2) {
            _ofs = 0;
            return;
        }
        // The CRC runs from the type to _frame[length]; the byte after that is compared with it,
        // not fed in.
        _crc = crc8_dvb_s2(0, byte);
    } else if (_ofs < length + 2) {
        _crc = crc8_dvb_s2(_crc, byte);
    }
    if (_ofs < length + 2) {
        return;
    }
    _ofs = 0;
    log_data(ZV_RCProtocol::GHST, now, _frame, length);
    if (_crc != _frame[length + 1]) {
        return;
    }
    _last_frame_us = now;
    _seen_frame = true;
    decode_frame();
    telemetry_slot();
}

void ZV_RCProtocol_GHST::decode_frame()
{
    const uint8_t type = _frame[2];
    const uint8_t *p = &_frame[3];
    const uint8_t payload_len = uint8_t(_frame[1] - 2);
    if (payload_len < 6) {
        return;
    }
    // Two 12-bit values share three bytes, low bits first: 0x34, 0x52, 0x67 give 0x234 and 0x675.
    const uint16_t raw[4] = {
        uint16_t(((p[1] & 15) << 8) | p[0]),
        uint16_t((p[2] << 4) | (p[1] >> 4)),
        uint16_t(((p[4] & 15) << 8) | p[3]),
        uint16_t((p[5] << 4) | (p[4] >> 4)),
    };
    for (uint8_t i = 0; i < 4; i++) {
        const int32_t r = raw[i];
        // Needs signed arithmetic: a high-resolution raw 0 gives -430 / 4 = -107, then 881. For
        // other types raw 0 gives 988.
        _channels[i] = hi_res_type(type) ? uint16_t((((r * 5) >> 2) - 430) / 4 + 988) : uint16_t((r >> 2) + 988);
    }
    if (payload_len < 10) {
        return;
    }
    bool filled = false;
    if ((type >= 0x10 && type <= 0x12) || (type >= 0x30 && type <= 0x32)) {
        // The low nibble picks the group: type 0x10 fills indexes 4 to 7, type 0x12 fills 12 to
        // 15.
        const uint8_t first = uint8_t(4 + 4 * (type & 0x0F));
        for (uint8_t i = 0; i < 4; i++) {
            const uint16_t b = p[6 + i];
            _channels[first + i] = type < 0x30 ? uint16_t(b * 5 + 880) : uint16_t((b + 494) * 2);
        }
        filled = true;
    } else if (type == 0x13 || type == 0x33) {
        // Statistics are stored without publishing; the next channel frame carries them.
        _link_quality = p[6];
        const bool use_lq = (frontend.rc_options() & ZV_RCProtocol::OPTION_USE_LQ_AS_RSSI) != 0;
        _rssi = use_lq ? rssi_from_link_quality(p[6]) : rssi_from_dbm(p[7]);
        _rf_mode = p[8] & 0x1F;
    }
    if (filled) {
        _last_rc_frame_us = ZV_HAL::micros();
        add_input(NUM_CHANNELS, _channels, false, _rssi, _link_quality);
    }
}

void ZV_RCProtocol_GHST::telemetry_slot()
{
    ZV_RCTelemetrySource *t = frontend.telemetry();
    if (t == nullptr || !t->ghst_slot(_frame[2])) {
        return;
    }
    // A new frame is built only when none is pending, so an unsent one is retried unchanged.
    if (_telem_len == 0) {
        const bool fresh = ZV_HAL::micros() - _last_rc_frame_us < RC_FRAME_RECENT_US;
        uint8_t type = 0;
        uint8_t len = 0;
        if (!t->ghst_frame(fresh, type, &_telem[3], len) || len > LENGTH_MAX - 2) {
            return;
        }
        _telem[0] = TELEMETRY_ADDRESS;
        _telem[1] = uint8_t(len + 2);
        _telem[2] = type;
        // Covers type and payload. With the largest len, 10, the CRC lands in the last of the 14
        // bytes.
        _telem[3 + len] = crc8_dvb_s2_update(0, &_telem[2], len + 1u);
        _telem_len = uint8_t(len + 4);
    }
    ZV_HAL::UARTDriver *uart = frontend.get_detected_UART(ZV_RCProtocol::GHST);
    if (uart == nullptr || ZV_HAL::micros64() - uart->receive_time_constraint_us(1) > TELEMETRY_WINDOW_US) {
        // Kept for the next slot.
        return;
    }
    uart->write(_telem, _telem_len);
    uart->flush();
    _telem_len = 0;
    _telem_sent++;
}

namespace ZV {
ZV_RCProtocol_GHST *ghost()
{
    return ZV_RCProtocol_GHST::get_singleton();
}
} // namespace ZV
