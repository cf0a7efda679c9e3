/*
 * Collects 25-byte frames from UART bytes or pulse widths and publishes 16 channels with a
 * failsafe flag. The constructor's inversion and baud rate set how pulses are paired and which
 * UART bytes are accepted. process_timed_byte finds frames by silence and start byte, then
 * decode_frame unpacks _buf.
 */
#include "platform/rcin/ZV_RCProtocol_SBUS.h"

#include "core/hal/system.h"

namespace {
constexpr uint32_t FRAME_GAP_US = 2000;
constexpr uint8_t START_BYTE = 0x0F;
constexpr uint8_t FLAG_FAILSAFE = 0x08;
constexpr uint16_t FAILSAFE_BELOW_US = 876;
} // namespace

ZV_RCProtocol_SBUS::ZV_RCProtocol_SBUS(ZV_RCProtocol &frontend, ZV_RCProtocol::rcprotocol_t protocol, bool inverted,
                                       uint32_t baudrate)
    : ZV_RCProtocol_Backend(frontend), _protocol(protocol), _inverted(inverted),
      _ss(baudrate, SoftSerial::SERIAL_CONFIG_8E2)
{
}

void ZV_RCProtocol_SBUS::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    bool got;
    if (_inverted) {
        // The line is inverted: its high runs are the captured second halves.
        got = _ss.process_pulse(_saved_width, width_s0, b);
        _saved_width = width_s1;
    } else {
        got = _ss.process_pulse(width_s0, width_s1, b);
    }
    if (got) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_SBUS::process_byte(uint8_t byte, uint32_t baudrate)
{
    // The soft serial's rate also filters UART bytes, so instances at different rates do not take
    // the same bytes.
    if (baudrate != _ss.baud()) {
        return;
    }
    process_timed_byte(ZV_HAL::micros(), byte);
}

void ZV_RCProtocol_SBUS::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    const bool gap = timestamp_us - _last_byte_us >= FRAME_GAP_US;
    _last_byte_us = timestamp_us;
    if (gap) {
        _ofs = 0;
        // 0x0F can also occur as channel data, so it marks a start only right after silence.
        if (byte != START_BYTE) {
            return;
        }
    } else if (_ofs == 0) {
        // A frame starts only after a gap.
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs == FRAME_SIZE) {
        decode_frame(timestamp_us);
        _ofs = 0;
    }
}

void ZV_RCProtocol_SBUS::decode_frame(uint32_t timestamp_us)
{
    log_data(ZV_RCProtocol::SBUS, timestamp_us, _buf, FRAME_SIZE);
    uint16_t values[NUM_CHANNELS];
    // 16 channels of 11 bits fill _buf[1] to _buf[22], so the flags are at 23.
    decode_11bit_channels(&_buf[1], NUM_CHANNELS, values, 1000, 1600, 875);
    bool failsafe = (_buf[23] & FLAG_FAILSAFE) != 0;
    for (uint8_t i = 0; i < 4; i++) {
        // One of the first four channels below 876 is enough for failsafe, even with the flag bit
        // clear.
        failsafe = failsafe || values[i] < FAILSAFE_BELOW_US;
    }
    add_input(NUM_CHANNELS, values, failsafe);
}
