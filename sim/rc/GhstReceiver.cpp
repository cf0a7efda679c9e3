/*
 * Collects the telemetry the unit sends back on a GHST link and turns it into figures a caller can
 * read. Bytes go first to the base receiver, which counts replies, then into a 14-byte buffer kept
 * between calls, so a frame may arrive in pieces. A frame with a good CRC is decoded by its type
 * byte into the figures, which a mutex shares between threads.
 */
#include "sim/rc/GhstReceiver.h"

#include "core/math/crc.h"

namespace zavik {

namespace {

constexpr uint8_t TELEMETRY_ADDRESS = 0x89;
constexpr uint8_t TELEMETRY_LENGTH = 12;

uint16_t u16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

int32_t i32(const uint8_t *p)
{
    // The bytes are widened to unsigned before the shift, since a top byte of 0x80 or more would
    // reach an int's sign bit; the last cast brings back negative positions.
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

} // namespace

GhstReceiver::Telemetry GhstReceiver::telemetry() const
{
    std::lock_guard<std::mutex> hold(_lock);
    return _telemetry;
}

void GhstReceiver::clear_telemetry()
{
    std::lock_guard<std::mutex> hold(_lock);
    _telemetry = Telemetry();
}

void GhstReceiver::on_receive(const uint8_t *data, size_t n)
{
    RCReceiver::on_receive(data, n);
    std::lock_guard<std::mutex> hold(_lock);
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = data[i];
        if (_len == 0 && b != TELEMETRY_ADDRESS) {
            continue;
        }
        _frame[_len++] = b;
        if (_len == 2 && b != TELEMETRY_LENGTH) {
            _telemetry.bad_frames++;
            _len = 0;
            continue;
        }
        if (_len == TELEMETRY_LENGTH + 2) {
            _len = 0;
            // The CRC covers the type and ten payload bytes, indexes 2 to 12, and sits at index
            // 13.
            if (crc8_dvb_s2_update(0, &_frame[2], TELEMETRY_LENGTH - 1) != _frame[TELEMETRY_LENGTH + 1]) {
                _telemetry.bad_frames++;
                continue;
            }
            decode(_frame);
        }
    }
}

// Expects _lock to be held, as on_receive does; locking again here would deadlock.
void GhstReceiver::decode(const uint8_t *frame)
{
    const uint8_t *p = &frame[3];
    Telemetry &t = _telemetry;
    switch (frame[2]) {
    case 0x23:
        t.battery_frames++;
        t.battery = {u16(&p[0]) * 0.01f, u16(&p[2]) * 0.01f, u16(&p[4]) * 0.01f, p[6] * 0.1f};
        break;
    case 0x25:
        t.gps_primary_frames++;
        t.gps_primary = {i32(&p[0]), i32(&p[4]), int32_t(u16(&p[8])) - 1000};
        break;
    case 0x26:
        t.gps_secondary_frames++;
        // the wire carries m/s x 100,000 / 3,600
        t.gps_secondary = {u16(&p[0]) * 0.036f, u16(&p[2]) * 0.01f, p[4], u16(&p[5]) * 10.0f, u16(&p[7]) * 0.1f,
                           p[9] != 0};
        break;
    case 0x27:
        t.magbaro_frames++;
        t.magbaro = {int16_t(u16(&p[0])), u16(&p[2]), p[9]};
        break;
    default:
        t.bad_frames++;
        break;
    }
}

} // namespace zavik
