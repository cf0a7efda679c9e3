/*
 * Simulates a u-blox receiver on a serial line, from configuration to navigation output. Received
 * bytes run through parse_byte into handle_frame, whose handlers change the settings and answer;
 * run_epoch reads the same settings to decide which messages go out, then schedules its successor.
 * Output passes through emit, which applies silence, deliberate damage and a mismatch of baud
 * rates. While the receiver has no power, input and output are both dropped, and power_on begins
 * again from factory settings.
 */
#include "sim/gps/UbloxReceiver.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

namespace zavik {

namespace {

constexpr uint8_t SYNC1 = 0xB5;
constexpr uint8_t SYNC2 = 0x62;

constexpr uint8_t MSG_POSLLH = 0x02;
constexpr uint8_t MSG_STATUS = 0x03;
constexpr uint8_t MSG_DOP = 0x04;
constexpr uint8_t MSG_SOL = 0x06;
constexpr uint8_t MSG_PVT = 0x07;
constexpr uint8_t MSG_VELNED = 0x12;
constexpr uint8_t MSG_TIMEGPS = 0x20;
constexpr uint8_t MSG_SVINFO = 0x30;
constexpr uint8_t MSG_MON_VER = 0x04;
constexpr uint8_t MSG_MON_HW = 0x09;
constexpr uint8_t MSG_MON_HW2 = 0x0B;

constexpr uint8_t CFG_PRT = 0x00;
constexpr uint8_t CFG_MSG = 0x01;
constexpr uint8_t CFG_RATE = 0x08;
constexpr uint8_t CFG_CFG = 0x09;
constexpr uint8_t CFG_SBAS = 0x16;
constexpr uint8_t CFG_NAV5 = 0x24;
constexpr uint8_t CFG_GNSS = 0x3E;
constexpr uint8_t CFG_VALSET = 0x8A;
constexpr uint8_t CFG_VALGET = 0x8B;

// The receiver's one UART.
constexpr uint8_t UART_PORT = 1;
constexpr uint64_t MS_PER_WEEK = 604800000ULL;
constexpr double EARTH_RADIUS_M = 6378137.0;
constexpr double PI = 3.14159265358979323846;
constexpr uint32_t TIME_MODE_KEY = 0x20030001;

uint16_t key_of(uint8_t msg_class, uint8_t msg_id)
{
    return uint16_t((msg_class << 8) | msg_id);
}

// The put and get helpers work low byte first and do not check bounds, so callers must size the
// payload beforehand.
void put16(std::vector<uint8_t> &p, size_t ofs, uint32_t v)
{
    p[ofs] = uint8_t(v);
    p[ofs + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &p, size_t ofs, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[ofs + size_t(i)] = uint8_t(v >> (8 * i));
    }
}
// The cast keeps the two's complement bits, so -1 goes out as four bytes of 0xFF.
void puts32(std::vector<uint8_t> &p, size_t ofs, int32_t v)
{
    put32(p, ofs, uint32_t(v));
}
uint16_t get16(const std::vector<uint8_t> &p, size_t ofs)
{
    return uint16_t(p[ofs] | (p[ofs + 1] << 8));
}
uint32_t get32(const std::vector<uint8_t> &p, size_t ofs)
{
    return uint32_t(p[ofs]) | (uint32_t(p[ofs + 1]) << 8) | (uint32_t(p[ofs + 2]) << 16) |
           (uint32_t(p[ofs + 3]) << 24);
}

// Bits 28 to 30 of a configuration key give the size of its value: 0x20030001 has 2 there and
// takes one byte. Codes 1 and 2 both take a whole byte; 0 marks a key that cannot be handled.
uint8_t key_size(uint32_t key)
{
    switch ((key >> 28) & 7U) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

// Rounds to the nearest integer, where a plain cast would cut towards zero: -0.6 becomes -1.
int32_t round_to_int(double v)
{
    return int32_t(lround(v));
}

} // namespace

UbloxReceiver::UbloxReceiver() : UbloxReceiver(Settings()) {}

// Damage draws come from a generator of their own, so they do not shift the sequence of position
// noise that a seed gives.
UbloxReceiver::UbloxReceiver(const Settings &settings)
    : _settings(settings), _rng(settings.seed), _baud(settings.factory_baud), _damage_rng(settings.seed + 1)
{
    factory_reset();
}

UbloxReceiver::~UbloxReceiver()
{
    zk::host::cancel(_event);
}

// Restores the settings and the parser but leaves the counters, the recorded bytes and the fault
// switches alone.
void UbloxReceiver::factory_reset()
{
    _baud = _settings.factory_baud;
    // Bit 0 lets the UBX messages of run_epoch out.
    _out_proto = 3;
    _meas_rate_ms = 1000;
    _nav_rate = 1;
    _time_ref = 1;
    // With no rates set, no periodic UBX message is sent until the host asks for it.
    _rates.clear();
    _nav5.assign(36, 0);
    put16(_nav5, 0, 0xFFFF);
    _nav5[2] = 0;   // portable
    _nav5[3] = 3;   // auto 2-D/3-D
    _nav5[12] = 5;  // minimum elevation, degrees
    _sbas = {1, 3, 3, 0, 0, 0, 0, 0};
    // Blocks: id, reserved channels, maximum channels, -, flags (bit 0 enable).
    struct Block {
        uint8_t id, res, max;
        bool on;
    };
    const Block blocks[] = {{0, 8, 16, true}, {1, 1, 3, true}, {2, 4, 8, false}, {3, 8, 16, false},
                            {4, 0, 8, false}, {5, 0, 3, true}, {6, 8, 14, true}};
    // Four bytes of header and eight for each block: seven blocks make 60 bytes. The count in byte
    // 3 must agree with the length, as handle_cfg demands of a new table.
    _gnss.assign(4 + 8 * (sizeof(blocks) / sizeof(blocks[0])), 0);
    _gnss[0] = 0;
    _gnss[1] = 32;
    _gnss[2] = 32;
    _gnss[3] = uint8_t(sizeof(blocks) / sizeof(blocks[0]));
    for (size_t i = 0; i < sizeof(blocks) / sizeof(blocks[0]); i++) {
        const size_t o = 4 + 8 * i;
        _gnss[o] = blocks[i].id;
        _gnss[o + 1] = blocks[i].res;
        _gnss[o + 2] = blocks[i].max;
        put32(_gnss, o + 4, (blocks[i].on ? 1U : 0U) | 0x01010000U);
    }
    _keys.clear();
    _keys[TIME_MODE_KEY] = _settings.time_mode;
    // A frame or line cut off by the reset must not be continued by the bytes that follow it.
    _step = 0;
    _in_nmea = false;
}

void UbloxReceiver::power_on()
{
    factory_reset();
    _powered = true;
    schedule_next_epoch();
}

void UbloxReceiver::power_off()
{
    // The settings stay readable after this; they are reset at the next power_on.
    _powered = false;
    zk::host::cancel(_event);
}

void UbloxReceiver::on_config(const mcu::SerialConfig &config)
{
    // This is the rate of the host's port, apart from the receiver's own _baud. A configuration
    // without a rate keeps the last one.
    if (config.baud != 0) {
        _port_baud = config.baud;
    }
}

uint8_t UbloxReceiver::message_rate(uint8_t msg_class, uint8_t msg_id) const
{
    auto it = _rates.find(key_of(msg_class, msg_id));
    // A message that was never configured looks the same as one switched off.
    return it == _rates.end() ? 0 : it->second;
}

uint64_t UbloxReceiver::config_value(uint32_t key) const
{
    auto it = _keys.find(key);
    // A key never set reads as 0, and handle_valget reports it so.
    return it == _keys.end() ? 0 : it->second;
}

std::vector<uint16_t> UbloxReceiver::received_lengths(uint8_t msg_class, uint8_t msg_id) const
{
    auto it = _received_lengths.find(key_of(msg_class, msg_id));
    return it == _received_lengths.end() ? std::vector<uint16_t>() : it->second;
}

// Wraps a payload in sync bytes, class, id, length with the low byte first, and two running sums.
// The sums cover class to the end of the payload: class 0x0A, id 0x04 and no payload give 0x0E and
// 0x34.
std::vector<uint8_t> UbloxReceiver::frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f(payload.size() + 8);
    f[0] = 0xB5;
    f[1] = 0x62;
    f[2] = msg_class;
    f[3] = msg_id;
    f[4] = uint8_t(payload.size());
    f[5] = uint8_t(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    uint8_t a = 0, b = 0;
    for (size_t i = 2; i < f.size() - 2; i++) {
        a = uint8_t(a + f[i]);
        b = uint8_t(b + a);
    }
    f[f.size() - 2] = a;
    f[f.size() - 1] = b;
    return f;
}

/*
 * Output.
 */

void UbloxReceiver::emit(std::vector<uint8_t> bytes, bool fault_allowed)
{
    // This comes ahead of recording, so bytes held back here are not recorded either.
    if (!_powered || _silent || bytes.empty()) {
        return;
    }
    // Only output longer than the eight bytes of an empty frame is damaged. Both faults are drawn
    // separately and can hit the same frame.
    if (fault_allowed && bytes.size() > 8) {
        std::uniform_real_distribution<float> odds(0.0f, 1.0f);
        if (odds(_damage_rng) < _corrupt_odds) {
            // Starting at index 2 spares the sync bytes, so the far end finds the frame and has to
            // reject it by its contents.
            bytes[2 + _damage_rng() % (bytes.size() - 2)] ^= 0x5A;
        }
        if (odds(_damage_rng) < _truncate_odds) {
            // A PVT frame of 100 bytes stops after 50, and the far end may take the start of the
            // next frame for the rest of it.
            bytes.resize(bytes.size() / 2);
        }
    }
    if (!line_matches()) {
        // Sampled at the wrong rate, the far end sees noise.
        for (uint8_t &b : bytes) {
            b = uint8_t(_rng());
        }
    }
    // Recorded after damage and noise, so the record holds what went out on the line.
    if (_recording) {
        _recorded.insert(_recorded.end(), bytes.begin(), bytes.end());
    }
    send(bytes.data(), bytes.size());
}

void UbloxReceiver::emit_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload)
{
    emit(frame(msg_class, msg_id, payload), true);
}

void UbloxReceiver::send_raw(const std::vector<uint8_t> &bytes)
{
    emit(bytes, false);
}

// The payload names the message being answered; the id tells acceptance (1) from refusal (0).
// Answers are never damaged on purpose.
void UbloxReceiver::ack(uint8_t msg_class, uint8_t msg_id, bool ok)
{
    emit(frame(CLASS_ACK, ok ? 0x01 : 0x00, {msg_class, msg_id}), false);
}

/*
 * Measurement epochs.
 */

void UbloxReceiver::epoch_event(void *arg)
{
    static_cast<UbloxReceiver *>(arg)->run_epoch();
}

void UbloxReceiver::schedule_next_epoch()
{
    const uint64_t now_ms = zk::now_us64() / 1000U;
    const uint64_t gps_ms = _settings.start_tow_ms + now_ms;
    // Neither factor can be zero here: handle_cfg refuses periods under 25 ms, and a navigation
    // rate of 0 counts as 1.
    const uint64_t interval = uint64_t(_meas_rate_ms) * (_nav_rate == 0 ? 1 : _nav_rate);
    // Epochs fall on multiples of the interval in GPS time, not on steps from power-on: with 200
    // ms and a remainder of 50 the wait is 150 ms. Exactly on a multiple it is a full interval, so
    // an epoch never schedules itself again at once. A new rate takes hold after the epoch already
    // scheduled.
    const uint64_t next_ms = now_ms + (interval - gps_ms % interval);
    zk::host::schedule(_event, next_ms * 1000U, epoch_event, this);
}

void UbloxReceiver::run_epoch()
{
    if (!_powered) {
        return;
    }
    const uint64_t now_ms = zk::now_us64() / 1000U;
    const uint64_t gps_ms = _settings.start_tow_ms + now_ms;
    // A start time close to the end of the week rolls over into the next week number here.
    const uint16_t week = uint16_t(_settings.week + gps_ms / MS_PER_WEEK);
    const uint32_t itow = uint32_t(gps_ms % MS_PER_WEEK);
    // Made even when the messages are dropped below, so the noise sequence does not depend on the
    // state of the line.
    const Solution s = make_solution(itow, week);
    _epoch++;

    // A receiver whose line cannot carry its output drops messages.
    const size_t backlog_limit = _baud / 20;
    // A twentieth of the baud rate is half a second of ten-bit characters: 480 bytes at 9600. The
    // check is made once, so an epoch's messages go out or are dropped together.
    if (send_pending() <= backlog_limit) {
        struct Output {
            uint8_t cls, id;
        };
        const Output order[] = {{CLASS_NAV, MSG_PVT},    {CLASS_NAV, MSG_POSLLH}, {CLASS_NAV, MSG_STATUS},
                                {CLASS_NAV, MSG_SOL},    {CLASS_NAV, MSG_VELNED}, {CLASS_NAV, MSG_DOP},
                                {CLASS_NAV, MSG_TIMEGPS}, {CLASS_MON, MSG_MON_HW}, {CLASS_MON, MSG_MON_HW2}};
        for (const Output &o : order) {
            const uint8_t rate = message_rate(o.cls, o.id);
            // A rate of 2 sends the message every second epoch.
            if (rate == 0 || _epoch % rate != 0 || (_out_proto & 1U) == 0) {
                continue;
            }
            std::vector<uint8_t> p;
            // Class and id are joined because ids repeat between classes: 0x04 is DOP in one and
            // the version in another.
            switch (o.id | (o.cls << 8)) {
            case (CLASS_NAV << 8) | MSG_PVT:
                p = nav_pvt(s);
                break;
            case (CLASS_NAV << 8) | MSG_POSLLH:
                p = nav_posllh(s);
                break;
            case (CLASS_NAV << 8) | MSG_STATUS:
                p = nav_status(s);
                break;
            case (CLASS_NAV << 8) | MSG_SOL:
                p = nav_sol(s);
                break;
            case (CLASS_NAV << 8) | MSG_VELNED:
                p = nav_velned(s);
                break;
            case (CLASS_NAV << 8) | MSG_DOP:
                p = nav_dop(s);
                break;
            case (CLASS_NAV << 8) | MSG_TIMEGPS:
                p = nav_timegps(s);
                break;
            case (CLASS_MON << 8) | MSG_MON_HW:
                p.assign(60, 0);
                put16(p, 16, 80);    // noise per ms
                put16(p, 18, 5000);  // AGC count
                p[20] = 2;           // antenna OK
                p[21] = 1;           // antenna power on
                p[45] = 10;          // jamming indicator
                break;
            // Of the table above, only MSG_MON_HW2 gets here; it goes out as zeros.
            default:
                p.assign(28, 0);
                break;
            }
            emit_frame(o.cls, o.id, p);
        }
        // Holds NMEA to one line a second at fast rates: with 200 ms, only the epoch in the first
        // 200 ms of each kernel second sends it.
        if (nmea_output() && now_ms % 1000 < _meas_rate_ms) {
            const std::string gga = nmea_gga(s);
            emit(std::vector<uint8_t>(gga.begin(), gga.end()), false);
        }
    }
    // Runs after a dropped epoch too; without it the chain of epochs would end.
    schedule_next_epoch();
}

UbloxReceiver::Solution UbloxReceiver::make_solution(uint32_t itow_ms, uint16_t week)
{
    std::normal_distribution<double> unit(0.0, 1.0);
    Solution s{};
    s.itow_ms = itow_ms;
    s.week = week;
    s.fix = _truth.fix_type >= 2;
    // Noise and glitch are in metres, north and east, and become degrees below.
    const double dn = unit(_rng) * _settings.horizontal_sigma_m + _glitch_north_m;
    const double de = unit(_rng) * _settings.horizontal_sigma_m + _glitch_east_m;
    const double du = unit(_rng) * _settings.vertical_sigma_m;
    const double lat_rad = _truth.lat_deg * PI / 180.0;
    s.lat_deg = _truth.lat_deg + dn / EARTH_RADIUS_M * 180.0 / PI;
    // Meridians draw together towards the poles: at 60 degrees a metre east is twice as many
    // degrees as at the equator. The floor of 0.01 keeps the divisor away from zero at the poles.
    s.lon_deg = _truth.lon_deg + de / (EARTH_RADIUS_M * std::max(0.01, cos(lat_rad))) * 180.0 / PI;
    s.alt_msl_m = _truth.alt_msl_m + du;
    for (int i = 0; i < 3; i++) {
        s.vel[i] = _truth.vel_ned[i] + float(unit(_rng) * _settings.velocity_sigma_mps);
    }
    // The values are cleared only after the draws, so losing the fix does not change how many
    // random numbers an epoch uses.
    if (!s.fix) {
        s.lat_deg = s.lon_deg = s.alt_msl_m = 0;
        s.vel[0] = s.vel[1] = s.vel[2] = 0;
    }
    return s;
}

std::vector<uint8_t> UbloxReceiver::nav_pvt(const Solution &s) const
{
    std::vector<uint8_t> p(92, 0);
    put32(p, 0, s.itow_ms);
    // UTC date and time of the epoch.
    const uint64_t gps_ms = uint64_t(s.week) * MS_PER_WEEK + s.itow_ms;
    // 315,964,800 s lie between the Unix epoch and the GPS epoch of January 1980, and GPS time
    // runs 18 s ahead of UTC.
    const time_t unix_s = time_t((gps_ms + 315964800000ULL - 18000ULL) / 1000U);
    struct tm tm_utc;
    gmtime_r(&unix_s, &tm_utc);
    // struct tm counts years from 1900 and months from 0.
    put16(p, 4, uint32_t(tm_utc.tm_year + 1900));
    p[6] = uint8_t(tm_utc.tm_mon + 1);
    p[7] = uint8_t(tm_utc.tm_mday);
    p[8] = uint8_t(tm_utc.tm_hour);
    p[9] = uint8_t(tm_utc.tm_min);
    p[10] = uint8_t(tm_utc.tm_sec);
    p[11] = s.fix ? 0x07 : 0x00;
    put32(p, 12, 30);
    p[20] = s.fix ? _truth.fix_type : 0;
    uint8_t flags = s.fix ? 0x01 : 0x00;
    if (s.fix && _truth.differential) {
        flags |= 0x02;
    }
    if (s.fix && _truth.carrier != 0) {
        // The carrier state sits in the top two bits, so a value of 2 sets 0x80.
        flags = uint8_t(flags | (_truth.carrier << 6));
    }
    p[21] = flags;
    p[23] = _truth.num_sats;
    // Units of 1e-7 degree: 180 degrees is 1,800,000,000, which still fits a signed 32-bit field.
    puts32(p, 24, round_to_int(s.lon_deg * 1e7));
    puts32(p, 28, round_to_int(s.lat_deg * 1e7));
    puts32(p, 32, round_to_int((s.alt_msl_m - _settings.geoid_separation_m) * 1000));
    puts32(p, 36, round_to_int(s.alt_msl_m * 1000));
    // Accuracy is stated as 1.5 sigma in millimetres, so 1 m gives 1500. Without a fix a very
    // large value takes its place.
    put32(p, 40, s.fix ? uint32_t(_settings.horizontal_sigma_m * 1500) : 999999);
    put32(p, 44, s.fix ? uint32_t(_settings.vertical_sigma_m * 1500) : 999999);
    puts32(p, 48, round_to_int(s.vel[0] * 1000.0));
    puts32(p, 52, round_to_int(s.vel[1] * 1000.0));
    puts32(p, 56, round_to_int(s.vel[2] * 1000.0));
    const double gspeed = sqrt(double(s.vel[0]) * s.vel[0] + double(s.vel[1]) * s.vel[1]);
    puts32(p, 60, round_to_int(gspeed * 1000));
    // With east as the first argument the angle runs clockwise from north. West comes out as -90
    // and is folded to 270.
    double heading = atan2(double(s.vel[1]), double(s.vel[0])) * 180.0 / PI;
    if (heading < 0) {
        heading += 360;
    }
    puts32(p, 64, round_to_int(heading * 1e5));
    put32(p, 68, uint32_t(_settings.velocity_sigma_mps * 1500));
    put32(p, 72, 500000);
    put16(p, 76, 150);
    return p;
}

// This message has no fix flag and its accuracy fields do not follow the fix, so without one the
// host sees a zero position with the usual accuracy.
std::vector<uint8_t> UbloxReceiver::nav_posllh(const Solution &s) const
{
    std::vector<uint8_t> p(28, 0);
    put32(p, 0, s.itow_ms);
    puts32(p, 4, round_to_int(s.lon_deg * 1e7));
    puts32(p, 8, round_to_int(s.lat_deg * 1e7));
    puts32(p, 12, round_to_int((s.alt_msl_m - _settings.geoid_separation_m) * 1000));
    puts32(p, 16, round_to_int(s.alt_msl_m * 1000));
    put32(p, 20, uint32_t(_settings.horizontal_sigma_m * 1500));
    put32(p, 24, uint32_t(_settings.vertical_sigma_m * 1500));
    return p;
}

std::vector<uint8_t> UbloxReceiver::nav_status(const Solution &s) const
{
    std::vector<uint8_t> p(16, 0);
    put32(p, 0, s.itow_ms);
    p[4] = s.fix ? _truth.fix_type : 0;
    p[5] = uint8_t((s.fix ? 0x01 : 0x00) | (s.fix && _truth.differential ? 0x02 : 0x00) | 0x0C);
    put32(p, 8, 30000);
    put32(p, 12, s.itow_ms);
    return p;
}

std::vector<uint8_t> UbloxReceiver::nav_sol(const Solution &s) const
{
    std::vector<uint8_t> p(52, 0);
    put32(p, 0, s.itow_ms);
    put16(p, 8, s.week);
    p[10] = s.fix ? _truth.fix_type : 0;
    p[11] = uint8_t((s.fix ? 0x01 : 0x00) | 0x0C);
    // Earth-centred coordinates, cm.
    const double a = EARTH_RADIUS_M, e2 = 6.69437999014e-3;
    const double lat = s.lat_deg * PI / 180.0, lon = s.lon_deg * PI / 180.0;
    const double h = s.alt_msl_m - _settings.geoid_separation_m;
    // Radius of curvature of the WGS 84 ellipsoid at this latitude. At latitude, longitude and
    // height 0 it equals a, and X becomes 637,813,700 cm, within the signed field.
    const double n = a / sqrt(1 - e2 * sin(lat) * sin(lat));
    puts32(p, 12, round_to_int((n + h) * cos(lat) * cos(lon) * 100));
    puts32(p, 16, round_to_int((n + h) * cos(lat) * sin(lon) * 100));
    puts32(p, 20, round_to_int((n * (1 - e2) + h) * sin(lat) * 100));
    // The same 1.5 sigma as in nav_pvt, here in centimetres.
    put32(p, 24, uint32_t(_settings.horizontal_sigma_m * 150));
    put32(p, 40, uint32_t(_settings.velocity_sigma_mps * 150));
    put16(p, 44, 150);
    p[47] = _truth.num_sats;
    return p;
}

std::vector<uint8_t> UbloxReceiver::nav_velned(const Solution &s) const
{
    std::vector<uint8_t> p(36, 0);
    put32(p, 0, s.itow_ms);
    puts32(p, 4, round_to_int(s.vel[0] * 100.0));
    puts32(p, 8, round_to_int(s.vel[1] * 100.0));
    puts32(p, 12, round_to_int(s.vel[2] * 100.0));
    const double g = sqrt(double(s.vel[0]) * s.vel[0] + double(s.vel[1]) * s.vel[1]);
    // Speed over three axes, in cm/s; the field after it leaves out the vertical part.
    put32(p, 16, uint32_t(lround(sqrt(g * g + double(s.vel[2]) * s.vel[2]) * 100)));
    put32(p, 20, uint32_t(lround(g * 100)));
    double heading = atan2(double(s.vel[1]), double(s.vel[0])) * 180.0 / PI;
    if (heading < 0) {
        heading += 360;
    }
    puts32(p, 24, round_to_int(heading * 1e5));
    put32(p, 28, uint32_t(_settings.velocity_sigma_mps * 150));
    put32(p, 32, 500000);
    return p;
}

std::vector<uint8_t> UbloxReceiver::nav_dop(const Solution &s) const
{
    std::vector<uint8_t> p(18, 0);
    put32(p, 0, s.itow_ms);
    // Fixed values in hundredths, whatever the truth: 180 is a DOP of 1.80.
    put16(p, 4, 180);   // geometric
    put16(p, 6, 150);   // position
    put16(p, 8, 100);   // time
    put16(p, 10, 120);  // vertical
    put16(p, 12, 90);   // horizontal
    put16(p, 14, 70);
    put16(p, 16, 60);
    return p;
}

std::vector<uint8_t> UbloxReceiver::nav_timegps(const Solution &s) const
{
    std::vector<uint8_t> p(16, 0);
    put32(p, 0, s.itow_ms);
    put16(p, 8, s.week);
    // Leap seconds; this must agree with the 18 s that nav_pvt takes off to get UTC.
    p[10] = 18;
    p[11] = 0x07;
    put32(p, 12, 30);
    return p;
}

std::string UbloxReceiver::nmea_gga(const Solution &s) const
{
    // Time of day from the time of week: 90,061 s leaves 3661 and prints as 010101. Position and
    // altitude fields stay empty.
    const uint32_t secs = s.itow_ms / 1000 % 86400;
    char body[96];
    snprintf(body, sizeof(body), "GPGGA,%02u%02u%02u.00,,,,,%u,%02u,,,M,,M,,", unsigned(secs / 3600),
             unsigned(secs / 60 % 60), unsigned(secs % 60), s.fix ? 1U : 0U, unsigned(_truth.num_sats));
    // The NMEA checksum is the XOR of the characters between '$' and '*', neither included.
    uint8_t cs = 0;
    for (const char *c = body; *c != '\0'; c++) {
        cs = uint8_t(cs ^ uint8_t(*c));
    }
    char line[112];
    snprintf(line, sizeof(line), "$%s*%02X\r\n", body, cs);
    return line;
}

/*
 * Input.
 */

void UbloxReceiver::on_receive(const uint8_t *data, size_t n)
{
    if (!_powered || !line_matches()) {
        // Sampled at the wrong rate the bytes are noise; the receiver's parser rejects them.
        return;
    }
    for (size_t i = 0; i < n; i++) {
        parse_byte(data[i]);
    }
}

// _step walks through a UBX frame: 0 and 1 sync, 2 class, 3 id, 4 and 5 length, 6 payload, 7 and 8
// checksum. Cases that break out of the switch add their byte to the running sums at the bottom;
// cases that return do not.
void UbloxReceiver::parse_byte(uint8_t b)
{
    // A '$' opens an NMEA line only between UBX frames, since payloads may contain that byte.
    // Within a line it starts the line afresh.
    if (_step == 0 && b == '$') {
        _in_nmea = true;
        _nmea.clear();
    }
    if (_in_nmea && _step == 0) {
        // The length limit keeps a stray '$' in binary data from holding the parser for good.
        if (b == '\n' || _nmea.size() > 120) {
            parse_nmea_line(_nmea);
            _in_nmea = false;
        } else if (b != '\r') {
            _nmea.push_back(char(b));
        }
        return;
    }
    switch (_step) {
    case 0:
        if (b == SYNC1) {
            _step = 1;
        }
        return;
    case 1:
        // A repeated first sync byte may be the true start, so 0xB5 0xB5 0x62 still opens a frame.
        _step = b == SYNC2 ? 2 : (b == SYNC1 ? 1 : 0);
        return;
    case 2:
        _class = b;
        // Both sums start from zero, so after the first byte both equal it. The return keeps it
        // from being added twice.
        _ck_a = _ck_b = b;
        _step = 3;
        return;
    case 3:
        _id = b;
        _step = 4;
        break;
    case 4:
        _length = b;
        _step = 5;
        break;
    case 5:
        _length = uint16_t(_length | (b << 8));
        _payload.clear();
        // An empty payload must skip step 6, which would store a checksum byte before comparing
        // sizes.
        _step = _length == 0 ? 7 : 6;
        // Caps what a corrupt length can make the parser collect; 1024 is still accepted.
        if (_length > 1024) {
            _bad_frames_received++;
            _step = 0;
            return;
        }
        break;
    case 6:
        _payload.push_back(b);
        if (_payload.size() == _length) {
            _step = 7;
        }
        break;
    case 7:
        if (b != _ck_a) {
            _bad_frames_received++;
            // The mismatching byte may be the first of the next frame, after one that was cut
            // short.
            _step = b == SYNC1 ? 1 : 0;
            return;
        }
        _step = 8;
        return;
    case 8:
        _step = 0;
        if (b != _ck_b) {
            _bad_frames_received++;
            return;
        }
        _frames_received++;
        // Kept for each frame with a good checksum, including messages that handle_frame ignores.
        _received_lengths[key_of(_class, _id)].push_back(_length);
        handle_frame(_class, _id, _payload);
        return;
    default:
        _step = 0;
        return;
    }
    _ck_a = uint8_t(_ck_a + b);
    _ck_b = uint8_t(_ck_b + _ck_a);
}

void UbloxReceiver::parse_nmea_line(const std::string &line)
{
    // "$PUBX,41,port,inProto,outProto,baud,autobauding*CS"
    const size_t star = line.find('*');
    // Two characters must follow the star; parse_byte has already dropped the carriage return.
    if (line.size() < 2 || line[0] != '$' || star == std::string::npos || star + 3 > line.size()) {
        return;
    }
    uint8_t cs = 0;
    for (size_t i = 1; i < star; i++) {
        cs = uint8_t(cs ^ uint8_t(line[i]));
    }
    if (strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) != cs) {
        return;
    }
    unsigned port = 0, in_proto = 0, out_proto = 0, baud = 0, autobaud = 0;
    // The protocol masks are hexadecimal, the other fields decimal. A different sentence fails to
    // match and is ignored without an answer.
    if (sscanf(line.substr(0, star).c_str(), "$PUBX,41,%u,%x,%x,%u,%u", &port, &in_proto, &out_proto, &baud,
               &autobaud) != 5 ||
        port != UART_PORT) {
        return;
    }
    _out_proto = uint16_t(out_proto);
    // A lower rate, 0 included, leaves the present one standing, while the protocol mask has been
    // taken already.
    if (baud >= 4800) {
        _baud = baud;
    }
}

