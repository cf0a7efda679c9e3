/*
 * Stores the latest rotation rate and telemetry of each ESC and serves them to the rest of the
 * vehicle. Protocol drivers write through ZV_ESC_Telem_Backend into update_rpm and
 * update_telem_data, which fill two arrays under _sem. The typed getters take the same lock, check
 * the age of the record and return false instead of an old value. update() turns changed records
 * into log packets, and send_esc_telemetry_mavlink packs the arrays into groups of four. Backends
 * fetch the singleton when constructed, so this object has to exist first.
 */
#include "sensors/esc/ZV_ESC_Telem.h"

#include <string.h>

#include "core/common/LogPacketHeader.h"
#include "core/hal/system.h"
#include "core/math/zv_math.h"

ZV_ESC_Telem *ZV_ESC_Telem::_singleton;
ZV_ESC_Telem_Hooks ZV_ESC_Telem::_no_hooks;

namespace {
constexpr uint8_t LOG_ESC_MSG = 85;
// Bounds on the time between two rpm samples. They keep update_rate_hz between 0.1 Hz (10 s) and
// 10 kHz (100 us) and rule out a division by zero.
constexpr uint32_t RPM_RATE_MIN_DT_US = 100;
constexpr uint32_t RPM_RATE_MAX_DT_US = 10000000;

// Packed because the record goes out as raw bytes. write_log fills it by position, so a change of
// field order here must be made there too.
struct __attribute__((packed)) log_Esc {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float rpm;
    float raw_rpm;
    float voltage;
    float current;
    int16_t esc_temp;
    float current_tot;
    int16_t motor_temp;
    float error_rate;
};

// Rounded: 3.2 A is 320 cA, though 3.2f x 100 falls just short of it.
uint16_t clamp_u16(float v)
{
    return uint16_t(constrain_float(v, 0.0f, 65535.0f) + 0.5f);
}
} // namespace

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_ESC_Telem::var_info[] = {
    ZV_GROUPINFO("_MAV_OFS", 1, ZV_ESC_Telem, _mavlink_offset, 0),
    ZV_GROUPEND,
};

ZV_ESC_Telem::ZV_ESC_Telem()
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many ZV_ESC_Telem instances");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_ESC_Telem::~ZV_ESC_Telem()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_ESC_Telem::set_hooks(ZV_ESC_Telem_Hooks *hooks)
{
    // _hooks is never null, so its users call it without a check; passing null returns to the
    // hooks that log nothing.
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

void ZV_ESC_Telem::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return;
    }
    uint32_t now = ZV_HAL::micros();
    // 0 means "never".
    if (now == 0) {
        now = 1;
    }
    WITH_SEMAPHORE(_sem);
    _have_data = true;
    ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[esc_index];
    // The subtraction is unsigned, so it stays right when the microsecond counter wraps after
    // about 71 minutes. Samples 10000 us apart give 100 Hz.
    const uint32_t dt = constrain_value(now - r.last_update_us, RPM_RATE_MIN_DT_US, RPM_RATE_MAX_DT_US);
    // Saved before rpm is overwritten, because interpolated_rpm runs from prev_rpm to rpm.
    r.prev_rpm = r.rpm;
    r.rpm = new_rpm;
    r.update_rate_hz = 1.0e6f / float(dt);
    r.last_update_us = now;
    r.error_rate = error_rate;
    r.data_valid = true;
}

// Merges a partial report: only the fields named in mask are copied, so several messages can each
// fill part of one record. The count, types and time in new_data are ignored, and an empty mask
// changes nothing.
void ZV_ESC_Telem::update_telem_data(uint8_t esc_index, const ZV_ESC_Telem_Backend::TelemetryData &new_data,
                                     uint16_t mask)
{
    if (esc_index >= ESC_TELEM_MAX_ESCS || mask == 0) {
        return;
    }
    using B = ZV_ESC_Telem_Backend;
    const uint32_t now_ms = ZV_HAL::millis();
    WITH_SEMAPHORE(_sem);
    _have_data = true;
    B::TelemetryData &t = _telem_data[esc_index];
    // The record has one temperature field, whichever sensor reports it.
    if (mask & (B::TEMPERATURE | B::TEMPERATURE_EXTERNAL)) {
        t.temperature_cdeg = new_data.temperature_cdeg;
    }
    if (mask & B::MOTOR_TEMPERATURE) {
        t.motor_temp_cdeg = new_data.motor_temp_cdeg;
    }
    if (mask & B::VOLTAGE) {
        t.voltage = new_data.voltage;
    }
    if (mask & B::CURRENT) {
        t.current = new_data.current;
    }
    if (mask & B::CONSUMPTION) {
        t.consumption_mah = new_data.consumption_mah;
    }
    if (mask & B::USAGE) {
        t.usage_s = new_data.usage_s;
    }
    t.count++;
    t.types |= mask;
    t.last_update_ms = now_ms;
}

