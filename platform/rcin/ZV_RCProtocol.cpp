/*
 * Finds out which RC protocol a receiver speaks and passes on its channels. Pulses and bytes are
 * offered to the enabled decoders in turn until one has counted enough frames; it is then locked
 * in, and further input of the same kind goes to it alone unless a new search is due. new_input is
 * the polling entry: it services the added UART, updates the decoders and checks DroneCAN, which
 * is polled, not fed. init creates the decoders, so it must precede any input.
 */
#include "platform/rcin/ZV_RCProtocol.h"

#include "core/hal/system.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"
#include "platform/rcin/ZV_RCProtocol_CRSF.h"
#include "platform/rcin/ZV_RCProtocol_DSM.h"
#include "platform/rcin/ZV_RCProtocol_DroneCAN.h"
#include "platform/rcin/ZV_RCProtocol_FPort.h"
#include "platform/rcin/ZV_RCProtocol_FPort2.h"
#include "platform/rcin/ZV_RCProtocol_GHST.h"
#include "platform/rcin/ZV_RCProtocol_IBUS.h"
#include "platform/rcin/ZV_RCProtocol_PPMSum.h"
#include "platform/rcin/ZV_RCProtocol_SBUS.h"
#include "platform/rcin/ZV_RCProtocol_SRXL.h"
#include "platform/rcin/ZV_RCProtocol_SRXL2.h"
#include "platform/rcin/ZV_RCProtocol_ST24.h"
#include "platform/rcin/ZV_RCProtocol_SUMD.h"

// check_added_uart steps through these rows with a modulus of 6, so a change in the number of rows
// must be made there too.
const ZV_RCProtocol::SerialConfig ZV_RCProtocol::serial_configs[6] = {
    {115200, 0, 1, false}, {115200, 0, 1, true}, {100000, 2, 2, true},
    {200000, 2, 2, true},  {416666, 0, 1, false}, {2000000, 0, 1, false},
};

ZV_RCProtocol::~ZV_RCProtocol()
{
    // Only decoders made by init are deleted; one installed later through set_backend stays the
    // caller's.
    for (uint8_t i = 0; i < NONE; i++) {
        if (_owned[i]) {
            delete _backends[i];
        }
    }
}

void ZV_RCProtocol::init(ZV_RCProtocol_Env &env)
{
    _env = &env;
    set_backend(DRONECAN, new ZV_RCProtocol_DroneCAN(*this));
    set_backend(PPM, new ZV_RCProtocol_PPMSum(*this));
    set_backend(IBUS, new ZV_RCProtocol_IBUS(*this));
    set_backend(SBUS, new ZV_RCProtocol_SBUS(*this, SBUS, true, 100000));
    set_backend(FASTSBUS, new ZV_RCProtocol_SBUS(*this, FASTSBUS, true, 200000));
    set_backend(SBUS_NI, new ZV_RCProtocol_SBUS(*this, SBUS_NI, false, 100000));
    set_backend(DSM, new ZV_RCProtocol_DSM(*this));
    set_backend(SUMD, new ZV_RCProtocol_SUMD(*this));
    set_backend(SRXL, new ZV_RCProtocol_SRXL(*this));
    set_backend(SRXL2, new ZV_RCProtocol_SRXL2(*this));
    set_backend(CRSF, new ZV_RCProtocol_CRSF(*this));
    set_backend(FPORT2, new ZV_RCProtocol_FPort2(*this, true));
    set_backend(ST24, new ZV_RCProtocol_ST24(*this));
    set_backend(FPORT, new ZV_RCProtocol_FPort(*this, true));
    set_backend(GHST, new ZV_RCProtocol_GHST(*this));
    // Ownership is marked after the calls above because set_backend itself leaves the flag false.
    for (uint8_t i = 0; i < NONE; i++) {
        _owned[i] = _backends[i] != nullptr;
    }
}

