/*
 * Keeps the filter's heading and magnetic field states tied to whichever yaw source is active.
 * SelectMagFusion resolves the source, then hands over to the dual-antenna path, the compass path
 * or a synthetic yaw that needs no sensor. The compass path settles resets in controlMagYawReset
 * before it fuses, and then uses the sample either as a plain heading or as a three-axis field.
 * Heading resets of every origin end in resetQuatStateYawOnly, which turns the attitude, the
 * output history and the covariance together. The fusion methods share P, Kfusion and the fault
 * bits, and rebuild the covariance when a yaw or magnetometer variance turns out impossible.
 */
#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t SYNTH_YAW_INTERVAL_MS = 140;
// About 29 degrees, the largest yaw error that one fusion may act on.
constexpr float MAX_YAW_INNOV = 0.5f;
// About 10 degrees of rotation between two calls of controlMagYawReset.
constexpr float ACCEPTABLE_ROTATION_RAD = 0.1745f;
constexpr float GSF_MAX_YAW_VARIANCE = 0.06853893f;  // (15 deg)^2
// Fault bit of a rejected yaw fusion.
constexpr uint32_t FAULT_BAD_YAW = 1U << 11;
// Reported through applyScalarUpdate when the declination update is refused.
constexpr uint32_t FAULT_BAD_DECL = 1U << 12;
// Fault bit of a rejected magnetometer axis (X, Y, Z in bits 0 to 2).
constexpr uint32_t FAULT_BAD_MAG_X = 1U << 0;
// A declination that moves by more than this re-takes a heading taken with the old one.
constexpr float DECLINATION_CHANGE_RAD = 0.0175f;
constexpr uint8_t MAX_YAW_ANOMALY_RESETS = 2;

} // namespace

// yaw = atan2(a, b) with a and b quadratic in q.
bool VodUVA3_core::yaw_and_jacobian(const Quaternion &q, rotationOrder order, float &yaw, float H[4])
{
    // The quaternion class counts its members from 1 with the scalar first, while the filter
    // states and H count from 0.
    const float q0 = q.q1, q1 = q.q2, q2 = q.q3, q3 = q.q4;
    float a, b, da[4], db[4];
    // The two sequences lose yaw at different attitudes, 321 at 90 degrees of pitch and 312 at 90
    // degrees of roll, which is why callers pick one by attitude.
    if (order == rotationOrder::TAIT_BRYAN_321) {
        a = 2.0f * (q0 * q3 + q1 * q2);
        // This form of b holds only for a unit quaternion, and the derivatives in tb are taken
        // from this same form.
        b = 1.0f - 2.0f * (q2 * q2 + q3 * q3);
        const float ta[4] = {2.0f * q3, 2.0f * q2, 2.0f * q1, 2.0f * q0};
        const float tb[4] = {0.0f, 0.0f, -4.0f * q2, -4.0f * q3};
        memcpy(da, ta, sizeof(da));
        memcpy(db, tb, sizeof(db));
    } else {
        a = 2.0f * (q0 * q3 - q1 * q2);
        b = 1.0f - 2.0f * (q1 * q1 + q3 * q3);
        const float ta[4] = {2.0f * q3, -2.0f * q2, -2.0f * q1, 2.0f * q0};
        const float tb[4] = {0.0f, -4.0f * q1, 0.0f, -4.0f * q3};
        memcpy(da, ta, sizeof(da));
        memcpy(db, tb, sizeof(db));
    }
    const float denom = a * a + b * b;
    if (denom < FLT_EPSILON) {
        // Yaw is undefined for this attitude in this sequence.
        return false;
    }
    yaw = atan2f(a, b);
    for (uint8_t i = 0; i < 4; i++) {
        // Derivative of atan2(a, b) by the chain rule. At the identity quaternion a = 0, b = 1 and
        // only da[3] = 2 is left, so H is {0, 0, 0, 2}: a small yaw is twice the last component.
        H[i] = (b * da[i] - a * db[i]) / denom;
    }
    return true;
}

namespace {

// Body-to-NED rotation with the quaternion's roll and pitch in the given sequence, yaw 0.
Matrix3f tilt_only(const Quaternion &q, VodUVA3_core::rotationOrder order)
{
    // A body vector multiplied by this matrix is levelled but not turned to north, so atan2 of its
    // y and x gives the direction of the field as seen from the nose.
    Matrix3f T;
    if (order == VodUVA3_core::rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch, yaw;
        q.to_euler(roll, pitch, yaw);
        T.from_euler(roll, pitch, 0.0f);
    } else {
        const Vector3f e = q.to_vector312();
        T.from_euler312(e.x, e.y, 0.0f);
    }
    return T;
}

} // namespace

// A source of GPS alone answers false here even with a working compass. After an emergency reset
// by the yaw estimator, allMagSensorsFailed makes it false for the compass sources too.
bool VodUVA3_core::use_compass() const
{
    const ZV_NavEKF_Source::SourceYaw src = yawSourceLast;
    return (src == ZV_NavEKF_Source::SourceYaw::COMPASS || src == ZV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK) &&
           dal.compass_use_for_yaw(magSelectIndex) && !allMagSensorsFailed;
}