// A sample counts while it is at most 1 s old. The age is tested here too, so a reader does not
// depend on update() having cleared data_valid.
bool ZV_ESC_Telem::rpm_valid(const ZV_ESC_Telem_Backend::RpmData &r, uint32_t now_us)
{
    return r.data_valid && r.last_update_us != 0 && now_us - r.last_update_us <= ESC_RPM_DATA_TIMEOUT_US;
}

// Ramps from the previous sample to the newest over one sample interval, then holds the newest.
// With 1000 then 1200 rpm at 100 Hz, a call 5000 us after the second sample has fraction 0.5 and
// returns 1100; from 10000 us on it returns 1200.
float ZV_ESC_Telem::interpolated_rpm(const ZV_ESC_Telem_Backend::RpmData &r, uint32_t now_us)
{
    const float fraction = fminf(1.0f, float(now_us - r.last_update_us) * r.update_rate_hz * 1.0e-6f);
    return r.prev_rpm + fraction * (r.rpm - r.prev_rpm);
}

bool ZV_ESC_Telem::get_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const uint32_t now = ZV_HAL::micros();
    WITH_SEMAPHORE(_sem);
    const ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[esc_index];
    if (is_zero(r.update_rate_hz) || !rpm_valid(r, now)) {
        return false;
    }
    rpm = interpolated_rpm(r, now);
    return true;
}

bool ZV_ESC_Telem::get_raw_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const uint32_t now = ZV_HAL::micros();
    WITH_SEMAPHORE(_sem);
    const ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[esc_index];
    if (is_zero(r.update_rate_hz) || !rpm_valid(r, now)) {
        return false;
    }
    rpm = r.rpm;
    return true;
}

bool ZV_ESC_Telem::telem_fresh(uint8_t esc_index, uint16_t type, uint32_t now_ms) const
{
    const ZV_ESC_Telem_Backend::TelemetryData &t = _telem_data[esc_index];
    // A time of 0 marks a record never written. One matching bit of type is enough, which is how a
    // temperature from either sensor satisfies get_temperature.
    return t.last_update_ms != 0 && now_ms - t.last_update_ms <= ESC_TELEM_DATA_TIMEOUT_MS && (t.types & type) != 0;
}

ZV_ESC_Telem_Backend::TelemetryData ZV_ESC_Telem::telemetry(uint8_t esc_index) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return ZV_ESC_Telem_Backend::TelemetryData{};
    }
    WITH_SEMAPHORE(_sem);
    return _telem_data[esc_index];
}

ZV_ESC_Telem_Backend::RpmData ZV_ESC_Telem::rpm_data(uint8_t esc_index) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return ZV_ESC_Telem_Backend::RpmData{};
    }
    WITH_SEMAPHORE(_sem);
    return _rpm_data[esc_index];
}

// Shared body of the typed getters: the member pointer picks the field and the bits say which
// reports fill it. Check and copy happen under one lock, and out is written only on success.
template <typename T>
bool ZV_ESC_Telem::get_telem(uint8_t esc_index, uint16_t types, T ZV_ESC_Telem_Backend::TelemetryData::*field,
                             T &out) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const uint32_t now_ms = ZV_HAL::millis();
    WITH_SEMAPHORE(_sem);
    if (!telem_fresh(esc_index, types, now_ms)) {
        return false;
    }
    out = _telem_data[esc_index].*field;
    return true;
}

using Telem = ZV_ESC_Telem_Backend;

bool ZV_ESC_Telem::get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const
{
    return get_telem(esc_index, Telem::TEMPERATURE | Telem::TEMPERATURE_EXTERNAL,
                     &Telem::TelemetryData::temperature_cdeg, temp_cdeg);
}

bool ZV_ESC_Telem::get_motor_temperature(uint8_t esc_index, int16_t &temp_cdeg) const
{
    return get_telem(esc_index, Telem::MOTOR_TEMPERATURE, &Telem::TelemetryData::motor_temp_cdeg, temp_cdeg);
}

bool ZV_ESC_Telem::get_voltage(uint8_t esc_index, float &voltage) const
{
    return get_telem(esc_index, Telem::VOLTAGE, &Telem::TelemetryData::voltage, voltage);
}

bool ZV_ESC_Telem::get_current(uint8_t esc_index, float &amps) const
{
    return get_telem(esc_index, Telem::CURRENT, &Telem::TelemetryData::current, amps);
}

bool ZV_ESC_Telem::get_consumption_mah(uint8_t esc_index, float &consumption_mah) const
{
    return get_telem(esc_index, Telem::CONSUMPTION, &Telem::TelemetryData::consumption_mah, consumption_mah);
}

bool ZV_ESC_Telem::get_usage_seconds(uint8_t esc_index, uint32_t &usage_s) const
{
    return get_telem(esc_index, Telem::USAGE, &Telem::TelemetryData::usage_s, usage_s);
}

uint32_t ZV_ESC_Telem::get_last_update_us(uint8_t esc_index) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return 0;
    }
    WITH_SEMAPHORE(_sem);
    const uint32_t telem_us = _telem_data[esc_index].last_update_ms * 1000U;
    const uint32_t rpm_us = _rpm_data[esc_index].last_update_us;
    if (telem_us == 0 || rpm_us == 0) {
        return telem_us != 0 ? telem_us : rpm_us;
    }
    // The sign of the wrapped difference tells which time is newer even across a counter wrap: 5
    // minus 4294967290 is 11, so 5 is the later one.
    return int32_t(telem_us - rpm_us) > 0 ? telem_us : rpm_us;
}

