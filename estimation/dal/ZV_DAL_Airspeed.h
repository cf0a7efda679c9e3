#pragma once

#include <stdint.h>

#include "estimation/dal/ZV_DAL_Records.h"

/*
 * The airspeed snapshot of a frame: the data-access layer creates it only for a vehicle that
 * has an airspeed sensor (or, in replay, once the log holds its records).
 */
class ZV_DAL_Airspeed {
public:
    static constexpr uint8_t AIRSPEED_MAX = 2;

    uint8_t get_primary() const { return _RASH.primary; }
    uint8_t get_num_sensors() const { return _RASH.num_sensors; }
    bool healthy(uint8_t i) const { return i < AIRSPEED_MAX && _RASI[i].healthy != 0; }
    bool use(uint8_t i) const { return i < AIRSPEED_MAX && _RASI[i].use != 0; }
    // Equivalent airspeed (m/s).
    float get_airspeed(uint8_t i) const { return i < AIRSPEED_MAX ? _RASI[i].airspeed : 0.0f; }
    uint32_t last_update_ms(uint8_t i) const { return i < AIRSPEED_MAX ? _RASI[i].last_update_ms : 0; }

private:
    friend class ZV_DAL;

    ZV_DAL_Log::log_RASH _RASH{};
    ZV_DAL_Log::log_RASI _RASI[AIRSPEED_MAX]{};
    ZV_DAL_Log::log_RASH _last_RASH{};
    ZV_DAL_Log::log_RASI _last_RASI[AIRSPEED_MAX]{};
};
