/*
 * Freezes the filter's inputs once per inertial sample, so that whatever reads them during a frame
 * sees the same values. In live running start_frame() copies the sources into records, and
 * write_log_message_raw() logs those that changed. In replay handle_message() loads the same
 * records back from a log, and start_frame() only derives what follows from them. The accessors at
 * the end read the records and not the sensors, so they behave alike in both modes. A frame's
 * records lie between its RFRH header and the RFRF record that end_frame() writes.
 */
#include "estimation/dal/ZV_DAL.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "estimation/ahrs/ZV_AHRS.h"

using namespace ZV_DAL_Log;

ZV_DAL *ZV_DAL::_singleton;

namespace {

// Fallbacks that let sensors() and hooks() return a reference even before a ZV_AHRS exists.
ZV_AHRS_Sensors no_sensors;
ZV_AHRS_Hooks no_hooks;

// Cut-off of the low-pass that update_filtered_rates() applies to the acceleration and turn rates.
constexpr float RATE_FILTER_HZ = 20.0f;
// Share of the loop period after which ekf_low_time_remaining() reports a core as slow: at 400 Hz,
// 0.33 of 2500 us is 825 us.
constexpr float SLOW_FRACTION_OF_LOOP = 0.33f;

} // namespace

ZV_DAL *ZV_DAL::get_singleton()
{
    if (_singleton == nullptr) {
        _singleton = new (std::nothrow) ZV_DAL();
        if (_singleton == nullptr) {
            // Nothing of the filter can run without it; this happens at start-up only.
            ZV_HAL::panic("Unable to allocate DAL");
        }
    }
    return _singleton;
}

ZV_DAL &ZV::dal()
{
    return *ZV_DAL::get_singleton();
}

// Puts the object back to its constructed state in place, so pointers to the singleton stay good
// while loaded records and derived state are dropped. Call it before feeding records. Snapshot
// pointers obtained earlier are dead afterwards.
void ZV_DAL::set_replay(bool on)
{
    ZV_AHRS_Sensors *sensors = _sensors;
    ZV_AHRS_Hooks *hooks = _hooks;
    // The snapshots are freed first because rebuilding the object discards the pointers to them.
    // The two source pointers were saved above for the same reason and are put back below.
    delete _airspeed;
    delete _rangefinder;
    this->~ZV_DAL();
    new (this) ZV_DAL();
    _sensors = sensors;
    _hooks = hooks;
    _replay = on;
}

// Either pointer may be null, which selects the one from ZV_AHRS. The objects are not copied, so
// they must outlive their use here.
void ZV_DAL::set_sources(ZV_AHRS_Sensors *sensors, ZV_AHRS_Hooks *hooks)
{
    _sensors = sensors;
    _hooks = hooks;
}

const ZV_AHRS_Sensors &ZV_DAL::sensors() const
{
    // The source is looked up on each call: an installed one first, then that of ZV_AHRS, then the
    // fallback. A change of source therefore takes effect at the next read.
    if (_sensors != nullptr) {
        return *_sensors;
    }
    ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    return ahrs != nullptr ? ahrs->sensors() : no_sensors;
}

ZV_AHRS_Hooks &ZV_DAL::hooks() const
{
    if (_hooks != nullptr) {
        return *_hooks;
    }
    ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    return ahrs != nullptr ? ahrs->hooks() : no_hooks;
}