// Called by update() with the lock held. A stale rpm is logged as 0, while the telemetry fields go
// out as last stored.
void ZV_ESC_Telem::write_log(uint8_t i, uint64_t time_us)
{
    const uint32_t now_us = uint32_t(time_us);
    const ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[i];
    const ZV_ESC_Telem_Backend::TelemetryData &t = _telem_data[i];
    const bool valid = !is_zero(r.update_rate_hz) && rpm_valid(r, now_us);
    const log_Esc pkt{LOG_PACKET_HEADER_INIT(LOG_ESC_MSG),
                      time_us,
                      i,
                      valid ? interpolated_rpm(r, now_us) : 0.0f,
                      valid ? r.rpm : 0.0f,
                      t.voltage,
                      t.current,
                      t.temperature_cdeg,
                      t.consumption_mah,
                      t.motor_temp_cdeg,
                      r.error_rate};
    _hooks->write_log_record(&pkt, sizeof(pkt));
}

void ZV_ESC_Telem::update()
{
    const bool logging = _hooks->logging_enabled();
    const uint64_t now64 = ZV_HAL::micros64();
    const uint32_t now = uint32_t(now64);
    WITH_SEMAPHORE(_sem);
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        // At most one record per ESC per pass, and only for data not logged yet.
        if (logging && (_telem_data[i].last_update_ms != _last_telem_log_ms[i] ||
                        _rpm_data[i].last_update_us != _last_rpm_log_us[i])) {
            write_log(i, now64);
            // The marks move only when a record is written, so the newest data received while
            // logging was off still gets one record once it starts.
            _last_telem_log_ms[i] = _telem_data[i].last_update_ms;
            _last_rpm_log_us[i] = _rpm_data[i].last_update_us;
        }
        ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[i];
        if (r.last_update_us != 0 && now - r.last_update_us > ESC_RPM_DATA_TIMEOUT_US) {
            r.data_valid = false;
        }
    }
}

// Sends up to four packets, one per group of four ESCs. When the sink runs out of room, the group
// that did not fit is kept in _next_group and the next call starts there, so later groups are not
// starved.
void ZV_ESC_Telem::send_esc_telemetry_mavlink(ZV_ESC_Telem_Sink &sink)
{
    if (!_have_data) {
        return;
    }
    // First ESC of group 0: with an offset of 4, group 0 carries indexes 4 to 7 and group 3 would
    // start at 16, past the end.
    const uint8_t offset = uint8_t(constrain_value(int(_mavlink_offset.get()), 0, ESC_TELEM_MAX_ESCS - 1));
    const uint32_t now_us = ZV_HAL::micros();
    const uint32_t now_ms = ZV_HAL::millis();
    constexpr uint8_t GROUPS = 4;
    for (uint8_t n = 0; n < GROUPS; n++) {
        const uint8_t g = uint8_t((_next_group + n) % GROUPS);
        if (!sink.has_space(ESC_TELEMETRY_PAYLOAD_LEN)) {
            sink.out_of_space();
            _next_group = g;
            return;
        }
        ZV_ESC_Telem_Sink::Packet p{};
        bool any = false;
        {
            // The lock covers only the copying; has_space and send run without it, so a slow link
            // does not hold up the writers.
            WITH_SEMAPHORE(_sem);
            for (uint8_t j = 0; j < 4; j++) {
                const uint8_t esc = uint8_t(offset + g * 4 + j);
                if (esc >= ESC_TELEM_MAX_ESCS) {
                    continue;
                }
                const ZV_ESC_Telem_Backend::TelemetryData &t = _telem_data[esc];
                const ZV_ESC_Telem_Backend::RpmData &r = _rpm_data[esc];
                const bool fresh = t.last_update_ms != 0 && now_ms - t.last_update_ms <= ESC_TELEM_DATA_TIMEOUT_MS;
                const bool rpm_ok = !is_zero(r.update_rate_hz) && rpm_valid(r, now_us);
                any |= fresh || rpm_ok;
                // Hundredths to whole degrees: 4560 gives 45, and a value below zero is sent as 0.
                p.temperature[j] = uint8_t(constrain_value(t.temperature_cdeg / 100, 0, 255));
                p.voltage[j] = clamp_u16(t.voltage * 100.0f);
                p.current[j] = clamp_u16(t.current * 100.0f);
                p.totalcurrent[j] = clamp_u16(t.consumption_mah);
                p.rpm[j] = rpm_ok ? clamp_u16(interpolated_rpm(r, now_us)) : 0;
                p.count[j] = t.count;
            }
        }
        if (any) {
            sink.send(g, p);
        }
    }
    _next_group = 0;
}

namespace ZV {
ZV_ESC_Telem *esc_telem()
{
    return ZV_ESC_Telem::get_singleton();
}
} // namespace ZV
