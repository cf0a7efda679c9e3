/*
 * Decodes CRSF from a byte stream and sends queued telemetry back. process_byte collects bytes in
 * _frame, and once a whole frame passes its CRC, decode_frame sorts it by type. Channel frames
 * update _channels and go to add_input, while link statistics only refresh the cached RSSI and
 * link quality that the next channel frame carries along. update has to be polled: it refreshes
 * the RSSI option and decides when a telemetry slot is due. The time stamps shared by these paths
 * are compared by unsigned subtraction, which survives the wrap of the microsecond counter.
 */
#include "platform/rcin/ZV_RCProtocol_CRSF.h"

#include <string.h>

#include "core/hal/UARTDriver.h"
#include "core/hal/system.h"
#include "core/math/crc.h"

ZV_RCProtocol_CRSF *ZV_RCProtocol_CRSF::_singleton;

namespace {
constexpr uint32_t FRAME_TIMEOUT_US = 50000;
constexpr uint32_t RX_ACTIVE_US = 150000;
constexpr uint32_t RC_FRAME_RECENT_US = 500000;
constexpr uint32_t TELEMETRY_GAP_US = 4000;
constexpr uint32_t BAUD_416666 = 416666;
constexpr uint32_t BAUD_420000 = 420000;
constexpr uint8_t NUM_PACKED = 16;
constexpr uint8_t REPORTED_CHANNELS = 18;
} // namespace

ZV_RCProtocol_CRSF::ZV_RCProtocol_CRSF(ZV_RCProtocol &frontend) : ZV_RCProtocol_Backend(frontend)
{
    // get_singleton can name just one decoder, so a second one alive at the same time is a fatal
    // error.
    if (_singleton != nullptr) {
        ZV_HAL::panic("Duplicate CRSF handler");
    }
    _singleton = this;
}

ZV_RCProtocol_CRSF::~ZV_RCProtocol_CRSF()
{
    _singleton = nullptr;
}

uint32_t ZV_RCProtocol_CRSF::bootstrap_baud() const
{
    return (frontend.rc_options() & ZV_RCProtocol::OPTION_CRSF_420000) != 0 ? BAUD_420000 : BAUD_416666;
}

bool ZV_RCProtocol_CRSF::is_rx_active() const
{
    // _seen_frame keeps the initial zero time stamp from passing for a frame received at start-up.
    return _seen_frame && ZV_HAL::micros() - _last_rx_frame_us < RX_ACTIVE_US;
}

// Moves the opened port to 420000 baud when the option asks for it and the 416666 step is being
// tried. The baud rate check keeps repeated handshakes from reopening a port that is already
// there. process_byte does not accept 420000 as a rate, so bytes received at that speed must still
// be passed in as 416666.
void ZV_RCProtocol_CRSF::process_handshake(uint32_t baudrate)
{
    ZV_HAL::UARTDriver *uart = frontend.get_UART();
    if (uart == nullptr || baudrate != BAUD_416666 || bootstrap_baud() != BAUD_420000 ||
        uart->get_baud_rate() == BAUD_420000 || !frontend.protocol_enabled(ZV_RCProtocol::CRSF)) {
        return;
    }
    uart->begin(BAUD_420000);
}

