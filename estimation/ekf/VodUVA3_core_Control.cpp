/*
 * Decides which states the filter may learn and how it is aided, then condenses the result into
 * status bits, an error score and fault bits. The inhibit flags and covariance entries set here
 * shape the next covariance prediction, and the tilt variance which that prediction leaves behind
 * completes the tilt alignment that GPS and flow aiding wait for. PV_AidingMode ties the parts
 * together: wind learning depends on it, a change of it resets velocity and position, and the
 * status bits are largely derived from it.
 */
#include <algorithm>

#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr float TILT_ALIGN_VAR = 0.007615435f;  // (5 deg)^2
constexpr uint32_t STATUS_GPS_RECENT_MS = 4000;
constexpr float WIND_VAR_UNKNOWN = 160000.0f;  // (400 m/s)^2
constexpr uint32_t FLOW_READY_MS = 200;
constexpr uint32_t RELATIVE_AIDING_IDLE_MS = 5000;

} // namespace

// The order matters: the learning modes are set before alignment and aiding, so they act on the
// tilt flag and aiding mode left by the previous call. Biases are therefore released one call
// after the tilt aligns, at the earliest.
void VodUVA3_core::controlFilterModes()
{
    prevMotorsArmed = motorsArmed;
    motorsArmed = dal.get_armed();
    if (motorsArmed && !prevMotorsArmed) {
        timeAtArming_ms = imuSampleTime_ms;
    }
    detectFlight();
    setWindMagStateLearningMode();
    checkAttitudeAlignmentStatus();
    setAidingMode();
}

// Wind is learnt only by a vehicle that flies forward (no drag fusion in this build), in the
// air and with aiding. The IMU biases are learnt once the tilt is known.
void VodUVA3_core::setWindMagStateLearningMode()
{
    setWindLearningMode();
    setMagStateLearningMode();
    if (tiltAlignComplete && inhibitDelVelBiasStates) {
        inhibitDelVelBiasStates = false;
        // The bias states are velocity increments per average step, hence the factor dtEkfAvg.
        // With a limit of 1 m/s/s and a 0.01 s step the starting deviation is 0.002 m/s, a
        // variance of 4e-6.
        const float var = sq(0.2f * frontend->_accBiasLim.get() * dtEkfAvg);
        for (uint8_t i = 13; i <= 15; i++) {
            zeroRows(P, i, i);
            zeroCols(P, i, i);
            P[i][i] = var;
        }
    }
    // The block above clears its inhibit flag first, so both bias groups are normally released in
    // the same call. The starting deviation is 2.5 deg/s over one step: about 4.4e-4 rad at 0.01
    // s.
    if (tiltAlignComplete && !inhibitDelVelBiasStates && inhibitDelAngBiasStates) {
        inhibitDelAngBiasStates = false;
        const float var = sq(radians(2.5f) * dtEkfAvg);
        for (uint8_t i = 10; i <= 12; i++) {
            zeroRows(P, i, i);
            zeroCols(P, i, i);
            P[i][i] = var;
        }
    }
    // Each flight has to earn these again. Clearing magFieldLearned also keeps field variances
    // saved in one flight from being restored in the next.
    if (onGround) {
        finalInflightYawInit = false;
        finalInflightMagInit = false;
        magFieldLearned = false;
    }
    updateStateIndexLim();
}

void VodUVA3_core::setWindLearningMode()
{
    const bool allowed = assume_zero_sideslip() && !onGround && PV_AidingMode != AID_MODE::AID_NONE;
    if (!allowed) {
        inhibitWindStates = true;
        return;
    }
    // The start needs more than 5 m/s over ground (25 is its square). Once learning runs, slowing
    // down does not stop it; only losing one of the conditions in allowed does.
    if (!inhibitWindStates || stateStruct.velocity.xy().length_squared() <= 25.0f) {
        return;
    }
    inhibitWindStates = false;
    zeroRows(P, 22, 23);
    zeroCols(P, 22, 23);
    float windVar = WIND_VAR_UNKNOWN;
    const bool recentAirspeed = tasDataToFuse || (lastTasPassTime_ms != 0 && imuSampleTime_ms - lastTasPassTime_ms < 500);
    if (yawAlignComplete && recentAirspeed && tasDataDelayed.allowFusion) {
        // Flying along the heading: what the ground speed exceeds the airspeed by is wind
        // from behind.
        float roll, pitch, yaw;
        stateStruct.quat.to_euler(roll, pitch, yaw);
        // With yaw 0, a ground speed of 20 m/s and an airspeed of 15 m/s, the excess is 5 and the
        // wind starts as (5, 0). A negative excess gives a headwind in the same way.
        const float excess = stateStruct.velocity.xy().length() - tasDataDelayed.tas;
        stateStruct.wind_vel = Vector2f(cosf(yaw), sinf(yaw)) * excess;
        windVar = constrain_float(tasDataDelayed.tasVariance, 0.25f, 400.0f);
    } else {
        stateStruct.wind_vel.zero();
    }
    P[22][22] = P[23][23] = windVar;
    updateStateIndexLim();
}

