/*
 * Manages the compasses: it restores their order and settings, registers drivers, reads them, and
 * offers heading, consistency checks and calibration. Two numberings run side by side: state slots
 * hold a device's settings and live data, while callers pass a priority, which _get_state_id()
 * maps to a slot through the device id. init() must settle stored ids and order before detection,
 * since registration matches devices against them. After that, read() updates the drivers, then
 * health, then the first usable compass.
 */
#include "sensors/compass/Compass.h"
#include "sensors/compass/CompassCalibrator.h"

#include <string.h>

#include "sensors/compass/CompassLearn.h"
#include "sensors/compass/ZV_Declination.h"

Compass *Compass::_singleton;
ZV_Compass_Hooks Compass::_no_hooks;

namespace {
// Old group indices kept only to carry values forward.
constexpr uint8_t OLD_PRIMARY_IDX = 12;
constexpr uint8_t OLD_CUSTOM_ROLL_IDX = 49;
constexpr uint8_t OLD_CUSTOM_ROTATION = 100;
constexpr uint32_t HEALTH_TIMEOUT_MS = 500;
// ERR record subsystem of the compass.
constexpr uint8_t ERR_SUBSYS_COMPASS = 3;
constexpr uint8_t ERR_CODE_UNHEALTHY = 4;
constexpr uint8_t ERR_CODE_OK = 0;
} // namespace

Compass::Compass() : _per_motor(*this)
{
    // Must come before setup_object_defaults(), or it would wipe the defaults written there.
    memset(static_cast<void *>(_state), 0, sizeof(_state));
    // The first object becomes the singleton; a later one leaves it alone, and the destructor
    // clears it only for its owner.
    if (_singleton == nullptr) {
        _singleton = this;
    }
    ZV_Param::setup_object_defaults(this, var_info);
}

Compass::~Compass()
{
    for (uint8_t i = 0; i < _backend_count; i++) {
        delete _backends[i];
        _backends[i] = nullptr;
    }
    delete _learn_obj;
    // The calibration thread keeps its calibrators for ever once it runs.
    for (uint8_t i = 0; i < MAX_INSTANCES && !_cal_thread_started; i++) {
        delete _calibrator[i];
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

namespace ZV {
Compass *compass()
{
    return Compass::get_singleton();
}
} // namespace ZV

void Compass::set_hooks(ZV_Compass_Hooks *hooks)
{
    // Null selects the shared default object, so _hooks can be used without a null check.
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

Compass::mag_state *Compass::_state_for(uint8_t i)
{
    // MAX_INSTANCES is the answer for "not found", which turns into a null pointer here; the
    // getters below rely on that.
    const uint8_t id = _get_state_id(i);
    return id < MAX_INSTANCES ? &_state[id] : nullptr;
}

const Compass::mag_state *Compass::_state_for(uint8_t i) const
{
    const uint8_t id = _get_state_id(i);
    return id < MAX_INSTANCES ? &_state[id] : nullptr;
}

// Finds the state slot of the registered device at this priority. With priorities {B, A} and
// devices A and B in slots 0 and 1, priority 0 gives slot 1. An empty priority or an absent device
// gives MAX_INSTANCES.
uint8_t Compass::_get_state_id(uint8_t priority) const
{
    if (priority >= MAX_INSTANCES || _priority_did_list[priority] == 0) {
        return MAX_INSTANCES;
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_state[i].registered && _state[i].detected_dev_id == _priority_did_list[priority]) {
            return i;
        }
    }
    return MAX_INSTANCES;
}

/*
 * Start-up.
 */

void Compass::init()
{
    if (_enabled.get() == 0) {
        return;
    }
    // On a first start nothing is stored, and nothing is saved until the devices are known.
    bool all_zero = true;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        all_zero = all_zero && _state[i].dev_id.get() == 0 && _priority_did_stored_list[i].get() == 0;
    }
    // While this is set, registration changes ids in memory only. It is cleared at the end of
    // init(), so devices that turn up later are saved.
    _suppress_devid_save = all_zero;

    _migrate_parameters();
    if (!_suppress_devid_save) {
        _close_priority_gaps();
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // Remembers the stored id, because dev_id is cleared below for absent devices;
        // registration and _reset_compass_id() need the old value.
        _state[i].expected_dev_id = _state[i].dev_id.get();
        _priority_did_list[i] = _priority_did_stored_list[i].get();
    }
    // Starts behind the extra devices already registered, so their ids are not cleared. The stored
    // ids of the rest are kept in _previously_unreg_mag.
    for (uint8_t i = _unreg_compass_count; i < MAX_UNREG_DEV; i++) {
        _previously_unreg_mag[i] = _extra_dev_id[i].get();
        _extra_dev_id[i].set(0);
    }
    if (!_suppress_devid_save) {
        _reorder_compass_params();
    }

    bool any_registered = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        any_registered = any_registered || _state[i].registered;
    }
    // Detection is skipped when a device has registered before init().
    if (!any_registered) {
        _detect_backends();
        if (_backend_count > 0) {
            _init_done = true;
            hal.scheduler->delay(100);
            read();
        }
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (!_state[i].registered) {
            // Cleared in memory only: the stored id survives, so a compass missing for one start
            // can still find its calibration on the next.
            _state[i].dev_id.set(0);
        }
    }
    _hooks->ahrs_update_orientation();
    _init_done = true;
    _suppress_devid_save = false;
}