void ZV_RCProtocol_CRSF::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate != BAUD_416666 && baudrate != 1000000 && baudrate != 2000000) {
        return;
    }
    const uint32_t now = ZV_HAL::micros();
    // A partial frame older than 50 ms is dropped, so a broken-off frame can't swallow the start
    // of a later one.
    if (_ofs == FRAME_MAX || (_ofs > 0 && now - _start_frame_us > FRAME_TIMEOUT_US)) {
        _ofs = 0;
    }
    if (_ofs == 0) {
        _start_frame_us = now;
    }
    _frame[_ofs++] = byte;
    // A bad frame moves the search on to the next address byte; what is left is checked again.
    while (_ofs >= 3) {
        const uint8_t length = _frame[1];
        const bool header_ok = _frame[0] == ADDRESS && length >= LENGTH_MIN && length <= LENGTH_MAX;
        // The length byte counts type, payload and CRC but not the address or itself. A 22-byte
        // channel payload has length 24 and takes 26 bytes in all.
        if (header_ok && _ofs < length + 2) {
            return;
        }
        // The header test comes first because its length limits keep the CRC index inside the
        // buffer: length 62 puts the CRC at byte 63.
        if (!header_ok || !check_frame()) {
            skip_to_next_address();
            continue;
        }
        log_data(ZV_RCProtocol::CRSF, now, _frame, uint8_t(length + 2));
        decode_frame();
        _last_frame_us = now;
        _last_rx_frame_us = now;
        _seen_frame = true;
        const uint8_t used = uint8_t(length + 2);
        // Bytes behind the frame can be left over after a resync; they move to the front and the
        // loop checks them as the next frame.
        memmove(_frame, &_frame[used], _ofs - used);
        _ofs = uint8_t(_ofs - used);
        _start_frame_us = now;
    }
}

bool ZV_RCProtocol_CRSF::check_frame()
{
    const uint8_t length = _frame[1];
    // Type and payload; the CRC is the frame's last byte.
    return crc8_dvb_s2_update(0, &_frame[2], length - 1u) == _frame[length + 1];
}

void ZV_RCProtocol_CRSF::skip_to_next_address()
{
    // Starting at 1 drops at least the current first byte, so the loop in process_byte always
    // makes progress. With no further address byte the buffer ends up empty.
    uint8_t i = 1;
    while (i < _ofs && _frame[i] != ADDRESS) {
        i++;
    }
    memmove(_frame, &_frame[i], _ofs - i);
    _ofs = uint8_t(_ofs - i);
}

// Short payloads and unknown types change nothing here, yet process_byte still counts them as
// received frames, so is_rx_active stays true on link statistics alone.
void ZV_RCProtocol_CRSF::decode_frame()
{
    const uint8_t type = _frame[2];
    const uint8_t *payload = &_frame[3];
    const uint8_t payload_len = uint8_t(_frame[1] - 2);
    switch (type) {
    case RC_CHANNELS_PACKED:
        if (payload_len < 22) {
            return;
        }
        // Fills the first 16 channels only; the other two reported ones keep what a subset frame
        // last wrote.
        decode_11bit_channels(payload, NUM_PACKED, _channels, 5, 8, 880);
        break;
    case SUBSET_RC_CHANNELS_PACKED:
        if (payload_len < 2) {
            return;
        }
        decode_subset(payload, payload_len);
        break;
    case LINK_STATISTICS:
    case LINK_STATISTICS_RX:
    case LINK_STATISTICS_TX:
        decode_link_statistics(payload, payload_len);
        return;
    default:
        return;
    }
    _last_rc_frame_us = ZV_HAL::micros();
    add_input(REPORTED_CHANNELS, _channels, false, _rssi, _link_quality);
}

// The first payload byte holds the starting channel in its low five bits and the resolution in the
// next two. With 0x24 and 11 data bytes, values start at index 4 with 11 bits each, so 88 / 11 = 8
// channels are written. Each resolution is scaled to the same 988 to 2011 range: 11-bit raw 1024
// gives 988 + 512 = 1500.
void ZV_RCProtocol_CRSF::decode_subset(const uint8_t *payload, uint8_t payload_len)
{
    static const uint16_t masks[4] = {0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    static const float scales[4] = {1.0f, 0.5f, 0.25f, 0.125f};
    const uint8_t first = payload[0] & 0x1F;
    const uint8_t res = (payload[0] >> 5) & 0x3;
    const uint8_t bits = uint8_t(10 + res);
    // Only whole values within the data bytes; the CRC is not channel data.
    uint32_t count = uint32_t(payload_len - 1) * 8u / bits;
    if (count > MAX_CHANNELS) {
        count = MAX_CHANNELS;
    }
    const uint8_t *data = &payload[1];
    const uint8_t data_len = uint8_t(payload_len - 1);
    uint32_t acc = 0;
    uint8_t acc_bits = 0;
    uint8_t byte_idx = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t index = first + i;
        // Values that would land past the last channel are dropped: eight values starting at 20
        // fill only 20 to 23.
        if (index >= MAX_CHANNELS) {
            break;
        }
        while (acc_bits < bits) {
            if (byte_idx >= data_len) {
                return;
            }
            acc |= uint32_t(data[byte_idx++]) << acc_bits;
            acc_bits += 8;
        }
        const uint32_t raw = acc & masks[res];
        acc >>= bits;
        acc_bits = uint8_t(acc_bits - bits);
        _channels[index] = uint16_t(988 + int32_t(float(raw) * scales[res]));
    }
}

