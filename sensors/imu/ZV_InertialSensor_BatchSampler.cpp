#include "sensors/imu/ZV_InertialSensor_BatchSampler.h"

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_InertialSensor_BatchSampler::var_info[] = {
    ZV_GROUPINFO("BAT_CNT", 1, ZV_InertialSensor_BatchSampler, _required_count, 1024),
    ZV_GROUPINFO("BAT_MASK", 2, ZV_InertialSensor_BatchSampler, _sensor_mask, 0),
    ZV_GROUPINFO("BAT_OPT", 3, ZV_InertialSensor_BatchSampler, _batch_options_mask, 0),
    ZV_GROUPINFO("BAT_LGIN", 4, ZV_InertialSensor_BatchSampler, _push_interval_ms, 20),
    ZV_GROUPINFO("BAT_LGCT", 5, ZV_InertialSensor_BatchSampler, _samples_per_msg, 32),
    ZV_GROUPEND,
};

ZV_InertialSensor_BatchSampler::ZV_InertialSensor_BatchSampler()
{
    ZV_Param::setup_object_defaults(this, var_info);
}
