/*
 * Shared status logic for the range-finder drivers. A driver stores a distance and calls
 * update_status(), which grades it against the driver's limits and records the result through
 * set_status(), along with a count of consecutive good readings. The readers report from that same
 * state, but TYPE 0 overrides it.
 */
#include "sensors/other/ZV_RangeFinder_Backend.h"

namespace {

constexpr uint8_t MAV_DISTANCE_SENSOR_UNKNOWN = 4;
constexpr uint8_t MAX_GOOD_COUNT = 10;

} // namespace

ZV_RangeFinder_Backend::ZV_RangeFinder_Backend(RangeFinder::RangeFinder_State &state, ZV_RangeFinder_Params &params)
    : _state(state), _params(params), _type(RangeFinder::Type(params.type.get()))
{
}

RangeFinder::Status ZV_RangeFinder_Backend::status() const
{
    if (type() == RangeFinder::Type::NONE) {
        return RangeFinder::Status::NotConnected;
    }
    return _state.status;
}

bool ZV_RangeFinder_Backend::has_data() const
{
    // Depends on the numeric order of Status: a state that counts as data must be numbered above
    // NoData.
    return uint8_t(status()) > uint8_t(RangeFinder::Status::NoData);
}

uint8_t ZV_RangeFinder_Backend::get_mav_distance_sensor_type() const
{
    if (type() == RangeFinder::Type::NONE) {
        return MAV_DISTANCE_SENSOR_UNKNOWN;
    }
    return _get_mav_distance_sensor_type();
}

void ZV_RangeFinder_Backend::update_status(RangeFinder::RangeFinder_State &state) const
{
    // Limits are in cm and the distance in m: with a maximum of 700, a reading of 7.5 is above 7.0
    // and so OutOfRangeHigh.
    if (state.distance_m > float(max_distance_cm()) * 0.01f) {
        set_status(state, RangeFinder::Status::OutOfRangeHigh);
    } else if (state.distance_m < float(min_distance_cm()) * 0.01f) {
        set_status(state, RangeFinder::Status::OutOfRangeLow);
    } else {
        set_status(state, RangeFinder::Status::Good);
    }
}

void ZV_RangeFinder_Backend::set_status(RangeFinder::RangeFinder_State &state, RangeFinder::Status status)
{
    state.status = status;
    if (status == RangeFinder::Status::Good) {
        // Saturates at 10, so the counter cannot wrap back to 0 during a long good run; one bad
        // status restarts it.
        if (state.range_valid_count < MAX_GOOD_COUNT) {
            state.range_valid_count++;
        }
    } else {
        state.range_valid_count = 0;
    }
}