// Messages that match none of these tests get no answer, not even a refusal. A satellite poll is
// among them unless the kind is M8.
void UbloxReceiver::handle_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload)
{
    if (msg_class == CLASS_CFG) {
        handle_cfg(msg_id, payload);
        return;
    }
    if (msg_class == CLASS_MON && msg_id == MSG_MON_VER && payload.empty()) {
        answer_mon_ver();
        return;
    }
    if (msg_class == CLASS_NAV && msg_id == MSG_SVINFO && payload.empty() && _settings.kind == Kind::M8) {
        answer_svinfo();
    }
}

// As a rule a poll is answered with the setting alone, a set with an acknowledgement, and a wrong
// length with a refusal that changes nothing.
void UbloxReceiver::handle_cfg(uint8_t msg_id, const std::vector<uint8_t> &p)
{
    const size_t len = p.size();
    switch (msg_id) {
    case CFG_PRT:
        if (len <= 1) {
            std::vector<uint8_t> a(20, 0);
            // A poll may name a port; one other than the UART is reported with a baud rate of 0.
            a[0] = len == 1 ? p[0] : UART_PORT;
            put32(a, 4, 0x8D0);
            put32(a, 8, a[0] == UART_PORT ? _baud : 0);
            put16(a, 12, 0x07);
            put16(a, 14, _out_proto);
            emit_frame(CLASS_CFG, CFG_PRT, a);
        } else if (len >= 20) {
            // The answer must go out before the rate changes: the host still listens at the old
            // one, and emit would turn the answer into noise.
            ack(CLASS_CFG, CFG_PRT, true);
            // Settings for another port are acknowledged but have no effect.
            if (p[0] == UART_PORT) {
                _out_proto = get16(p, 14);
                const uint32_t baud = get32(p, 8);
                if (baud >= 4800) {
                    _baud = baud;
                }
            }
        } else {
            ack(CLASS_CFG, CFG_PRT, false);
        }
        return;
    case CFG_MSG:
        if (len == 2) {
            std::vector<uint8_t> a(8, 0);
            a[0] = p[0];
            a[1] = p[1];
            a[2 + UART_PORT] = message_rate(p[0], p[1]);
            emit_frame(CLASS_CFG, CFG_MSG, a);
        } else if (len == 3 || len == 8) {
            // The short form gives the rate for the current port; the long one has a byte for each
            // port, and the UART's is p[3].
            _rates[key_of(p[0], p[1])] = len == 3 ? p[2] : p[2 + UART_PORT];
            ack(CLASS_CFG, CFG_MSG, true);
        } else {
            ack(CLASS_CFG, CFG_MSG, false);
        }
        return;
    case CFG_RATE:
        if (len == 0) {
            std::vector<uint8_t> a(6, 0);
            put16(a, 0, _meas_rate_ms);
            put16(a, 2, _nav_rate);
            put16(a, 4, _time_ref);
            emit_frame(CLASS_CFG, CFG_RATE, a);
        } else if (len == 6 && get16(p, 0) >= 25 && get16(p, 2) >= 1) {
            _meas_rate_ms = get16(p, 0);
            _nav_rate = get16(p, 2);
            _time_ref = get16(p, 4);
            ack(CLASS_CFG, CFG_RATE, true);
        } else {
            ack(CLASS_CFG, CFG_RATE, false);
        }
        return;
    case CFG_NAV5:
        if (len == 0) {
            emit_frame(CLASS_CFG, CFG_NAV5, _nav5);
        } else if (len == 36) {
            // The mask says which fields to take. Only bits 0 and 1 are acted on, for bytes 2 and
            // 12; the rest is acknowledged and left as it was.
            const uint16_t mask = get16(p, 0);
            if ((mask & 1U) != 0) {
                _nav5[2] = p[2];
            }
            if ((mask & 2U) != 0) {
                _nav5[12] = p[12];
            }
            ack(CLASS_CFG, CFG_NAV5, true);
        } else {
            ack(CLASS_CFG, CFG_NAV5, false);
        }
        return;
    case CFG_SBAS:
        if (len == 0) {
            emit_frame(CLASS_CFG, CFG_SBAS, _sbas);
        } else if (len == 8) {
            _sbas = p;
            ack(CLASS_CFG, CFG_SBAS, true);
        } else {
            ack(CLASS_CFG, CFG_SBAS, false);
        }
        return;
    case CFG_GNSS:
        if (len == 0) {
            emit_frame(CLASS_CFG, CFG_GNSS, _gnss);
        } else if (len >= 4 && len == 4 + 8 * size_t(p[3])) {
            _gnss = p;
            ack(CLASS_CFG, CFG_GNSS, true);
        } else {
            ack(CLASS_CFG, CFG_GNSS, false);
        }
        return;
    case CFG_CFG:
        // A save is only counted. Nothing is stored, and power_on returns to factory settings
        // regardless.
        if (len >= 12) {
            _saves++;
        }
        // When this setting is off the host hears nothing at all, even after a request that is too
        // short.
        if (_settings.acknowledge_saves) {
            ack(CLASS_CFG, CFG_CFG, len >= 12);
        }
        return;
    case CFG_VALGET:
        handle_valget(p);
        return;
    case CFG_VALSET:
        handle_valset(p);
        return;
    default:
        ack(CLASS_CFG, msg_id, false);
        return;
    }
}

