#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t SYNTH_YAW_INTERVAL_MS = 140;
constexpr float MAX_YAW_INNOV = 0.5f;
constexpr float ACCEPTABLE_ROTATION_RAD = 0.1745f;
constexpr float GSF_MAX_YAW_VARIANCE = 0.06853893f;  // (15 deg)^2
// Fault bit of a rejected yaw fusion.
constexpr uint32_t FAULT_BAD_YAW = 1U << 11;

} // namespace

// yaw = atan2(a, b) with a and b quadratic in q.
bool VodUVA3_core::yaw_and_jacobian(const Quaternion &q, rotationOrder order, float &yaw, float H[4])
{
    const float q0 = q.q1, q1 = q.q2, q2 = q.q3, q3 = q.q4;
    float a, b, da[4], db[4];
    if (order == rotationOrder::TAIT_BRYAN_321) {
        a = 2.0f * (q0 * q3 + q1 * q2);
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
        H[i] = (b * da[i] - a * db[i]) / denom;
    }
    return true;
}

namespace {

// Body-to-NED rotation with the quaternion's roll and pitch in the given sequence, yaw 0.
Matrix3f tilt_only(const Quaternion &q, VodUVA3_core::rotationOrder order)
{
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

bool VodUVA3_core::use_compass() const
{
    const ZV_NavEKF_Source::SourceYaw src = frontend->sources().getYawSource();
    return (src == ZV_NavEKF_Source::SourceYaw::COMPASS || src == ZV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK) &&
           dal.compass_available() && dal.compass_use_for_yaw(magSelectIndex) && !allMagSensorsFailed;
}

float VodUVA3_core::MagDeclination() const
{
    return use_compass() ? dal.compass_declination() : 0.0f;
}

void VodUVA3_core::SelectMagFusion()
{
    magFusePerformed = false;

    // The heading held while no sensor gives one.
    if (!onGroundNotMoving) {
        bestRotationOrder(yawAngDataStatic.order);
        const Matrix3f &M = prevTnb;
        yawAngDataStatic.yawAng = yawAngDataStatic.order == rotationOrder::TAIT_BRYAN_321 ? atan2f(M[0][1], M[0][0])
                                                                                         : atan2f(-M[1][0], M[1][1]);
        yawAngDataStatic.yawAngErr = fmaxf(frontend->_yawNoise.get(), 0.05f);
        yawAngDataStatic.time_ms = imuDataDelayed.time_ms;
    }

    if (use_compass()) {
        if (magHealth) {
            magTimeout = false;
            lastHealthyMagTime_ms = imuSampleTime_ms;
        } else if (imuSampleTime_ms - lastHealthyMagTime_ms > frontend->magFailTimeLimit_ms) {
            magTimeout = true;
        }
        readMagData();
        magDataToFuse = storedMag.recall(magDataDelayed, imuDataDelayed.time_ms);
        if (magDataToFuse) {
            controlMagYawReset();
            if (statesInitialised_ && yawAlignComplete) {
                // The field states are not learnt on this unit: the compass gives a heading.
                fuseEulerYaw(yawFusionMethod::MAGNETOMETER);
                magTestRatioX = magTestRatioY = 0.0f;
            }
        }
        return;
    }

    // No heading sensor: hold the heading, or at least do not let its variance grow unseen.
    if (imuSampleTime_ms - lastSynthYawTime_ms > SYNTH_YAW_INTERVAL_MS) {
        const float quatVar = P[0][0] + P[1][1] + P[2][2] + P[3][3];
        if (onGroundNotMoving) {
            fuseEulerYaw(yawFusionMethod::STATIC);
        } else if (onGround || PV_AidingMode == AID_MODE::AID_NONE || quatVar > 0.01f) {
            fuseEulerYaw(yawFusionMethod::PREDICTED);
        }
        magTestRatioX = magTestRatioY = 0.0f;
        yawTestRatio = 0.0f;
        lastSynthYawTime_ms = imuSampleTime_ms;
    }
}

void VodUVA3_core::controlMagYawReset()
{
    // Only slow rotation lets a heading be taken from one compass sample.
    const Quaternion deltaQuat = stateStruct.quat / prevQuatMagReset;
    prevQuatMagReset = stateStruct.quat;
    Vector3f deltaRotVec;
    deltaQuat.to_axis_angle(deltaRotVec);
    const bool angRateOK = deltaRotVec.length() < ACCEPTABLE_ROTATION_RAD;

    const bool initialResetRequest = angRateOK && tiltAlignComplete && !yawAlignComplete;
    magYawResetPending = magYawResetPending || initialResetRequest || magYawResetRequest;
    magYawResetRequest = false;
    if (magYawResetPending && use_compass() && tiltAlignComplete) {
        if (!yawAlignComplete) {
            ZV_HAL::send_status_text(6, "EKF3 IMU%u MAG%u initial yaw alignment complete", unsigned(imu_index),
                                     unsigned(magSelectIndex));
        }
        setYawFromMag();
        magYawResetPending = false;
    }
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
    const float yaw = wrap_PI(MagDeclination() - atan2f(m.y, m.x));
    resetQuatStateYawOnly(yaw, sq(fmaxf(frontend->_yawNoise.get(), 0.01f)), order);
}

void VodUVA3_core::resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order)
{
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
    const float deltaYaw = wrap_PI(yaw - oldYaw);

    // The output history turns with the states, so the predictor sees no step.
    Quaternion quatDelta = stateStruct.quat / quatBefore;
    quatDelta.normalize();
    StoreQuatRotate(quatDelta);

    Vector3f rotVarVec(0.5f * tiltErrVariance, 0.5f * tiltErrVariance, yawVariance);
    CovariancePrediction(&rotVarVec);

    yawResetAngle += deltaYaw;
    lastYawReset_ms = imuSampleTime_ms;
    yawAlignComplete = true;
    magYawResetRequest = false;
}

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

bool VodUVA3_core::applyGainRules(uint8_t j) const
{
    if (j >= 10 && j <= 12) {
        return !inhibitDelAngBiasStates;
    }
    if (j >= 13 && j <= 15) {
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

bool VodUVA3_core::fuseEulerYaw(yawFusionMethod method)
{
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
        // No receiver on this unit reports a heading.
        return false;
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
        innovation = wrap_PI(predictedYaw - measuredYaw);
    }

    float PH[N_STATES];
    for (uint8_t i = 0; i < N_STATES; i++) {
        PH[i] = P[i][0] * H[0] + P[i][1] * H[1] + P[i][2] * H[2] + P[i][3] * H[3];
    }
    const float varInnov = H[0] * PH[0] + H[1] * PH[1] + H[2] * PH[2] + H[3] * PH[3] + R_YAW;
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
    innovation = constrain_float(innovation, -MAX_YAW_INNOV, MAX_YAW_INNOV);

    for (uint8_t a = 0; a <= lim; a++) {
        for (uint8_t b = 0; b <= lim; b++) {
            KHP[a][b] = Kfusion[a] * PH[b];
        }
    }
    for (uint8_t a = 0; a <= lim; a++) {
        if (KHP[a][a] > P[a][a]) {
            faultStatus |= FAULT_BAD_YAW;
            return false;
        }
    }
    for (uint8_t a = 0; a <= lim; a++) {
        for (uint8_t b = 0; b <= lim; b++) {
            P[a][b] -= KHP[a][b];
        }
    }
    ForceSymmetry();
    ConstrainVariances();
    float *x = stateArray();
    for (uint8_t j = 0; j <= lim; j++) {
        x[j] -= Kfusion[j] * innovation;
    }
    stateStruct.quat.normalize();
    faultStatus &= ~FAULT_BAD_YAW;
    return true;
}

void VodUVA3_core::checkGyroCalStatus()
{
    const float limit = sq(radians(0.15f) * dtEkfAvg);
    delAngBiasLearned = P[10][10] <= limit && P[11][11] <= limit && P[12][12] <= limit;
}
