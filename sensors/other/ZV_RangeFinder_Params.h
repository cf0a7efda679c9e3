#pragma once

#include "core/param/ZV_Param.h"

// The settings of one range finder. The group is not in the parameter tree, so every
// instance keeps these defaults (TYPE 0: no sensor).
class ZV_RangeFinder_Params {
public:
    ZV_RangeFinder_Params();
    ZV_RangeFinder_Params(const ZV_RangeFinder_Params &) = delete;
    ZV_RangeFinder_Params &operator=(const ZV_RangeFinder_Params &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    ZV_Int8 type;
    ZV_Int8 pin;
    ZV_Float scaling;
    ZV_Float offset;
    ZV_Int8 function;
    ZV_Int16 min_distance_cm;
    ZV_Int16 max_distance_cm;
    ZV_Int8 stop_pin;
    ZV_Int8 ratiometric;
    ZV_Int16 powersave_range;
    ZV_Int8 ground_clearance_cm;
    ZV_Int8 address;
    ZV_Vector3f pos_offset;
    ZV_Int8 orientation;
};