void UbloxReceiver::handle_valget(const std::vector<uint8_t> &p)
{
    // Four bytes of header, then at least one key of four bytes and no odd bytes left over.
    if (_settings.kind != Kind::F9 || p.size() < 8 || (p.size() - 4) % 4 != 0) {
        ack(CLASS_CFG, CFG_VALGET, false);
        return;
    }
    std::vector<uint8_t> a = {1, p[1], p[2], p[3]};
    for (size_t ofs = 4; ofs + 4 <= p.size(); ofs += 4) {
        const uint32_t key = get32(p, ofs);
        const uint8_t size = key_size(key);
        const auto &unknown = _settings.unknown_keys;
        // One key that cannot be read refuses the whole request; the values gathered so far are
        // discarded.
        if (size == 0 || std::find(unknown.begin(), unknown.end(), key) != unknown.end()) {
            ack(CLASS_CFG, CFG_VALGET, false);
            return;
        }
        const uint64_t value = config_value(key);
        for (int i = 0; i < 4; i++) {
            a.push_back(uint8_t(key >> (8 * i)));
        }
        // The value takes as many bytes as its key says, so 0x20030001 adds five bytes to the
        // answer.
        for (uint8_t i = 0; i < size; i++) {
            a.push_back(uint8_t(value >> (8 * i)));
        }
    }
    emit_frame(CLASS_CFG, CFG_VALGET, a);
    ack(CLASS_CFG, CFG_VALGET, true);
}