// The world table wins when it is loaded and its limit parameter is above 0. Otherwise the compass
// library's value is used, and 0 when no compass is in use.
float VodUVA3_core::MagDeclination() const
{
    if (have_table_earth_field && frontend->_mag_ef_limit.get() > 0) {
        return table_declination;
    }
    return use_compass() ? dal.compass_declination() : 0.0f;
}

// Turns the horizontal earth field to the expected declination without changing its strength:
// (0.18, 0.24) with a declination of 0 becomes (0.30, 0). A field already learned in flight is
// left alone.
void VodUVA3_core::alignMagStateDeclination()
{
    if (magFieldLearned) {
        return;
    }
    const float decl = MagDeclination();
    const float h = stateStruct.earth_magfield.xy().length();
    stateStruct.earth_magfield.x = h * cosf(decl);
    stateStruct.earth_magfield.y = h * sinf(decl);
    if (!inhibitMagStates) {
        // Clearing the rows and columns also wipes the diagonal, so both variances are saved first
        // and put back afterwards.
        const float var16 = P[16][16];
        const float var17 = P[17][17];
        zeroRows(P, 16, 17);
        zeroCols(P, 16, 17);
        P[16][16] = var16;
        P[17][17] = var17;
        // The states agree with the declination by now, so the innovation is about 0; the fusion
        // serves to rebuild the correlation between the two states.
        FuseDeclination(0.1f);
    }
}

float VodUVA3_core::declination_observation(const Vector3f &earth, float H[2])
{
    const float h2 = sq(earth.x) + sq(earth.y);
    H[0] = -earth.y / h2;
    H[1] = earth.x / h2;
    return atan2f(earth.y, earth.x);
}

// Treats the declination as a measured angle of the earth field states, with declErr as its
// standard deviation in radians. A larger value makes a looser tie. False means the update was
// skipped or refused.
bool VodUVA3_core::FuseDeclination(float declErr)
{
    const float magN = stateStruct.earth_magfield.x;
    const float magE = stateStruct.earth_magfield.y;
    const float h2 = sq(magN) + sq(magE);
    // Keeps the division by h2 meaningful: the north part must reach 0.001 and the horizontal
    // strength 0.01.
    if (magN < 0.001f || h2 < 1.0e-4f) {
        return false;
    }
    // Only states 16 and 17 enter the observation.
    float H[2];
    const float observed = declination_observation(stateStruct.earth_magfield, H);
    const float H16 = H[0];
    const float H17 = H[1];
    const float R_DECL = sq(declErr);
    const float varInnov = H16 * (H16 * P[16][16] + H17 * P[17][16]) + H17 * (H16 * P[16][17] + H17 * P[17][17]) + R_DECL;
    // Written as a negated comparison so that a NaN variance is refused as well.
    if (!(fabsf(sq(h2) * varInnov) > 1.0e-6f)) {
        return false;
    }
    const uint8_t lim = stateIndexLim;
    float PH[N_STATES];
    for (uint8_t i = 0; i <= lim; i++) {
        PH[i] = P[i][16] * H16 + P[i][17] * H17;
        Kfusion[i] = applyGainRules(i) ? PH[i] / varInnov : 0.0f;
    }
    const float innovation = constrain_float(observed - MagDeclination(), -0.5f, 0.5f);
    return applyScalarUpdate(PH, innovation, FAULT_BAD_DECL);
}

// Settles the yaw source for this step in yawSourceLast, which use_compass and the other methods
// read, so it has to run before them. A change raises yawSourceReset, and the chosen path then
// takes the heading afresh.
void VodUVA3_core::setYawSource()
{
    using SourceYaw = ZV_NavEKF_Source::SourceYaw;
    SourceYaw source = frontend->sources().getYawSource();
    // Refreshed here too: a source replaced below no longer reads the compass.
    updateCompassLearning();
    // While its offsets are being learned the compass must not steer the heading that the learning
    // rests on. The end of learning is a source change again, and so brings a reset of its own.
    if (compassBeingLearned()) {
        if (source == SourceYaw::COMPASS) {
            source = SourceYaw::NONE;
        } else if (source == SourceYaw::GPS_COMPASS_FALLBACK) {
            source = SourceYaw::GPS;
        }
    }
    if (source != yawSourceLast) {
        yawSourceLast = source;
        yawSourceReset = true;
    }
}

