/*
 * Runs one lane of the navigation filter, from sizing its buffers to answering queries.
 * setup_core() has to succeed first, and InitialiseFilterBootstrap() is then called until it
 * returns true. After that, UpdateFilter() predicts and fuses on delayed IMU data, so that late
 * measurements meet the states of their own time, and calcOutputStates() serves the present.
 * Attitude, velocity and position queries read the output states, while bias and wind queries read
 * the delayed filter states. The large work matrices are shared by all lanes, so lanes must be
 * updated one after another and not in parallel.
 */
#include "estimation/ekf/VodUVA3_core.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"

// One set of work matrices for all lanes. InitialiseVariables() of one lane clears KH, KHP and
// nextP for the others too, so nothing in them may be relied on once another lane has run.
NavEKF_core_common::Matrix24 NavEKF_core_common::KH;
NavEKF_core_common::Matrix24 NavEKF_core_common::KHP;
NavEKF_core_common::Matrix24 NavEKF_core_common::nextP;
float NavEKF_core_common::Kfusion[28];

namespace {

// The same step in seconds and in milliseconds; the two must be changed together.
constexpr float EKF_TARGET_DT = 0.012f;
constexpr uint8_t EKF_TARGET_DT_MS = 12;
constexpr uint32_t GSF_MEMORY_NEEDED = 1880;
// Limits the GPS lag before it sizes the buffers. At the limit, the lag asks for 250 / 12 + 1 = 21
// IMU slots.
constexpr uint16_t MAX_SENSOR_DELAY_MS = 250;
constexpr uint32_t BOOTSTRAP_DELAY_MS = 1000;

template <typename T>
constexpr T max_of(T a, T b) { return a > b ? a : b; }
template <typename T>
constexpr T min_of(T a, T b) { return a < b ? a : b; }

} // namespace

// Both ends are included: first 10 and last 12 clear three floats. The count is unsigned, so last
// must not lie below first.
void NavEKF_core_common::zero_range(float *row, uint8_t first, uint8_t last)
{
    memset(&row[first], 0, sizeof(float) * (unsigned(last) - first + 1));
}

VodUVA3_core::VodUVA3_core(VodUVA3 *_frontend) : frontend(_frontend), dal(ZV::dal())
{
    memset(&P[0][0], 0, sizeof(P));
    for (auto &b : inactiveBias) {
        b.gyro_bias.zero();
        b.accel_bias.zero();
    }
}

VodUVA3_core::~VodUVA3_core()
{
    // Null when the run mask leaves this lane out, and deleting null does nothing.
    delete yawEstimator;
}