void ZV_RCProtocol::set_backend(rcprotocol_t protocol, ZV_RCProtocol_Backend *backend)
{
    if (protocol >= NONE) {
        return;
    }
    // The old decoder is freed before its pointer is overwritten, and the cleared flag keeps the
    // replacement from being deleted here.
    if (_owned[protocol]) {
        delete _backends[protocol];
        _owned[protocol] = false;
    }
    _backends[protocol] = backend;
}

// Protocols listed here need a frame count above 2 before scan accepts them; the others are
// accepted on their first frame.
bool ZV_RCProtocol::requires_3_frames(rcprotocol_t p)
{
    switch (p) {
    case PPM:
    case SBUS:
    case SBUS_NI:
    case DSM:
    case CRSF:
    case FPORT:
    case FPORT2:
    case FASTSBUS:
    case GHST:
        return true;
    default:
        return false;
    }
}

bool ZV_RCProtocol::should_search(uint32_t now_ms) const
{
    // Once a protocol is detected, only the multi-receiver option allows another search, and then
    // only after SCAN_HOLD_MS without input.
    if (_detected_protocol != NONE && (rc_options() & OPTION_MULTI_RECEIVER) == 0) {
        return false;
    }
    return now_ms - _last_input_ms >= SCAN_HOLD_MS;
}

void ZV_RCProtocol::refresh_enabled_mask()
{
    // Without an environment the mask is 1, the bit that enables every protocol.
    _rc_protocols_mask = _env != nullptr ? _env->rc_protocols() : 1u;
}

bool ZV_RCProtocol::protocol_enabled(rcprotocol_t protocol) const
{
    if ((_rc_protocols_mask & 1u) != 0) {
        return true;
    }
    // Protocol p uses bit p + 1, so value 2 is enabled by mask 8. The limit of 31 keeps the shift
    // below the 32-bit width.
    return protocol < 31 && (_rc_protocols_mask & (1u << (uint8_t(protocol) + 1))) != 0;
}

void ZV_RCProtocol::detect(rcprotocol_t p, uint32_t now_ms, bool bytes)
{
    _detected_protocol = p;
    _new_input = _backends[p]->new_input();
    // Counts are reset in all decoders, so frames gathered in this search do not count towards the
    // next one.
    for (uint8_t j = 0; j < NONE; j++) {
        if (_backends[j] != nullptr) {
            _backends[j]->reset_rc_frame_count();
        }
    }
    _last_input_ms = now_ms;
    _had_input = true;
    _detected_with_bytes = bytes;
}

// Offers one pulse or byte to the decoders in enum order. The first to qualify wins, and those
// after it do not see that input.
template <typename Feed> bool ZV_RCProtocol::scan(uint32_t now_ms, bool bytes, Feed feed)
{
    for (uint8_t i = 0; i < NONE; i++) {
        const rcprotocol_t p = rcprotocol_t(i);
        ZV_RCProtocol_Backend *b = _backends[i];
        if (b == nullptr || !protocol_enabled(p) || (!bytes && (_disabled_for_pulses & (1u << i)) != 0)) {
            continue;
        }
        const uint32_t frames_before = b->get_rc_frame_count();
        feed(*b);
        const uint32_t frames = b->get_rc_frame_count();
        // The count must have moved on this very input, so an old total cannot win by itself. A
        // three-frame protocol going from 2 to 3 qualifies.
        if (frames != frames_before && (!requires_3_frames(p) || frames > 2)) {
            detect(p, now_ms, bytes);
            return true;
        }
    }
    return false;
}

