/*
 * Corrects the filter's states with two kinds of air data: a measured true airspeed, and the
 * assumption that a forward-flying vehicle has no sideslip. The two Select methods decide whether
 * a fusion runs in this step. Each Fuse method then takes a prediction and Jacobian from its
 * observation function, forms gains, and updates states and covariance. windStatesOnly, set on the
 * sideslip path, also limits which states airspeed may correct. Kfusion and KHP are scratch shared
 * between lanes, so nothing in them may be relied on after a call.
 */
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t FAULT_BAD_AIRSPEED = 1U << 3;
constexpr uint32_t TAS_RETRY_MS = 5000;
// The states the airspeed observation reads.
constexpr uint8_t TAS_STATES[5] = {4, 5, 6, 22, 23};
constexpr uint32_t FAULT_BAD_SIDESLIP = 1U << 4;
// Variance of the assumed zero sideslip, as a ratio squared: its root is about 0.17, or roughly 10
// degrees.
constexpr float R_BETA = 0.03f;
constexpr uint8_t BETA_STATES[9] = {0, 1, 2, 3, 4, 5, 6, 22, 23};
constexpr uint32_t BETA_INTERVAL_MS = 100;
constexpr uint32_t DEAD_RECKON_MS = 1000;

} // namespace

bool VodUVA3_core::deferAfterMagFusion(bool &deferred)
{
    // The caller's own flag stops two skips in a row. At 0.0025 s per IMU sample, a step with
    // magnetometer fusion is skipped, but the next one runs even if the magnetometer fused again.
    deferred = magFusePerformed && dtIMUavg < 0.005f && !deferred;
    return deferred;
}

void VodUVA3_core::SelectTasFusion()
{
    if (deferAfterMagFusion(airSpdFusionDelayed)) {
        return;
    }
    readAirSpdData();
    if (tasDataToFuse && statesInitialised_ && !inhibitWindStates) {
        FuseAirspeed(tasDataDelayed);
        prevTasStep_ms = imuSampleTime_ms;
    }
}

// Without position and velocity aiding, or without any heading sensor when asked to, the
// sideslip constrains all states; otherwise only the wind.
void VodUVA3_core::SelectBetaDragFusion()
{
    if (deferAfterMagFusion(sideSlipFusionDelayed)) {
        return;
    }
    // Both aiding types must have been silent for over a second; either one alone keeps the
    // attitude and velocity constrained. Unsigned subtraction keeps the ages right when the
    // millisecond clock wraps.
    const bool deadReckoning =
        imuSampleTime_ms - lastPosPassTime_ms > DEAD_RECKON_MS && imuSampleTime_ms - lastVelPassTime_ms > DEAD_RECKON_MS;
    const int8_t mask = frontend->_betaMask.get();
    const bool required = deadReckoning || (!use_compass() && !using_noncompass_for_yaw() && (mask & 2) != 0);
    if (assume_zero_sideslip() && !inhibitWindStates && imuSampleTime_ms - prevBetaDragStep_ms >= BETA_INTERVAL_MS) {
        // Bit 0 of the mask opens all states to the correction unconditionally, bit 1 only when no
        // heading source is in use. The value persists between steps, so later airspeed fusions
        // follow it too.
        windStatesOnly = !(required || (mask & 1) != 0);
        FuseSideslip();
        prevBetaDragStep_ms = imuSampleTime_ms;
    }
}

float VodUVA3_core::airspeed_observation(const Vector3f &vel, const Vector2f &wind, float H[5])
{
    const float vn = vel.x - wind.x;
    const float ve = vel.y - wind.y;
    const float vd = vel.z;
    const float tas = sqrtf(sq(vn) + sq(ve) + sq(vd));
    // Zero airspeed has no direction, so the derivatives become zero instead of dividing by zero.
    // With relative velocity (3, 4, 0) the airspeed is 5 and H is 0.6, 0.8, 0, -0.6, -0.8.
    const float inv = tas > 0.0f ? 1.0f / tas : 0.0f;
    H[0] = vn * inv;
    H[1] = ve * inv;
    H[2] = vd * inv;
    H[3] = -vn * inv;
    H[4] = -ve * inv;
    return tas;
}