// Allocates what the lane needs and returns false if something is not available yet or memory runs
// out. The lane must not be used until a call has returned true. A repeated call runs the buffer
// setup again but keeps a yaw estimator that already exists.
bool VodUVA3_core::setup_core(uint8_t _imu_index, uint8_t _core_index)
{
    imu_index = gyro_index_active = accel_index_active = _imu_index;
    core_index = _core_index;

    // The rate is a divisor below, so zero has to be turned away first.
    const uint16_t loop_rate = dal.ins_loop_rate_hz();
    if (loop_rate == 0) {
        return false;
    }
    // The filter step is never shorter than 12 ms: a 400 Hz loop (2.5 ms) gives 0.012, while a 50
    // Hz loop gives 0.02.
    dtEkfAvg = fmaxf(1.0f / loop_rate, EKF_TARGET_DT);

    // Finds the longest delay that the buffers must bridge. Starting from one filter step means
    // that a zero or negative delay parameter has no effect.
    int maxTimeDelay_ms = max_of(int(EKF_TARGET_DT_MS), int(frontend->_hgtDelay_ms.get()));
    maxTimeDelay_ms = max_of(maxTimeDelay_ms, int(frontend->_flowDelay_ms.get()));
    maxTimeDelay_ms = max_of(maxTimeDelay_ms, int(frontend->_rngBcnDelay_ms.get()));
    maxTimeDelay_ms = max_of(maxTimeDelay_ms, int(frontend->magDelay_ms));

    if (frontend->sources().usingGPS()) {
        float lag_sec = 0.0f;
        // Without a known lag the buffers cannot be sized, so setup stops here. The message comes
        // at most once in 10 s, and not in the first 10 s of running. Its severity number falls
        // from 6 to 4 after 15 s and to 3 after 30 s, lower being more urgent.
        if (!dal.gps_lag(selected_gps, lag_sec)) {
            const uint32_t now = dal.millis();
            if (now > 10000 && now - lastInitFailReport_ms > 10000) {
                lastInitFailReport_ms = now;
                const uint8_t severity = now <= 15000 ? 6 : (now <= 30000 ? 4 : 3);
                ZV_HAL::send_status_text(severity, "EKF3 waiting for GPS config data");
            }
            return false;
        }
        // The limit is applied before the conversion to int, so an absurdly large lag cannot
        // overflow it.
        const int lag_ms = int(fminf(lag_sec * 1000.0f, float(MAX_SENSOR_DELAY_MS)));
        maxTimeDelay_ms = max_of(maxTimeDelay_ms, lag_ms);
    }

    // A delay of 220 ms gives 220 / 12 + 1 = 19 slots, which span 228 ms.
    imu_buffer_length = uint8_t(maxTimeDelay_ms / EKF_TARGET_DT_MS + 1);
    // Observations get half the delay again as margin. For 220 ms that is (220 + 110) / 50 + 1 = 7
    // slots, and the count never exceeds that of the IMU buffer.
    const int half_delay = (maxTimeDelay_ms + 1) / 2;
    obs_buffer_length = uint8_t(min_of((maxTimeDelay_ms + half_delay) / frontend->sensorIntervalMin_ms + 1,
                                       int(imu_buffer_length)));

    if (!storedGPS.init(obs_buffer_length) || !storedMag.init(obs_buffer_length) ||
        !storedBaro.init(obs_buffer_length)) {
        return false;
    }
    // The optional sensors' buffers are allocated only when in use, yet InitialiseVariables()
    // resets them all. Their reset() must therefore cope with a buffer that never had init()
    // called.
    if (frontend->sources().gps_yaw_enabled() && !storedYawAng.init(obs_buffer_length)) {
        return false;
    }
    if (dal.airspeed() != nullptr && !storedTAS.init(obs_buffer_length)) {
        return false;
    }
    if (dal.rangefinder() != nullptr && !storedRange.init(obs_buffer_length)) {
        return false;
    }
    if (dal.opticalflow_enabled() && !storedOF.init(obs_buffer_length)) {
        return false;
    }
    if (!storedIMU.init(imu_buffer_length) || !storedOutput.init(imu_buffer_length)) {
        return false;
    }

    // The null test keeps a repeated setup from leaking the first estimator.
    if (yawEstimator == nullptr && (frontend->_gsfRunMask.get() & (1 << core_index)) != 0) {
        if (dal.available_memory() < GSF_MEMORY_NEEDED) {
            ZV_HAL::send_status_text(2, "EKF3 IMU%u GSF: not enough memory", unsigned(imu_index));
            return false;
        }
        // The nothrow form returns null on failure, which lets this lane report the problem and
        // fail in an orderly way.
        yawEstimator = new (std::nothrow) EKFGSF_yaw();
        if (yawEstimator == nullptr) {
            ZV_HAL::send_status_text(2, "EKF3 IMU%uGSF: allocation failed", unsigned(imu_index));
            return false;
        }
    }
    return true;
}