// Runs one heading step at the delayed time horizon. Each path returns once it has dealt with the
// step, so at most one of dual-antenna, compass and synthetic yaw acts per call, except that the
// fallback source may fail over from the first to the second.
void VodUVA3_core::SelectMagFusion()
{
    magFusePerformed = false;
    setYawSource();

    // The heading held while no sensor gives one.
    if (!onGroundNotMoving) {
        // Refreshed only while moving, so at standstill this keeps the last heading from before
        // the stop and static fusion holds the filter to it.
        bestRotationOrder(yawAngDataStatic.order);
        const Matrix3f &M = prevTnb;
        // prevTnb turns NED into body axes, so its elements are the transposed ones of the usual
        // yaw formulas. The formula must match the sequence stored in order.
        yawAngDataStatic.yawAng = yawAngDataStatic.order == rotationOrder::TAIT_BRYAN_321 ? atan2f(M[0][1], M[0][0])
                                                                                         : atan2f(-M[1][0], M[1][1]);
        yawAngDataStatic.yawAngErr = fmaxf(frontend->_yawNoise.get(), 0.05f);
        yawAngDataStatic.time_ms = imuDataDelayed.time_ms;
    }

    using SourceYaw = ZV_NavEKF_Source::SourceYaw;
    const SourceYaw source = yawSourceLast;
    if (source == SourceYaw::GPS || source == SourceYaw::GPS_COMPASS_FALLBACK) {
        if (selectGpsYawFusion(source)) {
            return;
        }
        selectMagnetometerFusion(source);
        return;
    }
    if (use_compass() || source == SourceYaw::EXTNAV) {
        selectMagnetometerFusion(source);
        return;
    }

    // No heading sensor: take it from the course over ground once moving, then hold it, or at
    // least do not let its variance grow unseen.
    if (!yawAlignComplete || yawSourceReset) {
        realignYawGPS(false);
    }
    // Cleared whether or not the realignment worked; as long as yawAlignComplete is false the
    // attempt is repeated on the next call.
    yawSourceReset = false;
    if (imuSampleTime_ms - lastSynthYawTime_ms > SYNTH_YAW_INTERVAL_MS) {
        // In flight with aiding, a predicted yaw is fused only once the summed quaternion variance
        // passes 0.01; below that the heading is left to the other measurements.
        const float quatVar = P[0][0] + P[1][1] + P[2][2] + P[3][3];
        if (onGroundNotMoving) {
            fuseEulerYaw(yawFusionMethod::STATIC);
        } else if (onGround || PV_AidingMode == AID_MODE::AID_NONE || quatVar > 0.01f) {
            fuseEulerYaw(yawFusionMethod::PREDICTED);
        }
        // No heading was measured on this path, so old test ratios must not go on reporting a
        // disagreement.
        magTestRatioX = magTestRatioY = magTestRatioZ = 0.0f;
        yawTestRatio = 0.0f;
        lastSynthYawTime_ms = imuSampleTime_ms;
    }
}

// Handles compass health, heading resets and fusion for one sample. Almost everything depends on a
// sample having reached the time horizon; without one, only the timeout and the learned-field
// bookkeeping run.
void VodUVA3_core::selectMagnetometerFusion(ZV_NavEKF_Source::SourceYaw source)
{
    if (magHealth) {
        magTimeout = false;
        lastHealthyMagTime_ms = imuSampleTime_ms;
    } else if (imuSampleTime_ms - lastHealthyMagTime_ms > frontend->magFailTimeLimit_ms && use_compass()) {
        magTimeout = true;
    }
    const bool fallback = source == ZV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK;
    if (!fallback) {
        // With the fallback source the dual-antenna path has read it already.
        readMagData();
    }
    magDataToFuse = storedMag.recall(magDataDelayed, imuDataDelayed.time_ms);
    if (magDataToFuse) {
        // A switch to a compass source becomes a request that controlMagYawReset serves below with
        // this same sample.
        if (yawSourceReset && (source == ZV_NavEKF_Source::SourceYaw::COMPASS || fallback)) {
            magYawResetRequest = true;
        }
        yawSourceReset = false;
        // The heading from the compass is only as good as the declination it was taken
        // with, and the unit learns its declination from the first fix, after the lane
        // may have aligned. Until the field is learned, take the heading again.
        if (yawAlignComplete && !magFieldLearned &&
            fabsf(wrap_PI(MagDeclination() - yawAlignDeclination)) > DECLINATION_CHANGE_RAD) {
            magYawResetRequest = true;
        }
        // Must come before the fusion: it may align the heading with this sample, and the checks
        // below depend on the flags it sets.
        controlMagYawReset();
        if (statesInitialised_ && use_compass() && yawAlignComplete) {
            if (inhibitMagStates || magStateResetRequest || !magStateInitComplete) {
                // Without field states the compass gives a heading only.
                fuseEulerYaw(yawFusionMethod::MAGNETOMETER);
                magTestRatioX = magTestRatioY = magTestRatioZ = 0.0f;
            } else {
                // Without absolute aiding, nothing else ties the field states to true north, so
                // their direction could drift along with the heading. The error of 0.34 rad, about
                // 19 degrees, makes this a loose tie.
                if (PV_AidingMode != AID_MODE::AID_ABSOLUTE ||
                    (frontend->_mag_ef_limit.get() > 0 && have_table_earth_field)) {
                    FuseDeclination(0.34f);
                }
                FuseMagnetometer();
                yawTestRatio = 0.0f;
            }
        }
    }
    // All three earth field states must be known to better than 0.01, since 0.01 squared is 1e-4,
    // and only after a field reset made in flight.
    if (finalInflightMagInit && P[16][16] < 1e-4f && P[17][17] < 1e-4f && P[18][18] < 1e-4f) {
        magFieldLearned = true;
    }
    if (magFieldLearned && !inhibitMagStates) {
        // Keeps the learned variances outside P, where they outlast a reset of the covariance.
        for (uint8_t i = 0; i < 3; i++) {
            earthMagFieldVar[i] = P[16 + i][16 + i];
            bodyMagFieldVar[i] = P[19 + i][19 + i];
        }
    }
}