void VodUVA3_core::FuseAirspeed(const tas_elements &sample)
{
    float H[5];
    const float predicted = airspeed_observation(stateStruct.velocity, stateStruct.wind_vel, H);
    // Written as a negated comparison so that a NaN prediction is also turned away, before any
    // fault bit or covariance is touched.
    if (!(predicted > 1.0f)) {
        return;
    }
    const float R_TAS = sample.tasVariance;
    float PH[N_STATES];
    // Runs over all 24 rows, not just up to stateIndexLim, because the variance sum below reads
    // entries 22 and 23 in any case.
    for (uint8_t i = 0; i < N_STATES; i++) {
        float sum = 0.0f;
        for (uint8_t c = 0; c < 5; c++) {
            sum += P[i][TAS_STATES[c]] * H[c];
        }
        PH[i] = sum;
    }
    float var = R_TAS;
    for (uint8_t c = 0; c < 5; c++) {
        var += H[c] * PH[TAS_STATES[c]];
    }
    innovVtas = predicted - sample.tas;
    varInnovVtas = var;
    // A valid covariance can only add to the measurement variance. A smaller or NaN sum means P is
    // no longer usable, so it is reinitialised and the sample dropped.
    if (!(var >= R_TAS)) {
        faultStatus |= FAULT_BAD_AIRSPEED;
        CovarianceInit();
        return;
    }
    faultStatus &= ~FAULT_BAD_AIRSPEED;

    const uint8_t lim = stateIndexLim;
    for (uint8_t j = 0; j <= lim; j++) {
        bool allowed = sample.allowFusion;
        if (j >= 22) {
            allowed = allowed && !inhibitWindStates;
        } else {
            allowed = allowed && !windStatesOnly && applyGainRules(j);
        }
        // A zero gain leaves the state and its own variance unchanged by this sample.
        Kfusion[j] = allowed ? PH[j] / var : 0.0f;
    }

    // The gate is in hundredths of a standard deviation, at least one. With a gate of 300 and
    // variance 4, an innovation of 4 gives 16 / 36 = 0.44 and passes, while 6 gives exactly 1 and
    // fails.
    tasTestRatio = sq(innovVtas) / (sq(fmaxf(0.01f * float(frontend->_tasInnovGate.get()), 1.0f)) * var);
    const bool consistent = tasTestRatio < 1.0f || badIMUdata;
    tasTimeout = imuSampleTime_ms - lastTasPassTime_ms > TAS_RETRY_MS;
    lastTasFailTime_ms = consistent ? 0 : imuSampleTime_ms;

    // An inconsistent sample is still accepted once airspeed has not passed for 5 s and position
    // has timed out too, so that a drifted filter can recover.
    if (sample.allowFusion && (consistent || (tasTimeout && posTimeout))) {
        lastTasPassTime_ms = imuSampleTime_ms;
        float *x = stateArray();
        for (uint8_t j = 0; j <= lim; j++) {
            // The innovation is predicted minus measured, hence the subtraction.
            x[j] -= Kfusion[j] * innovVtas;
        }
        stateStruct.quat.normalize();
        // H P from the five non-zero columns of H; no per-element variance check here.
        for (uint8_t i = 0; i <= lim; i++) {
            for (uint8_t j = 0; j <= lim; j++) {
                float hp = 0.0f;
                for (uint8_t c = 0; c < 5; c++) {
                    hp += H[c] * P[TAS_STATES[c]][j];
                }
                KHP[i][j] = Kfusion[i] * hp;
            }
        }
        for (uint8_t i = 0; i <= lim; i++) {
            for (uint8_t j = 0; j <= lim; j++) {
                P[i][j] -= KHP[i][j];
            }
        }
    }
    ForceSymmetry();
    ConstrainVariances();
}

