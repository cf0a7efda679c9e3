/*
 * Samples the IMU, compass, GPS, barometer and airspeed sensor through the DAL for one filter core
 * and queues the readings for fusion at a delayed time horizon. The IMU path sets the pace: each
 * read is accumulated, and a completed step is pushed into the ring buffer, whose oldest entry
 * becomes the delayed sample that the other sensors are time-aligned with. Measurements are
 * stamped back by their sensor delay plus half a filter step before being stored. The reset
 * methods write states, covariance and the whole output history together, so these must stay in
 * agreement. Sensor selection comes first, since each reader uses the index chosen there.
 */
#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "sensors/compass/ZV_Declination.h"

namespace {

// Seconds of IMU data gathered into one filter step.
constexpr float EKF_TARGET_DT = 0.012f;
// Clamps on the disagreement between active and inactive sensor, in rad/s here and m/s² below, so
// that a large mismatch moves the learnt bias no faster than a moderate one.
constexpr float MAX_INACTIVE_GYRO_ERR = 0.08726646f;  // 5 deg/s
constexpr float MAX_INACTIVE_ACCEL_ERR = 1.0f;
constexpr float INACTIVE_BIAS_GAIN = 1e-4f;
constexpr uint8_t GPS_FIX_3D = 3;
constexpr uint32_t COMPASS_LEARN_HOLD_MS = 1000;

} // namespace

// Affinity is a bit mask: 1 GPS, 2 barometer, 4 compass, 8 airspeed. With a bit set, the core
// takes the instance numbered like itself if that one exists and is usable, otherwise the primary.
// The compass has no such fallback: magSelectIndex keeps its value, so a choice made by
// tryChangeCompass survives this call.
void VodUVA3_core::update_sensor_selection()
{
    const int32_t affinity = frontend->_affinity.get();
    selected_gps = preferred_gps = dal.gps_primary_sensor();
    if ((affinity & 1) != 0 && core_index < dal.gps_num_sensors()) {
        // The preference holds even without a fix, while selected_gps stays on the primary until
        // the preferred receiver has a 3D fix.
        preferred_gps = core_index;
        if (dal.gps_status(preferred_gps) >= GPS_FIX_3D) {
            selected_gps = preferred_gps;
        }
    }
    if ((affinity & 4) != 0 && core_index < dal.compass_count() && dal.compass_healthy(core_index) &&
        dal.compass_use_for_yaw(core_index)) {
        magSelectIndex = core_index;
    }
    selected_baro = dal.baro_primary();
    if ((affinity & 2) != 0 && core_index < dal.baro_num_instances() && dal.baro_healthy(core_index)) {
        selected_baro = core_index;
    }
    update_airspeed_selection();
}

void VodUVA3_core::update_airspeed_selection()
{
    const ZV_DAL_Airspeed *airspeed = dal.airspeed();
    if (airspeed == nullptr) {
        return;
    }
    selected_airspeed = airspeed->get_primary();
    if ((frontend->_affinity.get() & 8) != 0 && core_index < airspeed->get_num_sensors() &&
        airspeed->healthy(core_index) && airspeed->use(core_index)) {
        selected_airspeed = core_index;
    }
}

// Stores a new airspeed sample if there is one, then recalls from the buffer in either case,
// because a sample stored earlier may only now have reached the delayed horizon.
void VodUVA3_core::readAirSpdData()
{
    const ZV_DAL_Airspeed *airspeed = dal.airspeed();
    if (airspeed != nullptr &&
        int32_t(airspeed->last_update_ms(selected_airspeed) - lastTasReceived_ms) > int32_t(frontend->sensorIntervalMin_ms)) {
        const uint32_t update_ms = airspeed->last_update_ms(selected_airspeed);
        const float eas2tas = dal.get_EAS2TAS();
        tas_elements t;
        t.tas = airspeed->get_airspeed(selected_airspeed) * eas2tas;
        const float noise = frontend->_easNoise.get() * eas2tas;
        // The noise scales with the same factor as the speed and has a floor of 0.5 m/s. Noise 1.4
        // at a ratio of 1.1 gives 1.54 and a variance of about 2.37; 0.4 gives 0.25.
        t.tasVariance = noise > 0.5f ? sq(noise) : 0.25f;
        // Unusable samples are still stored, only marked, so the decision travels with the sample
        // to the time of fusion.
        t.allowFusion = airspeed->healthy(selected_airspeed) && airspeed->use(selected_airspeed);
        t.time_ms = update_ms - (frontend->tasDelay_ms + localFilterTimeStep_ms / 2);
        storedTAS.push(t);
        lastTasReceived_ms = update_ms;
    }
    tasDataToFuse = storedTAS.recall(tasDataDelayed, imuDataDelayed.time_ms);
}

