/*
 * Holds three sets of choices for which sensor supplies position, velocity and yaw, and answers
 * queries about them. Most queries look at the active set, which setPosVelYawSourceSet switches at
 * run time; the velocity queries widen to all sets when fuse_all_velocities() is true. Others scan
 * every set regardless, so that a source needed only after a switch can be prepared beforehand.
 */
#include "estimation/ekf/ZV_NavEKF_Source.h"

namespace {
// Logger events 85, 86 and 87 record the selection of set 0, 1 and 2.
constexpr uint8_t EVENT_SOURCE_SET_0 = 85;
} // namespace

// Parameter names count sets from 1 while the array counts from 0, so 2_POSXY is _source_set[1].
// The second and third sets default to 0 for everything except vertical position, which defaults
// to 1 in all three.
const ZV_Param::GroupInfo ZV_NavEKF_Source::var_info[] = {
    ZV_GROUPINFO("1_POSXY", 1, ZV_NavEKF_Source, _source_set[0].posxy, 3),
    ZV_GROUPINFO("1_VELXY", 2, ZV_NavEKF_Source, _source_set[0].velxy, 3),
    ZV_GROUPINFO("1_POSZ", 3, ZV_NavEKF_Source, _source_set[0].posz, 1),
    ZV_GROUPINFO("1_VELZ", 4, ZV_NavEKF_Source, _source_set[0].velz, 3),
    ZV_GROUPINFO("1_YAW", 5, ZV_NavEKF_Source, _source_set[0].yaw, 1),
    ZV_GROUPINFO("2_POSXY", 6, ZV_NavEKF_Source, _source_set[1].posxy, 0),
    ZV_GROUPINFO("2_VELXY", 7, ZV_NavEKF_Source, _source_set[1].velxy, 0),
    ZV_GROUPINFO("2_POSZ", 8, ZV_NavEKF_Source, _source_set[1].posz, 1),
    ZV_GROUPINFO("2_VELZ", 9, ZV_NavEKF_Source, _source_set[1].velz, 0),
    ZV_GROUPINFO("2_YAW", 10, ZV_NavEKF_Source, _source_set[1].yaw, 0),
    ZV_GROUPINFO("3_POSXY", 11, ZV_NavEKF_Source, _source_set[2].posxy, 0),
    ZV_GROUPINFO("3_VELXY", 12, ZV_NavEKF_Source, _source_set[2].velxy, 0),
    ZV_GROUPINFO("3_POSZ", 13, ZV_NavEKF_Source, _source_set[2].posz, 1),
    ZV_GROUPINFO("3_VELZ", 14, ZV_NavEKF_Source, _source_set[2].velz, 0),
    ZV_GROUPINFO("3_YAW", 15, ZV_NavEKF_Source, _source_set[2].yaw, 0),
    ZV_GROUPINFO("_OPTIONS", 16, ZV_NavEKF_Source, _options, 1),
    ZV_GROUPEND,
};

ZV_NavEKF_Source::ZV_NavEKF_Source()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

// An index out of range is ignored and the active set stays, which keeps _active_source_set valid
// for the unchecked array access in getYawSource. The event is written even if the same set is
// chosen again.
void ZV_NavEKF_Source::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    if (source_set_idx >= SOURCE_SET_MAX) {
        return;
    }
    _active_source_set = source_set_idx;
    if (_write_event != nullptr) {
        _write_event(uint8_t(EVENT_SOURCE_SET_0 + source_set_idx));
    }
}

ZV_NavEKF_Source::SourceYaw ZV_NavEKF_Source::getYawSource() const
{
    const SourceYaw yaw = SourceYaw(_source_set[_active_source_set].yaw.get());
    // An unusable compass turns the choice into NONE for callers, while the parameter stays as it
    // is. Without a callback the compass is taken as usable.
    if (yaw == SourceYaw::COMPASS && _compass_usable != nullptr && !_compass_usable()) {
        return SourceYaw::NONE;
    }
    return yaw;
}