float VodUVA3_core::sideslip_observation(const Quaternion &q, const Vector3f &vel, const Vector2f &wind, float H[9],
                                         float &denominator)
{
    float T[3][3], dT[4][3][3];
    body_to_ned_and_derivatives(q, T, dT);
    const Vector3f rel(vel.x - wind.x, vel.y - wind.y, vel.z);
    // v_b = T' rel, and its derivatives.
    Vector3f vb;
    for (uint8_t i = 0; i < 3; i++) {
        vb[i] = T[0][i] * rel.x + T[1][i] * rel.y + T[2][i] * rel.z;
    }
    denominator = sq(vb.x);
    const float inv = denominator > 0.0f ? 1.0f / denominator : 0.0f;
    // Quotient rule on v_b.y / v_b.x; T and dT are body to NED, so their columns are used to go
    // the other way.
    for (uint8_t k = 0; k < 4; k++) {
        const float dx = dT[k][0][0] * rel.x + dT[k][1][0] * rel.y + dT[k][2][0] * rel.z;
        const float dy = dT[k][0][1] * rel.x + dT[k][1][1] * rel.y + dT[k][2][1] * rel.z;
        H[k] = (dy * vb.x - vb.y * dx) * inv;
    }
    for (uint8_t j = 0; j < 3; j++) {
        H[4 + j] = (T[j][1] * vb.x - vb.y * T[j][0]) * inv;
    }
    // Wind enters only through velocity minus wind, so its derivatives are the negated north and
    // east velocity ones.
    H[7] = -H[4];
    H[8] = -H[5];
    return vb.x != 0.0f ? vb.y / vb.x : 0.0f;
}

void VodUVA3_core::FuseSideslip()
{
    float H[9], denominator;
    const float beta = sideslip_observation(stateStruct.quat, stateStruct.velocity, stateStruct.wind_vel, H, denominator);
    Matrix3f Tbn;
    stateStruct.quat.rotation_matrix(Tbn);
    const Vector3f rel(stateStruct.velocity.x - stateStruct.wind_vel.x, stateStruct.velocity.y - stateStruct.wind_vel.y,
                       stateStruct.velocity.z);
    const float vbx = Tbn.mul_transpose(rel).x;
    // Sideslip is a ratio to forward speed and becomes ill-defined when that is small. Backward
    // motion fails this test as well.
    if (!(vbx > 5.0f)) {
        ForceSymmetry();
        ConstrainVariances();
        return;
    }
    if (!(fabsf(denominator) > 1.0e-9f)) {
        faultStatus |= FAULT_BAD_SIDESLIP;
        return;
    }
    faultStatus &= ~FAULT_BAD_SIDESLIP;
    float PH[N_STATES];
    for (uint8_t i = 0; i < N_STATES; i++) {
        float sum = 0.0f;
        for (uint8_t c = 0; c < 9; c++) {
            sum += P[i][BETA_STATES[c]] * H[c];
        }
        PH[i] = sum;
    }
    float var = R_BETA;
    for (uint8_t c = 0; c < 9; c++) {
        var += H[c] * PH[BETA_STATES[c]];
    }
    if (!(var >= R_BETA)) {
        CovarianceInit();
        faultStatus |= FAULT_BAD_SIDESLIP;
        return;
    }
    const uint8_t lim = stateIndexLim;
    for (uint8_t j = 0; j <= lim; j++) {
        const bool allowed = j >= 22 ? !inhibitWindStates : !windStatesOnly && applyGainRules(j);
        Kfusion[j] = allowed ? PH[j] / var : 0.0f;
    }
    // The assumed measurement is zero, so the predicted sideslip is itself the innovation. There
    // is no consistency gate; the limit bounds the correction instead, so 0.8 acts as 0.5.
    const float innovation = constrain_float(beta, -0.5f, 0.5f);
    for (uint8_t i = 0; i <= lim; i++) {
        for (uint8_t j = 0; j <= lim; j++) {
            float hp = 0.0f;
            for (uint8_t c = 0; c < 9; c++) {
                hp += H[c] * P[BETA_STATES[c]][j];
            }
            KHP[i][j] = Kfusion[i] * hp;
        }
    }
    float *x = stateArray();
    for (uint8_t j = 0; j <= lim; j++) {
        x[j] -= Kfusion[j] * innovation;
    }
    // Additive corrections to the four elements break the quaternion's unit length, which
    // rotations depend on.
    stateStruct.quat.normalize();
    for (uint8_t i = 0; i <= lim; i++) {
        for (uint8_t j = 0; j <= lim; j++) {
            P[i][j] -= KHP[i][j];
        }
    }
    ForceSymmetry();
    ConstrainVariances();
}
