/*
 * Carries a sample from a driver to the front end's per-instance state. On the bus thread
 * accumulate_sample() rotates the field, offers it to the calibrators, corrects it, filters it and
 * adds it to a running sum. On the main thread drain_accumulated_samples() publishes the mean and
 * clears the sum. _sem guards the sum and its count between the two. A driver calls
 * register_device() first, since the instance number it obtains selects the state used by
 * everything else.
 */
#include "sensors/compass/ZV_Compass_Backend.h"

#include "sensors/compass/Compass.h"

// Dereferences the singleton, so the Compass object must exist before any driver is constructed.
ZV_Compass_Backend::ZV_Compass_Backend() : _compass(*Compass::get_singleton()) {}

// The driver's own mounting rotation comes first. After that an external sensor follows its
// user-set orientation, while an internal one turns with the board.
void ZV_Compass_Backend::rotate_field(Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    mag.rotate(state.rotation);
    if (state.external.get() != 0) {
        mag.rotate(Rotation(state.orientation.get()));
    } else {
        mag.rotate(_compass._board_orientation);
    }
}

void ZV_Compass_Backend::publish_raw_field(const Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    // The field is rotated but not yet corrected here, so calibration does not build on old
    // offsets. The hook is asked only when the built-in calibrator returns false.
    if (_compass._calibrator_sample(state.priority, mag) || _compass.hooks().calibrator_sample(state.priority, mag)) {
        // The calibrator keeps a sensor alive while it collects.
        state.last_update_ms = ZV_HAL::millis();
    }
}

// The order is part of the calibration's meaning: offsets, then scale factor, then matrix, then
// motor offset. Swapping steps would change the result for the same stored parameters.
void ZV_Compass_Backend::correct_field(Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    mag += state.offset.get();
    if (Compass::_have_scale_factor(state)) {
        mag *= state.scale_factor.get();
    }
    const Vector3f &dia = state.diagonals.get();
    // All-zero diagonals mean no matrix is set; applying them would wipe out the main terms of the
    // field.
    if (!dia.is_zero()) {
        const Vector3f &odi = state.offdiagonals.get();
        // Symmetric matrix: odi.x couples x and y, odi.y couples x and z, odi.z couples y and z.
        const Matrix3f mat(dia.x, odi.x, odi.y, odi.x, dia.y, odi.z, odi.y, odi.z, dia.z);
        mag = mat * mag;
    }
    // Per-motor compensation serves instance 0 only; other instances fall through to the throttle
    // or current method even when it is enabled.
    if (_compass._per_motor.enabled() && instance == 0) {
        _compass._per_motor.compensate(state.motor_offset);
    } else if (_compass._motor_comp_type.get() == Compass::COMPENSATION_THROTTLE) {
        state.motor_offset = state.motor_compensation.get() * _compass._thr;
    } else if (_compass._motor_comp_type.get() == Compass::COMPENSATION_CURRENT) {
        float amps;
        if (_compass.hooks().battery_current(amps)) {
            state.motor_offset = state.motor_compensation.get() * amps;
        } else {
            // Without a current reading the offset is cleared, so an old one is not kept in use.
            state.motor_offset.zero();
        }
    } else {
        state.motor_offset.zero();
    }
    mag += state.motor_offset;
}

bool ZV_Compass_Backend::field_ok(const Vector3f &field)
{
    if (field.is_nan() || field.is_inf()) {
        return false;
    }
    // A negative setting would reject every sample; it is read as off.
    const int8_t range = _compass._filter_range.get();
    if (range <= 0) {
        return true;
    }
    const float length = field.length();
    if (is_zero(_mean_field_length)) {
        _mean_field_length = length;
        return true;
    }
    // Twice this value is the difference relative to the average of both lengths. A mean of 400
    // and a length of 600 give 0.2, or 40 percent after the factor 200, which a range of 30
    // rejects.
    const float deviation = fabsf(_mean_field_length - length) / (_mean_field_length + length);
    bool ok = true;
    float d = 0.1f;
    if (deviation * 200.0f > float(range)) {
        ok = false;
        _error_count++;
        d = 0.1f / (deviation * 10.0f);
    }
    // Rejected samples still move the mean, only more slowly: in that example d is 0.05 and the
    // mean goes from 400 to 410. A lasting change of field is therefore accepted after a while
    // instead of being refused forever.
    _mean_field_length = _mean_field_length * (1.0f - d) + length * d;
    return ok;
}

// Changes field in place. The lock is taken only for the sum, after the calibrator and correction
// work is done.
void ZV_Compass_Backend::accumulate_sample(Vector3f &field, uint8_t instance, uint32_t max_samples)
{
    rotate_field(field, instance);
    publish_raw_field(field, instance);
    correct_field(field, instance);
    if (!field_ok(field)) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    Compass::mag_state &state = _compass._state[instance];
    state.accum += field;
    state.accum_count++;
    if (max_samples != 0 && state.accum_count >= max_samples) {
        // Halving sum and count together keeps the mean while giving old samples less weight: with
        // a limit of 10, the tenth sample leaves a count of 5. This also bounds the sum if nobody
        // drains it.
        state.accum_count /= 2;
        state.accum /= 2.0f;
    }
}

void ZV_Compass_Backend::drain_accumulated_samples(uint8_t instance, const Vector3f *scaling)
{
    WITH_SEMAPHORE(_sem);
    Compass::mag_state &state = _compass._state[instance];
    // Returns without publishing, so the field and its timestamps keep their age and a silent
    // sensor can be noticed.
    if (state.accum_count == 0) {
        return;
    }
    if (scaling != nullptr) {
        state.accum.x *= scaling->x;
        state.accum.y *= scaling->y;
        state.accum.z *= scaling->z;
    }
    state.accum /= float(state.accum_count);
    publish_filtered_field(state.accum, instance);
    state.accum.zero();
    state.accum_count = 0;
}

void ZV_Compass_Backend::publish_filtered_field(const Vector3f &mag, uint8_t instance)
{
    Compass::mag_state &state = _compass._state[instance];
    state.field = mag;
    state.last_update_ms = ZV_HAL::millis();
    state.last_update_usec = ZV_HAL::micros();
}

void ZV_Compass_Backend::set_dev_id(uint8_t instance, uint32_t dev_id)
{
    _compass._state[instance].dev_id.set(int32_t(dev_id));
    _compass._state[instance].detected_dev_id = int32_t(dev_id);
}

void ZV_Compass_Backend::set_external(uint8_t instance, bool external)
{
    if (_compass._state[instance].external.get() != 2) {
        _compass._state[instance].external.set(external ? 1 : 0);
    }
}

bool ZV_Compass_Backend::is_external(uint8_t instance)
{
    // Both 1 and the forced value 2 count as external.
    return _compass._state[instance].external.get() != 0;
}

void ZV_Compass_Backend::set_rotation(uint8_t instance, enum Rotation rotation)
{
    _compass._state[instance].rotation = rotation;
}

bool ZV_Compass_Backend::register_compass(int32_t dev_id, uint8_t &instance) const
{
    return _compass.register_compass(dev_id, instance);
}

// On failure no ID, rotation or external flag is written. Without _force_external the stored
// external setting is left as it is, not cleared.
bool ZV_Compass_Backend::register_device(uint32_t bus_id, uint8_t &instance)
{
    if (!register_compass(int32_t(bus_id), instance)) {
        return false;
    }
    set_dev_id(instance, bus_id);
    set_rotation(instance, _rotation);
    if (_force_external) {
        set_external(instance, true);
    }
    return true;
}