// Gathers every reason to take the heading from the compass, then performs at most one reset per
// call. It expects magDataDelayed to hold the sample just recalled.
void VodUVA3_core::controlMagYawReset()
{
    // Only slow rotation lets a heading be taken from one compass sample.
    bool angRateOK = false;
    float deltaRotAngle = 0.0f;
    if (!finalInflightYawInit) {
        // The quotient is the rotation since the previous call. Once the final in-flight heading
        // is set this is skipped, angRateOK stays false, and the initial, interim and final
        // requests below can no longer arise.
        const Quaternion deltaQuat = stateStruct.quat / prevQuatMagReset;
        prevQuatMagReset = stateStruct.quat;
        Vector3f deltaRotVec;
        deltaQuat.to_axis_angle(deltaRotVec);
        deltaRotAngle = deltaRotVec.length();
        angRateOK = deltaRotAngle < ACCEPTABLE_ROTATION_RAD;
    }
    if (onGround) {
        // The limit on anomaly resets therefore applies to each flight separately.
        magYawAnomallyCount = 0;
    }

    // Near the ground the field is disturbed by steel: take the heading again once clear of
    // it, and earlier when the compass disagrees more and more since the last reset.
    bool finalResetRequest = false;
    bool interimResetRequest = false;
    if (angRateOK && inFlight && !assume_zero_sideslip()) {
        // Position z points down: a takeoff at 0 and a present value of -3 mean a climb of 3 m,
        // which passes the 2.5 m mark.
        finalResetRequest = stateStruct.position.z - posDownAtTakeoff < -2.5f;
        if (!finalResetRequest) {
            // A real turn must not be taken for an anomaly. If the innovation grew from 0.05 to
            // 0.35 rad, the increase is 0.30: a rotation of 0.1 rad since the reset cannot explain
            // it and allows a reset, one of 0.4 rad could and does not.
            const float yawInnovIncrease = fabsf(yawInnovation) - fabsf(yawInnovAtLastMagReset);
            const Quaternion sinceReset = stateStruct.quat / quatAtLastMagReset;
            Vector3f rotSinceReset;
            sinceReset.to_axis_angle(rotSinceReset);
            interimResetRequest = magYawAnomallyCount < MAX_YAW_ANOMALY_RESETS &&
                                  stateStruct.position.z - posDownAtLastMagReset < -0.5f &&
                                  yawInnovIncrease > 0.25f && rotSinceReset.length() <= yawInnovIncrease;
        }
    }

    const bool initialResetRequest = angRateOK && tiltAlignComplete && !yawAlignComplete;
    magYawResetRequest = magYawResetRequest || magYawResetPending || initialResetRequest || finalResetRequest ||
                         interimResetRequest;
    magYawResetPending = false;
    // If the compass may not be used, magYawResetRequest stays set and is served when it becomes
    // usable or cleared by a heading reset from another source.
    if (magYawResetRequest && use_compass()) {
        if (!yawAlignComplete) {
            ZV_HAL::send_status_text(6, "EKF3 IMU%u MAG%u initial yaw alignment complete", unsigned(imu_index),
                                     unsigned(magSelectIndex));
        }
        setYawFromMag();
        if (finalResetRequest) {
            ZV_HAL::send_status_text(6, "EKF3 IMU%u MAG%u in-flight yaw alignment complete", unsigned(imu_index),
                                     unsigned(magSelectIndex));
        } else if (interimResetRequest) {
            magYawAnomallyCount++;
            ZV_HAL::send_status_text(4, "EKF3 IMU%u MAG%u ground mag anomaly, yaw re-aligned", unsigned(imu_index),
                                     unsigned(magSelectIndex));
            // setYawFromMag has just set this flag in flight. Clearing it afterwards leaves the
            // way open for the final reset higher up.
            finalInflightYawInit = false;
            finalInflightMagInit = false;
        }
        // The field states were formed with the old heading, so they follow the reset unless they
        // have been learned.
        if (!magFieldLearned) {
            resetMagFieldStates();
        }
    }
    // Serves requests from outside, such as realignYawGPS. The reset just above clears the flag,
    // so the states are not reset twice.
    if (magStateResetRequest) {
        resetMagFieldStates();
    }
}

// Starts the earth field from the world table or, without one, from the present compass sample
// turned into NED. The body field keeps its values, but its uncertainty is opened up again.
void VodUVA3_core::resetMagFieldStates()
{
    // The attitude may have been turned a moment ago, and the sample has to be rotated with the
    // new one.
    stateStruct.quat.inverse().rotation_matrix(prevTnb);
    if (have_table_earth_field && frontend->_mag_ef_limit.get() > 0) {
        stateStruct.earth_magfield = table_earth_field_ga;
    } else {
        stateStruct.earth_magfield = prevTnb.transposed() * magDataDelayed.mag;
    }
    alignMagStateDeclination();
    // Covers the down field and the three body offsets; the north and east field, states 16 and
    // 17, were dealt with by the declination alignment. With a noise of 0.05 each variance starts
    // at 0.0025.
    zeroRows(P, 18, 21);
    zeroCols(P, 18, 21);
    const float var = sq(frontend->_magNoise.get());
    for (uint8_t i = 18; i <= 21; i++) {
        P[i][i] = var;
    }
    recordMagReset();
}

// Stores height, attitude and innovation as the baseline against which controlMagYawReset judges a
// later anomaly, and marks the field states as ready for three-axis fusion.
void VodUVA3_core::recordMagReset()
{
    magStateResetRequest = false;
    magStateInitComplete = true;
    if (inFlight) {
        finalInflightMagInit = true;
    }
    posDownAtLastMagReset = stateStruct.position.z;
    quatAtLastMagReset = stateStruct.quat;
    yawInnovAtLastMagReset = yawInnovation;
}

