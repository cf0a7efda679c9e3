/*
 * Defines the parameter table for the sensor ids and options, with their defaults, and applies it
 * to each object on construction, before a backend can read the ids.
 */
#include "ZV_Frsky_Parameters.h"

const ZV_Param::GroupInfo ZV_Frsky_Parameters::var_info[] = {
    ZV_GROUPINFO("UPLINK_ID", 1, ZV_Frsky_Parameters, _uplink_id, 13),
    ZV_GROUPINFO("DNLINK1_ID", 2, ZV_Frsky_Parameters, _dnlink1_id, 20),
    ZV_GROUPINFO("DNLINK2_ID", 3, ZV_Frsky_Parameters, _dnlink2_id, 7),
    ZV_GROUPINFO("DNLINK_ID", 4, ZV_Frsky_Parameters, _dnlink_id, 27),
    ZV_GROUPINFO("OPTIONS", 5, ZV_Frsky_Parameters, _options, 0),
    ZV_GROUPEND,
};

ZV_Frsky_Parameters::ZV_Frsky_Parameters()
{
    ZV_Param::setup_object_defaults(this, var_info);
}