void Compass::_migrate_parameters()
{
    uint16_t key;
    // Old values are looked up by this object's key, so without one nothing can be carried
    // forward.
    if (!ZV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    bool had_custom = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_state[i].orientation.get() == OLD_CUSTOM_ROTATION) {
            _state[i].orientation.set_and_save(int8_t(ROTATION_CUSTOM_2));
            had_custom = true;
        }
    }
    if (had_custom) {
        float rpy[3] = {};
        bool found = true;
        for (uint8_t i = 0; i < 3; i++) {
            ZV_Float v;
            const ZV_Param::ConversionInfo info{key, uint32_t(OLD_CUSTOM_ROLL_IDX + i), ZV_PARAM_FLOAT, nullptr};
            // Roll, pitch and yaw are at indices 49, 50 and 51. After one miss the others are no
            // longer looked up, and no partial rotation is passed on.
            found = found && ZV_Param::find_old_parameter(&info, &v);
            rpy[i] = v.get();
        }
        if (found) {
            _hooks->set_custom_rotation_2(rpy[0], rpy[1], rpy[2]);
        }
    }
    // The old primary setting counts only while the newer priority list has no first entry.
    if (_priority_did_stored_list[0].get() == 0) {
        ZV_Int8 primary;
        const ZV_Param::ConversionInfo info{key, OLD_PRIMARY_IDX, ZV_PARAM_INT8, nullptr};
        // A primary of 0 needs no entry, as the first compass comes first anyway. A value of 2
        // puts the id of slot 2 at the head of the list.
        if (ZV_Param::find_old_parameter(&info, &primary) && (primary.get() == 1 || primary.get() == 2)) {
            _priority_did_stored_list[0].set_and_save(_state[primary.get()].dev_id.get());
        }
    }
}

void Compass::_close_priority_gaps()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_priority_did_stored_list[i].get() != 0) {
            continue;
        }
        // Each gap takes the next entry behind it, which keeps the order: {0, A, B} becomes {A, 0,
        // B}, then {A, B, 0}.
        for (uint8_t j = uint8_t(i + 1); j < MAX_INSTANCES; j++) {
            if (_priority_did_stored_list[j].get() != 0) {
                _priority_did_stored_list[i].set_and_save_ifchanged(_priority_did_stored_list[j].get());
                _priority_did_stored_list[j].set_and_save_ifchanged(0);
                break;
            }
        }
    }
}

