/*
 * Reads 32-byte frames from UART bytes or pulse widths and publishes 14 channels.
 * process_timed_byte starts a frame on 0x20 after 2 ms of silence, and decode_frame checks and
 * unpacks the full buffer.
 */
#include "platform/rcin/ZV_RCProtocol_IBUS.h"

#include "core/hal/system.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t FRAME_GAP_US = 2000;
} // namespace

ZV_RCProtocol_IBUS::ZV_RCProtocol_IBUS(ZV_RCProtocol &frontend)
    : ZV_RCProtocol_Backend(frontend), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_IBUS::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    if (_ss.process_pulse(width_s0, width_s1, b)) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_IBUS::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::micros(), byte);
    }
}

void ZV_RCProtocol_IBUS::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    const bool gap = timestamp_us - _last_byte_us >= FRAME_GAP_US;
    _last_byte_us = timestamp_us;
    if (gap) {
        _ofs = 0;
        if (byte != 0x20) {
            return;
        }
    } else if (_ofs == 0) {
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs == FRAME_SIZE) {
        decode_frame(timestamp_us);
        _ofs = 0;
    }
}

void ZV_RCProtocol_IBUS::decode_frame(uint32_t timestamp_us)
{
    log_data(ZV_RCProtocol::IBUS, timestamp_us, _buf, FRAME_SIZE);
    if (_buf[1] != 0x40) {
        return;
    }
    // The checksum is 0xFFFF minus the first 30 bytes, low byte first: with zero channels, 0xFFFF
    // - 0x20 - 0x40 = 0xFF9F.
    uint16_t sum = 0xFFFF;
    for (uint8_t i = 0; i < 30; i++) {
        sum = uint16_t(sum - _buf[i]);
    }
    if (sum != uint16_t(_buf[30] | (_buf[31] << 8))) {
        return;
    }
    uint16_t values[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        // The low 12 bits are used unscaled: 0xDC, 0x05 give 1500.
        values[i] = uint16_t((_buf[2 + 2 * i] | (_buf[3 + 2 * i] << 8)) & 0x0FFF);
    }
    // The top four bits of the first and fourth channel words signal failsafe; the mask above
    // keeps them out of values.
    const bool failsafe = (_buf[3] & 0xF0) != 0 || (_buf[9] & 0xF0) != 0;
    add_input(NUM_CHANNELS, values, failsafe);
}
