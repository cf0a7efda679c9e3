/*
 * Answers range-finder queries from the recorded snapshot, raising an internal error and returning
 * 0 or null for an orientation or index it cannot hold.
 */
#include "estimation/dal/ZV_DAL_RangeFinder.h"

#include "core/frame/ZV_InternalError.h"

int16_t ZV_DAL_RangeFinder::ground_clearance_cm_orient(uint8_t orientation) const
{
    if (orientation != ROTATION_PITCH_270) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return 0;
    }
    return _RRNH.ground_clearance_cm;
}

int16_t ZV_DAL_RangeFinder::max_distance_cm_orient(uint8_t orientation) const
{
    if (orientation != ROTATION_PITCH_270) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return 0;
    }
    return _RRNH.max_distance_cm;
}

const ZV_DAL_RangeFinder::Backend *ZV_DAL_RangeFinder::get_backend(uint8_t i) const
{
    if (i >= RANGEFINDER_MAX) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return nullptr;
    }
    // An index inside the array but not below the recorded count, such as 1 with one sensor, gives
    // null without an error.
    return i < _RRNH.num_sensors ? &_backend[i] : nullptr;
}