void ZV_RCProtocol_CRSF::decode_link_statistics(const uint8_t *payload, uint8_t payload_len)
{
    const uint8_t type = _frame[2];
    if (type == LINK_STATISTICS) {
        if (payload_len < 6) {
            return;
        }
        // The fifth byte selects which of the first two signal figures is used.
        const uint8_t dbm = payload[4] != 0 ? payload[1] : payload[0];
        _link_quality = payload[2];
        _rf_mode = payload[5] < 14 ? payload[5] : 14;
        _rssi = _use_lq_for_rssi ? rssi_from_link_quality(payload[2]) : rssi_from_dbm(dbm);
        return;
    }
    if (payload_len < 3) {
        return;
    }
    // The other two statistics types give RSSI in percent, truncated after scaling: 50 becomes
    // 127. They leave _link_quality and _rf_mode alone.
    _rssi = _use_lq_for_rssi ? rssi_from_link_quality(payload[2]) : int16_t(float(payload[1]) * 255.0f * 0.01f);
}

bool ZV_RCProtocol_CRSF::queue_telemetry(uint8_t type, const uint8_t *payload, uint8_t len)
{
    // One frame can wait at a time, marked by a nonzero _telem_len. The limit of 60 payload bytes
    // leaves room for address, length, type and CRC in the 64-byte buffer.
    if (_telem_len != 0 || len > LENGTH_MAX - 2) {
        return false;
    }
    _telem[0] = ADDRESS;
    _telem[1] = uint8_t(len + 2);
    _telem[2] = type;
    memcpy(&_telem[3], payload, len);
    _telem[3 + len] = crc8_dvb_s2_update(0, &_telem[2], len + 1u);
    _telem_len = uint8_t(len + 4);
    return true;
}

void ZV_RCProtocol_CRSF::update()
{
    _use_lq_for_rssi = (frontend.rc_options() & ZV_RCProtocol::OPTION_USE_LQ_AS_RSSI) != 0;
    if (!_seen_frame) {
        return;
    }
    const uint32_t now = ZV_HAL::micros();
    // A slot needs more than 500 ms without a channel frame, or no counted input yet, and more
    // than 4 ms since the last frame or slot.
    const bool rc_quiet = get_rc_input_count() == 0 || now - _last_rc_frame_us > RC_FRAME_RECENT_US;
    if (rc_quiet && now - _last_frame_us > TELEMETRY_GAP_US) {
        _telemetry_slots++;
        // Taking a slot restarts the 4 ms gap. _last_rx_frame_us is left alone, so sending
        // telemetry never makes the receiver look active.
        _last_frame_us = now;
        send_telemetry();
    }
}

void ZV_RCProtocol_CRSF::send_telemetry()
{
    ZV_HAL::UARTDriver *uart = frontend.get_detected_UART(ZV_RCProtocol::CRSF);
    // Without a CRSF lock made from bytes there is no port to reply on; the frame stays queued for
    // a later slot.
    if (uart == nullptr || _telem_len == 0) {
        return;
    }
    uart->write(_telem, _telem_len);
    uart->flush();
    _telem_len = 0;
}