// Puts the lane back to its state before alignment. The bootstrap calls it and then sets attitude,
// velocity and position, so whatever is set before this call is lost.
void VodUVA3_core::InitialiseVariables()
{
    localFilterTimeStep_ms = uint8_t(fmaxf(float(EKF_TARGET_DT_MS), 1000.0f * dal.ins_loop_delta_t()));
    // Read early because many timers below are copied from it. Starting them at the present makes
    // their ages count from the reset and not from boot.
    imuSampleTime_ms = dal.millis();
    lastTimeGpsReceived_ms = 0;
    lastBaroReceived_ms = imuSampleTime_ms;
    lastOneHzTime_ms = 0;
    ekfStartTime_ms = imuSampleTime_ms;
    dtIMUavg = dal.ins_loop_delta_t();
    dtEkfAvg = EKF_TARGET_DT;
    dt = 0.0f;
    memset(&P[0][0], 0, sizeof(P));
    memset(&KH[0][0], 0, sizeof(KH));
    memset(&KHP[0][0], 0, sizeof(KHP));
    memset(&nextP[0][0], 0, sizeof(nextP));
    prevTnb.zero();
    // Clears the states as raw floats, which leaves an all-zero quaternion that is no rotation.
    // InitialiseVariablesMag() sets the quaternion up again at the end.
    memset(stateArray(), 0, sizeof(stateStruct));
    // A variance of about 39.5 rad², a full turn squared, stands for a tilt that is not known at
    // all.
    tiltErrVariance = sq(ZV_2PI);
    tiltAlignComplete = false;
    yawAlignComplete = false;
    stateIndexLim = 23;
    inhibitWindStates = inhibitMagStates = lastInhibitMagStates = true;
    inhibitDelAngBiasStates = inhibitDelVelBiasStates = true;
    needMagBodyVarReset = needEarthBodyVarReset = false;
    for (uint8_t i = 0; i < 3; i++) {
        dvelBiasAxisInhibit[i] = false;
        dvelBiasAxisVarPrev[i] = 0.0f;
    }
    vertVelVarClipCounter = 0;
    hgtRate = 0.0f;
    PV_AidingMode = PV_AidingModePrev = AID_MODE::AID_NONE;
    onGround = prevOnGround = true;
    inFlight = false;
    badIMUdata = false;
    badImuSeen = false;
    lastBadImuEval_ms = lastGoodImuEval_ms = 0;
    velDotNED.zero();
    velDotNEDfilt.zero();
    accNavMag = accNavMagHoriz = 0.0f;

    outputDataNew = output_elements{};
    outputDataDelayed = output_elements{};
    delAngCorrection.zero();
    velErrintegral.zero();
    posErrintegral.zero();
    badImuVelErrIntegral = 0.0f;
    vertCompFiltState_pos = vertCompFiltState_vel = vertCompFiltState_acc = 0.0f;
    velOffsetNED.zero();
    posOffsetNED.zero();
    outputTrackError.zero();
    validOrigin = false;
    ekfGpsRefHgt = 0.0;
    ekfOriginHgtVar = 0.0f;

    imuDataDownSampledNew = imu_elements{};
    imuQuatDownSampleNew.initialise();
    framesSincePredict = 0;
    // A reset must never leave the GPS noise at zero: that would be fusion without noise.
    gpsNoiseScaler = 1.0f;
    gpsSpdAccuracy = gpsPosAccuracy = gpsHgtAccuracy = 0.0f;
    gpsDataToFuse = false;
    gpsIsInUse = false;
    haveGpsDataNew = false;
    faultStatus = 0;
    filterStatus = 0;
    quatNanSeen = velNanSeen = false;
    // Horizontal position and velocity count as timed out until something has been fused, whereas
    // height does not.
    posTimeout = velTimeout = true;
    hgtTimeout = false;
    lastPosPassTime_ms = lastVelPassTime_ms = lastHgtPassTime_ms = imuSampleTime_ms;
    lastKnownPositionNE.zero();
    velTestRatio = posTestRatio = hgtTestRatio = 0.0f;
    for (uint8_t i = 0; i < 6; i++) {
        velPosObs[i] = innovVelPos[i] = varInnovVelPos[i] = 0.0f;
    }
    baroHgtOffset = 0.0f;
    hgtInnovFiltState = 0.0f;
    // The current and previous source start out equal, so that a reset does not look like a change
    // of height source.
    activeHgtSource = prevHgtSource = uint8_t(frontend->sources().getPosZSource());
    motorsArmed = prevMotorsArmed = false;

    storedIMU.reset();
    imuSamplesSinceReset = 0;
    storedOutput.reset();
    storedGPS.reset();
    storedBaro.reset();
    storedYawAng.reset();
    storedTAS.reset();
    storedRange.reset();
    storedOF.reset();
    rangeDataToFuse = false;
    memset(storedRngMeas, 0, sizeof(storedRngMeas));
    memset(storedRngMeasTime_ms, 0, sizeof(storedRngMeasTime_ms));
    rngMeasIndex[0] = rngMeasIndex[1] = 0;
    lastRngMeasTime_ms = rngValidMeaTime_ms = 0;
    rangeDataNew = range_elements{};
    // Position is zero by now, so the terrain starts rngOnGnd below the vehicle (down is
    // positive). This must stay after the states have been cleared.
    terrainState_ = stateStruct.position.z + rngOnGnd;
    inhibitGndState = true;
    prevPosN = prevPosE = 0.0f;
    timeAtLastAuxEKF_ms = imuSampleTime_ms;
    gndHgtValidTime_ms = 0;
    flowDataValid = gndOffsetValid = false;
    flowValidMeaTime_ms = 0;
    prevFlowFuseTime_ms = 0;
    flowFusionAnnounced = flowFusionDelayed = false;
    tasDataToFuse = false;
    lastTasReceived_ms = 0;
    lastTasPassTime_ms = lastTasFailTime_ms = 0;
    prevTasStep_ms = prevBetaDragStep_ms = imuSampleTime_ms;
    airSpdFusionDelayed = sideSlipFusionDelayed = false;
    lastGpsYawReceived_ms = 0;
    lastSeenGpsYaw_ms = imuSampleTime_ms;
    lastGpsYawFuse_ms = 0;
    yawFallbackActive = magLearnedFromGps = false;
    magLearnGoodCount = 0;
    yawSourceLast = frontend->sources().getYawSource();
    yawSourceReset = false;
    strncpy(prearm_fail_string, "EKF3 still initialising", sizeof(prearm_fail_string) - 1);
    InitialiseVariablesMag();
}

