/*
 * Reads three frame layouts from UART bytes or pulse widths and publishes their channels. The
 * first byte after 8 ms of silence fixes the length in process_timed_byte; a full frame with a
 * good CRC goes to decode_frame, which hands header 0xA5 on to decode_v5.
 */
#include "platform/rcin/ZV_RCProtocol_SRXL.h"

#include "core/hal/system.h"
#include "core/math/crc.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t FRAME_GAP_US = 8000;

uint8_t frame_length(uint8_t header)
{
    switch (header) {
    case 0xA1:
        return 27;
    case 0xA2:
        return 35;
    case 0xA5:
        return 18;
    default:
        return 0;
    }
}

uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
} // namespace

ZV_RCProtocol_SRXL::ZV_RCProtocol_SRXL(ZV_RCProtocol &frontend)
    : ZV_RCProtocol_Backend(frontend), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_SRXL::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    if (_ss.process_pulse(width_s0, width_s1, b)) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_SRXL::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::micros(), byte);
    }
}

void ZV_RCProtocol_SRXL::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    const bool gap = timestamp_us - _last_data_us >= FRAME_GAP_US;
    _last_data_us = timestamp_us;
    if (gap) {
        // An unknown header leaves _frame_len at 0, so bytes are skipped until the next gap.
        _frame_len = frame_length(byte);
        _ofs = 0;
    }
    if (_frame_len == 0) {
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs < _frame_len) {
        return;
    }
    log_data(ZV_RCProtocol::SRXL, timestamp_us, _buf, _frame_len);
    if (crc_xmodem(_buf, uint16_t(_frame_len - 2)) == be16(&_buf[_frame_len - 2])) {
        decode_frame();
    }
    // Every frame is followed by a wait for the next gap.
    _frame_len = 0;
}

void ZV_RCProtocol_SRXL::decode_frame()
{
    if (_buf[0] == 0xA5) {
        decode_v5();
        return;
    }
    // Header and CRC take three bytes: 27 gives 12 channels and 35 gives 16, which just fits
    // values.
    const uint8_t n = uint8_t((_frame_len - 3) / 2);
    uint16_t values[16];
    for (uint8_t i = 0; i < n; i++) {
        const uint32_t raw = be16(&_buf[1 + 2 * i]) & 0x0FFFu;
        // The product needs 32 bits, as 4095 * 1400 shows. Raw 2048 gives 700 + 800 = 1500.
        values[i] = uint16_t(((raw * 1400u) >> 12) + 800u);
    }
    add_input(n, values, false);
}

void ZV_RCProtocol_SRXL::decode_v5()
{
    const uint8_t flags = _buf[1];
    for (uint8_t i = 0; i < 7; i++) {
        const uint16_t word = be16(&_buf[2 + 2 * i]);
        if ((word & 0x8000u) != 0) {
            continue;
        }
        uint8_t channel = uint8_t((word >> 11) & 0xF);
        int32_t raw = 0;
        if (channel == 12) {
            // The extra-channel slot carries channels 10..17.
            channel = uint8_t(10 + ((word >> 9) & 3) + 4 * (flags & 1));
            // Extra channels have nine bits, shifted up to the 11-bit scale. Word 0x6300 with
            // flags bit 0 set gives index 15 and raw 1024, so 1500.
            raw = (word << 2) & 2044;
        } else if (channel < 12) {
            raw = word & 0x7FF;
        }
        if (channel >= MAX_RCIN_CHANNELS) {
            continue;
        }
        // A frame has seven slots, so _values keeps channels from earlier frames and the count
        // never shrinks.
        if (channel >= _num_values) {
            _num_values = uint8_t(channel + 1);
        }
        _values[channel] = uint16_t((raw - 1024) * 500 / 876 + 1500);
    }
    add_input(_num_values, _values, (flags & 2) == 0);
}
