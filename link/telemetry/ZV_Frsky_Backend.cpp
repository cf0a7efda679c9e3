/*
 * Turns the vehicle state into the split whole-and-fraction numbers used for FrSky telemetry, and
 * passes on S.Port packets queued by other code. The conversions keep nothing between calls and
 * give zeros when there is no location. Queued packets go through a single slot guarded by a
 * semaphore: a packet waits there until a sender takes it for its sensor and writes it to the
 * port.
 */
#include "ZV_Frsky_Backend.h"

#include <math.h>

using namespace ZV_Frsky_Encoding;

namespace {

// Whole units and hundredths of a non-negative value, each at most 65,535; negative and NaN give 0.
void split_unsigned(float value, uint16_t &whole, uint16_t &hundredths)
{
    whole = 0;
    hundredths = 0;
    if (!(value > 0)) {
        return;
    }
    const float w = floorf(value);
    // Limited before the cast, as converting a float outside the integer's range is undefined.
    whole = w >= 65535.0f ? 65535 : uint16_t(w);
    const float h = (value - w) * 100.0f;
    hundredths = h >= 99.0f ? 99 : uint16_t(h);
}

// ddmm and ten-thousandths of a minute of an absolute coordinate.
void ddmm(int32_t e7, uint16_t &whole, uint16_t &frac)
{
    // Negated as unsigned, so that even the lowest int32 value has a magnitude.
    const uint32_t magnitude = e7 < 0 ? uint32_t(0) - uint32_t(e7) : uint32_t(e7);
    const uint32_t degrees = magnitude / 10000000UL;
    // The remainder times 60 stays below 600 million and fits 32 bits. For 353632610 this gives 35
    // degrees and 217956, so whole is 3521 and frac 7956.
    const uint32_t minutes_e4 = (magnitude % 10000000UL) * 60UL / 1000UL;
    whole = uint16_t(degrees * 100 + minutes_e4 / 10000);
    frac = uint16_t(minutes_e4 % 10000);
}

} // namespace

ZV_Frsky_Backend::NavAltitude ZV_Frsky_Backend::nav_altitude(const ZV_Frsky_State &state)
{
    NavAltitude alt{};
    if (state.have_location) {
        split_unsigned(state.alt_above_home_m, alt.meters, alt.cm);
    }
    return alt;
}

ZV_Frsky_Backend::Position ZV_Frsky_Backend::position(const ZV_Frsky_State &state)
{
    Position p{};
    if (!state.have_location) {
        return p;
    }
    ddmm(state.lat_e7, p.lat_ddmm, p.lat_frac);
    p.lat_ns = state.lat_e7 < 0 ? 'S' : 'N';
    ddmm(state.lng_e7, p.lon_ddmm, p.lon_frac);
    p.lon_ew = state.lng_e7 < 0 ? 'W' : 'E';
    split_unsigned(state.alt_m, p.alt_meters, p.alt_cm);
    const float speed = isnan(state.ground_speed_mps) ? 0.0f : state.ground_speed_mps;
    // Truncation goes toward zero, so -3.75 gives -3 and 75: the sign is carried by the whole
    // part.
    const float whole = truncf(speed);
    p.speed_int = whole >= 32767.0f ? 32767 : (whole <= -32768.0f ? -32768 : int16_t(whole));
    const float h = fabsf(speed - whole) * 100.0f;
    p.speed_cm = h >= 99.0f ? 99 : uint16_t(h);
    return p;
}

uint16_t ZV_Frsky_Backend::heading_deg(const ZV_Frsky_State &state)
{
    // The remainder keeps the sign of its operand: -90 becomes 270, and 360 becomes 0.
    const int32_t deg = to_int32(state.yaw_deg) % 360;
    return uint16_t(deg < 0 ? deg + 360 : deg);
}

int32_t ZV_Frsky_Backend::climb_cms(const ZV_Frsky_State &state)
{
    return to_int32(state.climb_mps * 100.0f);
}

bool ZV_Frsky_Backend::queue_external_packet(const sport_packet_t &packet)
{
    WITH_SEMAPHORE(_external_sem);
    // A waiting packet is never overwritten; the caller has to try again later.
    if (_external_pending) {
        return false;
    }
    _external = packet;
    _external_pending = true;
    return true;
}

bool ZV_Frsky_Backend::external_pending()
{
    // The answer may be out of date once the semaphore is released, so take_external_packet checks
    // again.
    WITH_SEMAPHORE(_external_sem);
    return _external_pending;
}

bool ZV_Frsky_Backend::take_external_packet(uint8_t sensor, sport_packet_t &packet)
{
    WITH_SEMAPHORE(_external_sem);
    // 0xFF takes a packet for any sensor; a packet for another sensor stays in the slot.
    if (!_external_pending || (sensor != 0xFF && _external.sensor != sensor)) {
        return false;
    }
    packet = _external;
    _external_pending = false;
    return true;
}

bool ZV_Frsky_Backend::send_external_packet(uint8_t sensor)
{
    sport_packet_t packet;
    if (!take_external_packet(sensor, packet)) {
        return false;
    }
    // Written after the semaphore is released, so the port does not hold up code that queues
    // packets.
    write_sport(packet.frame, packet.appid, packet.data);
    return true;
}

void ZV_Frsky_Backend::write_sport(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (_port == nullptr) {
        return;
    }
    uint8_t buf[16];
    const size_t n = encode_sport_frame(frame, appid, data, buf);
    _port->write(buf, n);
}