// Runs once per IMU sample but sets runUpdates only when a full filter step has been gathered.
// Sensor switching comes first, then bias learning, then accumulation, as each uses the active
// indices settled before it.
void VodUVA3_core::readIMUData()
{
    const float loop_dt = dal.ins_loop_delta_t();
    // The input is held between half and twice the average, so one odd loop time shifts the
    // average by at most +2% or -1%.
    dtIMUavg = 0.98f * dtIMUavg + 0.02f * constrain_float(loop_dt, 0.5f * dtIMUavg, 2.0f * dtIMUavg);
    imuSampleTime_ms = dal.millis();

    const uint8_t accel = dal.ins_use_accel(imu_index) ? imu_index : dal.ins_primary_accel();
    const uint8_t gyro = dal.ins_use_gyro(imu_index) ? imu_index : dal.ins_primary_gyro();
    // On a switch the state takes over the bias learnt for the new gyro. This must precede
    // learnInactiveBiases, which copies the state into the active slot and would otherwise
    // overwrite that bias with the old gyro's. Only indices 0 and 1 have a slot; a higher one
    // leaves the active gyro unchanged.
    if (gyro != gyro_index_active && gyro < 2) {
        stateStruct.gyro_bias = inactiveBias[gyro].gyro_bias;
        gyro_index_active = gyro;
    }
    if (accel != accel_index_active && accel < 2) {
        stateStruct.accel_bias = inactiveBias[accel].accel_bias;
        accel_index_active = accel;
    }

    learnInactiveBiases();
    updateMovementCheck();

    float dt_read = 0.0f;
    if (dal.ins_delta_velocity(accel_index_active, imuDataNew.delVel, dt_read)) {
        // The floor keeps the interval above zero for later divisions.
        imuDataNew.delVelDT = fmaxf(dt_read, 1e-4f);
    }
    if (dal.ins_delta_angle(gyro_index_active, imuDataNew.delAng, dt_read)) {
        imuDataNew.delAngDT = fmaxf(dt_read, 1e-4f);
    }
    imuDataNew.gyro_index = gyro_index_active;
    imuDataNew.accel_index = accel_index_active;
    imuDataNew.time_ms = imuSampleTime_ms;

    // Down-sample to the filter rate: attitude by quaternion products (coning), velocity
    // rotated into the start-of-step frame (sculling).
    imuDataDownSampledNew.delAngDT += imuDataNew.delAngDT;
    imuDataDownSampledNew.delVelDT += imuDataNew.delVelDT;
    imuQuatDownSampleNew.rotate(imuDataNew.delAng);
    imuQuatDownSampleNew.normalize();
    Matrix3f deltaRotMat;
    imuQuatDownSampleNew.rotation_matrix(deltaRotMat);
    imuDataDownSampledNew.delVel += deltaRotMat * imuDataNew.delVel;
    framesSincePredict++;

    // Half a sample of margin picks the nearest sample count: at 5 ms per sample the threshold is
    // 9.5 ms, so two samples complete a step instead of three. While prediction is not enabled the
    // step keeps growing, but 24 ms forces it through.
    const bool ready = (imuDataDownSampledNew.delAngDT >= (EKF_TARGET_DT - 0.5f * dtIMUavg) && startPredictEnabled) ||
                       imuDataDownSampledNew.delAngDT >= 2.0f * EKF_TARGET_DT;
    if (!ready) {
        runUpdates = false;
        return;
    }

    // The accumulated quaternion becomes a single rotation vector covering the whole step.
    imuQuatDownSampleNew.to_axis_angle(imuDataDownSampledNew.delAng);
    imuDataDownSampledNew.time_ms = imuSampleTime_ms;
    imuDataDownSampledNew.gyro_index = gyro_index_active;
    imuDataDownSampledNew.accel_index = accel_index_active;
    storedIMU.push_youngest_element(imuDataDownSampledNew);
    // Saturates at 255 instead of wrapping, so a long run never looks like a recent reset.
    if (imuSamplesSinceReset < UINT8_MAX) {
        imuSamplesSinceReset++;
    }

    const float dtNow = constrain_float(0.5f * (imuDataDownSampledNew.delAngDT + imuDataDownSampledNew.delVelDT),
                                        0.5f * dtEkfAvg, 2.0f * dtEkfAvg);
    dtEkfAvg = 0.98f * dtEkfAvg + 0.02f * dtNow;

    // The accumulators restart only after the finished step has been pushed; clearing them earlier
    // would store an empty step.
    imuDataDownSampledNew = imu_elements{};
    imuQuatDownSampleNew.initialise();
    framesSincePredict = 0;
    runUpdates = true;

    // The oldest buffered step defines the fusion time horizon, which lags the newest by the
    // length of the buffer.
    imu_elements delayed;
    storedIMU.get_oldest_element(delayed);
    // A sample slot not yet written (after a reset) carries no interval; never divide by it.
    delayed.delAngDT = fmaxf(delayed.delAngDT, 0.1f * dtEkfAvg);
    delayed.delVelDT = fmaxf(delayed.delVelDT, 0.1f * dtEkfAvg);
    setDelayedImu(delayed);
    updateTimingStatistics();
}