// Opens a frame, or joins the open one when the inertial sample is still the same. Several callers
// can thus share one snapshot, each adding its own bit to frame_types.
void ZV_DAL::start_frame(FrameType frametype)
{
    if (_replay) {
        // The records of the frame were loaded already; what they imply is derived once.
        if (_replay_frame_pending) {
            // Cleared at the first call after an RFRH record, since a second pass would step the
            // low-pass twice for one sample.
            _replay_frame_pending = false;
            update_filtered_rates();
        }
        _RFRF.frame_types |= uint8_t(frametype);
        return;
    }
    // The sensor counts are looked at once, on the first live frame; an airspeed sensor or range
    // finder that turns up later is not noticed here.
    if (!_optional_created) {
        _optional_created = true;
        create_optional_snapshots();
    }
    uint64_t imu_us = sensors().ins_last_update_usec();
    if (imu_us == 0) {
        // Without a sample time the clock stands in, so calls at different times each open a frame
        // of their own.
        imu_us = ZV_HAL::micros64();
    }
    // If two calls both see 5000000 us, the second only adds its type bit and reads no sensor.
    // _frame_open keeps the first call from being matched against a time that no frame has set.
    if (_frame_open && imu_us == _last_imu_time_us) {
        _RFRF.frame_types |= uint8_t(frametype);
        return;
    }
    _last_imu_time_us = imu_us;

    const bool logging = hooks().replay_logging_started() && hooks().logger_allows_filter_start();
    if (logging && !_logging_started) {
        // A log that starts late gets every record once in full.
        _force_write = true;
    }
    // Must be set before end_frame() and the records below, because write_log_message_raw() drops
    // everything while it is false.
    _logging_started = logging;

    // Closes the previous frame while frame_types still holds its bits; the assignment below
    // overwrites them.
    end_frame();
    _frame_open = true;
    _RFRF.frame_types = uint8_t(frametype);

    _RFRH.time_us = imu_us;
    _RFRH.time_flying_ms = 0;
    // Passed without a previous copy, so the header is logged even if nothing else changed. Replay
    // needs it to know that a new frame begins.
    write_log_message(LOG_RFRH_MSG, _RFRH);

    start_frame_vehicle();
    start_frame_ins();
    start_frame_baro();
    start_frame_gps();
    start_frame_compass();
    if (_airspeed != nullptr) {
        start_frame_airspeed();
    }
    if (_rangefinder != nullptr) {
        start_frame_rangefinder();
    }

    // Time within the frame stands still at the sample time, for example 5123456 us gives 5123 ms.
    // handle_message() derives it the same way. The 32-bit count wraps after about 49.7 days.
    _millis = uint32_t(_RFRH.time_us / 1000U);
    // Cleared only now, after the frame's records have all had their forced write.
    _force_write = false;
}

// Logs the frame's accumulated type bits and slow mask, then clears both. With no type bits set
// nothing is written, so a repeated call is harmless.
void ZV_DAL::end_frame()
{
    if (_RFRF.frame_types != 0) {
        if (!_replay) {
            write_log_message(LOG_RFRF_MSG, _RFRF);
        }
        _RFRF.frame_types = 0;
    }
    _RFRF.core_slow = 0;
}

void ZV_DAL::start_frame_vehicle()
{
    ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    // The flags are rebuilt from zero in each frame, so a state that has ended does not linger.
    // Without a ZV_AHRS, home, trim, class and type keep their earlier values.
    _RFRN.state_bitmask = 0;
    if (hal.util != nullptr && hal.util->get_soft_armed()) {
        _RFRN.state_bitmask |= ARMED;
    }
    if (ahrs != nullptr) {
        const Location &home = ahrs->get_home();
        _RFRN.lat = home.lat;
        _RFRN.lng = home.lng;
        _RFRN.alt = home.alt;
        const Vector3f trim = ahrs->get_trim();
        _RFRN.ahrs_trim_x = trim.x;
        _RFRN.ahrs_trim_y = trim.y;
        _RFRN.ahrs_trim_z = trim.z;
        _RFRN.vehicle_class = ahrs->get_vehicle_class();
        _RFRN.ekf_type = uint8_t(ahrs->ekf_type());
        if (ahrs->get_fly_forward()) {
            _RFRN.state_bitmask |= FLY_FORWARD;
        }
        if (ahrs->get_takeoff_expected()) {
            _RFRN.state_bitmask |= TAKEOFF_EXPECTED;
        }
        if (ahrs->get_touchdown_expected()) {
            _RFRN.state_bitmask |= TOUCHDOWN_EXPECTED;
        }
    }
    _RFRN.EAS2TAS = sensors().baro_EAS2TAS();
    _RFRN.available_memory = hal.util != nullptr ? hal.util->available_memory() : 0;
    write_log_message(LOG_RFRN_MSG, _RFRN, &_last_RFRN);

    // Live running and replay both derive home and the trim rotation through this call, from the
    // record alone.
    apply_vehicle_state();
}