void ZV_RCProtocol::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    const uint32_t now = ZV_HAL::millis();
    const bool searching = should_search(now);
    refresh_enabled_mask();
    // A protocol disabled while in use is dropped at once, and this same pulse already goes to the
    // scan below.
    if (_detected_protocol != NONE && !protocol_enabled(_detected_protocol)) {
        _detected_protocol = NONE;
    }
    // The hold time matters only while something is detected; with NONE the scan runs regardless
    // of searching.
    if (_detected_protocol != NONE && !searching) {
        // A decoder locked in from bytes gets no pulses, which keeps the two streams from mixing
        // in its state.
        if (_detected_with_bytes) {
            return;
        }
        ZV_RCProtocol_Backend *b = _backends[_detected_protocol];
        b->process_pulse(width_s0, width_s1);
        if (b->new_input()) {
            _new_input = true;
            _last_input_ms = now;
        }
        return;
    }
    scan(now, false, [&](ZV_RCProtocol_Backend &b) { b.process_pulse(width_s0, width_s1); });
}

void ZV_RCProtocol::process_byte(uint8_t byte, uint32_t baudrate)
{
    const uint32_t now = ZV_HAL::millis();
    const bool searching = should_search(now);
    refresh_enabled_mask();
    if (_detected_protocol != NONE && !protocol_enabled(_detected_protocol)) {
        _detected_protocol = NONE;
    }
    if (_detected_protocol != NONE && !searching) {
        if (!_detected_with_bytes) {
            return;
        }
        ZV_RCProtocol_Backend *b = _backends[_detected_protocol];
        b->process_byte(byte, baudrate);
        if (b->new_input()) {
            _new_input = true;
            _last_input_ms = now;
        }
        return;
    }
    // Detection from bytes switches the pulse input off, as its pulses would be ignored from then
    // on.
    if (scan(now, true, [&](ZV_RCProtocol_Backend &b) { b.process_byte(byte, baudrate); }) && _env != nullptr) {
        _env->pulse_input_enable(false);
    }
}

void ZV_RCProtocol::process_handshake(uint32_t baudrate)
{
    // _had_input survives a dropped detection, so handshakes are not offered again after the first
    // input.
    if (_had_input || _detected_protocol != NONE) {
        return;
    }
    for (uint8_t i = 0; i < NONE; i++) {
        if (_backends[i] != nullptr) {
            _backends[i]->process_handshake(baudrate);
        }
    }
}

// The port is only remembered here; check_added_uart opens it on the first poll that needs it.
void ZV_RCProtocol::add_uart(ZV_HAL::UARTDriver *uart)
{
    _added.uart = uart;
    if (uart != nullptr) {
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    }
}

void ZV_RCProtocol::open_added_uart()
{
    const SerialConfig &c = serial_configs[_added.config_index];
    ZV_HAL::UARTDriver *uart = _added.uart;
    uart->configure_parity(c.parity);
    uart->set_stop_bits(c.stop_bits);
    // Only the receive inversion bit is changed; the port's other options are kept.
    uint16_t options = uart->get_options();
    if (c.invert_rx) {
        options |= ZV_HAL::UARTDriver::OPTION_RXINV;
    } else {
        options &= ~uint16_t(ZV_HAL::UARTDriver::OPTION_RXINV);
    }
    uart->set_options(options);
    uart->begin(c.baud, 128, 128);
    _added.last_config_change_ms = ZV_HAL::millis();
}

void ZV_RCProtocol::check_added_uart()
{
    if (_added.uart == nullptr) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    const bool searching = should_search(now);
    // A protocol found by other means than bytes leaves the UART alone until a search is due.
    if (!searching && !_detected_with_bytes) {
        return;
    }
    if (!_added.opened) {
        _added.opened = true;
        open_added_uart();
    }
    refresh_enabled_mask();
    const uint32_t baud = serial_configs[_added.config_index].baud;
    process_handshake(baud);
    uint32_t n = _added.uart->available();
    // The cap bounds the work of one poll; remaining bytes wait for the next.
    if (n > 255) {
        n = 255;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint8_t b;
        if (!_added.uart->read(b)) {
            break;
        }
        process_byte(b, baud);
    }
    // Asked again because the bytes just handled may have brought a detection, and the settings
    // that worked must then not be changed.
    const bool still_searching = should_search(ZV_HAL::millis());
    if (still_searching) {
        if (now - _added.last_config_change_ms > UART_CONFIG_MS) {
            // After row 5 the search returns to row 0.
            _added.config_index = uint8_t((_added.config_index + 1) % 6);
            open_added_uart();
        }
    } else if (_detected_protocol != NONE && _backends[_detected_protocol] != nullptr &&
               !_backends[_detected_protocol]->is_rx_active() &&
               now - _added.last_config_change_ms > UART_CONFIG_MS) {
        // A detected decoder that has gone quiet gets its port reopened with the same row, not the
        // next one.
        open_added_uart();
    }
}