// Tracks a bias for both IMU slots so that a switch starts from a usable value. The active slot
// mirrors the filter state; the other is nudged until its corrected output agrees with the active
// sensor's.
void VodUVA3_core::learnInactiveBiases()
{
    for (uint8_t i = 0; i < 2; i++) {
        if (!dal.ins_use_gyro(i)) {
            continue;
        }
        if (i == gyro_index_active) {
            inactiveBias[i].gyro_bias = stateStruct.gyro_bias;
            continue;
        }
        // Biases are kept per filter step, so dividing by dtEkfAvg turns them into rates
        // comparable with the sensor output.
        const Vector3f active = dal.ins_gyro(gyro_index_active) - stateStruct.gyro_bias / dtEkfAvg;
        const Vector3f inactive = dal.ins_gyro(i) - inactiveBias[i].gyro_bias / dtEkfAvg;
        Vector3f err = active - inactive;
        for (uint8_t k = 0; k < 3; k++) {
            err[k] = constrain_float(err[k], -MAX_INACTIVE_GYRO_ERR, MAX_INACTIVE_GYRO_ERR);
        }
        // If the inactive gyro reads 0.02 rad/s too high, err is -0.02 and its bias grows by 0.02
        // * 1e-4 * 0.012 = 2.4e-8 rad per call, which lowers its corrected rate.
        inactiveBias[i].gyro_bias -= err * (INACTIVE_BIAS_GAIN * dtEkfAvg);
    }
    for (uint8_t i = 0; i < 2; i++) {
        if (!dal.ins_use_accel(i)) {
            continue;
        }
        if (i == accel_index_active) {
            inactiveBias[i].accel_bias = stateStruct.accel_bias;
            continue;
        }
        // Same scheme for the accelerometers, with their own active index, since gyro and
        // accelerometer may be switched separately.
        const Vector3f active = dal.ins_accel(accel_index_active) - stateStruct.accel_bias / dtEkfAvg;
        const Vector3f inactive = dal.ins_accel(i) - inactiveBias[i].accel_bias / dtEkfAvg;
        Vector3f err = active - inactive;
        for (uint8_t k = 0; k < 3; k++) {
            err[k] = constrain_float(err[k], -MAX_INACTIVE_ACCEL_ERR, MAX_INACTIVE_ACCEL_ERR);
        }
        inactiveBias[i].accel_bias -= err * (INACTIVE_BIAS_GAIN * dtEkfAvg);
    }
}

