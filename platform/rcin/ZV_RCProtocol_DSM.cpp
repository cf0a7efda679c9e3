/*
 * Decodes DSM satellite frames from pulses or from UART bytes. Both routes end in
 * process_timed_byte, which uses pauses in the stream to find the frame start and passes 16 bytes
 * at a time to decode. Frames don't state their channel word format, so guess_format first gathers
 * channel numbers over six frames, and channels are decoded only once _channel_shift is set.
 * Channel values persist between frames, so a set spread over several frames builds up in _values.
 */
#include "platform/rcin/ZV_RCProtocol_DSM.h"

#include "core/hal/system.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t BYTE_GAP_MS = 4;
constexpr uint32_t FORMAT_TIMEOUT_MS = 200;
constexpr uint8_t MAX_DSM_CHANNELS = 12;

uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
} // namespace

ZV_RCProtocol_DSM::ZV_RCProtocol_DSM(ZV_RCProtocol &frontend)
    : ZV_RCProtocol_Backend(frontend), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_DSM::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    if (_ss.process_pulse(width_s0, width_s1, b)) {
        process_timed_byte(_ss.get_byte_timestamp_us() / 1000u, b);
    }
}

void ZV_RCProtocol_DSM::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::millis(), byte);
    }
}

void ZV_RCProtocol_DSM::process_timed_byte(uint32_t timestamp_ms, uint8_t byte)
{
    // Frames carry no start marker that is checked here; a pause of more than 4 ms is what
    // realigns the buffer.
    if (timestamp_ms - _last_rx_ms > BYTE_GAP_MS) {
        _ofs = 0;
    }
    _last_rx_ms = timestamp_ms;
    _buf[_ofs++] = byte;
    if (_ofs == FRAME_SIZE) {
        log_data(ZV_RCProtocol::DSM, timestamp_ms * 1000u, _buf, FRAME_SIZE);
        if (!decode(timestamp_ms, _buf)) {
            // A frame without usable channels clears the count, so only an unbroken run of good
            // frames adds up.
            reset_rc_frame_count();
        }
        _ofs = 0;
    }
}

void ZV_RCProtocol_DSM::guess_format(bool reset, const uint8_t *frame, uint8_t nwords)
{
    if (reset) {
        _cs10 = 0;
        _cs11 = 0;
        _samples = 0;
        _channel_shift = 0;
        return;
    }
    for (uint8_t i = 0; i < nwords; i++) {
        const uint16_t word = be16(&frame[2 + 2 * i]);
        if (word == 0xFFFF) {
            continue;
        }
        // Each word is read both ways. An 11-bit word 0x0C00 is channel 1 at 1024, but read as
        // 10-bit it looks like channel 3.
        _cs10 |= 1u << ((word >> 10) & 0xF);
        _cs11 |= 1u << ((word >> 11) & 0xF);
    }
    if (++_samples < 6) {
        return;
    }
    static const uint32_t masks[] = {0x1F,  0x3F,  0x7F,   0xFF,   0x1FF,  0x3FF,
                                     0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};
    uint8_t votes10 = 0;
    uint8_t votes11 = 0;
    for (uint32_t m : masks) {
        votes10 += _cs10 == m ? 1 : 0;
        votes11 += _cs11 == m ? 1 : 0;
    }
    // The right reading should give channel numbers from 0 up without gaps, as 0x7F does for seven
    // channels. If neither or both readings fit, six new frames are gathered.
    if (votes11 == 1 && votes10 == 0) {
        _channel_shift = 11;
    } else if (votes10 == 1 && votes11 == 0) {
        _channel_shift = 10;
    } else {
        guess_format(true, nullptr, 0);
    }
}

bool ZV_RCProtocol_DSM::decode(uint32_t frame_time_ms, const uint8_t frame[FRAME_SIZE])
{
    // After more than 200 ms of silence the format is learned again, as another transmitter may
    // use the other one.
    if (_channel_shift != 0 && frame_time_ms - _last_frame_ms > FORMAT_TIMEOUT_MS) {
        guess_format(true, nullptr, 0);
    }
    _last_frame_ms = frame_time_ms;

    const uint32_t v = uint32_t(be16(&frame[12])) << 16 | be16(&frame[14]);
    const bool vtx = ((v >> 28) & 0xF) == 0xE && ((v >> 12) & 0xF) == 0xE && (frame[2] & 0x80) == 0;
    // Video-transmitter data fills the last four bytes, so the last two words must not be read as
    // channels.
    const uint8_t nwords = vtx ? 5 : 7;

    if (_channel_shift == 0) {
        guess_format(false, frame, nwords);
        return false;
    }
    if (vtx) {
        configure_vtx(uint8_t((v >> 21) & 7), uint8_t((v >> 16) & 0xF), uint8_t(v & 7), uint8_t((v >> 4) & 1));
    }
    for (uint8_t i = 0; i < nwords; i++) {
        const uint16_t word = be16(&frame[2 + 2 * i]);
        if (word == 0xFFFF) {
            continue;
        }
        uint8_t channel = uint8_t((word >> _channel_shift) & 0xF);
        uint32_t value = word & ((1u << _channel_shift) - 1u);
        if (_channel_shift == 10) {
            // Doubling puts 10-bit values on the 11-bit scale, so one formula serves both.
            value <<= 1;
        }
        if (channel >= MAX_DSM_CHANNELS) {
            continue;
        }
        if (channel >= _num_values) {
            _num_values = uint8_t(channel + 1);
        }
        // The first three channels arrive as throttle, roll, pitch.
        static const uint8_t remap[3] = {2, 0, 1};
        if (channel < 3) {
            channel = remap[channel];
        }
        // The signed cast matters below centre: 0 gives 898, 1024 gives 1500 and 2047 gives 2101.
        _values[channel] = uint16_t((int32_t(value) - 1024) * 1000 / 1700 + 1500);
    }
    if (_num_values < 5) {
        return false;
    }
    add_input(_num_values, _values, false);
    return true;
}