// Resets the compass and yaw state, and the attitude quaternion with it. The bootstrap therefore
// computes the tilt only after this has run.
void VodUVA3_core::InitialiseVariablesMag()
{
    lastMagUpdate_us = 0;
    lastMagRead_ms = 0;
    compassLearning_ms = 0;
    inhibitMagStates = true;
    magSelectIndex = dal.compass_first_usable();
    allMagSensorsFailed = false;
    magTimeout = false;
    stateStruct.quat.initialise();
    storedMag.reset();
    storedYawAng.reset();
    have_table_earth_field = false;
    innovMag.zero();
    varInnovMag.zero();
    magTestRatioX = magTestRatioY = magTestRatioZ = yawTestRatio = 0.0f;
    table_earth_field_ga.zero();
    table_declination = 0.0f;
    yawAlignDeclination = 0.0f;
    magFieldLearned = false;
    finalInflightYawInit = finalInflightMagInit = false;
    magStateResetRequest = false;
    needMagBodyVarReset = needEarthBodyVarReset = false;
}

// Sets the four flags together and then the index limit. Code that clears a flag on its own must
// call updateStateIndexLim() as well, or the covariance work could stop short of the newly enabled
// states.
void VodUVA3_core::setInhibits(bool dAngBias, bool dVelBias, bool mag, bool wind)
{
    inhibitDelAngBiasStates = dAngBias;
    inhibitDelVelBiasStates = dVelBias;
    inhibitMagStates = mag;
    inhibitWindStates = wind;
    updateStateIndexLim();
}