// Whether the unit rests on the ground: only then may a held heading stand in for a sensor.
void VodUVA3_core::updateMovementCheck()
{
    const ZV_NavEKF_Source::SourceYaw yawSource = frontend->sources().getYawSource();
    const bool nonCompassYaw = yawSource == ZV_NavEKF_Source::SourceYaw::GPS ||
                               yawSource == ZV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK ||
                               yawSource == ZV_NavEKF_Source::SourceYaw::EXTNAV ||
                               yawSource == ZV_NavEKF_Source::SourceYaw::GSF;
    // The test applies only on the ground with a yaw source other than the compass, or with no
    // usable compass. Leaving that condition also forgets the history, so the next entry starts
    // afresh.
    if (!onGround || !(nonCompassYaw || !use_compass())) {
        onGroundNotMoving = false;
        movementCheckPrevOnGround = false;
        return;
    }
    const Vector3f gyro = dal.ins_gyro(gyro_index_active) - stateStruct.gyro_bias / dtEkfAvg;
    const Vector3f accel = dal.ins_accel(accel_index_active) - stateStruct.accel_bias / dtEkfAvg;
    if (!movementCheckPrevOnGround) {
        movementCheckPrevOnGround = true;
        gyro_prev = gyro;
        accel_prev = accel;
        onGroundNotMoving = false;
        // The filtered changes start at their full limits, so stillness has to be earned. With a
        // scale factor of 1 and no change at all, 0.99^n drops below 0.7 after 36 further calls.
        gyro_diff = 0.2f;
        accel_diff = 5.0f;
        return;
    }
    gyro_diff = 0.99f * gyro_diff + 0.01f * ((gyro - gyro_prev) / dtEkfAvg).length();
    accel_diff = 0.99f * accel_diff + 0.01f * ((accel - accel_prev) / dtEkfAvg).length();
    gyro_prev = gyro;
    accel_prev = accel;

    // Each ratio is 1 at its limit: 3 deg/s of rotation, 1 m/s² away from gravity, and the two
    // filtered rates of change. An acceleration of 10.4 gives a ratio of about 0.59.
    const float gyroLengthRatio = gyro.length() / radians(3.0f);
    const float accelLengthRatio = (accel.length() - 9.80665f) / 1.0f;
    const float gyroDiffRatio = gyro_diff / 0.2f;
    const float accelDiffRatio = accel_diff / 5.0f;
    const float sf = frontend->_ognmTestScaleFactor.get();
    // Hysteresis: one ratio above the scale factor ends the state, while all four must be below
    // 70% of it to enter. Values in between keep the present answer, which prevents flicker.
    if (onGroundNotMoving) {
        if (gyroLengthRatio > sf || fabsf(accelLengthRatio) > sf || gyroDiffRatio > sf || accelDiffRatio > sf) {
            onGroundNotMoving = false;
        }
    } else if (gyroLengthRatio < 0.7f * sf && fabsf(accelLengthRatio) < 0.7f * sf && gyroDiffRatio < 0.7f * sf &&
               accelDiffRatio < 0.7f * sf) {
        onGroundNotMoving = true;
    }
}

// Once allMagSensorsFailed is set, every later call returns at the first test until something else
// clears the flag.
void VodUVA3_core::readMagData()
{
    if (!dal.compass_available() || allMagSensorsFailed) {
        allMagSensorsFailed = true;
        return;
    }
    // A vehicle that flies forward has its heading from the course: once the last compass
    // has timed out in flight it is not asked again.
    if (magTimeout && assume_zero_sideslip() && magSelectIndex + 1 >= dal.compass_count() && inFlight) {
        allMagSensorsFailed = true;
        return;
    }
    updateCompassLearning();
    if (dal.compass_count() > 1) {
        // Two grounds for switching: a fusion timeout in the air more than 30 s after the filter
        // started, unless affinity ties the core to its compass, or an unhealthy compass that has
        // given no reading for 10 s.
        const bool timedOutInAir = magTimeout && !onGround && imuSampleTime_ms - ekfStartTime_ms > 30000 &&
                                   (frontend->_affinity.get() & 4) == 0;
        const bool silent = !dal.compass_healthy(magSelectIndex) && imuSampleTime_ms - lastMagRead_ms > 10000;
        if (timedOutInAir || silent) {
            tryChangeCompass();
        }
    }
    if (!use_compass() || !dal.compass_healthy(magSelectIndex)) {
        return;
    }
    const uint32_t update_us = dal.compass_last_update_usec(magSelectIndex);
    // Accepts a sample only when it is more than 50 ms newer than the last, which limits compass
    // data to under 20 Hz. The signed difference stays correct when the microsecond counter wraps.
    if (int32_t(update_us - lastMagUpdate_us) <= 50000) {
        return;
    }
    const Vector3f offsets = dal.compass_offsets(magSelectIndex);
    // The valid flag keeps the first reading from counting as a change of offsets. This runs
    // before the new sample is pushed, so the emptied buffer then holds only readings made with
    // the new offsets.
    if (magOffsetsValid && offsets != magOffsets) {
        // A calibration changed the offsets: what was learnt against the old ones is void.
        stateStruct.body_magfield.zero();
        storedMag.reset();
        needMagBodyVarReset = true;
    }
    magOffsets = offsets;
    magOffsetsValid = true;
    lastMagUpdate_us = update_us;
    mag_elements m;
    m.time_ms = imuSampleTime_ms - (frontend->magDelay_ms + localFilterTimeStep_ms / 2);
    // Scaled to gauss, the unit of the earth field table: 450 becomes 0.45.
    m.mag = dal.compass_field(magSelectIndex) * 0.001f;
    storedMag.push(m);
    lastMagRead_ms = imuSampleTime_ms;
}