// Exchanges the settings and ids of two slots, saving what changed. The registered flag, priority
// and live readings stay where they are, so init() does this before it detects drivers. A new
// per-device parameter must be added here, or it will stay behind with the wrong compass.
void Compass::_swap_state_params(uint8_t a, uint8_t b)
{
    mag_state &sa = _state[a];
    mag_state &sb = _state[b];
    const int8_t ext = sa.external.get();
    sa.external.set_and_save_ifchanged(sb.external.get());
    sb.external.set_and_save_ifchanged(ext);
    const int8_t orient = sa.orientation.get();
    sa.orientation.set_and_save_ifchanged(sb.orientation.get());
    sb.orientation.set_and_save_ifchanged(orient);
    // This has to be a copy: get() returns a reference, which would change with the next line.
    const Vector3f ofs = sa.offset.get();
    sa.offset.set_and_save_ifchanged(sb.offset.get());
    sb.offset.set_and_save_ifchanged(ofs);
    const Vector3f dia = sa.diagonals.get();
    sa.diagonals.set_and_save_ifchanged(sb.diagonals.get());
    sb.diagonals.set_and_save_ifchanged(dia);
    const Vector3f odi = sa.offdiagonals.get();
    sa.offdiagonals.set_and_save_ifchanged(sb.offdiagonals.get());
    sb.offdiagonals.set_and_save_ifchanged(odi);
    const float scale = sa.scale_factor.get();
    sa.scale_factor.set_and_save_ifchanged(sb.scale_factor.get());
    sb.scale_factor.set_and_save_ifchanged(scale);
    const int32_t id = sa.dev_id.get();
    sa.dev_id.set_and_save_ifchanged(sb.dev_id.get());
    sb.dev_id.set_and_save_ifchanged(id);
    const Vector3f mot = sa.motor_compensation.get();
    sa.motor_compensation.set_and_save_ifchanged(sb.motor_compensation.get());
    sb.motor_compensation.set_and_save_ifchanged(mot);
    const int32_t expected = sa.expected_dev_id;
    sa.expected_dev_id = sb.expected_dev_id;
    sb.expected_dev_id = expected;
    const int32_t detected = sa.detected_dev_id;
    sa.detected_dev_id = sb.detected_dev_id;
    sb.detected_dev_id = detected;
}

// Moves the settings of the device at priority i into slot i. For priorities {B, A} and slots {A,
// B}, the first round swaps 0 and 1, and the second finds nothing left to do.
void Compass::_reorder_compass_params()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_priority_did_list[i] == 0) {
            continue;
        }
        for (uint8_t j = 0; j < MAX_INSTANCES; j++) {
            if (j != i && _state[j].dev_id.get() == _priority_did_list[i]) {
                _swap_state_params(i, j);
                break;
            }
        }
    }
}

/*
 * Registration.
 */

uint8_t Compass::_update_priority_list(int32_t dev_id)
{
    uint8_t prio = MAX_INSTANCES;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_priority_did_list[i] == dev_id) {
            prio = i;
            break;
        }
    }
    if (prio == MAX_INSTANCES) {
        for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
            if (_priority_did_stored_list[i].get() == 0) {
                prio = i;
                break;
            }
        }
        if (prio == MAX_INSTANCES) {
            return prio;
        }
        if (_suppress_devid_save) {
            _priority_did_stored_list[prio].set(dev_id);
        } else {
            _priority_did_stored_list[prio].set_and_save(dev_id);
        }
        _priority_did_list[prio] = dev_id;
    }
    // The count is the highest priority in use plus one, not the number of devices found: a single
    // device at priority 2 makes it 3. Loops up to _compass_count must therefore cope with absent
    // compasses.
    if (_compass_count < prio + 1) {
        _compass_count = uint8_t(prio + 1);
    }
    return prio;
}

bool Compass::_register_in_state(uint8_t state, int32_t dev_id, uint8_t &instance)
{
    // Asked first, so a full priority list leaves the slot unregistered.
    const uint8_t prio = _update_priority_list(dev_id);
    if (prio >= MAX_INSTANCES) {
        return false;
    }
    _state[state].registered = true;
    _state[state].priority = prio;
    instance = state;
    return true;
}

// Finds a slot in three rounds: first the slot that expects this id, so the device gets its own
// calibration back, then one with no id, then any unregistered one. Changing the order could give
// a known device's slot to a newcomer. If all fail, the device is noted as an extra.
bool Compass::register_compass(int32_t dev_id, uint8_t &instance)
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (!_state[i].registered && _state[i].expected_dev_id == dev_id &&
            _register_in_state(i, dev_id, instance)) {
            return true;
        }
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (!_state[i].registered && _state[i].dev_id.get() == 0 && _register_in_state(i, dev_id, instance)) {
            return true;
        }
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (!_state[i].registered && _register_in_state(i, dev_id, instance)) {
            return true;
        }
    }
    return _register_extra(dev_id, instance);
}