bool VodUVA3_core::assume_zero_sideslip() const
{
    return dal.get_fly_forward() && dal.get_vehicle_class() != 1;
}

uint8_t VodUVA3_core::effective_magCal() const
{
    // A compass masked out for this lane is used for heading only.
    const int8_t mask = frontend->_magMask.get();
    // The index test keeps the shift within the eight bits of the mask. A mask of 5, for example,
    // covers compasses 0 and 2. The returned 2 falls into the default case of
    // setMagStateLearningMode, so the field states stay inhibited.
    if (magSelectIndex < 8 && (mask & (1 << magSelectIndex)) != 0) {
        return 2;
    }
    const int8_t cal = frontend->_magCal.get();
    return (cal == 5 || cal == 6) ? 2 : uint8_t(cal);
}

void VodUVA3_core::setMagStateLearningMode()
{
    const uint8_t cal = effective_magCal();
    const bool manoeuvring = accNavMagHoriz > 0.5f;
    bool requested = false;
    switch (cal) {
    case 0: requested = inFlight; break;
    case 1: requested = manoeuvring; break;
    case 3: requested = finalInflightYawInit && finalInflightMagInit; break;
    case 4: requested = true; break;
    default: requested = false; break;
    }
    // Mode 4 is the one mode that may learn the field on the ground; the others wait until the
    // vehicle has left it.
    const bool allowed = use_compass() && (!onGround || cal == 4);
    const bool wasInhibited = inhibitMagStates;
    inhibitMagStates = !(requested && allowed);
    // The rest runs only on the change from inhibited to learning. Repeating it on each call would
    // throw away what has been learnt since.
    if (!wasInhibited || inhibitMagStates) {
        return;
    }
    // The declination fusion below must reach the field states.
    updateStateIndexLim();
    if (magFieldLearned) {
        // The prediction resets the field variances on this change unless told otherwise.
        needEarthBodyVarReset = needMagBodyVarReset = false;
        lastInhibitMagStates = false;
        // Only the diagonal is restored. ConstrainVariances clears the rows and columns of
        // inhibited field states, so no old correlations come back with it.
        for (uint8_t i = 0; i < 3; i++) {
            P[16 + i][16 + i] = earthMagFieldVar[i];
            P[19 + i][19 + i] = bodyMagFieldVar[i];
        }
    } else {
        needEarthBodyVarReset = needMagBodyVarReset = false;
        lastInhibitMagStates = false;
        const float var = sq(frontend->_magNoise.get());
        zeroRows(P, 16, 21);
        zeroCols(P, 16, 21);
        for (uint8_t i = 16; i <= 21; i++) {
            P[i][i] = var;
        }
        alignMagStateDeclination();
    }
    // A heading reset is asked for when the field states were never set up, or when learning
    // starts in flight before the final field alignment of this flight.
    if (!magStateInitComplete || (!finalInflightMagInit && inFlight)) {
        magYawResetRequest = true;
    }
}

void VodUVA3_core::checkAttitudeAlignmentStatus()
{
    // This latches: later growth of the tilt variance does not undo the alignment here. The
    // variance comes from calcTiltErrorVariance at the end of each prediction.
    if (!tiltAlignComplete && tiltErrVariance < TILT_ALIGN_VAR) {
        tiltAlignComplete = true;
        ZV_HAL::send_status_text(6, "EKF3 IMU%u tilt alignment complete", unsigned(imu_index));
    }
}