// Offsets being learnt move the field the compass reports: its heading is not trusted until a
// second after the learning stops.
void VodUVA3_core::updateCompassLearning()
{
    // Zero means that no learning is in effect, so a sample time of exactly 0 is stored as 1.
    if (dal.compass_learn_offsets_enabled()) {
        compassLearning_ms = imuSampleTime_ms != 0 ? imuSampleTime_ms : 1;
    } else if (compassLearning_ms != 0 && imuSampleTime_ms - compassLearning_ms > COMPASS_LEARN_HOLD_MS) {
        compassLearning_ms = 0;
    }
}

// Tries the others in cyclic order from the one after the current: with three compasses and index
// 1, first 2, then 0. If none is healthy and allowed for yaw, nothing changes.
void VodUVA3_core::tryChangeCompass()
{
    const uint8_t n = dal.compass_count();
    for (uint8_t i = 1; i < n; i++) {
        const uint8_t candidate = uint8_t((magSelectIndex + i) % n);
        if (!dal.compass_healthy(candidate) || !dal.compass_use_for_yaw(candidate)) {
            continue;
        }
        magSelectIndex = candidate;
        ZV_HAL::send_status_text(6, "EKF3 IMU%u switching to compass %u", unsigned(imu_index), unsigned(candidate));
        // The new compass has its own offsets: what was learnt of the old one is void.
        lastHealthyMagTime_ms = imuSampleTime_ms;
        stateStruct.body_magfield.zero();
        // A timeout left set would let the next readMagData call switch again before the new
        // compass had been tried.
        magTimeout = false;
        storedMag.reset();
        magDataToFuse = false;
        magStateResetRequest = true;
        magFieldLearned = false;
        needMagBodyVarReset = true;
        return;
    }
}

