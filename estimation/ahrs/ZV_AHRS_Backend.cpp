/*
 * Passes the estimators' common sensor questions on to the front end's sensor source and decides
 * whether an airspeed sensor is fit for use.
 */
#include "estimation/ahrs/ZV_AHRS_Backend.h"

#include "estimation/ahrs/ZV_AHRS.h"
#include "sensors/other/ZV_Airspeed.h"

ZV_AHRS_Sensors &ZV_AHRS_Backend::sensors() const
{
    return _ahrs.sensors();
}

uint8_t ZV_AHRS_Backend::get_primary_accel_index() const
{
    return sensors().ins_primary_accel();
}

uint8_t ZV_AHRS_Backend::get_primary_gyro_index() const
{
    return sensors().ins_primary_gyro();
}

float ZV_AHRS_Backend::get_EAS2TAS() const
{
    return sensors().baro_EAS2TAS();
}

bool ZV_AHRS_Backend::airspeed_sensor_enabled()
{
    const ZV_Airspeed *airspeed = ZV::airspeed();
    // The null test has to come first, because the primary index is read through the same pointer.
    return airspeed != nullptr && airspeed_sensor_enabled(airspeed->get_primary());
}

bool ZV_AHRS_Backend::airspeed_sensor_enabled(uint8_t airspeed_index)
{
    const ZV_Airspeed *airspeed = ZV::airspeed();
    // A sensor must be both selected for use and healthy.
    return airspeed != nullptr && airspeed->use(airspeed_index) && airspeed->healthy(airspeed_index);
}
