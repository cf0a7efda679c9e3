#include "sensors/compass/Compass.h"

#include <type_traits>

// Entries for members inside arrays of the object (the state records, the id lists).
#define COMPASS_PARAM(name, idx, element, def)                                                      \
    {                                                                                               \
        name, uint32_t(offsetof(Compass, element)), ZV_Param::ParamDefault(float(def)), 0, idx,    \
            std::remove_reference<decltype(static_cast<Compass *>(nullptr)->element)>::type::vtype \
    }

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo Compass::var_info[] = {
    COMPASS_PARAM("OFS", 1, _state[0].offset, 0),
    ZV_GROUPINFO("DEC", 2, Compass, _declination, 0),
    ZV_GROUPINFO("LEARN", 3, Compass, _learn, 0),
    COMPASS_PARAM("USE", 4, _use_for_yaw[0], 1),
    ZV_GROUPINFO("AUTODEC", 5, Compass, _auto_declination, 1),
    ZV_GROUPINFO("MOTCT", 6, Compass, _motor_comp_type, 0),
    COMPASS_PARAM("MOT", 7, _state[0].motor_compensation, 0),
    COMPASS_PARAM("ORIENT", 8, _state[0].orientation, 0),
    COMPASS_PARAM("EXTERNAL", 9, _state[0].external, 0),
    COMPASS_PARAM("OFS2", 10, _state[1].offset, 0),
    COMPASS_PARAM("MOT2", 11, _state[1].motor_compensation, 0),
    COMPASS_PARAM("OFS3", 13, _state[2].offset, 0),
    COMPASS_PARAM("MOT3", 14, _state[2].motor_compensation, 0),
    COMPASS_PARAM("DEV_ID", 15, _state[0].dev_id, 0),
    COMPASS_PARAM("DEV_ID2", 16, _state[1].dev_id, 0),
    COMPASS_PARAM("DEV_ID3", 17, _state[2].dev_id, 0),
    COMPASS_PARAM("USE2", 18, _use_for_yaw[1], 1),
    COMPASS_PARAM("ORIENT2", 19, _state[1].orientation, 0),
    COMPASS_PARAM("EXTERN2", 20, _state[1].external, 0),
    COMPASS_PARAM("USE3", 21, _use_for_yaw[2], 1),
    COMPASS_PARAM("ORIENT3", 22, _state[2].orientation, 0),
    COMPASS_PARAM("EXTERN3", 23, _state[2].external, 0),
    COMPASS_PARAM("DIA", 24, _state[0].diagonals, 1),
    COMPASS_PARAM("ODI", 25, _state[0].offdiagonals, 0),
    COMPASS_PARAM("DIA2", 26, _state[1].diagonals, 1),
    COMPASS_PARAM("ODI2", 27, _state[1].offdiagonals, 0),
    COMPASS_PARAM("DIA3", 28, _state[2].diagonals, 1),
    COMPASS_PARAM("ODI3", 29, _state[2].offdiagonals, 0),
    ZV_GROUPINFO("CAL_FIT", 30, Compass, _calibration_threshold, 16.0f),
    ZV_GROUPINFO("OFFS_MAX", 31, Compass, _offset_max, 1800),
    ZV_SUBGROUPINFO(_per_motor, "PMOT", 32, Compass, Compass_PerMotor),
    ZV_GROUPINFO("DISBLMSK", 33, Compass, _driver_type_mask, 0),
    ZV_GROUPINFO("FLTR_RNG", 34, Compass, _filter_range, 0),
    ZV_GROUPINFO("AUTO_ROT", 35, Compass, _rotate_auto, 2),
    COMPASS_PARAM("PRIO1_ID", 36, _priority_did_stored_list[0], 0),
    COMPASS_PARAM("PRIO2_ID", 37, _priority_did_stored_list[1], 0),
    COMPASS_PARAM("PRIO3_ID", 38, _priority_did_stored_list[2], 0),
    ZV_GROUPINFO_FLAGS("ENABLE", 39, Compass, _enabled, 1, ZV_PARAM_FLAG_ENABLE),
    COMPASS_PARAM("SCALE", 40, _state[0].scale_factor, 0),
    COMPASS_PARAM("SCALE2", 41, _state[1].scale_factor, 0),
    COMPASS_PARAM("SCALE3", 42, _state[2].scale_factor, 0),
    ZV_GROUPINFO("OPTIONS", 43, Compass, _options, 0),
    COMPASS_PARAM("DEV_ID4", 44, _extra_dev_id[0], 0),
    COMPASS_PARAM("DEV_ID5", 45, _extra_dev_id[1], 0),
    COMPASS_PARAM("DEV_ID6", 46, _extra_dev_id[2], 0),
    COMPASS_PARAM("DEV_ID7", 47, _extra_dev_id[3], 0),
    COMPASS_PARAM("DEV_ID8", 48, _extra_dev_id[4], 0),
    ZV_GROUPEND,
};