void ZV_DAL::apply_vehicle_state()
{
    _home.lat = _RFRN.lat;
    _home.lng = _RFRN.lng;
    _home.alt = _RFRN.alt;
    Matrix3f trim;
    trim.from_euler(_RFRN.ahrs_trim_x, _RFRN.ahrs_trim_y, _RFRN.ahrs_trim_z);
    // The transpose of a rotation matrix is its inverse, so this turns the trim rotation around.
    _rotation_vehicle_body_to_autopilot_body = trim.transposed();
}

void ZV_DAL::start_frame_ins()
{
    const ZV_AHRS_Sensors &s = sensors();
    _RISH.loop_rate_hz = s.ins_loop_rate_hz();
    _RISH.primary_gyro = s.ins_primary_gyro();
    _RISH.primary_accel = s.ins_primary_accel();
    _RISH.loop_delta_t = s.ins_delta_time();
    // Counts are cut to INS_MAX, the number of slots the record arrays are walked for.
    _RISH.accel_count = s.ins_accel_count() < INS_MAX ? s.ins_accel_count() : INS_MAX;
    _RISH.gyro_count = s.ins_gyro_count() < INS_MAX ? s.ins_gyro_count() : INS_MAX;
    write_log_message(LOG_RISH_MSG, _RISH, &_last_RISH);

    // Runs over all slots and not just the counted ones, so a source must cope with any index
    // below INS_MAX.
    for (uint8_t i = 0; i < INS_MAX; i++) {
        log_RISI &r = _RISI[i];
        r.instance = i;
        r.flags = 0;
        if (s.ins_use_accel(i)) {
            r.flags |= USE_ACCEL;
        }
        if (s.ins_gyro_healthy(i)) {
            r.flags |= USE_GYRO;
        }
        Vector3f dv, da;
        // If the source refuses and leaves these alone, the interval stays 0 and
        // update_filtered_rates() skips the instance.
        float dvdt = 0.0f, dadt = 0.0f;
        if (s.ins_delta_velocity(i, dv, dvdt)) {
            r.flags |= DV_VALID;
        }
        if (s.ins_delta_angle(i, da, dadt)) {
            r.flags |= DA_VALID;
        }
        r.delta_velocity_x = dv.x;
        r.delta_velocity_y = dv.y;
        r.delta_velocity_z = dv.z;
        r.delta_velocity_dt = dvdt;
        r.delta_angle_x = da.x;
        r.delta_angle_y = da.y;
        r.delta_angle_z = da.z;
        r.delta_angle_dt = dadt;
        write_log_message(LOG_RISI_MSG, r, &_last_RISI[i]);
    }
    // Has to follow the loop, as it works from the increments just stored.
    update_filtered_rates();
}

// Rates derived from the logged increments rather than read live, so that a replay sees the
// same values.
void ZV_DAL::update_filtered_rates()
{
    // Negative means not yet set. The factor is fixed by the first positive loop time and does not
    // follow later changes of it.
    if (_rate_alpha < 0.0f && _RISH.loop_delta_t > 0.0f) {
        _rate_alpha = calc_lowpass_alpha_dt(_RISH.loop_delta_t, RATE_FILTER_HZ);
    }
    // With no factor yet, 0 leaves the filtered values where they are.
    const float alpha = _rate_alpha < 0.0f ? 0.0f : _rate_alpha;
    for (uint8_t i = 0; i < INS_MAX; i++) {
        const log_RISI &r = _RISI[i];
        // Guards the division; an instance without a usable interval keeps its last filtered
        // value.
        if (r.delta_velocity_dt >= FLT_EPSILON) {
            // Increment over interval gives the mean over the sample: 0.0245 m/s in 0.0025 s is
            // 9.8 m/s/s.
            const Vector3f a = Vector3f(r.delta_velocity_x, r.delta_velocity_y, r.delta_velocity_z) / r.delta_velocity_dt;
            // Moves a fixed share of the way to the new value: with a factor of 0.25 and an input
            // of 8, a start at 0 goes to 2 and then 3.5.
            _accel_filtered[i] += (a - _accel_filtered[i]) * alpha;
        }
        if (r.delta_angle_dt >= FLT_EPSILON) {
            const Vector3f g = Vector3f(r.delta_angle_x, r.delta_angle_y, r.delta_angle_z) / r.delta_angle_dt;
            _gyro_filtered[i] += (g - _gyro_filtered[i]) * alpha;
        }
    }
}

