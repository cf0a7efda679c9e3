#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

/*
 * What the barometer needs from the rest of the vehicle: the AHRS origin, height datum and
 * airspeed, the airspeed sensor's temperature, logging, the CAN text log and the set-up error
 * loop. The vehicle installs one implementation; until then nothing is available.
 */
class ZV_Baro_Hooks {
public:
    virtual ~ZV_Baro_Hooks() {}

    // Altitude of the navigation origin, cm above mean sea level.
    virtual bool ahrs_origin_alt_cm(int32_t &alt_cm) const { return false; }
    virtual void ahrs_reset_height_datum() {}
    // True airspeed vector, body frame, m/s.
    virtual bool ahrs_airspeed_vector_true(Vector3f &airspeed) const { return false; }

    // Outside air temperature from a healthy airspeed sensor (deg C).
    virtual bool airspeed_temperature(float &temperature) const { return false; }

    virtual bool should_log(uint32_t mask) const { return false; }
    // One whole log record, header included.
    virtual void write_log_record(const void *record, uint8_t size) {}
    // ERR record; the logger drops it when it logs nothing.
    virtual void write_error(uint8_t subsystem, uint8_t code) {}

    // CAN text log (level is the CAN manager's).
    virtual void can_log_text(uint8_t level, const char *tag, const char *text) {}

    // The endless set-up error loop; must not return.
    [[noreturn]] virtual void config_error(const char *msg);
};