void UbloxReceiver::handle_valset(const std::vector<uint8_t> &p)
{
    // The shortest valid request is four bytes of header, a key and a value of one byte.
    if (_settings.kind != Kind::F9 || p.size() < 9) {
        ack(CLASS_CFG, CFG_VALSET, false);
        return;
    }
    size_t ofs = 4;
    // Changes are gathered first and applied once the whole list has been read, so a bad entry at
    // the end leaves the settings untouched.
    std::map<uint32_t, uint64_t> changes;
    while (ofs + 4 <= p.size()) {
        const uint32_t key = get32(p, ofs);
        const uint8_t size = key_size(key);
        ofs += 4;
        if (size == 0 || ofs + size > p.size()) {
            ack(CLASS_CFG, CFG_VALSET, false);
            return;
        }
        uint64_t value = 0;
        for (uint8_t i = 0; i < size; i++) {
            value |= uint64_t(p[ofs + i]) << (8 * i);
        }
        // If a key comes twice, its last value counts.
        changes[key] = value;
        ofs += size;
    }
    // The values are only stored for config_value; message rates and the epoch interval come from
    // other members, which this does not touch.
    for (const auto &c : changes) {
        _keys[c.first] = c.second;
    }
    ack(CLASS_CFG, CFG_VALSET, true);
}