// The active set is asked first. The other sets count only when all velocities are fused, so a
// source listed in an inactive set is otherwise refused.
bool ZV_NavEKF_Source::useVelXYSource(SourceXY source) const
{
    if (getVelXYSource() == source) {
        return true;
    }
    if (!fuse_all_velocities()) {
        return false;
    }
    for (const SourceSet &s : _source_set) {
        if (SourceXY(s.velxy.get()) == source) {
            return true;
        }
    }
    return false;
}

bool ZV_NavEKF_Source::useVelZSource(SourceZ source) const
{
    if (getVelZSource() == source) {
        return true;
    }
    if (!fuse_all_velocities()) {
        return false;
    }
    for (const SourceSet &s : _source_set) {
        if (SourceZ(s.velz.get()) == source) {
            return true;
        }
    }
    return false;
}

bool ZV_NavEKF_Source::haveVelZSource() const
{
    if (getVelZSource() != SourceZ::NONE) {
        return true;
    }
    if (!fuse_all_velocities()) {
        return false;
    }
    for (const SourceSet &s : _source_set) {
        if (SourceZ(s.velz.get()) != SourceZ::NONE) {
            return true;
        }
    }
    return false;
}

bool ZV_NavEKF_Source::usingGPS() const
{
    // GSF counts as GPS use because that yaw estimate is built from GPS velocity.
    return getPosXYSource() == SourceXY::GPS || getVelXYSource() == SourceXY::GPS ||
           getPosZSource() == SourceZ::GPS || getVelZSource() == SourceZ::GPS || getYawSource() == SourceYaw::GSF;
}

// Looks at every set, not just the active one, so the answer does not change when the set is
// switched.
bool ZV_NavEKF_Source::gps_yaw_enabled() const
{
    for (const SourceSet &s : _source_set) {
        const SourceYaw yaw = SourceYaw(s.yaw.get());
        if (yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK) {
            return true;
        }
    }
    return false;
}

bool ZV_NavEKF_Source::configured()
{
    // Only a positive answer is remembered; until then the parameter is asked again on each call.
    // The first set's horizontal position stands for the whole group.
    if (!_configured) {
        _configured = _source_set[0].posxy.configured();
    }
    return _configured;
}

void ZV_NavEKF_Source::mark_configured()
{
    for (SourceSet &s : _source_set) {
        s.posxy.save(true);
        s.velxy.save(true);
        s.posz.save(true);
        s.velz.save(true);
        s.yaw.save(true);
    }
    _options.save(true);
    _configured = true;
}

bool ZV_NavEKF_Source::any_set_uses_posxy(SourceXY source) const
{
    for (const SourceSet &s : _source_set) {
        if (SourceXY(s.posxy.get()) == source) {
            return true;
        }
    }
    return false;
}

bool ZV_NavEKF_Source::any_set_uses_posz(SourceZ source) const
{
    for (const SourceSet &s : _source_set) {
        if (SourceZ(s.posz.get()) == source) {
            return true;
        }
    }
    return false;
}

// Asks whether external navigation should be kept aligned while another source is in charge, so
// that a later switch to it need not cause a jump. It requires some set to name EXTNAV for that
// axis.
void ZV_NavEKF_Source::align_inactive_sources(bool &align_posxy, bool &align_posz) const
{
    const SourceXY posxy = getPosXYSource();
    align_posxy = (posxy == SourceXY::GPS || posxy == SourceXY::BEACON) && any_set_uses_posxy(SourceXY::EXTNAV);
    const uint8_t posz = uint8_t(getPosZSource());
    // This range test relies on the numeric order of SourceZ: any enumerator between BARO and
    // BEACON also counts as a source to align to.
    align_posz = posz >= uint8_t(SourceZ::BARO) && posz <= uint8_t(SourceZ::BEACON) &&
                 any_set_uses_posz(SourceZ::EXTNAV);
}