void ZV_DAL::start_frame_baro()
{
    const ZV_AHRS_Sensors &s = sensors();
    // The source interface gives the primary barometer only, so it is recorded as instance 0 of
    // one.
    _RBRH.primary = 0;
    _RBRH.num_instances = 1;
    write_log_message(LOG_RBRH_MSG, _RBRH, &_last_RBRH);
    log_RBRI &r = _RBRI[0];
    r.instance = 0;
    r.healthy = s.baro_healthy() ? 1 : 0;
    r.altitude = s.baro_altitude();
    r.last_update_ms = s.baro_last_update_ms();
    write_log_message(LOG_RBRI_MSG, r, &_last_RBRI[0]);
}

// Splits the primary solution over two records. RGPI holds status and validity flags, RGPJ the
// measured values, so a reader needs the flag from one to judge the number in the other.
void ZV_DAL::start_frame_gps()
{
    const ZV_AHRS_Sensors &s = sensors();
    _RGPH.num_sensors = 1;
    _RGPH.primary_sensor = 0;
    write_log_message(LOG_RGPH_MSG, _RGPH, &_last_RGPH);

    log_RGPI &i = _RGPI[0];
    log_RGPJ &j = _RGPJ[0];
    i.instance = j.instance = 0;
    i.status = s.gps_status();
    i.num_sats = s.gps_num_sats();
    i.lag_sec = s.gps_lag_sec();
    // The interface has no "lag unknown" answer, so the lag is flagged as valid without a test.
    i.flags = GPS_LAG_OK;
    const Vector3f antenna = s.gps_antenna_offset();
    i.antenna_offset_x = antenna.x;
    i.antenna_offset_y = antenna.y;
    i.antenna_offset_z = antenna.z;
    float v = 0.0f;
    if (s.gps_have_vertical_velocity()) {
        i.flags |= GPS_HAVE_VZ;
    }
    // The comma expression sets the flag and then yields v. When the receiver reports nothing, the
    // flag stays clear and 0 is stored. v is shared scratch and is read only after a successful
    // call.
    j.horizontal_accuracy = s.gps_horizontal_accuracy(v) ? (i.flags |= GPS_HACC_OK, v) : 0.0f;
    j.vertical_accuracy = s.gps_vertical_accuracy(v) ? (i.flags |= GPS_VACC_OK, v) : 0.0f;
    j.speed_accuracy = s.gps_speed_accuracy(v) ? (i.flags |= GPS_SACC_OK, v) : 0.0f;
    float yaw_deg = 0.0f, yaw_accuracy_deg = 0.0f;
    uint32_t yaw_time_ms = 0;
    if (s.gps_yaw_deg(yaw_deg, yaw_accuracy_deg, yaw_time_ms)) {
        i.flags |= GPS_YAW_OK;
    }
    j.yaw_deg = yaw_deg;
    j.yaw_accuracy_deg = yaw_accuracy_deg;
    j.yaw_deg_time_ms = yaw_time_ms;
    // Written only here because the accuracy and yaw queries above still add to its flags.
    write_log_message(LOG_RGPI_MSG, i, &_last_RGPI[0]);

    j.last_message_time_ms = s.gps_last_fix_time_ms();
    const Vector3f vel = s.gps_velocity();
    j.velocity_x = vel.x;
    j.velocity_y = vel.y;
    j.velocity_z = vel.z;
    const Location loc = s.gps_location();
    j.lat = loc.lat;
    j.lng = loc.lng;
    j.alt = loc.alt;
    j.hdop = s.gps_hdop();
    write_log_message(LOG_RGPJ_MSG, j, &_last_RGPJ[0]);
}