bool VodUVA3_core::readyToUseGPS() const
{
    // A forward-flying vehicle outside class 1 may start before its gyro bias is learnt; the
    // others must wait for it. Requiring gpsDataToFuse makes the switch fall on a cycle that has a
    // GPS sample at hand.
    return frontend->sources().getPosXYSource() == ZV_NavEKF_Source::SourceXY::GPS && validOrigin &&
           tiltAlignComplete && yawAlignComplete &&
           (delAngBiasLearned || (dal.get_vehicle_class() != 1 && dal.get_fly_forward())) && gpsGoodToAlign &&
           gpsDataToFuse;
}

bool VodUVA3_core::readyToUseOptFlow() const
{
    return frontend->_flowUse.get() == 1 && frontend->sources().useVelXYSource(ZV_NavEKF_Source::SourceXY::OPTFLOW) &&
           msSince(flowValidMeaTime_ms) < FLOW_READY_MS && tiltAlignComplete && delAngBiasLearned;
}

void VodUVA3_core::setAidingMode()
{
    // Saved before anything can change the mode, including the ground reset below, so that the
    // comparison further down sees the net change of the whole call.
    PV_AidingModePrev = PV_AidingMode;
    setYawSource();
    checkGyroCalStatus();
    if (yawSourceLast == ZV_NavEKF_Source::SourceYaw::NONE && !motorsArmed && onGroundNotMoving &&
        PV_AidingMode != AID_MODE::AID_NONE) {
        // This clears yawAlignComplete, so readyToUseGPS fails in the switch that follows and
        // absolute aiding cannot resume in the same call. Flow may still take over at once.
        resetOnGroundWithoutYawSource();
    }
    switch (PV_AidingMode) {
    case AID_MODE::AID_NONE:
        if (readyToUseGPS()) {
            PV_AidingMode = AID_MODE::AID_ABSOLUTE;
        } else if (readyToUseOptFlow()) {
            PV_AidingMode = AID_MODE::AID_RELATIVE;
        }
        break;
    case AID_MODE::AID_RELATIVE:
        // Flow is the only relative source this unit can be given.
        if (readyToUseGPS()) {
            PV_AidingMode = AID_MODE::AID_ABSOLUTE;
        } else if (msSince(prevFlowFuseTime_ms) > RELATIVE_AIDING_IDLE_MS) {
            PV_AidingMode = AID_MODE::AID_NONE;
        }
        break;
    case AID_MODE::AID_ABSOLUTE:
        checkAbsoluteAidingLoss();
        break;
    }

    if (PV_AidingMode == PV_AidingModePrev) {
        return;
    }
    switch (PV_AidingMode) {
    case AID_MODE::AID_NONE:
        ZV_HAL::send_status_text(4, "EKF3 IMU%u stopped aiding", unsigned(imu_index));
        posTimeout = velTimeout = true;
        lastKnownPositionNE = stateStruct.position.xy();
        meaHgtAtTakeOff = baroDataDelayed.hgt;
        // Position is north-east-down, so a baro height of 12 m becomes z = -12.
        stateStruct.position.z = -meaHgtAtTakeOff;
        // Without this, errorScore would go on reporting the ratios of measurements that are no
        // longer fused.
        velTestRatio = posTestRatio = 0.0f;
        // Flow fused again later is announced again.
        flowFusionAnnounced = false;
        break;
    case AID_MODE::AID_RELATIVE:
        ZV_HAL::send_status_text(6, "EKF3 IMU%u started relative aiding", unsigned(imu_index));
        if (readyToUseOptFlow()) {
            // The idle time counts from now, not from a flow fusion long before.
            prevFlowFuseTime_ms = flowValidMeaTime_ms = imuSampleTime_ms;
        }
        posTimeout = velTimeout = true;
        break;
    case AID_MODE::AID_ABSOLUTE:
        ZV_HAL::send_status_text(6, "EKF3 IMU%u is using GPS", unsigned(imu_index));
        // The loss timers start from the switch. With old pass times, checkAbsoluteAidingLoss
        // could end the new mode on the next call.
        lastPosPassTime_ms = lastVelPassTime_ms = imuSampleTime_ms;
        posTimeout = velTimeout = false;
        break;
    }
    // Reached only when the mode has changed, after the time-outs and pass times have been given
    // their values for the new mode.
    ResetVelocity();
    ResetPosition();
}

