/*
 * Answers a receiver that polls for sensor figures, writing at most one value per poll. send()
 * scans the received bytes for a start byte followed by a sensor id and hands that id to answer().
 * Ids with several figures keep a call counter, so successive polls walk through them. Height, GPS
 * speed and GPS altitude are split into parts beforehand, in a pass that finds no bytes waiting,
 * so no poll waits for that work. Both used flags start true, which lets the first idle pass fill
 * them.
 */
#include "ZV_Frsky_SPort.h"

#include <math.h>

using namespace ZV_Frsky_Encoding;

namespace {

constexpr uint8_t FRAME_DATA = 0x10;
constexpr uint32_t MIN_TXSPACE = 19;
constexpr uint16_t MAX_READ = 1024;

// A figure that cannot be negative: negative and NaN give 0.
uint32_t unsigned_rounded(float value)
{
    return saturate_unsigned(to_int32(roundf(value)), 32);
}

} // namespace

void ZV_Frsky_SPort::send(uint32_t now_ms)
{
    (void)now_ms;
    if (_port == nullptr || _port->txspace() < MIN_TXSPACE) {
        return;
    }
    if (_port->available() == 0) {
        // between polls: fresh figures for the answers that used the last ones
        if (_alt_used) {
            calc_nav_alt();
            _alt_used = false;
        }
        if (_gps_used) {
            calc_gps_position();
            _gps_used = false;
        }
        return;
    }
    // The cap bounds one pass on a line that keeps delivering; a start byte read last is
    // remembered in _poll_next for the next pass.
    for (uint16_t i = 0; i < MAX_READ; i++) {
        uint8_t byte;
        if (!_port->read(byte)) {
            break;
        }
        if (byte == SPORT_START) {
            _poll_next = true;
        } else if (_poll_next) {
            _poll_next = false;
            answer(byte);
        }
    }
}

void ZV_Frsky_SPort::answer(uint8_t sensor)
{
    const ZV_Frsky_State::Battery &battery = _state.battery[0];
    switch (sensor) {
    case ALTITUDE:
        // Even calls send the height and odd calls the climb rate, so each goes out on every
        // second poll.
        if (_altitude_call++ % 2 == 0) {
            write_sport(FRAME_DATA, 0x010F, uint32_t(_nav_alt.meters) * 100 + _nav_alt.cm);
            _alt_used = true;
        } else {
            write_sport(FRAME_DATA, 0x011F, uint32_t(climb_cms(_state)));
        }
        break;
    case BATTERY:
        switch (_battery_call++ % 3) {
        case 0:
            write_sport(FRAME_DATA, 0x060F, battery.remaining_pct);
            break;
        case 1:
            write_sport(FRAME_DATA, 0x021F, unsigned_rounded(battery.voltage * 100.0f));
            break;
        default:
            write_sport(FRAME_DATA, 0x020F, battery.has_current ? unsigned_rounded(battery.current * 10.0f) : 0);
            break;
        }
        break;
    case GPS:
        answer_gps();
        break;
    case STATUS:
        if (_status_call++ % 2 == 0) {
            // Satellites and fix share one number: 12 satellites with fix 3 give 123.
            write_sport(FRAME_DATA, 0x041F, uint32_t(_state.num_sats * 10 + _state.gps_fix));
        } else {
            write_sport(FRAME_DATA, 0x040F, _state.mode);
        }
        break;
    case RPM:
        // no RPM sensor on this unit
        break;
    default:
        send_external_packet(sensor);
        break;
    }
}

void ZV_Frsky_SPort::answer_gps()
{
    switch (_gps_call) {
    case 0:
    case 1:
        // latitude and longitude take turns
        write_sport(FRAME_DATA, 0x0800,
                    sport_coordinate(_gps_call == 0 ? _state.lat_e7 : _state.lng_e7, _gps_call == 1));
        break;
    case 2:
        write_sport(FRAME_DATA, 0x083F, uint32_t(int32_t(_gps.speed_int) * 1000 + _gps.speed_cm * 10));
        break;
    case 3:
        write_sport(FRAME_DATA, 0x082F, uint32_t(_gps.alt_meters) * 100 + _gps.alt_cm);
        break;
    default:
        write_sport(FRAME_DATA, 0x084F, uint32_t(heading_deg(_state)) * 100);
        // Marked only at the end of the five-step round, so speed and altitude of one round can
        // come from the same calculation.
        _gps_used = true;
        break;
    }
    _gps_call = uint8_t((_gps_call + 1) % 5);
}