// The highest state that the covariance work must cover, from the inhibited groups.
void VodUVA3_core::updateStateIndexLim()
{
    // Tested from the highest group down, because the limit is a single index. With wind active
    // and the magnetic states inhibited it is still 23, so inhibited states below the limit remain
    // in range.
    if (!inhibitWindStates) {
        stateIndexLim = 23;
    } else if (!inhibitMagStates) {
        stateIndexLim = 21;
    } else if (!inhibitDelVelBiasStates) {
        stateIndexLim = 15;
    } else if (!inhibitDelAngBiasStates) {
        stateIndexLim = 12;
    } else {
        stateIndexLim = 9;
    }
}

// Keeps the raw sample beside the bias-corrected increments. The corrections use the gyro and
// accelerometer numbers stored in the sample, since the active sensor may have changed after it
// was buffered.
void VodUVA3_core::setDelayedImu(const imu_elements &imu)
{
    imuDataDelayed = imu;
    delAngCorrected = imu.delAng;
    delVelCorrected = imu.delVel;
    correctDeltaAngle(delAngCorrected, imu.delAngDT, imu.gyro_index);
    correctDeltaVelocity(delVelCorrected, imu.delVelDT, imu.accel_index);
}

// Meant to be called repeatedly. It returns true only when the states are initialised and the IMU
// buffer is ready, so the call that does the initialising still returns false.
bool VodUVA3_core::InitialiseFilterBootstrap()
{
    update_sensor_selection();

    // A vehicle that flies forward must have a status of at least 3, the level that getLLH()
    // treats as a 3D fix. Losing it while the IMU buffer is still filling sends the lane back to
    // the start.
    if (dal.get_fly_forward() && dal.gps_status(selected_gps) < 3) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "EKF3 init failure: No GPS lock");
        statesInitialised_ = false;
        return false;
    }

    // These reads come before the early returns, because they refill the IMU buffer that
    // InitialiseVariables() has emptied.
    readIMUData();
    readMagData();
    readGpsData();
    readGpsYawData();
    readBaroData();

    if (statesInitialised_) {
        return imuBufferReady();
    }

    // The first call only starts the one-second wait. The flag is not cleared by
    // InitialiseVariables(), so a later forced reset does not wait again.
    if (!firstInitAttempted) {
        firstInitAttempted = true;
        firstInitTime_ms = dal.millis();
        return false;
    }
    if (dal.millis() - firstInitTime_ms < BOOTSTRAP_DELAY_MS) {
        return false;
    }

    InitialiseVariables();

    // Tilt from the accelerometer at rest: gravity measured as a specific force points up.
    Vector3f initAccVec = dal.ins_accel(accel_index_active);
    float roll = 0.0f, pitch = 0.0f;
    // A zero vector cannot be normalised, so roll and pitch then stay at 0. At rest and level, the
    // vector (0, 0, -1) gives 0 for both; with the nose 30 degrees up, x is 0.5 and the pitch is
    // 30 degrees.
    if (initAccVec.length() > 0.001f) {
        initAccVec.normalize();
        pitch = safe_asin(initAccVec.x);
        roll = atan2f(-initAccVec.y, -initAccVec.z);
    }
    // The accelerometer says nothing about heading, so yaw starts at 0 and yawAlignComplete stays
    // false.
    stateStruct.quat.from_euler(roll, pitch, 0.0f);
    // The quaternion turns body into NED, and prevTnb is the opposite rotation, hence the inverse.
    stateStruct.quat.inverse().rotation_matrix(prevTnb);

    stateStruct.velocity.zero();
    stateStruct.position.zero();
    stateStruct.gyro_bias.zero();
    stateStruct.accel_bias.zero();
    stateStruct.earth_magfield.zero();
    stateStruct.body_magfield.zero();
    stateStruct.wind_vel.zero();
    ResetVelocity();
    ResetPosition();
    // ResetHeight() takes no arguments, so the measurement and its variance are put in place
    // first.
    hgtMea = dal.baro_altitude(selected_baro);
    posDownObsNoise = sq(frontend->_baroAltNoise.get());
    ResetHeight();

    // No origin exists yet, so home's latitude stands in. setOriginLLH() computes the rate again
    // from the origin.
    calcEarthRateNED(earthRateNED, dal.get_home().lat);
    CovarianceInit();
    StoreOutputReset();
    statesInitialised_ = true;
    // Biases learned before a forced reset must not return when another sensor is selected.
    for (auto &b : inactiveBias) {
        b.gyro_bias.zero();
        b.accel_bias.zero();
    }
    ZV_HAL::send_status_text(6, "EKF3 IMU%u initialised", unsigned(imu_index));
    return false;
}