bool ZV_RCProtocol::new_input()
{
    // The UART is served first so that frames completed by its bytes count in this call's result.
    check_added_uart();
    for (uint8_t i = 0; i < NONE; i++) {
        if (_backends[i] != nullptr) {
            _backends[i]->update();
        }
    }
    const uint32_t now = ZV_HAL::millis();
    ZV_RCProtocol_Backend *can = _backends[DRONECAN];
    if (can != nullptr) {
        // DroneCAN is taken on its first input, with no frame count to reach.
        if (should_search(now) && can->new_input()) {
            _detected_protocol = DRONECAN;
            _detected_with_bytes = false;
            _had_input = true;
            _new_input = true;
            _last_input_ms = now;
        } else if (_detected_protocol == DRONECAN && can->new_input()) {
            _new_input = true;
            _last_input_ms = now;
        }
    }
    const bool ret = _new_input;
    // Clearing the flag makes each report of input visible to one call only.
    _new_input = false;
    return ret;
}

uint8_t ZV_RCProtocol::num_channels() const
{
    return _detected_protocol != NONE ? _backends[_detected_protocol]->num_channels() : 0;
}

uint16_t ZV_RCProtocol::read(uint8_t chan) const
{
    return _detected_protocol != NONE ? _backends[_detected_protocol]->read(chan) : 0;
}

void ZV_RCProtocol::read(uint16_t *pwm, uint8_t n) const
{
    // With nothing detected the array is left untouched, so the caller's old contents remain.
    if (_detected_protocol != NONE) {
        _backends[_detected_protocol]->read(pwm, n);
    }
}

int16_t ZV_RCProtocol::get_RSSI() const
{
    // -1 stands for no detected protocol.
    return _detected_protocol != NONE ? _backends[_detected_protocol]->get_RSSI() : -1;
}

int16_t ZV_RCProtocol::get_rx_link_quality() const
{
    return _detected_protocol != NONE ? _backends[_detected_protocol]->get_rx_link_quality() : -1;
}

void ZV_RCProtocol::start_bind()
{
    // The request goes to all decoders, since binding may be needed before anything is detected.
    for (uint8_t i = 0; i < NONE; i++) {
        if (_backends[i] != nullptr) {
            _backends[i]->start_bind();
        }
    }
}

const char *ZV_RCProtocol::protocol_name_from_protocol(rcprotocol_t protocol)
{
    // Entries are indexed by the enum value, so their order must follow it. NONE yields a null
    // pointer, which callers have to handle.
    static const char *const names[NONE] = {"PPM",  "IBUS", "SBUS",  "SBUS",   "DSM",      "SUMD",     "SRXL", "SRXL2",
                                            "CRSF", "ST24", "FPORT", "FPORT2", "FastSBUS", "DroneCAN", "GHST"};
    return protocol < NONE ? names[protocol] : nullptr;
}

const char *ZV_RCProtocol::protocol_name() const
{
    return protocol_name_from_protocol(_detected_protocol);
}

namespace ZV {
ZV_RCProtocol &RC()
{
    // Constructed on the first call, so use from other static initialisers does not depend on
    // their order.
    static ZV_RCProtocol rcprot;
    return rcprot;
}
} // namespace ZV