void VodUVA3_core::setYawFromMag()
{
    if (!use_compass()) {
        return;
    }
    rotationOrder order;
    bestRotationOrder(order);
    const Matrix3f T = tilt_only(stateStruct.quat, order);
    const Vector3f m = T * magDataDelayed.mag;
    // Remembered so that selectMagnetometerFusion can notice when the declination has moved since
    // and ask for a new heading.
    yawAlignDeclination = MagDeclination();
    // A field seen 0.5 rad to the left of the nose gives an angle of -0.5; with a declination of
    // 0.2 the heading is 0.7 rad.
    const float yaw = wrap_PI(yawAlignDeclination - atan2f(m.y, m.x));
    resetQuatStateYawOnly(yaw, sq(fmaxf(frontend->_yawNoise.get(), 0.01f)), order);
}

// Replaces the yaw and keeps roll and pitch as they are in the given sequence, so order has to be
// the sequence in which yaw was measured. It also marks the heading as aligned and drops any
// pending compass reset request.
void VodUVA3_core::resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order)
{
    // Has to be copied before the states change, as the turn applied to the output history is
    // worked out from it.
    const Quaternion quatBefore = stateStruct.quat;
    float oldYaw;
    Quaternion q;
    if (order == rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch;
        stateStruct.quat.to_euler(roll, pitch, oldYaw);
        q.from_euler(roll, pitch, yaw);
    } else {
        const Vector3f e = stateStruct.quat.to_vector312();
        oldYaw = e.z;
        q.from_vector312(e.x, e.y, yaw);
    }
    stateStruct.quat = q;
    stateStruct.quat.inverse().rotation_matrix(prevTnb);
    // The wrap keeps the short way round: from -3.1 to 3.1 rad is 6.2 unwrapped but a turn of only
    // -0.083.
    const float deltaYaw = wrap_PI(yaw - oldYaw);

    // The output history turns with the states, so the predictor sees no step.
    Quaternion quatDelta = stateStruct.quat / quatBefore;
    quatDelta.normalize();
    StoreQuatRotate(quatDelta);

    // The tilt variance is shared equally between the two level axes, and the vertical axis gets
    // the variance of the new heading.
    Vector3f rotVarVec(0.5f * tiltErrVariance, 0.5f * tiltErrVariance, yawVariance);
    CovariancePrediction(&rotVarVec);

    // Added up over resets, so a reader that missed one still sees the whole turn.
    yawResetAngle += deltaYaw;
    lastYawReset_ms = imuSampleTime_ms;
    yawAlignComplete = true;
    if (inFlight) {
        finalInflightYawInit = true;
    }
    magYawResetRequest = false;
}

// Takes the heading from the yaw estimator, which needs no compass. The mask holds one bit per
// lane, so lane 1 needs the value 2. Ordinary resets also raise the count, but only emergency ones
// are stopped by its limit.
bool VodUVA3_core::EKFGSF_resetMainFilterYaw(bool emergency)
{
    if (yawEstimator == nullptr || (frontend->_gsfUseMask.get() & (1 << core_index)) == 0 ||
        (emergency && EKFGSF_yaw_reset_count >= uint8_t(frontend->_gsfResetMaxCount.get()))) {
        return false;
    }
    float yaw, yawVariance;
    if (!EKFGSF_getYaw(yaw, yawVariance)) {
        return false;
    }
    rotationOrder order;
    bestRotationOrder(order);
    resetQuatStateYawOnly(yaw, yawVariance, order);
    // Cleared only after success; a failed attempt returned earlier and left the request standing.
    EKFGSF_yaw_reset_request_ms = 0;
    EKFGSF_yaw_reset_ms = imuSampleTime_ms;
    EKFGSF_yaw_reset_count++;
    // Evaluated before allMagSensorsFailed is set below, because use_compass would then answer
    // false and the wrong message would be sent.
    const bool compassYaw =
        frontend->sources().getYawSource() != ZV_NavEKF_Source::SourceYaw::GSF && use_compass() &&
        dal.compass_count() > 0;
    if (compassYaw) {
        ZV_HAL::send_status_text(4, "EKF3 IMU%u emergency yaw reset", unsigned(imu_index));
    } else {
        ZV_HAL::send_status_text(6, "EKF3 IMU%u yaw aligned using GPS", unsigned(imu_index));
    }
    if (emergency) {
        // An emergency reset puts the blame on the compass, and from here on use_compass refuses
        // it.
        allMagSensorsFailed = true;
    }
    // Velocity and position were integrated along the wrong heading, so they are restarted too.
    ResetVelocity();
    ResetPosition();
    velTestRatio = posTestRatio = 0.0f;
    return true;
}

