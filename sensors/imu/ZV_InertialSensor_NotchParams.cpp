/*
 * Binds the notch settings to stored parameters, with a key and a default value for each. The
 * constructor loads the defaults, and init then converts a harmonics mask stored in an older
 * width.
 */
#include "sensors/imu/ZV_InertialSensor_NotchParams.h"

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_InertialSensor_NotchParams::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 1, ZV_InertialSensor_NotchParams, _enable, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("FREQ", 2, ZV_InertialSensor_NotchParams, _center_freq_hz, 80),
    ZV_GROUPINFO("BW", 3, ZV_InertialSensor_NotchParams, _bandwidth_hz, 40),
    ZV_GROUPINFO("ATT", 4, ZV_InertialSensor_NotchParams, _attenuation_dB, 40),
    ZV_GROUPINFO("HMNCS", 5, ZV_InertialSensor_NotchParams, _harmonics, 3),
    ZV_GROUPINFO("REF", 6, ZV_InertialSensor_NotchParams, _reference, 0),
    ZV_GROUPINFO("MODE", 7, ZV_InertialSensor_NotchParams, _tracking_mode, 1),
    ZV_GROUPINFO("OPTS", 8, ZV_InertialSensor_NotchParams, _options, 0),
    ZV_GROUPINFO("FM_RAT", 9, ZV_InertialSensor_NotchParams, _freq_min_ratio, 1),
    ZV_GROUPEND,
};

// Defaults are set here so that the getters return usable values before anything stored is loaded.
ZV_InertialSensor_NotchParams::ZV_InertialSensor_NotchParams()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

void ZV_InertialSensor_NotchParams::init()
{
    _harmonics._convert_parameter_width(ZV_PARAM_INT8, 1.0f, true);
}

// The double option is tested first and wins when both are set: options 0x11 give 2, 0x10 gives 3
// and 0 gives 1.
uint8_t ZV_InertialSensor_NotchParams::composite_notches() const
{
    if (has_option(Options::DoubleNotch)) {
        return 2;
    }
    if (has_option(Options::TripleNotch)) {
        return 3;
    }
    return 1;
}