// Takes one new fix and updates accuracies, noise scaling and quality checks from it, but stores
// it only once gpsGoodToAlign holds. The first fix to pass also fixes the origin.
void VodUVA3_core::readGpsData()
{
    const uint32_t msg_ms = dal.gps_last_message_time_ms(selected_gps);
    if (int32_t(msg_ms - lastTimeGpsReceived_ms) <= int32_t(frontend->sensorIntervalMin_ms)) {
        return;
    }
    // Returning before lastTimeGpsReceived_ms is updated leaves the time without a fix inside
    // since_last_ms when the fix returns.
    if (dal.gps_status(selected_gps) < GPS_FIX_3D) {
        gpsCheckStatus |= GPS_BAD_FIX;
        strncpy(prearm_fail_string, "Waiting for 3D fix", sizeof(prearm_fail_string) - 1);
        return;
    }
    gpsCheckStatus &= uint16_t(~GPS_BAD_FIX);
    const uint32_t since_last_ms = msg_ms - lastTimeGpsReceived_ms;
    lastTimeGpsReceived_ms = msg_ms;

    float lag_sec = 0.0f;
    dal.gps_lag(selected_gps, lag_sec);
    gps_elements g{};
    // A message at 10000 ms with a 12 ms step and 0.2 s lag is stamped 9794. The clamps below keep
    // the stamp within the buffered IMU history, and the signed comparisons survive clock wrap.
    int32_t t = int32_t(msg_ms - localFilterTimeStep_ms / 2 - uint32_t(lag_sec * 1000.0f));
    const int32_t oldest = int32_t(imuDataDelayed.time_ms);
    const int32_t newest = int32_t(storedIMU[storedIMU.get_youngest_index()].time_ms);
    if (t - oldest < 0) {
        t = oldest;
    }
    if (t - newest > 0) {
        t = newest;
    }
    g.time_ms = uint32_t(t);
    g.sensor_idx = selected_gps;
    g.vel = dal.gps_velocity(selected_gps);
    g.have_vz = dal.gps_have_vertical_velocity(selected_gps);
    g.corrected = false;

    // The accuracies follow a decaying peak: worse reports count at once, better ones only
    // gradually. After 200 ms k is 0.04, so 2.0 decays to 1.92 and a report of 0.5 leaves 1.92. A
    // gap of 5 s or more discards the old value. The noise parameter is the outermost bound and
    // overrides the cap.
    const float k = constrain_float(0.0002f * float(since_last_ms), 0.0f, 1.0f);
    float report = 0.0f;
    gpsSpdAccuracy *= 1.0f - k;
    if (dal.gps_speed_accuracy(selected_gps, report)) {
        gpsSpdAccuracy = fmaxf(fminf(fmaxf(gpsSpdAccuracy, report), 50.0f), frontend->_gpsHorizVelNoise.get());
    }
    gpsPosAccuracy *= 1.0f - k;
    if (dal.gps_horizontal_accuracy(selected_gps, report)) {
        gpsPosAccuracy = fmaxf(fminf(fmaxf(gpsPosAccuracy, report), 100.0f), frontend->_gpsHorizPosNoise.get());
    }
    gpsHgtAccuracy *= 1.0f - k;
    if (dal.gps_vertical_accuracy(selected_gps, report)) {
        gpsHgtAccuracy = fmaxf(fminf(fmaxf(gpsHgtAccuracy, report), 100.0f), 1.5f * frontend->_gpsHorizPosNoise.get());
    }

    const uint8_t sats = dal.gps_num_sats(selected_gps);
    gpsNoiseScaler = sats >= 6 ? 1.0f : (sats == 5 ? 1.4f : 2.0f);
    // Without absolute aiding the scaler is 2 whatever the satellite count.
    if (PV_AidingMode != AID_MODE::AID_ABSOLUTE) {
        gpsNoiseScaler = 2.0f;
    }
    useGpsVertVel = g.have_vz && frontend->sources().useVelZSource(ZV_NavEKF_Source::SourceZ::GPS);

    calcGpsGoodToAlign();
    calcGpsGoodForFlight();
    if (!gpsGoodToAlign) {
        return;
    }
    const Location gpsloc = dal.gps_location(selected_gps);
    if (!validOrigin) {
        Location origin = gpsloc;
        if (inFlight) {
            // Position is positive down and altitude is in centimetres: 20 m above the start, z is
            // -20 and the origin is set 2000 cm below the fix.
            origin.alt += int32_t(100.0f * stateStruct.position.z);
        }
        if (!setOriginLLH(origin)) {
            INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
            return;
        }
        alignMagStateDeclination();
        // Adding the down position to the GPS altitude gives the altitude of zero height: 120 m
        // with z at -5 gives 115, from which this fix reads back as 5 m.
        ekfGpsRefHgt = double(gpsloc.alt) / 100 + double(outputDataNew.position.z);
        ekfOriginHgtVar = sq(gpsHgtAccuracy);
        if (!have_table_earth_field && dal.compass_have_scale_factor(magSelectIndex) &&
            dal.compass_auto_declination_enabled()) {
            getEarthFieldTable(gpsloc);
            if (frontend->_mag_ef_limit.get() > 0) {
                stateStruct.earth_magfield = table_earth_field_ga;
            }
        }
    }
    g.lat = gpsloc.lat;
    g.lng = gpsloc.lng;
    // Bit 4 measures height from the origin's own altitude; otherwise the separate reference
    // height is used. The subtraction is done before narrowing to float, which preserves
    // resolution at large altitudes.
    if ((frontend->_originHgtMode.get() & 4) != 0) {
        g.hgt = 0.01f * float(gpsloc.alt - EKF_origin.alt);
    } else {
        g.hgt = float(double(gpsloc.alt) / 100 - ekfGpsRefHgt);
    }
    storedGPS.push(g);
    gpsDataNew = g;
    haveGpsDataNew = true;
    gpsIsInUse = true;
}

// Only the lower end of the stamp is clamped: a sample older than the delayed horizon is moved up
// to it.
void VodUVA3_core::readBaroData()
{
    const uint32_t update_ms = dal.baro_last_update(selected_baro);
    if (int32_t(update_ms - lastBaroReceived_ms) <= int32_t(frontend->sensorIntervalMin_ms)) {
        return;
    }
    lastBaroReceived_ms = update_ms;
    baro_elements b;
    b.hgt = dal.baro_altitude(selected_baro);
    int32_t t = int32_t(update_ms - uint32_t(frontend->_hgtDelay_ms.get()) - localFilterTimeStep_ms / 2);
    if (t - int32_t(imuDataDelayed.time_ms) < 0) {
        t = int32_t(imuDataDelayed.time_ms);
    }
    b.time_ms = uint32_t(t);
    storedBaro.push(b);
}