void ZV_DAL::start_frame_compass()
{
    const ZV_AHRS_Sensors &s = sensors();
    // A compass that missed a read is still there: only its health says so, so that the
    // filter skips the sample rather than give the compass up.
    const bool use = s.compass_available();
    _RMGH.declination = s.compass_declination();
    _RMGH.available = use ? 1 : 0;
    // One compass at most is recorded, the primary one, so count and num_enabled are 0 or 1.
    _RMGH.count = use ? 1 : 0;
    _RMGH.auto_declination_enabled = s.compass_auto_declination() ? 1 : 0;
    _RMGH.num_enabled = _RMGH.count;
    _RMGH.learn_offsets_enabled = 0;
    _RMGH.consistent = s.compass_consistent() ? 1 : 0;
    _RMGH.first_usable = 0;
    write_log_message(LOG_RMGH_MSG, _RMGH, &_last_RMGH);

    log_RMGI &r = _RMGI[0];
    r.instance = 0;
    r.last_update_usec = s.compass_last_update_usec();
    const Vector3f off = s.compass_offsets();
    r.offsets_x = off.x;
    r.offsets_y = off.y;
    r.offsets_z = off.z;
    const Vector3f field = s.compass_field();
    r.field_x = field.x;
    r.field_y = field.y;
    r.field_z = field.z;
    r.use_for_yaw = use ? 1 : 0;
    // A missed read gives use_for_yaw 1 with healthy 0; an unavailable compass gives 0 for both.
    r.healthy = use && s.compass_healthy() ? 1 : 0;
    r.have_scale_factor = 0;
    write_log_message(LOG_RMGI_MSG, r, &_last_RMGI[0]);
}

void ZV_DAL::create_optional_snapshots()
{
    // The snapshot calls allocate as a side effect, and the && makes them run only where the
    // source reports a sensor. Null after that means the allocation failed.
    if ((sensors().airspeed_num_sensors() != 0 && airspeed_snapshot() == nullptr) ||
        (sensors().rangefinder_num_sensors() != 0 && rangefinder_snapshot() == nullptr)) {
        // As with the layer itself: nothing of the filter can run without its inputs.
        ZV_HAL::panic("DAL backends");
    }
}

// Allocates on first use and returns the same object from then on. It gives null when memory is
// short, so callers check it; the next call tries again.
ZV_DAL_Airspeed *ZV_DAL::airspeed_snapshot()
{
    if (_airspeed == nullptr) {
        _airspeed = new (std::nothrow) ZV_DAL_Airspeed();
    }
    return _airspeed;
}

ZV_DAL_RangeFinder *ZV_DAL::rangefinder_snapshot()
{
    if (_rangefinder == nullptr) {
        _rangefinder = new (std::nothrow) ZV_DAL_RangeFinder();
    }
    return _rangefinder;
}

// Needs _rangefinder to exist, which start_frame() checks before calling.
void ZV_DAL::start_frame_rangefinder()
{
    const ZV_AHRS_Sensors &s = sensors();
    ZV_DAL_RangeFinder &r = *_rangefinder;
    const uint8_t n = s.rangefinder_num_sensors();
    r._RRNH.num_sensors = n < ZV_DAL_RangeFinder::RANGEFINDER_MAX ? n : ZV_DAL_RangeFinder::RANGEFINDER_MAX;
    r._RRNH.ground_clearance_cm = s.rangefinder_ground_clearance_cm_down();
    r._RRNH.max_distance_cm = s.rangefinder_max_distance_cm_down();
    write_log_message(LOG_RRNH_MSG, r._RRNH, &r._last_RRNH);
    // Only the reported sensors are refreshed and logged; slots past the count keep what they had.
    // The airspeed loop below walks all its slots instead.
    for (uint8_t i = 0; i < r._RRNH.num_sensors; i++) {
        log_RRNI &b = r._backend[i]._RRNI;
        b.instance = i;
        const Vector3f ofs = s.rangefinder_pos_offset(i);
        b.pos_offset_x = ofs.x;
        b.pos_offset_y = ofs.y;
        b.pos_offset_z = ofs.z;
        b.distance_cm = s.rangefinder_distance_cm(i);
        b.orientation = s.rangefinder_orientation(i);
        b.status = s.rangefinder_status(i);
        write_log_message(LOG_RRNI_MSG, b, &r._backend[i]._last_RRNI);
    }
}