// Records a device that gets no state slot, and returns false in each case. The instance tells
// them apart: MAX_INSTANCES or higher for a recorded extra, 0xFF for one that was refused.
bool Compass::_register_extra(int32_t dev_id, uint8_t &instance)
{
    // A device seen before gets the same number again and uses no further entry.
    for (uint8_t i = 0; i < _unreg_compass_count; i++) {
        if (_extra_dev_id[i].get() == dev_id) {
            instance = uint8_t(MAX_INSTANCES + i);
            return false;
        }
    }
    if (_unreg_compass_count >= MAX_UNREG_DEV) {
        // A device that appears on an outside bus must never stop the firmware: refuse it.
        if (!_too_many_reported) {
            _too_many_reported = true;
            ZV_HAL::send_status_text(4, "Too many compass instances");
        }
        instance = 0xFF;
        return false;
    }
    const uint8_t idx = _unreg_compass_count++;
    if (_suppress_devid_save) {
        _extra_dev_id[idx].set(dev_id);
    } else {
        _extra_dev_id[idx].set_and_save(dev_id);
    }
    instance = uint8_t(MAX_INSTANCES + idx);
    return false;
}

// Takes ownership of the driver: one that is stored is deleted by the destructor, one that does
// not fit is deleted here. The caller must not use it after a false result.
bool Compass::_add_backend(ZV_Compass_Backend *backend)
{
    if (backend == nullptr) {
        return false;
    }
    if (_backend_count >= MAX_BACKENDS) {
        // Only three devices can register, so a fourth driver never reaches here; be safe.
        delete backend;
        return false;
    }
    _backends[_backend_count++] = backend;
    return true;
}

/*
 * Periodic read and health.
 */

bool Compass::read()
{
    if (!available()) {
        return false;
    }
    // Tried on each read until a position is available.
    if (!_initial_location_set) {
        try_set_initial_location();
    }
    _detect_runtime();
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->read();
    }
    const uint32_t now = ZV_HAL::millis();
    bool any_healthy = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // This loop goes by state slot, not by priority. The unsigned difference stays right when
        // the millisecond counter wraps.
        _state[i].healthy = (now - _state[i].last_update_ms) < HEALTH_TIMEOUT_MS;
        any_healthy = any_healthy || _state[i].healthy;
    }
    if (_learn.get() == 3) {
        if (!_learn_created) {
            // Set before the allocation, so a failed one is not tried again on each read.
            _learn_created = true;
            _learn_obj = new (std::nothrow) CompassLearn(*this);
        }
        if (_learn_obj != nullptr) {
            _learn_obj->update();
        }
    }
    if (any_healthy && _log_bit != -1 && _hooks->should_log(uint32_t(_log_bit))) {
        _hooks->write_compass_log(*this);
    }
    _update_first_usable();
    const bool first_healthy = healthy(_first_usable);
    // Records an error entry only when the health changes, not on each read.
    if (first_healthy != _first_usable_healthy) {
        _first_usable_healthy = first_healthy;
        _hooks->write_error(ERR_SUBSYS_COMPASS, first_healthy ? ERR_CODE_OK : ERR_CODE_UNHEALTHY);
    }
    return first_healthy;
}

// Picks the lowest priority that is enabled for yaw, healthy or not. If none is enabled, the
// earlier choice stays.
void Compass::_update_first_usable()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_use_for_yaw[i].get() != 0) {
            _first_usable = i;
            return;
        }
    }
}

bool Compass::healthy(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr && s->healthy;
}

bool Compass::use_for_yaw(uint8_t i) const
{
    // Learn type 3 keeps each compass out of the heading while it is active.
    return i < MAX_INSTANCES && available() && _use_for_yaw[i].get() != 0 && _learn.get() != 3;
}

bool Compass::use_for_yaw() const
{
    return healthy(_first_usable) && use_for_yaw(_first_usable);
}

uint8_t Compass::get_num_enabled() const
{
    uint8_t count = 0;
    for (uint8_t i = 0; i < _compass_count; i++) {
        count = uint8_t(count + (use_for_yaw(i) ? 1 : 0));
    }
    return count;
}

namespace {
// Lets the getters below return a valid reference when there is no such compass.
const Vector3f zero_vector;
}

const Vector3f &Compass::get_field(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->field : zero_vector;
}

const Vector3f &Compass::get_offsets(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->offset.get() : zero_vector;
}

const Vector3f &Compass::get_diagonals(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->diagonals.get() : zero_vector;
}

const Vector3f &Compass::get_offdiagonals(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->offdiagonals.get() : zero_vector;
}

float Compass::get_scale_factor(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->scale_factor.get() : 0.0f;
}

