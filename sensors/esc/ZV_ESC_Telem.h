#pragma once

#include <stdint.h>

#include <atomic>

#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"
#include "sensors/esc/ZV_ESC_Telem_Backend.h"

/*
 * What the ESC telemetry store needs from the rest of the vehicle: logging. The vehicle
 * installs one implementation; until then nothing is logged.
 */
class ZV_ESC_Telem_Hooks {
public:
    virtual ~ZV_ESC_Telem_Hooks() {}
    virtual bool logging_enabled() const { return false; }
    // One whole log record, header included.
    virtual void write_log_record(const void *record, uint8_t size) {}
};

/*
 * Where the telemetry streams take the ESC_TELEMETRY messages: the four groups share one
 * layout, so one packet type carries them all.
 */
class ZV_ESC_Telem_Sink {
public:
    struct Packet {
        uint8_t temperature[4]; // deg C
        uint16_t voltage[4];    // cV
        uint16_t current[4];    // cA
        uint16_t totalcurrent[4]; // mAh
        uint16_t rpm[4];
        uint16_t count[4];
    };
    virtual ~ZV_ESC_Telem_Sink() {}
    // Room for one more message of the given payload length (overhead included by the sink).
    virtual bool has_space(uint16_t payload_len) = 0;
    virtual void out_of_space() {}
    // group 0: ESCs 1-4, 1: 5-8, 2: 9-12, 3: 13-16.
    virtual void send(uint8_t group, const Packet &packet) = 0;
};

/*
 * Telemetry and rotation rates of up to 16 ESCs from whatever protocols report them. The
 * reporting protocols write from their own threads; every record is written and read whole
 * under one lock, so a reader never sees a new rpm with an old previous rpm or time.
 */
class ZV_ESC_Telem {
public:
    static constexpr uint8_t ESC_TELEM_MAX_ESCS = 16;
    static constexpr uint32_t ESC_RPM_DATA_TIMEOUT_US = 1000000;
    static constexpr uint32_t ESC_TELEM_DATA_TIMEOUT_MS = 5000;
    static constexpr uint8_t ESC_TELEMETRY_PAYLOAD_LEN = 44;

    ZV_ESC_Telem();
    ~ZV_ESC_Telem();
    ZV_ESC_Telem(const ZV_ESC_Telem &) = delete;
    ZV_ESC_Telem &operator=(const ZV_ESC_Telem &) = delete;

    static ZV_ESC_Telem *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void set_hooks(ZV_ESC_Telem_Hooks *hooks);

    // 100 Hz: ESC log records for changed data; stale rpm marked not valid.
    void update();
    void send_esc_telemetry_mavlink(ZV_ESC_Telem_Sink &sink);

    bool get_rpm(uint8_t esc_index, float &rpm) const;
    bool get_raw_rpm(uint8_t esc_index, float &rpm) const;
    bool get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const;
    bool get_motor_temperature(uint8_t esc_index, int16_t &temp_cdeg) const;
    bool get_voltage(uint8_t esc_index, float &voltage) const;
    bool get_current(uint8_t esc_index, float &amps) const;
    bool get_consumption_mah(uint8_t esc_index, float &consumption_mah) const;
    bool get_usage_seconds(uint8_t esc_index, uint32_t &usage_s) const;
    // Time of the newest telemetry or rpm of one ESC (us; 0 when none).
    uint32_t get_last_update_us(uint8_t esc_index) const;
    bool have_data() const { return _have_data; }

    // Whole copies of one ESC's records.
    ZV_ESC_Telem_Backend::TelemetryData telemetry(uint8_t esc_index) const;
    ZV_ESC_Telem_Backend::RpmData rpm_data(uint8_t esc_index) const;

private:
    friend class ZV_ESC_Telem_Backend;

    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate);
    void update_telem_data(uint8_t esc_index, const ZV_ESC_Telem_Backend::TelemetryData &new_data,
                           uint16_t data_present_mask);

    // Under the lock.
    static bool rpm_valid(const ZV_ESC_Telem_Backend::RpmData &r, uint32_t now_us);
    static float interpolated_rpm(const ZV_ESC_Telem_Backend::RpmData &r, uint32_t now_us);
    bool telem_fresh(uint8_t esc_index, uint16_t type, uint32_t now_ms) const;
    // One field of one ESC, when a type that fills it arrived within the time-out.
    template <typename T>
    bool get_telem(uint8_t esc_index, uint16_t types, T ZV_ESC_Telem_Backend::TelemetryData::*field, T &out) const;
    void write_log(uint8_t esc_index, uint64_t time_us);

    static ZV_ESC_Telem *_singleton;
    static ZV_ESC_Telem_Hooks _no_hooks;
    ZV_ESC_Telem_Hooks *_hooks = &_no_hooks;

    mutable HAL_Semaphore _sem;
    ZV_ESC_Telem_Backend::RpmData _rpm_data[ESC_TELEM_MAX_ESCS] = {};
    ZV_ESC_Telem_Backend::TelemetryData _telem_data[ESC_TELEM_MAX_ESCS] = {};
    uint32_t _last_telem_log_ms[ESC_TELEM_MAX_ESCS] = {};
    uint32_t _last_rpm_log_us[ESC_TELEM_MAX_ESCS] = {};
    std::atomic<bool> _have_data{false};
    uint8_t _next_group = 0;

    ZV_Int8 _mavlink_offset;
};

namespace ZV {
ZV_ESC_Telem *esc_telem();
}