void ZV_DAL::start_frame_airspeed()
{
    const ZV_AHRS_Sensors &s = sensors();
    ZV_DAL_Airspeed &a = *_airspeed;
    const uint8_t n = s.airspeed_num_sensors();
    a._RASH.num_sensors = n < ZV_DAL_Airspeed::AIRSPEED_MAX ? n : ZV_DAL_Airspeed::AIRSPEED_MAX;
    a._RASH.primary = s.airspeed_primary();
    write_log_message(LOG_RASH_MSG, a._RASH, &a._last_RASH);
    for (uint8_t i = 0; i < ZV_DAL_Airspeed::AIRSPEED_MAX; i++) {
        log_RASI &r = a._RASI[i];
        r.instance = i;
        r.airspeed = s.airspeed(i);
        r.last_update_ms = s.airspeed_last_update_ms(i);
        r.healthy = s.airspeed_healthy(i) ? 1 : 0;
        r.use = s.airspeed_use(i) ? 1 : 0;
        write_log_message(LOG_RASI_MSG, r, &a._last_RASI[i]);
    }
}

// Logs a record unless it matches the last one written. A null previous means no comparison is
// made. retry must be valid in either case, since the outcome of the write is stored through it.
void ZV_DAL::write_log_message_raw(uint8_t msg_id, const void *record, const void *previous, uint16_t size,
                                   uint8_t *retry)
{
    if (_replay || !_logging_started) {
        return;
    }
    // The comparison is by bytes, so any changed field writes the whole record again.
    if (previous != nullptr && !_force_write && *retry == 0 && memcmp(record, previous, size) == 0) {
        return;
    }
    if (!hooks().write_replay_block(msg_id, record, size)) {
        *retry = 1;
        return;
    }
    *retry = 0;
    _records_written++;
    if (previous != nullptr) {
        // previous is const only in the signature; it points to the caller's copy of the last
        // logged record. It is updated only after a successful write, so it matches what the log
        // holds.
        memcpy(const_cast<void *>(previous), record, size);
    }
}

void ZV_DAL::log_event3(Event event)
{
    // Closes the frame first, so that its RFRF record comes before the event in the log.
    end_frame();
    log_REV3 r{uint8_t(event), 0};
    write_log_message(LOG_REV3_MSG, r);
}

// Unlike log_event3() this leaves the frame open, so the record falls among those of the current
// frame.
void ZV_DAL::log_SetOriginLLH3(const Location &loc)
{
    log_RSO3 r{loc.lat, loc.lng, loc.alt, 0};
    write_log_message(LOG_RSO3_MSG, r);
}

bool ZV_DAL::ekf_low_time_remaining(EKFType etype, uint8_t core)
{
    // Each filter type has four bits, one per core: type 1, core 2 gives bit 6, a mask of 64. The
    // mask is 8 bits wide, so a higher position comes out as 0 and the answer is false.
    const uint8_t bit = uint8_t(1U << (uint8_t(etype) * 4 + core));
    if (!_replay) {
        const float loop_us = _RISH.loop_rate_hz > 0 ? 1e6f / _RISH.loop_rate_hz : 0.0f;
        // Measured from the time of the frame's inertial sample, so work done before the filter
        // ran counts too.
        const uint64_t since = ZV_HAL::micros64() - _RFRH.time_us;
        if (loop_us > 0.0f && float(since) > SLOW_FRACTION_OF_LOOP * loop_us) {
            _RFRF.core_slow |= bit;
        } else {
            _RFRF.core_slow &= uint8_t(~bit);
        }
    }
    // In replay the mask comes from the logged RFRF record, so the answer does not depend on how
    // fast the replay runs.
    return (_RFRF.core_slow & bit) != 0;
}

void ZV_DAL::set_takeoff_expected()
{
    ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    // Skipped in replay, where the flag arrives with the RFRN record instead.
    if (ahrs != nullptr && !_replay) {
        ahrs->set_takeoff_expected(true);
    }
}