// Does nothing until the bootstrap has initialised the states. The predict argument is only
// stored, as startPredictEnabled, and the fusion block runs when runUpdates is set and the IMU
// buffer is ready.
void VodUVA3_core::UpdateFilter(bool predict)
{
    startPredictEnabled = predict;
    if (!statesInitialised_) {
        return;
    }
    fill_scratch_variables();
    update_sensor_selection();
    controlFilterModes();
    readIMUData();

    if (runUpdates && imuBufferReady()) {
        // States and covariance are carried forward first, because the fusion steps correct that
        // prediction.
        UpdateStrapdownEquationsNED();
        CovariancePrediction(nullptr);
        // The yaw estimator is given GPS velocity, so it is run only when GPS is the chosen source
        // of horizontal velocity.
        const bool gsfVelocity = frontend->sources().getVelXYSource() == ZV_NavEKF_Source::SourceXY::GPS;
        if (yawEstimator != nullptr && gsfVelocity) {
            yawEstimator->update(imuDataDelayed.delAng, imuDataDelayed.delVel, imuDataDelayed.delAngDT,
                                 imuDataDelayed.delVelDT, EKFGSF_run_filterbank, 0.0f);
        }
        SelectMagFusion();
        SelectVelPosFusion();
        SelectFlowFusion();
        SelectTasFusion();
        SelectBetaDragFusion();
        if (yawEstimator != nullptr && gsfVelocity && gpsDataToFuse) {
            // The reported accuracy is 0 after a reset, so the parameter is its floor: 0.1
            // reported against 0.3 configured gives 0.3.
            yawEstimator->fuseVelData(gpsDataDelayed.vel.xy(), fmaxf(gpsSpdAccuracy, frontend->_gpsHorizVelNoise.get()));
        }
        updateFilterStatus();
        // The unsigned subtraction stays correct when the millisecond clock wraps.
        if (imuSampleTime_ms - lastOneHzTime_ms >= 1000) {
            lastOneHzTime_ms = imuSampleTime_ms;
            moveEKFOrigin();
            checkUpdateEarthField();
        }
    }
    // Outside the block, so it is called even when no fusion step is due.
    calcOutputStates();

    // A lane that stays unhealthy on the ground starts again.
    if (filterStatus != 0) {
        // Any set status bit counts here, and healthy() is not consulted.
        lastHealthyTime_ms = dal.millis();
    } else if (lastHealthyTime_ms != 0 && dal.millis() - lastHealthyTime_ms > 5000 && !dal.get_armed()) {
        // Reached after more than 5 s with no status bit, while disarmed. A zero time means that
        // no status has been seen since the last reset, so clearing it below keeps the reset from
        // repeating every cycle.
        ZV_HAL::send_status_text(4, "EKF3 IMU%u forced reset", unsigned(imu_index));
        lastHealthyTime_ms = 0;
        // Must be false before the call, or the bootstrap would keep the old states.
        statesInitialised_ = false;
        InitialiseFilterBootstrap();
    }
}

bool VodUVA3_core::healthy() const
{
    if (getFilterFaults() != 0 || !imuBufferReady()) {
        return false;
    }
    // One or two failing ratios are tolerated; velocity, position and height must all exceed 1
    // together.
    if (velTestRatio > 1.0f && posTestRatio > 1.0f && hgtTestRatio > 1.0f) {
        return false;
    }
    if (imuSampleTime_ms - ekfStartTime_ms < 1000) {
        return false;
    }
    // On the ground without aiding the position should hold still. The horizontal test is a circle
    // of radius 1: innovations of 0.8 and 0.7 give 0.64 + 0.49 = 1.13 and fail, though each is
    // below 1.
    if (onGround && PV_AidingMode == AID_MODE::AID_NONE &&
        (sq(innovVelPos[3]) + sq(innovVelPos[4]) > 1.0f || fabsf(hgtInnovFiltState) > 1.0f)) {
        return false;
    }
    return true;
}

