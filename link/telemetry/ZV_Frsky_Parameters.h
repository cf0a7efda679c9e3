#pragma once

#include "core/param/ZV_Param.h"

// Sensor ids the FrSky backends answer on, and their options.
class ZV_Frsky_Parameters {
public:
    ZV_Frsky_Parameters();
    ZV_Frsky_Parameters(const ZV_Frsky_Parameters &) = delete;
    ZV_Frsky_Parameters &operator=(const ZV_Frsky_Parameters &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    ZV_Int8 _uplink_id;
    ZV_Int8 _dnlink1_id;
    ZV_Int8 _dnlink2_id;
    ZV_Int8 _dnlink_id;
    ZV_Int8 _options;
};