bool Compass::_have_scale_factor(const mag_state &state)
{
    const float s = state.scale_factor.get();
    // The limits are 2/3 and its inverse, 3/2. A factor of 0 falls outside and so counts as not
    // set.
    return s >= 0.6666667f && s <= 1.5f;
}

bool Compass::have_scale_factor(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr && _have_scale_factor(*s);
}

const Vector3f &Compass::get_motor_compensation(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->motor_compensation.get() : zero_vector;
}

const Vector3f &Compass::get_motor_offsets(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->motor_offset : zero_vector;
}

uint32_t Compass::last_update_ms(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->last_update_ms : 0;
}

uint32_t Compass::last_update_usec(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->last_update_usec : 0;
}

int32_t Compass::get_dev_id(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? s->detected_dev_id : 0;
}

bool Compass::is_external(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr && s->external.get() != 0;
}

enum Rotation Compass::get_orientation(uint8_t i) const
{
    const mag_state *s = _state_for(i);
    return s != nullptr ? Rotation(s->orientation.get()) : ROTATION_NONE;
}

/*
 * Heading, consistency and the pre-arm question.
 */

void Compass::set_declination(float radians, bool save_to_eeprom)
{
    if (save_to_eeprom) {
        _declination.set_and_save(radians);
    } else {
        _declination.set(radians);
    }
}

// Returns the heading in radians, corrected for tilt and declination. In level flight dcm.c is (0,
// 0, 1), which leaves atan2(-f.y, f.x): a field of (0, -200) gives +90 degrees, so the nose points
// east of magnetic north.
float Compass::calculate_heading(const Matrix3f &dcm, uint8_t i) const
{
    const Vector3f &f = get_field(i);
    // Both head_x and head_y carry a factor of cos(pitch). It cancels in atan2f, which avoids a
    // division that would fail with the nose straight up.
    const float cos_pitch_sq = 1.0f - dcm.c.x * dcm.c.x;
    const float head_y = f.y * dcm.c.z - f.z * dcm.c.y;
    const float head_x = f.x * cos_pitch_sq - dcm.c.x * (f.y * dcm.c.y + f.z * dcm.c.z);
    float heading = constrain_float(atan2f(-head_y, head_x), -ZV_PI, ZV_PI);
    heading += _declination.get();
    return wrap_PI(heading);
}

// Compares each compass used for yaw with the first usable one. With no compass in use the result
// is true.
bool Compass::consistent() const
{
    const Vector3f &primary = get_field(_first_usable);
    const Vector2f primary_xy = primary.xy();
    for (uint8_t i = 0; i < _compass_count; i++) {
        if (!use_for_yaw(i)) {
            continue;
        }
        const Vector3f &f = get_field(i);
        // Without a horizontal part there is no direction to compare, so this test comes before
        // the angles.
        if (fabsf(f.x) < FLT_EPSILON && fabsf(f.y) < FLT_EPSILON) {
            return false;
        }
        // The limits are 90 degrees in space and 60 degrees in the horizontal plane.
        if (primary.angle(f) > 1.5707964f) {
            return false;
        }
        const Vector2f xy = f.xy();
        if (primary_xy.angle(xy) > 1.0471976f) {
            return false;
        }
        // Fields can fail on strength alone: (300, 0) and (150, 200) are only 53 degrees apart,
        // but their difference is 250 long.
        if ((primary_xy - xy).length() > 200.0f) {
            return false;
        }
    }
    return true;
}

// A compass counts as calibrated when it has non-zero offsets and the detected id matches the one
// both in memory and in storage. Offsets saved for another device are thus rejected.
bool Compass::_calibrated(uint8_t i)
{
    const uint8_t id = _get_state_id(i);
    if (id >= MAX_INSTANCES) {
        return false;
    }
    mag_state &s = _state[id];
    if (s.offset.get().length() < FLT_EPSILON || s.detected_dev_id == 0) {
        return false;
    }
    const int32_t in_memory = s.dev_id.get();
    // load() overwrites the value in memory, so it was kept above and is put back after the
    // comparison.
    s.dev_id.load();
    const int32_t stored = s.dev_id.get();
    s.dev_id.set(in_memory);
    return stored == s.detected_dev_id && in_memory == s.detected_dev_id;
}