void VodUVA3_core::getEulerAngles(Vector3f &euler) const
{
    // The autopilot board's attitude, seen as the vehicle body's through the trim.
    Matrix3f Tbn;
    outputDataNew.quat.rotation_matrix(Tbn);
    const Matrix3f vehicle = Tbn * dal.get_rotation_vehicle_body_to_autopilot_body();
    vehicle.to_euler(&euler.x, &euler.y, &euler.z);
}

// The product applies the right-hand matrix first: vehicle body to autopilot body, then to NED.
// Swapping the factors would give a different rotation.
void VodUVA3_core::getRotationBodyToNED(Matrix3f &mat) const
{
    outputDataNew.quat.rotation_matrix(mat);
    mat = mat * dal.get_rotation_vehicle_body_to_autopilot_body();
}

void VodUVA3_core::getVelNED(Vector3f &vel) const
{
    vel = outputDataNew.velocity + velOffsetNED;
}

// Writes posNE even when it returns false, so the caller has to check the result before using the
// value.
bool VodUVA3_core::getPosNE(Vector2f &posNE) const
{
    posNE = (outputDataNew.position + posOffsetNED).xy();
    return validOrigin;
}

bool VodUVA3_core::getPosD(float &posD) const
{
    posD = outputDataNew.position.z + posOffsetNED.z;
    return validOrigin;
}

bool VodUVA3_core::getHAGL(float &hagl) const
{
    // Both terms are positive downwards: terrain at 5 and the vehicle at -20 give a height of 25.
    // The value is written whether or not it is valid.
    hagl = terrainState_ - outputDataNew.position.z - posOffsetNED.z;
    return !hgtTimeout && gndOffsetValid && healthy();
}

bool VodUVA3_core::getWind(Vector3f &wind) const
{
    // The filter has only two wind states, so the vertical component is always 0.
    wind = Vector3f(stateStruct.wind_vel.x, stateStruct.wind_vel.y, 0.0f);
    return !inhibitWindStates;
}

bool VodUVA3_core::getAirSpdVec(Vector3f &vel) const
{
    // Without aiding the velocity is a guess, and so is any airspeed made from it.
    if (PV_AidingMode == AID_MODE::AID_NONE) {
        return false;
    }
    vel = outputDataNew.velocity + velOffsetNED;
    // With the wind states inhibited nothing is subtracted, and the result is the velocity over
    // ground in body axes.
    if (!inhibitWindStates) {
        vel.x -= stateStruct.wind_vel.x;
        vel.y -= stateStruct.wind_vel.y;
    }
    Matrix3f Tbn;
    outputDataNew.quat.rotation_matrix(Tbn);
    // The transpose of a rotation is its inverse, so this turns NED into body axes without
    // building a second matrix.
    vel = Tbn.mul_transpose(vel);
    return true;
}

void VodUVA3_core::getGyroBias(Vector3f &gyroBias) const
{
    // The state is an angle per filter step, and dividing by the step makes it a rate: 0.00012 rad
    // over 0.012 s is 0.01 rad/s. A step of zero yields a zero vector.
    gyroBias = dtEkfAvg > 0.0f ? stateStruct.gyro_bias / dtEkfAvg : Vector3f();
}

void VodUVA3_core::getAccelBias(Vector3f &accelBias) const
{
    accelBias = dtEkfAvg > 0.0f ? stateStruct.accel_bias / dtEkfAvg : Vector3f();
}