// Loads one logged record into its snapshot. The result is false for an unknown id, a wrong size
// or an instance out of range. Instanced records carry their number in the last payload byte: a
// final 2 in a RISI record selects _RISI[2].
bool ZV_DAL::handle_message(uint8_t msg_id, const void *payload, uint16_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    switch (msg_id) {
    case LOG_RFRH_MSG:
        if (!load(_RFRH, payload, size)) {
            return false;
        }
        _millis = uint32_t(_RFRH.time_us / 1000U);
        _RFRF.frame_types = 0;
        // Lets the next start_frame() run the filtered rates once, when the frame's increments
        // have been loaded.
        _replay_frame_pending = true;
        return true;
    case LOG_RFRF_MSG: {
        // Loaded into a temporary because start_frame() builds frame_types itself in replay; only
        // the slow mask is taken over.
        log_RFRF r{};
        if (!load(r, payload, size)) {
            return false;
        }
        // The slow mask decides prediction timing: replay it as it was.
        _RFRF.core_slow = r.core_slow;
        return true;
    }
    case LOG_RFRN_MSG:
        if (!load(_RFRN, payload, size)) {
            return false;
        }
        apply_vehicle_state();
        return true;
    case LOG_RISH_MSG:
        return load(_RISH, payload, size);
    case LOG_RISI_MSG:
        // The size is checked before p[size - 1] is read, so an empty or short payload is not
        // indexed. The other instanced cases keep the same order through &&.
        if (size != payload_size<log_RISI>() || p[size - 1] >= INS_MAX) {
            return false;
        }
        return load(_RISI[p[size - 1]], payload, size);
    case LOG_RBRH_MSG:
        return load(_RBRH, payload, size);
    case LOG_RBRI_MSG:
        return size == payload_size<log_RBRI>() && p[size - 1] < BARO_MAX && load(_RBRI[p[size - 1]], payload, size);
    case LOG_RGPH_MSG:
        return load(_RGPH, payload, size);
    case LOG_RGPI_MSG:
        return size == payload_size<log_RGPI>() && p[size - 1] < GPS_MAX && load(_RGPI[p[size - 1]], payload, size);
    case LOG_RGPJ_MSG:
        return size == payload_size<log_RGPJ>() && p[size - 1] < GPS_MAX && load(_RGPJ[p[size - 1]], payload, size);
    case LOG_RMGH_MSG:
        return load(_RMGH, payload, size);
    case LOG_RASH_MSG:
        // Replay does not run create_optional_snapshots(), so the snapshot is made when its first
        // record arrives. The size test comes first, so a malformed record allocates nothing.
        return size == payload_size<log_RASH>() && airspeed_snapshot() != nullptr &&
               load(_airspeed->_RASH, payload, size);
    case LOG_RASI_MSG:
        return size == payload_size<log_RASI>() && p[size - 1] < ZV_DAL_Airspeed::AIRSPEED_MAX &&
               airspeed_snapshot() != nullptr && load(_airspeed->_RASI[p[size - 1]], payload, size);
    case LOG_RRNH_MSG:
        return size == payload_size<log_RRNH>() && rangefinder_snapshot() != nullptr &&
               load(_rangefinder->_RRNH, payload, size);
    case LOG_RRNI_MSG:
        return size == payload_size<log_RRNI>() && p[size - 1] < ZV_DAL_RangeFinder::RANGEFINDER_MAX &&
               rangefinder_snapshot() != nullptr && load(_rangefinder->_backend[p[size - 1]]._RRNI, payload, size);
    case LOG_RMGI_MSG:
        return size == payload_size<log_RMGI>() && p[size - 1] < COMPASS_MAX &&
               load(_RMGI[p[size - 1]], payload, size);
    default:
        // Event and origin records end here as well, as they hold no snapshot data.
        return false;
    }
}

// On false the outputs are left untouched, so a caller must not use them without testing the
// result.
bool ZV_DAL::ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const
{
    if (i >= INS_MAX || (_RISI[i].flags & DA_VALID) == 0) {
        return false;
    }
    angle = Vector3f(_RISI[i].delta_angle_x, _RISI[i].delta_angle_y, _RISI[i].delta_angle_z);
    dt = _RISI[i].delta_angle_dt;
    return true;
}