// Takes the heading from the GPS course when there is none yet or when the present one clearly
// disagrees. The yaw estimator is tried first; the plain course follows only if it is accurate
// enough and has been so repeatedly.
void VodUVA3_core::realignYawGPS(bool emergency)
{
    const Vector2f gpsVel = gpsDataDelayed.vel.xy();
    const float speed2 = gpsVel.length_squared();
    if (speed2 <= 1.0f) {
        realignGpsCount = 0;
        return;
    }
    float roll, pitch, yaw;
    stateStruct.quat.to_euler(roll, pitch, yaw);
    const float gpsCourse = atan2f(gpsVel.y, gpsVel.x);
    const float stateCourse = atan2f(stateStruct.velocity.y, stateStruct.velocity.x);
    // The larger of two disagreements counts. With a GPS course of 0, a state course of 0.2 and a
    // yaw of 1.0, the error is 1.0 rad, above the limit of 45 degrees.
    const float courseError = fmaxf(fabsf(wrap_PI(gpsCourse - stateCourse)), fabsf(wrap_PI(gpsCourse - yaw)));
    const bool badHeading =
        (courseError > 0.7854f && velTestRatio > 1.0f && PV_AidingMode == AID_MODE::AID_ABSOLUTE) ||
        !yawAlignComplete;
    if (!badHeading) {
        return;
    }
    const bool gsfSource = frontend->sources().getYawSource() == ZV_NavEKF_Source::SourceYaw::GSF;
    // Vehicles that fly without sideslip skip the estimator unless it is the chosen source, since
    // their course is already a fair heading.
    if (!(assume_zero_sideslip() && !gsfSource) && EKFGSF_resetMainFilterYaw(emergency)) {
        return;
    }
    const float speed = sqrtf(speed2);
    // The course error follows from speed accuracy over speed. An accuracy of 0.5 m/s at 5 m/s
    // gives asin(0.1) and a variance of 0.010, which passes; at 1.5 m/s it is 0.115 and is
    // refused.
    const float ratio = constrain_float(fmaxf(gpsSpdAccuracy, frontend->_gpsHorizVelNoise.get()) / speed, -1.0f, 1.0f);
    const float courseVar = sq(asinf(ratio));
    if (courseVar >= GSF_MAX_YAW_VARIANCE) {
        realignGpsCount = 0;
        return;
    }
    // Four suitable calls are only counted and the fifth resets. A slow or inaccurate sample in
    // between starts the count again.
    if (++realignGpsCount <= 4) {
        return;
    }
    realignGpsCount = 0;
    rotationOrder order;
    bestRotationOrder(order);
    resetQuatStateYawOnly(gpsCourse, courseVar, order);
    ResetVelocity();
    ResetPosition();
    ZV_HAL::send_status_text(6, "EKF3 IMU%u yaw aligned to GPS velocity", unsigned(imu_index));
    if (use_compass()) {
        magStateResetRequest = true;
    }
}

// The outputs may have been written even when the answer is false, so they are valid only after
// true. The velocity innovation check is left out for vehicles that fly forward.
bool VodUVA3_core::EKFGSF_getYaw(float &yaw, float &yawVariance) const
{
    float velInnovLength;
    if (yawEstimator != nullptr && yawEstimator->getYawData(yaw, yawVariance) && yawVariance >= FLT_EPSILON &&
        yawVariance < GSF_MAX_YAW_VARIANCE &&
        (dal.get_fly_forward() ||
         (yawEstimator->getVelInnovLength(velInnovLength) && velInnovLength < frontend->maxYawEstVelInnov))) {
        return true;
    }
    return false;
}

// Says whether a fusion may change state j. A gain of 0 keeps an inhibited state fixed while the
// others are corrected.
bool VodUVA3_core::applyGainRules(uint8_t j) const
{
    if (j >= 10 && j <= 12) {
        return !inhibitDelAngBiasStates;
    }
    if (j >= 13 && j <= 15) {
        // States 13 to 15 can be held back axis by axis: j = 14 looks at element 1.
        return !inhibitDelVelBiasStates && !dvelBiasAxisInhibit[j - 13];
    }
    if (j >= 16 && j <= 21) {
        return !inhibitMagStates;
    }
    if (j >= 22) {
        return !inhibitWindStates;
    }
    return true;
}