// Resets without fusion: velocity and position start at rest at the origin, height at the
// barometer's.
void VodUVA3_core::ResetVelocity()
{
    // Clearing rows and columns removes the correlations with all other states, and the variances
    // too, so each branch below must set P[4][4] and P[5][5].
    zeroRows(P, 4, 5);
    zeroCols(P, 4, 5);
    if (PV_AidingMode != AID_MODE::AID_ABSOLUTE) {
        stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
        P[4][4] = P[5][5] = sq(frontend->_gpsHorizVelNoise.get());
    } else if (imuSampleTime_ms - lastTimeGpsReceived_ms < 250 && haveGpsDataNew) {
        // Works on a copy, so the antenna correction does not alter the stored fix, which
        // ResetPosition corrects in its own copy.
        gps_elements newest = gpsDataNew;
        CorrectGPSForAntennaOffset(newest);
        stateStruct.velocity.x = newest.vel.x;
        stateStruct.velocity.y = newest.vel.y;
        P[4][4] = P[5][5] = sq(fmaxf(frontend->_gpsHorizVelNoise.get(), gpsSpdAccuracy));
    } else {
        stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
        // With no recent fix, a variance of 625 marks the zero velocity as barely known, so the
        // next measurement can pull it strongly.
        P[4][4] = P[5][5] = sq(25.0f);
    }
    velTimeout = false;
    lastVelPassTime_ms = imuSampleTime_ms;
    // The history is overwritten as well; old velocities left in it would disagree with the reset
    // state.
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].velocity.x = stateStruct.velocity.x;
        storedOutput[i].velocity.y = stateStruct.velocity.y;
    }
    outputDataNew.velocity.x = outputDataDelayed.velocity.x = stateStruct.velocity.x;
    outputDataNew.velocity.y = outputDataDelayed.velocity.y = stateStruct.velocity.y;
}

// Uses the last known position without absolute aiding, a GPS fix less than 250 ms old with it,
// and otherwise leaves the position as it is.
void VodUVA3_core::ResetPosition()
{
    const float p77 = P[7][7], p88 = P[8][8];
    zeroRows(P, 7, 8);
    zeroCols(P, 7, 8);
    // Absolute aiding without a fresh fix keeps the position, and with it what was known of
    // its uncertainty: a reset must not report a position it never took as exact.
    P[7][7] = p77;
    P[8][8] = p88;
    if (PV_AidingMode != AID_MODE::AID_ABSOLUTE) {
        stateStruct.position.x = lastKnownPositionNE.x;
        stateStruct.position.y = lastKnownPositionNE.y;
        P[7][7] = P[8][8] = sq(frontend->_gpsHorizPosNoise.get());
    } else if (imuSampleTime_ms - lastTimeGpsReceived_ms < 250 && validOrigin && haveGpsDataNew) {
        gps_elements newest = gpsDataNew;
        CorrectGPSForAntennaOffset(newest);
        Location gpsloc = EKF_origin;
        gpsloc.lat = newest.lat;
        gpsloc.lng = newest.lng;
        const Vector2f posNE = EKF_origin.get_distance_NE(gpsloc);
        // Carries the fix to the delayed horizon: 80 ms at 10 m/s adds 0.8 m. The value is signed
        // because a fix may be newer than the horizon, in which case it is moved back.
        const float lead_s = 0.001f * float(int32_t(imuDataDelayed.time_ms - newest.time_ms));
        stateStruct.position.x = posNE.x + newest.vel.x * lead_s;
        stateStruct.position.y = posNE.y + newest.vel.y * lead_s;
        P[7][7] = P[8][8] = sq(fmaxf(frontend->_gpsHorizPosNoise.get(), gpsPosAccuracy));
    }
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.x = stateStruct.position.x;
        storedOutput[i].position.y = stateStruct.position.y;
    }
    outputDataNew.position.x = outputDataDelayed.position.x = stateStruct.position.x;
    outputDataNew.position.y = outputDataDelayed.position.y = stateStruct.position.y;
    posTimeout = false;
    lastPosPassTime_ms = imuSampleTime_ms;
}

// Shifts the output states by the same delta instead of overwriting them, which keeps their
// offsets from the filter state. The covariance is left alone.
void VodUVA3_core::ResetPositionD(float posD)
{
    const float delta = posD - stateStruct.position.z;
    stateStruct.position.z = posD;
    outputDataNew.position.z += delta;
    vertCompFiltState_pos = outputDataNew.position.z;
    outputDataDelayed.position.z += delta;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.z += delta;
    }
}