void UbloxReceiver::answer_mon_ver()
{
    const bool f9 = _settings.kind == Kind::F9;
    const char *sw = f9 ? "EXT CORE 1.00 (61b2dd)" : "ROM CORE 3.01 (107888)";
    const char *hw = f9 ? "00190000" : "00080000";
    const std::vector<std::string> ext =
        f9 ? std::vector<std::string>{"ROM BASE 0x118B2060", "FWVER=HPG 1.13", "PROTVER=27.12", "MOD=ZED-F9P",
                                      "GPS;GLO;GAL;BDS", "QZSS"}
           : std::vector<std::string>{"FWVER=SPG 3.01", "PROTVER=18.00", "GPS;GLO;GAL;BDS", "SBAS;IMES;QZSS"};
    // Thirty bytes of software version, ten of hardware version and thirty for each extension: 220
    // bytes for F9, 160 for M8.
    std::vector<uint8_t> p(40 + 30 * ext.size(), 0);
    memcpy(&p[0], sw, strlen(sw));
    memcpy(&p[30], hw, strlen(hw));
    for (size_t i = 0; i < ext.size(); i++) {
        // At most 29 characters are copied, so a zero byte is left to end each string.
        memcpy(&p[40 + 30 * i], ext[i].c_str(), std::min<size_t>(29, ext[i].size()));
    }
    emit_frame(CLASS_MON, MSG_MON_VER, p);
}

void UbloxReceiver::answer_svinfo()
{
    const uint8_t channels = 4;
    std::vector<uint8_t> p(8 + 12 * channels, 0);
    // The same clock as in run_epoch, so the two agree on the time of week.
    put32(p, 0, uint32_t((_settings.start_tow_ms + zk::now_us64() / 1000U) % MS_PER_WEEK));
    p[4] = channels;
    p[5] = 4;  // u-blox 8
    for (uint8_t i = 0; i < channels; i++) {
        p[8 + 12 * i] = i;
        // Channels 0 to 3 report satellites 3 to 6, at a fixed signal strength of 40.
        p[9 + 12 * i] = uint8_t(i + 3);
        p[12 + 12 * i] = 40;
    }
    emit_frame(CLASS_NAV, MSG_SVINFO, p);
}

} // namespace zavik