bool ZV_DAL::ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const
{
    if (i >= INS_MAX || (_RISI[i].flags & DV_VALID) == 0) {
        return false;
    }
    velocity = Vector3f(_RISI[i].delta_velocity_x, _RISI[i].delta_velocity_y, _RISI[i].delta_velocity_z);
    dt = _RISI[i].delta_velocity_dt;
    return true;
}

Location ZV_DAL::gps_location(uint8_t i) const
{
    // An index out of range returns this default location; otherwise only latitude, longitude and
    // altitude are filled.
    Location loc;
    if (i < GPS_MAX) {
        loc.lat = _RGPJ[i].lat;
        loc.lng = _RGPJ[i].lng;
        loc.alt = _RGPJ[i].alt;
    }
    return loc;
}

Vector3f ZV_DAL::gps_antenna_offset(uint8_t i) const
{
    return i < GPS_MAX ? Vector3f(_RGPI[i].antenna_offset_x, _RGPI[i].antenna_offset_y, _RGPI[i].antenna_offset_z)
                       : Vector3f();
}

Vector3f ZV_DAL::gps_velocity(uint8_t i) const
{
    return i < GPS_MAX ? Vector3f(_RGPJ[i].velocity_x, _RGPJ[i].velocity_y, _RGPJ[i].velocity_z) : Vector3f();
}

// Writes the output even when it returns false: 0 for an index out of range, else the stored
// value. The three accuracy accessors below do the same.
bool ZV_DAL::gps_lag(uint8_t i, float &lag_sec) const
{
    lag_sec = i < GPS_MAX ? _RGPI[i].lag_sec : 0.0f;
    return i < GPS_MAX && (_RGPI[i].flags & GPS_LAG_OK) != 0;
}

bool ZV_DAL::gps_speed_accuracy(uint8_t i, float &sacc) const
{
    sacc = i < GPS_MAX ? _RGPJ[i].speed_accuracy : 0.0f;
    return i < GPS_MAX && (_RGPI[i].flags & GPS_SACC_OK) != 0;
}

bool ZV_DAL::gps_horizontal_accuracy(uint8_t i, float &hacc) const
{
    hacc = i < GPS_MAX ? _RGPJ[i].horizontal_accuracy : 0.0f;
    return i < GPS_MAX && (_RGPI[i].flags & GPS_HACC_OK) != 0;
}

bool ZV_DAL::gps_vertical_accuracy(uint8_t i, float &vacc) const
{
    vacc = i < GPS_MAX ? _RGPJ[i].vertical_accuracy : 0.0f;
    return i < GPS_MAX && (_RGPI[i].flags & GPS_VACC_OK) != 0;
}

bool ZV_DAL::gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    // The flag is in RGPI and the values in RGPJ. Unlike the accuracy accessors, a refusal leaves
    // the outputs as they were.
    if (i >= GPS_MAX || (_RGPI[i].flags & GPS_YAW_OK) == 0) {
        return false;
    }
    yaw_deg = _RGPJ[i].yaw_deg;
    accuracy_deg = _RGPJ[i].yaw_accuracy_deg;
    time_ms = _RGPJ[i].yaw_deg_time_ms;
    return true;
}

Vector3f ZV_DAL::compass_offsets(uint8_t i) const
{
    return i < COMPASS_MAX ? Vector3f(_RMGI[i].offsets_x, _RMGI[i].offsets_y, _RMGI[i].offsets_z) : Vector3f();
}

Vector3f ZV_DAL::compass_field(uint8_t i) const
{
    return i < COMPASS_MAX ? Vector3f(_RMGI[i].field_x, _RMGI[i].field_y, _RMGI[i].field_z) : Vector3f();
}

// Passes the block straight to the hooks, without the replay, logging-state and change checks of
// write_log_message_raw().
void ZV_DAL::log_write_block(const void *record, uint16_t size) const
{
    hooks().write_block(record, size);
}