// Returns false with a reason in buf at the first problem; buf is not written on success. Presence
// and order are checked before calibration, so an absent compass is reported as such and not as
// uncalibrated.
bool Compass::configured(char *buf, uint8_t len)
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_priority_did_list[i] == 0 || !use_for_yaw(i)) {
            continue;
        }
        if (_get_state_id(i) >= MAX_INSTANCES) {
            ZV_HAL::Util::snprintf(buf, len, "Compass %d not found", int(i + 1));
            return false;
        }
        // The stored list can be changed while running, but the working list is copied from it in
        // init(), hence the reboot.
        if (_priority_did_list[i] != _priority_did_stored_list[i].get()) {
            ZV_HAL::Util::snprintf(buf, len, "Compass order change requires reboot");
            return false;
        }
    }
    for (uint8_t i = 0; i < _compass_count; i++) {
        if (use_for_yaw(i) && !_calibrated(i)) {
            ZV_HAL::Util::snprintf(buf, len, "Compass not calibrated");
            return false;
        }
    }
    return true;
}

/*
 * Calibration values.
 */

void Compass::set_offsets(uint8_t i, const Vector3f &offsets)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        // Changes the value in memory only; save_offsets() makes it last.
        s->offset.set(offsets);
    }
}

void Compass::set_and_save_offsets(uint8_t i, const Vector3f &offsets)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->offset.set(offsets);
        save_offsets(i);
    }
}

void Compass::set_and_save_diagonals(uint8_t i, const Vector3f &diag)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->diagonals.set_and_save(diag);
    }
}

void Compass::set_and_save_offdiagonals(uint8_t i, const Vector3f &offdiag)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->offdiagonals.set_and_save(offdiag);
    }
}

void Compass::set_and_save_scale_factor(uint8_t i, float scale)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->scale_factor.set_and_save(scale);
    }
}

void Compass::set_and_save_orientation(uint8_t i, enum Rotation orientation)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->orientation.set_and_save_ifchanged(int8_t(orientation));
    }
}

void Compass::save_offsets(uint8_t i)
{
    mag_state *s = _state_for(i);
    if (s != nullptr) {
        s->offset.save();
        // Storing the detected id along with the offsets ties the two together; _calibrated()
        // later compares this id.
        s->dev_id.set_and_save(s->detected_dev_id);
    }
}

void Compass::save_offsets()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        save_offsets(i);
    }
}

void Compass::force_save_calibration()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // Goes through the slots themselves, not the priorities. Devices absent at init() have an
        // id of 0 here and are skipped.
        if (_state[i].dev_id.get() != 0) {
            _state[i].dev_id.save(true);
        }
    }
}

void Compass::set_learn_type(int8_t type, bool save)
{
    if (save) {
        _learn.set_and_save(type);
    } else {
        _learn.set(type);
    }
}

// Undoes the correction: it multiplies by the inverse matrix, then takes off the offsets. A field
// of 330 with a diagonal of 1.1, no off-diagonals and an offset of 50 gives 300 - 50 = 250. On a
// false result field may already have been overwritten, so it must not be used.
bool Compass::get_uncorrected_field(uint8_t i, Vector3f &field) const
{
    const mag_state *s = _state_for(i);
    if (s == nullptr) {
        return false;
    }
    field = s->field;
    const Vector3f &dia = s->diagonals.get();
    // All-zero diagonals mean that no matrix is in use, and such a matrix would have no inverse.
    if (!dia.is_zero()) {
        const Vector3f &odi = s->offdiagonals.get();
        // The matrix is symmetric, so three off-diagonal values fill six places: x for xy, y for
        // xz and z for yz.
        const Matrix3f mat(dia.x, odi.x, odi.y, odi.x, dia.y, odi.z, odi.y, odi.z, dia.z);
        Matrix3f inv;
        if (!mat.inverse(inv)) {
            return false;
        }
        field = inv * field;
    }
    field -= s->offset.get();
    return true;
}

// Forgets compasses that are no longer there. The first loop frees the priorities of absent
// devices, unless the stored entry has been changed since start-up. The second writes the zero
// that init() left in memory over the stored id.
void Compass::_reset_compass_id()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_priority_did_stored_list[i].get() == _priority_did_list[i] && _priority_did_list[i] != 0 &&
            _get_state_id(i) >= MAX_INSTANCES) {
            ZV_HAL::send_status_text(1, "Mag: Compass #%d with DEVID %lu removed", int(i + 1),
                                     (unsigned long)uint32_t(_priority_did_list[i]));
            _priority_did_stored_list[i].set_and_save(0);
            _priority_did_list[i] = 0;
        }
    }
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_state[i].dev_id.get() == 0 && _state[i].expected_dev_id != 0) {
            _state[i].dev_id.save(true);
        }
    }
}

