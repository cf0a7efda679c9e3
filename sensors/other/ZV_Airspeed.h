#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

// Airspeed ratio calibration of one sensor; nothing runs it in this system.
class Airspeed_Calibration {
public:
    Airspeed_Calibration() {}
    float get_ratio() const { return _ratio; }

private:
    float _ratio = 0.0f;
};

/*
 * The airspeed front end, kept for its interface: its parameter group is empty, so no sensor
 * is ever configured and every query answers that none is present. The vehicle base builds
 * it but never registers it, so ZV::airspeed() is null.
 */
class ZV_Airspeed {
public:
    static constexpr uint8_t AIRSPEED_MAX_SENSORS = 2;

    ZV_Airspeed();
    ZV_Airspeed(const ZV_Airspeed &) = delete;
    ZV_Airspeed &operator=(const ZV_Airspeed &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    void init() {}
    void update() {}
    void calibrate(bool in_startup) {}

    bool get_temperature(uint8_t i, float &temperature) const { return false; }
    bool get_temperature(float &temperature) const { return false; }
    uint8_t get_calibration_state() const { return 0; }
    bool use(uint8_t i) const { return false; }
    bool use() const { return false; }
    bool enabled(uint8_t i) const { return false; }
    bool enabled() const { return false; }
    bool healthy(uint8_t i) const { return false; }
    bool healthy() const { return false; }
    bool all_healthy() const { return false; }
    float get_airspeed(uint8_t i) const { return 0.0f; }
    float get_airspeed() const { return 0.0f; }
    float get_differential_pressure(uint8_t i) const { return 0.0f; }
    float get_differential_pressure() const { return 0.0f; }
    uint8_t get_primary() const { return _primary; }
    uint32_t get_log_bit() const { return _log_bit; }

    // Never set in this system: the accessor stays null.
    static ZV_Airspeed *get_singleton() { return nullptr; }

private:
    struct Params {
        ZV_Int8 type;
        ZV_Int8 use;
    };

    Params _params[AIRSPEED_MAX_SENSORS];
    Airspeed_Calibration _calibration[AIRSPEED_MAX_SENSORS];
    uint8_t _primary = 0;
    uint32_t _log_bit = uint32_t(-1);
};

namespace ZV {
ZV_Airspeed *airspeed();
}