// Works down from the filter's own position to the receiver's fix and then to the last known
// position. False means that the horizontal position is a fallback or, without an origin or a fix,
// that loc was not touched.
bool VodUVA3_core::getLLH(Location &loc) const
{
    const Location gpsloc = dal.gps_location(selected_gps);
    const bool gps3d = dal.gps_status(selected_gps) >= 3;
    if (!validOrigin) {
        // Before an origin exists the receiver's own fix is the best answer there is.
        if (gps3d) {
            loc = gpsloc;
            return true;
        }
        return false;
    }
    const bool height_ok = (filterStatus & VERT_POS) != 0 && PV_AidingMode != AID_MODE::AID_NONE;
    if (height_ok) {
        // Altitude is in centimetres and position in metres downwards: an origin at 10000 and a
        // position of -12.5 give 11250.
        loc.alt = EKF_origin.alt - int32_t((outputDataNew.position.z + posOffsetNED.z) * 100.0f);
        loc.relative_alt = false;
        loc.terrain_alt = false;
        if ((filterStatus & (HORIZ_POS_REL | HORIZ_POS_ABS)) != 0) {
            loc.lat = EKF_origin.lat;
            loc.lng = EKF_origin.lng;
            loc.offset(outputDataNew.position.x + posOffsetNED.x, outputDataNew.position.y + posOffsetNED.y);
            return true;
        }
        if (gps3d) {
            // Only latitude and longitude come from the receiver here; the filter's height, set
            // above, is kept.
            loc.lat = gpsloc.lat;
            loc.lng = gpsloc.lng;
            return true;
        }
        loc.lat = EKF_origin.lat;
        loc.lng = EKF_origin.lng;
        loc.offset(lastKnownPositionNE.x, lastKnownPositionNE.y);
        return false;
    }
    if (gps3d) {
        loc = gpsloc;
        return true;
    }
    loc = EKF_origin;
    loc.offset(lastKnownPositionNE.x, lastKnownPositionNE.y);
    loc.alt = EKF_origin.alt - int32_t(stateStruct.position.z * 100.0f);
    return false;
}

bool VodUVA3_core::getOriginLLH(Location &loc) const
{
    // Without an origin, loc keeps whatever the caller had in it.
    if (validOrigin) {
        loc = EKF_origin;
    }
    return validOrigin;
}

bool VodUVA3_core::setOriginLLH(const Location &loc)
{
    // The origin can be set once per initialisation. Moving it here would shift every position
    // that is measured from it.
    if (validOrigin) {
        return false;
    }
    EKF_origin = loc;
    ekfGpsRefHgt = double(loc.alt) / 100;
    validOrigin = true;
    calcEarthRateNED(earthRateNED, loc.lat);
    if (!frontend->common_origin_valid) {
        frontend->common_origin_valid = true;
        frontend->common_EKF_origin = loc;
    }
    return true;
}

void VodUVA3_core::resetGyroBias()
{
    // Zeroing the rows and columns drops the correlations learned with the old bias, and the
    // diagonal must be set after that. The new uncertainty is 0.5 degrees per second over one
    // step: 0.00873 * 0.012 is about 0.000105 rad, squared for the variance.
    stateStruct.gyro_bias.zero();
    zeroRows(P, 10, 12);
    zeroCols(P, 10, 12);
    const float v = sq(radians(0.5f) * dtEkfAvg);
    P[10][10] = P[11][11] = P[12][12] = v;
}

// Makes the present height the new zero without changing the absolute altitude. At z = -15 the old
// height is 15, so the origin rises by 1500 cm while the position drops to 0.
bool VodUVA3_core::resetHeightDatum()
{
    if (!statesInitialised_) {
        return false;
    }
    const float oldHgt = -stateStruct.position.z;
    stateStruct.position.z = 0.0f;
    outputDataNew.position.z = 0.0f;
    outputDataDelayed.position.z = 0.0f;
    // The buffered outputs must move too, or a delayed sample would still carry the old height and
    // show up as a tracking error.
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.z = 0.0f;
    }
    vertCompFiltState_pos = 0.0f;
    if (validOrigin) {
        EKF_origin.alt += int32_t(oldHgt * 100.0f);
        ekfGpsRefHgt += double(oldHgt);
    }
    return true;
}