// Calibrates offsets from a single known heading: it computes the field the model expects at this
// place, turns it into the vehicle's frame and takes the difference from the measured field as the
// offset. The vehicle should be at rest at the given true yaw. Returns 0 when accepted and 4 on
// failure.
uint8_t Compass::mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg, float lon_deg,
                                   bool force_use)
{
    constexpr uint8_t ACCEPTED = 0;
    constexpr uint8_t FAILED = 4;
    _reset_compass_id();
    // Zero for both coordinates means that none were given; the AHRS position is tried first, then
    // a 3D GPS fix.
    if (is_zero(lat_deg) && is_zero(lon_deg)) {
        Location loc;
        if (!_hooks->ahrs_position(loc) && !_hooks->gps_position_3d(loc)) {
            ZV_HAL::send_status_text(3, "Mag: no position available");
            return FAILED;
        }
        // Locations hold degrees times ten million: 473977420 is 47.397742 degrees.
        lat_deg = float(loc.lat) * 1.0e-7f;
        lon_deg = float(loc.lng) * 1.0e-7f;
    }
    float intensity;
    float declination;
    float inclination;
    if (!ZV_Declination::get_mag_field_ef(lat_deg, lon_deg, intensity, declination, inclination)) {
        ZV_HAL::send_status_text(3, "Mag: WMM table error");
        return FAILED;
    }
    Vector3f field(1000.0f * intensity, 0.0f, 0.0f);
    Matrix3f rot;
    // A positive inclination points down, hence the minus sign. An intensity of 0.5, an
    // inclination of 60 degrees and no declination give about (250, 0, 433) in north, east, down.
    rot.from_euler(0.0f, -radians(inclination), radians(declination));
    field = rot * field;
    float roll = 0.0f;
    float pitch = 0.0f;
    _hooks->ahrs_roll_pitch(roll, pitch);
    Matrix3f dcm;
    dcm.from_euler(roll, pitch, radians(yaw_deg));
    // The matrix turns body into earth axes, so its transpose brings the expected field into the
    // vehicle's frame. Yaw comes from the caller; only roll and pitch rely on the AHRS.
    const Vector3f expected = dcm.transposed() * field;

    for (uint8_t i = 0; i < _compass_count; i++) {
        // Bit i stands for priority i, and a mask of 0 selects all compasses.
        if (compass_mask != 0 && !(compass_mask & (1U << i))) {
            continue;
        }
        // force_use overrides the other conditions of use_for_yaw(), such as active learning, but
        // not a compass switched off for yaw.
        if (_use_for_yaw[i].get() == 0 || (!force_use && !use_for_yaw(i))) {
            continue;
        }
        if (!healthy(i)) {
            ZV_HAL::send_status_text(3, "Mag[%u]: unhealthy\n", unsigned(i));
            // Returning here does not undo compasses handled in earlier rounds; their new values
            // are already saved.
            return FAILED;
        }
        Vector3f uncorrected;
        if (!get_uncorrected_field(i, uncorrected)) {
            ZV_HAL::send_status_text(3, "Mag[%u]: bad uncorrected field", unsigned(i));
            return FAILED;
        }
        // An expected 250 against an uncorrected 210 gives an offset of 40. The unit matrix saved
        // next is needed for this to hold, since the old scaling was taken out of the measurement.
        set_and_save_offsets(i, expected - uncorrected);
        set_and_save_diagonals(i, Vector3f(1.0f, 1.0f, 1.0f));
        set_and_save_offdiagonals(i, Vector3f());
    }
    return ACCEPTED;
}

// Sets the declination from the first known position. The done flag is raised only once a position
// is there, so read() keeps trying, also when automatic declination is switched on later.
void Compass::try_set_initial_location()
{
    if (_auto_declination.get() == 0 || _enabled.get() == 0) {
        return;
    }
    Location loc;
    if (!_hooks->ahrs_position(loc)) {
        return;
    }
    _initial_location_set = true;
    const float decl = ZV_Declination::get_declination(float(loc.lat) * 1.0e-7f, float(loc.lng) * 1.0e-7f);
    // The table gives degrees and the parameter holds radians. The value is not saved, as it is
    // worked out afresh after each start.
    _declination.set(radians(decl));
}