// Fuses one heading, measured or assumed, as a scalar observation of the attitude. False means
// that the filter took nothing from it, and selectGpsYawFusion relies on this to tell fused
// samples from rejected ones.
bool VodUVA3_core::fuseEulerYaw(yawFusionMethod method)
{
    // The default for compass and predicted headings; the other methods replace it with the
    // variance of their own source.
    float R_YAW = sq(frontend->_yawNoise.get());
    float measuredYaw = 0.0f;
    rotationOrder order;
    bestRotationOrder(order);
    switch (method) {
    case yawFusionMethod::GSF: {
        float var;
        if (!EKFGSF_getYaw(measuredYaw, var)) {
            return false;
        }
        R_YAW = var;
        break;
    }
    case yawFusionMethod::STATIC:
        R_YAW = sq(yawAngDataStatic.yawAngErr);
        order = yawAngDataStatic.order;
        measuredYaw = yawAngDataStatic.yawAng;
        break;
    case yawFusionMethod::GPS:
        R_YAW = sq(yawAngDataDelayed.yawAngErr);
        order = yawAngDataDelayed.order;
        measuredYaw = yawAngDataDelayed.yawAng;
        break;
    default:
        break;
    }

    float predictedYaw, H[4];
    if (!yaw_and_jacobian(stateStruct.quat, order, predictedYaw, H)) {
        return false;
    }
    float innovation = 0.0f;
    if (method == yawFusionMethod::MAGNETOMETER) {
        const Vector3f m = tilt_only(stateStruct.quat, order) * magDataDelayed.mag;
        measuredYaw = wrap_PI(MagDeclination() - atan2f(m.y, m.x));
        innovation = wrap_PI(predictedYaw - measuredYaw);
    } else if (method != yawFusionMethod::PREDICTED) {
        // Predicted minus measured, wrapped, so 3.1 against -3.1 rad counts as -0.083 and not 6.2.
        // A predicted heading keeps 0 and only tightens the covariance.
        innovation = wrap_PI(predictedYaw - measuredYaw);
    }

    float PH[N_STATES];
    for (uint8_t i = 0; i < N_STATES; i++) {
        PH[i] = P[i][0] * H[0] + P[i][1] * H[1] + P[i][2] * H[2] + P[i][3] * H[3];
    }
    const float varInnov = H[0] * PH[0] + H[1] * PH[1] + H[2] * PH[2] + H[3] * PH[3] + R_YAW;
    // A sound covariance can only add to the measurement noise. A smaller sum or NaN shows that P
    // is broken, so it is rebuilt.
    if (!(varInnov >= R_YAW)) {
        faultStatus |= FAULT_BAD_YAW;
        CovarianceInit();
        return false;
    }
    const float varInv = 1.0f / varInnov;
    const uint8_t lim = stateIndexLim;
    for (uint8_t j = 0; j <= lim; j++) {
        Kfusion[j] = applyGainRules(j) ? PH[j] * varInv : 0.0f;
    }

    // The gate is in hundredths of a standard deviation. With 300, an innovation of 0.2 and a
    // variance of 0.01, the ratio is 0.04 / (9 * 0.01) = 0.44, which passes. The floor stops a
    // small setting from closing the gate below one standard deviation.
    yawTestRatio = sq(innovation) / (sq(fmaxf(0.01f * frontend->_yawInnovGate.get(), 1.0f)) * varInnov);
    yawInnovation = innovation;
    if (yawTestRatio > 1.0f) {
        magHealth = false;
        // On the ground a disagreeing heading is still taken: nothing else would correct it.
        if (inFlight) {
            return false;
        }
    } else {
        magHealth = true;
    }
    // Limits the step of a heading that failed the gate on the ground: an innovation of 0.9 rad is
    // applied as 0.5.
    innovation = constrain_float(innovation, -MAX_YAW_INNOV, MAX_YAW_INNOV);

    return applyScalarUpdate(PH, innovation, FAULT_BAD_YAW);
}

void VodUVA3_core::checkGyroCalStatus()
{
    // The bias states are angles per filter step, so a rate of 0.15 deg/s is multiplied by the
    // step time before it is squared into a variance.
    const float limit = sq(radians(0.15f) * dtEkfAvg);
    using SourceYaw = ZV_NavEKF_Source::SourceYaw;
    const SourceYaw source = yawSourceLast;
    const bool headingSensor = use_compass() || source == SourceYaw::GPS ||
                               source == SourceYaw::GPS_COMPASS_FALLBACK || source == SourceYaw::EXTNAV;
    if (!headingSensor) {
        // Nothing observes the bias about the vertical, so its variance never falls: only the
        // level axes can be waited for.
        const Vector3f earthVar = prevTnb.mul_transpose(Vector3f(P[10][10], P[11][11], P[12][12]));
        // Variances rotated as if they were a vector can come out negative, hence the absolute
        // values.
        delAngBiasLearned = fabsf(earthVar.x) < limit && fabsf(earthVar.y) < limit;
        return;
    }
    delAngBiasLearned = P[10][10] <= limit && P[11][11] <= limit && P[12][12] <= limit;
}

// Fills the rotation matrix T, with NED rows and body columns, and its derivatives. The first
// index of dT is the quaternion component.
void VodUVA3_core::body_to_ned_and_derivatives(const Quaternion &q, float T[3][3], float dT[4][3][3])
{
    const float q0 = q.q1, q1 = q.q2, q2 = q.q3, q3 = q.q4;
    const float t[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2.0f * (q1 * q2 - q0 * q3), 2.0f * (q1 * q3 + q0 * q2)},
        {2.0f * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2.0f * (q2 * q3 - q0 * q1)},
        {2.0f * (q1 * q3 - q0 * q2), 2.0f * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    // Held without the common factor 2, which the loop below applies. For example d[2][0][2] is
    // q0, half the derivative of 2 * (q1 * q3 + q0 * q2) by q2.
    const float d[4][3][3] = {
        {{q0, -q3, q2}, {q3, q0, -q1}, {-q2, q1, q0}},
        {{q1, q2, q3}, {q2, -q1, -q0}, {q3, q0, -q1}},
        {{-q2, q1, q0}, {q1, q2, q3}, {-q0, q3, -q2}},
        {{-q3, -q0, q1}, {q0, -q3, q2}, {q1, q2, q3}},
    };
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = 0; j < 3; j++) {
            T[i][j] = t[i][j];
            for (uint8_t k = 0; k < 4; k++) {
                dT[k][i][j] = 2.0f * d[k][i][j];
            }
        }
    }
}