// Without a heading source a unit at rest cannot keep its heading tied to the navigation:
// it holds its place with a heading of its own. The attitude keeps its uncertainty but loses
// its ties to the rest; the IMU biases keep what was learnt of each on its own.
void VodUVA3_core::resetOnGroundWithoutYawSource()
{
    PV_AidingMode = AID_MODE::AID_NONE;
    yawAlignComplete = false;
    finalInflightYawInit = false;
    finalInflightMagInit = false;
    // Held where the unit is, not where it last stopped aiding.
    lastKnownPositionNE = stateStruct.position.xy();
    ResetVelocity();
    ResetPosition();
    ResetHeight();
    // Both halves are cleared together to keep P symmetric. The 4 by 4 attitude block itself is
    // left alone.
    for (uint8_t i = 0; i <= 3; i++) {
        for (uint8_t j = 4; j < N_STATES; j++) {
            P[i][j] = P[j][i] = 0.0f;
        }
    }
    // The diagonal has to be saved first, because zeroRows and zeroCols wipe it along with the
    // correlations.
    float biasVar[6];
    for (uint8_t i = 0; i < 6; i++) {
        biasVar[i] = P[10 + i][10 + i];
    }
    zeroRows(P, 10, 15);
    zeroCols(P, 10, 15);
    for (uint8_t i = 0; i < 6; i++) {
        P[10 + i][10 + i] = biasVar[i];
    }
}

// Sources count as used while their last pass is younger than the shortest loss limit. With
// none left for long the attitude is no longer held by anything: aiding stops.
void VodUVA3_core::checkAbsoluteAidingLoss()
{
    const uint32_t minTest_ms =
        std::min({frontend->tiltDriftTimeMax_ms, frontend->posRetryTimeUseVel_ms, frontend->posRetryTimeNoVel_ms});
    const bool posUsed = msSince(lastPosPassTime_ms) <= minTest_ms;
    const bool gpsVelUsed = msSince(lastVelPassTime_ms) <= minTest_ms;
    const bool flowUsed = msSince(prevFlowFuseTime_ms) <= minTest_ms;
    const bool airspeedUsed = msSince(lastTasPassTime_ms) <= minTest_ms;
    const bool velAiding = gpsVelUsed || flowUsed || airspeedUsed;
    if (!posUsed && !velAiding) {
        const uint32_t maxDrift_ms = frontend->tiltDriftTimeMax_ms;
        // Take limits of 15 s for drift and 10 s and 7 s for the retries. After 8 s without any
        // source nothing counts as used, but aiding continues and the position times out below;
        // only past 15 s for all four sources does it stop.
        if (msSince(prevFlowFuseTime_ms) > maxDrift_ms && msSince(lastTasPassTime_ms) > maxDrift_ms &&
            msSince(lastPosPassTime_ms) > maxDrift_ms && msSince(lastVelPassTime_ms) > maxDrift_ms) {
            PV_AidingMode = AID_MODE::AID_NONE;
            posTimeout = velTimeout = tasTimeout = true;
            gpsIsInUse = false;
            return;
        }
    }
    if (posUsed) {
        return;
    }
    // A velocity or airspeed source selects the separate retry limit for the position. Airspeed
    // alone does not save the velocity from timing out, since only flow or GPS velocity prevents
    // that.
    const uint32_t limit_ms = velAiding ? frontend->posRetryTimeUseVel_ms : frontend->posRetryTimeNoVel_ms;
    if (msSince(lastPosPassTime_ms) > limit_ms) {
        posTimeout = true;
        if (!flowUsed && !gpsVelUsed) {
            velTimeout = true;
        }
        gpsIsInUse = false;
    }
}

bool VodUVA3_core::filterHealthy() const
{
    // With a compass to align to, an attitude is not valid before its heading is.
    return healthy() && tiltAlignComplete &&
           (yawAlignComplete || (!use_compass() && PV_AidingMode != AID_MODE::AID_ABSOLUTE));
}

