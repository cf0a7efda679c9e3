/*
 * Shared bookkeeping and conversions for the RC decoders. A decoder turns its bytes into channel
 * values and hands them to add_input, which stores them and moves two counters, one for decoded
 * frames and one for inputs that count as fresh. new_input then reports a change in the second
 * counter, and read copies the stored values out. Raw-frame records and video-transmitter settings
 * leave through the front end's env and are dropped while it is null.
 */
#include "platform/rcin/ZV_RCProtocol_Backend.h"

#include <math.h>
#include <string.h>

#include "core/hal/system.h"

void ZV_RCProtocol_Backend::read(uint16_t *pwm, uint8_t n) const
{
    if (n > MAX_RCIN_CHANNELS) {
        n = MAX_RCIN_CHANNELS;
    }
    memcpy(pwm, _pwm_values, n * sizeof(pwm[0]));
}

bool ZV_RCProtocol_Backend::new_input()
{
    // Several inputs between two calls give a single true, and only the newest values are left to
    // read.
    const bool fresh = _rc_input_count != _last_rc_input_count;
    _last_rc_input_count = _rc_input_count;
    return fresh;
}

// Failsafe frames still replace the channels and raise the frame count, but they raise the input
// count only with OPTION_FAILSAFE_COUNTS set; otherwise new_input stays false for them. Channels
// from num_values up keep their old values.
void ZV_RCProtocol_Backend::add_input(uint8_t num_values, const uint16_t *values, bool in_failsafe, int16_t rssi,
                                      int16_t rx_link_quality)
{
    if (num_values > MAX_RCIN_CHANNELS) {
        num_values = MAX_RCIN_CHANNELS;
    }
    memcpy(_pwm_values, values, num_values * sizeof(values[0]));
    _num_channels = num_values;
    _rc_frame_count++;
    frontend.set_failsafe_active(in_failsafe);
    if (!in_failsafe || (frontend.rc_options() & ZV_RCProtocol::OPTION_FAILSAFE_COUNTS) != 0) {
        _rc_input_count++;
    }
    _rssi = rssi;
    _rx_link_quality = rx_link_quality;
}

void ZV_RCProtocol_Backend::decode_11bit_channels(const uint8_t *data, uint8_t nchannels, uint16_t *values,
                                                  uint16_t mult, uint16_t div, uint16_t offset)
{
    for (uint8_t group = 0; group + 8 <= nchannels; group += 8) {
        const uint8_t *p = &data[(group / 8) * 11];
        uint32_t bits = 0;
        uint8_t nbits = 0;
        uint8_t byte_ofs = 0;
        for (uint8_t i = 0; i < 8; i++) {
            // At most 10 bits are left over when a byte is added, so bits never holds more than
            // 18, and eight values use exactly 11 bytes. With mult 5, div 8 and offset 880, raw
            // 992 gives 880 + 620 = 1500.
            while (nbits < 11) {
                bits |= uint32_t(p[byte_ofs++]) << nbits;
                nbits += 8;
            }
            const uint32_t raw = bits & 0x7FFu;
            bits >>= 11;
            nbits -= 11;
            values[group + i] = div == 0 ? offset : uint16_t(offset + raw * mult / div);
        }
    }
}

void ZV_RCProtocol_Backend::configure_vtx(uint8_t band, uint8_t channel, uint8_t power, uint8_t pitmode)
{
    ZV_RCProtocol_Env *env = frontend.env();
    if (env == nullptr) {
        return;
    }
    static const int8_t band_map[5] = {3, 4, 2, 1, 0};
    // Bands 5 and up become -1; power codes outside 1 to 6 leave 0, which set_vtx takes as keep.
    const int8_t vtx_band = band < 5 ? band_map[band] : -1;
    uint16_t power_mw = 0;
    switch (power) {
    case 1:
    case 2:
        power_mw = 25;
        break;
    case 3:
    case 4:
        power_mw = 100;
        break;
    case 5:
        power_mw = 400;
        break;
    case 6:
        power_mw = 800;
        break;
    default:
        break;
    }
    env->set_vtx(vtx_band, channel, power_mw, pitmode != 0);
}

void ZV_RCProtocol_Backend::log_data(ZV_RCProtocol::rcprotocol_t prot, uint32_t timestamp_us, const uint8_t *data,
                                     uint8_t len) const
{
    ZV_RCProtocol_Env *env = frontend.env();
    if (env == nullptr || (frontend.rc_options() & ZV_RCProtocol::OPTION_LOG_RAW_DATA) == 0) {
        return;
    }
    uint8_t raw[40] = {};
    // The logged length is the cut one, so a 64-byte frame is recorded as 40.
    const uint8_t n = len < sizeof(raw) ? len : uint8_t(sizeof(raw));
    memcpy(raw, data, n);
    uint32_t words[10];
    for (uint8_t i = 0; i < 10; i++) {
        words[i] = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 | uint32_t(raw[4 * i + 2]) << 16 |
                   uint32_t(raw[4 * i + 3]) << 24;
    }
    env->write_rcda(ZV_HAL::micros64(), timestamp_us, uint8_t(prot), n, words);
}

int16_t ZV_RCProtocol_Backend::rssi_from_dbm(uint8_t minus_dbm)
{
    if (minus_dbm < 50) {
        return 255;
    }
    if (minus_dbm > 120) {
        return 0;
    }
    // Linear between the two limits: 85 gives 127.5, rounded to 128.
    return int16_t(lroundf((1.0f - float(minus_dbm - 50) / 70.0f) * 255.0f));
}

int16_t ZV_RCProtocol_Backend::rssi_from_link_quality(uint8_t percent)
{
    // 100 percent gives 250; the cap acts above 102.
    const float scaled = float(percent) * 2.5f;
    return int16_t(lroundf(scaled < 255.0f ? scaled : 255.0f));
}