// Sets height from hgtMea, negated because position is positive down, and writes the same value
// into the whole output history. Vertical velocity is handled with it, as both feed the vertical
// complementary filter.
void VodUVA3_core::ResetHeight()
{
    stateStruct.position.z = -hgtMea;
    outputDataNew.position.z = outputDataDelayed.position.z = stateStruct.position.z;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.z = stateStruct.position.z;
    }
    vertCompFiltState_pos = stateStruct.position.z;
    // The ground lies the sensor's clearance below the vehicle at rest, and never above it.
    const float terrainAtRest = rngOnGnd - hgtMea;
    // With a clearance of 0.1 and a height of 5, the vehicle is at -5 and the ground at -4.9. Down
    // is positive, so in the air fmaxf keeps a terrain estimate that already lies lower.
    terrainState_ = onGround ? terrainAtRest : fmaxf(terrainState_, terrainAtRest);
    hgtTimeout = false;
    lastHgtPassTime_ms = imuSampleTime_ms;
    zeroRows(P, 9, 9);
    zeroCols(P, 9, 9);
    P[9][9] = posDownObsNoise;
    // In the air a fresh GPS climb rate is the best vertical velocity there is.
    const bool gpsClimbRate = (gpsIsInUse || badIMUdata) &&
                              frontend->sources().useVelZSource(ZV_NavEKF_Source::SourceZ::GPS) && haveGpsDataNew &&
                              gpsDataNew.have_vz && imuDataDelayed.time_ms - gpsDataDelayed.time_ms < 500;
    // In flight without a usable GPS climb rate the vertical velocity is kept, though its variance
    // is still reset below.
    if (inFlight && gpsClimbRate) {
        stateStruct.velocity.z = gpsDataNew.vel.z;
    } else if (onGround) {
        stateStruct.velocity.z = 0.0f;
    }
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].velocity.z = stateStruct.velocity.z;
    }
    outputDataNew.velocity.z = outputDataDelayed.velocity.z = stateStruct.velocity.z;
    vertCompFiltState_vel = stateStruct.velocity.z;
    zeroRows(P, 6, 6);
    zeroCols(P, 6, 6);
    P[6][6] = sq(frontend->_gpsVertVelNoise.get());
    vertVelVarClipCounter = 0;
}

void VodUVA3_core::getEarthFieldTable(const Location &loc)
{
    table_earth_field_ga = ZV_Declination::get_earth_field_ga(loc);
    // Location holds degrees times 1e7, while the lookup takes and returns degrees; the stored
    // declination is in radians.
    table_declination = radians(ZV_Declination::get_declination(float(loc.lat) * 1.0e-7f, float(loc.lng) * 1.0e-7f));
    have_table_earth_field = true;
}

// Refreshes the table at the estimated position, the origin moved by the north and east offsets.
// It needs a table loaded earlier and GPS in use, since that position is otherwise no basis for a
// lookup.
void VodUVA3_core::checkUpdateEarthField()
{
    if (have_table_earth_field && (filterStatus & USING_GPS) != 0) {
        Location loc = EKF_origin;
        loc.offset(stateStruct.position.x, stateStruct.position.y);
        getEarthFieldTable(loc);
    }
}

// Holds each earth field component within a band around the table value. A limit of 50 becomes
// 0.05 gauss, so a table value of 0.21 allows 0.16 to 0.26. The table must be loaded before this
// is called, as that is not checked here.
void VodUVA3_core::MagTableConstrain()
{
    const float limit_ga = float(frontend->_mag_ef_limit.get()) * 0.001f;
    for (uint8_t i = 0; i < 3; i++) {
        stateStruct.earth_magfield[i] = constrain_float(stateStruct.earth_magfield[i], table_earth_field_ga[i] - limit_ga,
                                                        table_earth_field_ga[i] + limit_ga);
    }
}

// Called once per completed step, after the delayed sample has been set, because it reads its
// intervals. The first call seeds minimum and maximum with the same values, as a minimum starting
// at zero would never move.
void VodUVA3_core::updateTimingStatistics()
{
    const float dA = imuDataDelayed.delAngDT;
    const float dV = imuDataDelayed.delVelDT;
    if (timing.count == 0) {
        timing.dtIMUavg_min = timing.dtIMUavg_max = dtIMUavg;
        timing.dtEKFavg_min = timing.dtEKFavg_max = dtEkfAvg;
        timing.delAngDT_min = timing.delAngDT_max = dA;
        timing.delVelDT_min = timing.delVelDT_max = dV;
    } else {
        timing.dtIMUavg_min = fminf(timing.dtIMUavg_min, dtIMUavg);
        timing.dtIMUavg_max = fmaxf(timing.dtIMUavg_max, dtIMUavg);
        timing.dtEKFavg_min = fminf(timing.dtEKFavg_min, dtEkfAvg);
        timing.dtEKFavg_max = fmaxf(timing.dtEKFavg_max, dtEkfAvg);
        timing.delAngDT_min = fminf(timing.delAngDT_min, dA);
        timing.delAngDT_max = fmaxf(timing.delAngDT_max, dA);
        timing.delVelDT_min = fminf(timing.delVelDT_min, dV);
        timing.delVelDT_max = fmaxf(timing.delVelDT_max, dV);
    }
    timing.count++;
}