// Predicts the compass reading as the earth field turned into body axes plus the body offsets. In
// each row of H, columns 0 to 3 belong to the quaternion, 4 to 6 to the earth field and 7 to 9 to
// the offsets.
Vector3f VodUVA3_core::mag_observation_and_jacobian(const Quaternion &q, const Vector3f &earth, const Vector3f &body,
                                                    float H[3][10])
{
    float T[3][3], dT[4][3][3];
    body_to_ned_and_derivatives(q, T, dT);
    Vector3f predicted;
    for (uint8_t i = 0; i < 3; i++) {
        // Indexing T by column applies its transpose, which goes from NED to body.
        predicted[i] = T[0][i] * earth.x + T[1][i] * earth.y + T[2][i] * earth.z + body[i];
        for (uint8_t k = 0; k < 4; k++) {
            H[i][k] = dT[k][0][i] * earth.x + dT[k][1][i] * earth.y + dT[k][2][i] * earth.z;
        }
        for (uint8_t j = 0; j < 3; j++) {
            H[i][4 + j] = T[j][i];
            H[i][7 + j] = i == j ? 1.0f : 0.0f;
        }
    }
    return predicted;
}

// Works in two passes. The first tests the variance and innovation of all three axes without
// changing a state; the second corrects the filter axis by axis. Both need magDataDelayed and
// imuDataDelayed from the same time horizon.
void VodUVA3_core::FuseMagnetometer()
{
    float H[3][10];
    const Vector3f predicted =
        mag_observation_and_jacobian(stateStruct.quat, stateStruct.earth_magfield, stateStruct.body_magfield, H);
    innovMag = predicted - magDataDelayed.mag;
    const float rate = imuDataDelayed.delAngDT > 0.0f ? imuDataDelayed.delAng.length() / imuDataDelayed.delAngDT : 0.0f;
    // The noise grows with the rotation rate, because a small timing error between compass and
    // attitude then costs more.
    const float R_MAG = sq(constrain_float(frontend->_magNoise.get(), 0.01f, 0.5f)) + sq(frontend->magVarRateScale * rate);

    // The states the observation touches.
    const uint8_t cols[10] = {0, 1, 2, 3, 16, 17, 18, 19, 20, 21};
    const uint8_t lim = stateIndexLim;
    float PH[3][N_STATES];
    for (uint8_t a = 0; a < 3; a++) {
        for (uint8_t i = 0; i < N_STATES; i++) {
            float sum = 0.0f;
            for (uint8_t c = 0; c < 10; c++) {
                sum += P[i][cols[c]] * H[a][c];
            }
            PH[a][i] = sum;
        }
        float var = R_MAG;
        for (uint8_t c = 0; c < 10; c++) {
            var += H[a][c] * PH[a][cols[c]];
        }
        varInnovMag[a] = var;
        // Also true for NaN. The covariance is rebuilt and this sample given up before any state
        // has moved.
        if (!(var >= R_MAG)) {
            faultStatus |= FAULT_BAD_MAG_X << a;
            CovarianceInit();
            return;
        }
        faultStatus &= ~(FAULT_BAD_MAG_X << a);
    }

    const float gate = sq(fmaxf(0.01f * float(frontend->_magInnovGate.get()), 1.0f));
    float *ratios[3] = {&magTestRatioX, &magTestRatioY, &magTestRatioZ};
    bool healthy = true;
    for (uint8_t a = 0; a < 3; a++) {
        *ratios[a] = sq(innovMag[a]) / (gate * varInnovMag[a]);
        // One axis outside its gate rejects the whole sample, and a NaN ratio counts as outside.
        healthy = healthy && *ratios[a] < 1.0f;
    }
    magHealth = healthy;
    if (!healthy) {
        return;
    }

    for (uint8_t a = 0; a < 3; a++) {
        // Gains from the present P: the axes before this one have changed it.
        float HP[N_STATES];
        for (uint8_t i = 0; i < N_STATES; i++) {
            float sum = 0.0f;
            for (uint8_t c = 0; c < 10; c++) {
                sum += H[a][c] * P[cols[c]][i];
            }
            HP[i] = sum;
        }
        for (uint8_t j = 0; j <= lim; j++) {
            Kfusion[j] = applyGainRules(j) ? HP[j] / varInnovMag[a] : 0.0f;
        }
        magFusePerformed = true;
        for (uint8_t i = 0; i <= lim; i++) {
            for (uint8_t j = 0; j <= lim; j++) {
                KHP[i][j] = Kfusion[i] * HP[j];
            }
        }
        for (uint8_t i = 0; i <= lim; i++) {
            // Checked in full before anything is subtracted, so no variance in P can be driven
            // below zero by this update.
            if (KHP[i][i] > P[i][i]) {
                faultStatus |= FAULT_BAD_MAG_X << a;
                CovarianceInit();
                return;
            }
        }
        for (uint8_t i = 0; i <= lim; i++) {
            for (uint8_t j = 0; j <= lim; j++) {
                P[i][j] -= KHP[i][j];
            }
        }
        // Rounding makes P slightly lopsided and the next axis reads it again, so it is tidied
        // after each axis.
        ForceSymmetry();
        ConstrainVariances();
        float *x = stateArray();
        for (uint8_t j = 0; j <= lim; j++) {
            // Subtracted because the innovation is predicted minus measured.
            x[j] -= Kfusion[j] * innovMag[a];
        }
        // Repeated after every axis, so the earth field cannot wander from the table between
        // corrections.
        if (have_table_earth_field && frontend->_mag_ef_limit.get() > 0) {
            MagTableConstrain();
        }
        // The correction is added to each component separately and breaks the unit length that the
        // rotation formulas assume.
        stateStruct.quat.normalize();
    }
}
