/*
 * Defines the per-instance range-finder settings and loads their defaults on construction. The
 * drivers read these objects live, by reference, so a changed limit takes effect at the next
 * status update.
 */
#include "sensors/other/ZV_RangeFinder_Params.h"

#include "core/math/rotations.h"

// The default limits of 20 and 700 cm make readings from 0.2 to 7 m good. ADDR is what the
// DroneCAN driver compares with a message's sensor id.
const ZV_Param::GroupInfo ZV_RangeFinder_Params::var_info[] = {
    ZV_GROUPINFO("TYPE", 1, ZV_RangeFinder_Params, type, 0),
    ZV_GROUPINFO("PIN", 2, ZV_RangeFinder_Params, pin, -1),
    ZV_GROUPINFO("SCALING", 3, ZV_RangeFinder_Params, scaling, 3.0f),
    ZV_GROUPINFO("OFFSET", 4, ZV_RangeFinder_Params, offset, 0.0f),
    ZV_GROUPINFO("FUNCTION", 5, ZV_RangeFinder_Params, function, 0),
    ZV_GROUPINFO("MIN_CM", 6, ZV_RangeFinder_Params, min_distance_cm, 20),
    ZV_GROUPINFO("MAX_CM", 7, ZV_RangeFinder_Params, max_distance_cm, 700),
    ZV_GROUPINFO("STOP_PIN", 8, ZV_RangeFinder_Params, stop_pin, -1),
    ZV_GROUPINFO("RMETRIC", 9, ZV_RangeFinder_Params, ratiometric, 1),
    ZV_GROUPINFO("PWRRNG", 10, ZV_RangeFinder_Params, powersave_range, 0),
    ZV_GROUPINFO("GNDCLEAR", 11, ZV_RangeFinder_Params, ground_clearance_cm, 10),
    ZV_GROUPINFO("ADDR", 12, ZV_RangeFinder_Params, address, 0),
    ZV_GROUPINFO("POS", 13, ZV_RangeFinder_Params, pos_offset, 0.0f),
    ZV_GROUPINFO("ORIENT", 14, ZV_RangeFinder_Params, orientation, ROTATION_PITCH_270),
    ZV_GROUPEND,
};

ZV_RangeFinder_Params::ZV_RangeFinder_Params()
{
    // Fills the fields from the table, so a setting needs an entry there to get its default.
    ZV_Param::setup_object_defaults(this, var_info);
}