// The word is rebuilt from zero on each call, so no bit outlives its condition. Bits inside the
// healthy block vanish together when filterHealthy fails; those after it are reported regardless.
void VodUVA3_core::updateFilterStatus()
{
    auto bit = [](bool on, uint32_t b) { return on ? b : 0U; };
    const bool ok = filterHealthy();
    const bool gpsNav = !posTimeout && PV_AidingMode == AID_MODE::AID_ABSOLUTE;
    const bool vertRef = (!velTimeout && useGpsVertVel) || !hgtTimeout;
    const bool flowNav = PV_AidingMode != AID_MODE::AID_NONE && flowDataValid;
    const bool windRelNav = !tasTimeout && assume_zero_sideslip();
    const bool horizRef = !(velTimeout && posTimeout && tasTimeout) || flowNav;
    const bool terrainValid = gndOffsetValid;
    uint32_t s = 0;
    if (ok) {
        s |= bit(!quatNanSeen && !stateStruct.quat.is_nan(), ATTITUDE);
        s |= bit(horizRef, HORIZ_VEL);
        s |= bit(vertRef, VERT_VEL);
        s |= bit((flowNav && terrainValid) || windRelNav || gpsNav, HORIZ_POS_REL | PRED_HORIZ_POS_REL);
        s |= bit(gpsNav, HORIZ_POS_ABS | PRED_HORIZ_POS_ABS);
        s |= bit(terrainValid, TERRAIN_ALT);
        s |= bit(!hgtTimeout, VERT_POS);
        s |= bit(PV_AidingMode == AID_MODE::AID_NONE, CONST_POS_MODE);
        s |= bit(inFlight, TAKEOFF_DETECTED);
        s |= INITALIZED;
        // Rejection needs a failure within the last second and no pass for over 3 s. A failure 0.2
        // s ago with a pass 1 s ago is therefore not reported.
        s |= bit(lastTasFailTime_ms != 0 && imuSampleTime_ms - lastTasFailTime_ms < 1000 &&
                     imuSampleTime_ms - lastTasPassTime_ms > 3000,
                 REJECTING_AIRSPEED);
        // Set when airspeed with assumed zero sideslip is the only thing left that carries the
        // horizontal position.
        s |= bit(windRelNav && !(flowNav && terrainValid) && !gpsNav && PV_AidingMode != AID_MODE::AID_NONE,
                 DEAD_RECKONING);
    }
    s |= bit(dal.get_takeoff_expected(), TAKEOFF);
    s |= bit(dal.get_touchdown_expected(), TOUCHDOWN);
    // Entering absolute aiding also stamps lastPosPassTime_ms, so this bit can show before the
    // first position has been fused.
    s |= bit(imuSampleTime_ms - lastPosPassTime_ms < STATUS_GPS_RECENT_MS && PV_AidingMode == AID_MODE::AID_ABSOLUTE,
             USING_GPS);
    s |= bit(!gpsAccuracyGood && PV_AidingMode == AID_MODE::AID_ABSOLUTE &&
                 frontend->sources().getPosXYSource() == ZV_NavEKF_Source::SourceXY::GPS,
             GPS_GLITCHING);
    s |= bit(gpsGoodToAlign, GPS_QUALITY_GOOD);
    filterStatus = s;
}

// Ratios of 0.6 for velocity, 0.8 for position and 0.5 for height give max(0.7, 0.5) = 0.7. Before
// alignment the score is 0, which means not yet judged rather than good.
float VodUVA3_core::errorScore() const
{
    if (!tiltAlignComplete || !yawAlignComplete) {
        return 0.0f;
    }
    return fmaxf(fmaxf(0.0f, 0.5f * (velTestRatio + posTestRatio)), hgtTestRatio);
}

uint16_t VodUVA3_core::getFilterFaults() const
{
    uint16_t f = 0;
    f |= (quatNanSeen || stateStruct.quat.is_nan()) ? (1U << 0) : 0;
    f |= (velNanSeen || stateStruct.velocity.is_nan()) ? (1U << 1) : 0;
    // The three low bits of faultStatus land in bits 2 to 4, so a value of 5 adds 20. Bits 5 and 6
    // stay zero.
    f |= (faultStatus & 0x7U) << 2;
    f |= statesInitialised_ ? 0 : (1U << 7);
    return f;
}
