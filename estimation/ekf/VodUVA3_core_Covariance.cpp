/*
 * Carries the 24-state covariance P across one IMU step and keeps its variances within bounds.
 * CovariancePrediction sets the interval and the process noise, has prepare_F fill the non-trivial
 * blocks of the Jacobian, and applies them twice through F_row_dot to build nextP. The result is
 * mirrored back into P, bounded by ConstrainVariances and summarised as a tilt variance. The
 * states run in the order attitude, velocity, position, gyro bias, accelerometer bias, earth
 * field, body field and wind; P has to stay symmetric, because its rows are read as columns.
 */
#include <string.h>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr float TILT_ERR_VAR_MAX = 0.2741557f;  // (30 deg)^2
constexpr float VELD_VAR_MIN = 1e-4f;
constexpr uint16_t VELD_CLIP_STEP = 83;
// A clip adds 83 and each full prediction takes 1 away. With one clip per prediction the counter
// peaks at 83, 165, 247, 329, 411 and then 493, so the sixth in a row passes 415. A single clip is
// forgotten after 83 predictions.
constexpr uint16_t VELD_CLIP_LIMIT = 415;
constexpr float DVEL_BIAS_VAR_FLOOR = 5e-9f;
// Compared with the sum of the north and east variances, so it corresponds to 100 m of combined
// deviation.
constexpr float HORIZ_POS_VAR_FREEZE = 1e4f;

// Products with the quaternion multiplication matrices: q x r = L(q) r = M(r) q.
void right_multiplication_matrix(const float r[4], float M[4][4])
{
    const float m[4][4] = {{r[0], -r[1], -r[2], -r[3]},
                           {r[1], r[0], r[3], -r[2]},
                           {r[2], -r[3], r[0], r[1]},
                           {r[3], r[2], -r[1], r[0]}};
    memcpy(M, m, sizeof(m));
}

// Columns 1..3 of L(q): how q x r moves with the vector part of r.
void left_multiplication_vector_columns(const Quaternion &q, float L[4][3])
{
    const float l[4][3] = {{-q.q2, -q.q3, -q.q4}, {q.q1, -q.q4, q.q3}, {q.q4, q.q1, -q.q2}, {-q.q3, q.q2, q.q1}};
    memcpy(L, l, sizeof(l));
}

void rotation_matrix(const Quaternion &q, float R[3][3])
{
    // The quaternion members count from q1, the scalar, while the formulas count from q0. The
    // local names shift them by one.
    const float q0 = q.q1, q1 = q.q2, q2 = q.q3, q3 = q.q4;
    R[0][0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
    R[0][1] = 2.0f * (q1 * q2 - q0 * q3);
    R[0][2] = 2.0f * (q1 * q3 + q0 * q2);
    R[1][0] = 2.0f * (q1 * q2 + q0 * q3);
    R[1][1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
    R[1][2] = 2.0f * (q2 * q3 - q0 * q1);
    R[2][0] = 2.0f * (q1 * q3 - q0 * q2);
    R[2][1] = 2.0f * (q2 * q3 + q0 * q1);
    R[2][2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
}

} // namespace

// Both bounds are inclusive and the whole row is cleared, diagonal too. Callers pair this with
// zeroCols to keep P symmetric and write new variances afterwards.
void VodUVA3_core::zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    for (uint8_t row = first; row <= last; row++) {
        memset(covMat[row], 0, sizeof(covMat[0]));
    }
}

void VodUVA3_core::zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    for (uint8_t row = 0; row < N_STATES; row++) {
        for (uint8_t col = first; col <= last; col++) {
            covMat[row][col] = 0.0f;
        }
    }
}

// The Jacobian of one strapdown step: q' = q x (1, (dA - sA bA) / 2),
// v' = v + R(q) (dV - sV bV) + g dt, p' = p + v dt, the other states random walks; and the
// noise input matrix of the delta-angle and delta-velocity errors.
void VodUVA3_core::prepare_F(const Vector3f *rotVarVecPtr)
{
    const Quaternion &q = stateStruct.quat;
    // The biases are stored per average step, so they are scaled to the interval this sample
    // really covers. A 0.012 s sample with an average of 0.010 s takes off 1.2 times the stored
    // bias.
    const float sA = imuDataDelayed.delAngDT / dtEkfAvg;
    const float sV = imuDataDelayed.delVelDT / dtEkfAvg;
    const Vector3f dA = imuDataDelayed.delAng - stateStruct.gyro_bias * sA;
    const Vector3f u = imuDataDelayed.delVel - stateStruct.accel_bias * sV;

    const float r[4] = {1.0f, 0.5f * dA.x, 0.5f * dA.y, 0.5f * dA.z};
    right_multiplication_matrix(r, _F.Fqq);
    float L[4][3];
    left_multiplication_vector_columns(q, L);
    for (uint8_t i = 0; i < 4; i++) {
        for (uint8_t k = 0; k < 3; k++) {
            // The half comes from the half angle in r. The bias enters with the opposite sign of
            // the measured angle, so Fqb is Gq times -sA.
            _F.Gq[i][k] = 0.5f * L[i][k];
            _F.Fqb[i][k] = -0.5f * sA * L[i][k];
        }
    }

    // d(R(q) u)/dq with R(q) u = (q0^2 - |qv|^2) u + 2 (qv.u) qv + 2 q0 (qv x u).
    const Vector3f qv(q.q2, q.q3, q.q4);
    const float q0 = q.q1;
    const float qu = qv * u;
    const Vector3f d0 = (u * q0 + (qv % u)) * 2.0f;
    for (uint8_t i = 0; i < 3; i++) {
        _F.Fvq[i][0] = d0[i];
        for (uint8_t k = 0; k < 3; k++) {
            // The first term comes from -|qv|^2 u and the second from (qv.u) qv. The dot product
            // itself adds 2 qu on the diagonal only.
            float d = -2.0f * u[i] * qv[k] + 2.0f * qv[i] * u[k];
            if (i == k) {
                d += 2.0f * qu;
            }
            _F.Fvq[i][k + 1] = d;
        }
    }
    // The cross-product part: 2 q0 (qv x u) differentiated by qv is -2 q0 [u x].
    _F.Fvq[0][2] += 2.0f * q0 * u.z;
    _F.Fvq[0][3] -= 2.0f * q0 * u.y;
    _F.Fvq[1][1] -= 2.0f * q0 * u.z;
    _F.Fvq[1][3] += 2.0f * q0 * u.x;
    _F.Fvq[2][1] += 2.0f * q0 * u.y;
    _F.Fvq[2][2] -= 2.0f * q0 * u.x;

    // Gv serves twice: it maps the delta-velocity noise into NED and, scaled by -sV, gives the
    // effect of the accelerometer bias. It must be filled before the loop below.
    rotation_matrix(q, _F.Gv);
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t k = 0; k < 3; k++) {
            _F.Fvb[i][k] = -sV * _F.Gv[i][k];
        }
    }
    _F.dt = dt;

    const float gyro_noise = constrain_float(frontend->_gyrNoise.get(), 0.0f, 1.0f);
    // Suspect IMU data raises the noise to the upper limit of the normal range. At dt = 0.01 s
    // this adds (0.05 m/s)^2 = 0.0025 per axis and step.
    const float acc_noise = badIMUdata ? 5.0f : constrain_float(frontend->_accNoise.get(), 0.0f, 5.0f);
    for (uint8_t i = 0; i < 3; i++) {
        _F.daVar[i] = sq(dt * gyro_noise);
        _F.dvVar[i] = sq(dt * acc_noise);
    }
    if (rotVarVecPtr != nullptr) {
        // A rotation variance given in NED becomes the delta-angle noise in the body frame.
        const Vector3f &v = *rotVarVecPtr;
        Matrix3f Tnb;
        q.inverse().rotation_matrix(Tnb);
        for (uint8_t i = 0; i < 3; i++) {
            const Vector3f &row = Tnb[i];
            // Each body axis takes the NED variances weighted by its squared direction cosines;
            // cross terms are dropped. With yaw at 90 degrees and level, body x points east and so
            // receives v.y.
            _F.daVar[i] = row.x * row.x * v.x + row.y * row.y * v.y + row.z * row.z * v.z;
        }
    }
}

// Multiplies one row of F by a vector while skipping the known zeros. Attitude rows use seven
// terms, velocity rows eight and position rows two; from state 10 on F is the identity. For j = 7
// the result is x[7] + dt * x[4].
float VodUVA3_core::F_row_dot(uint8_t j, const float *x) const
{
    if (j < 4) {
        const float *fq = _F.Fqq[j];
        const float *fb = _F.Fqb[j];
        return fq[0] * x[0] + fq[1] * x[1] + fq[2] * x[2] + fq[3] * x[3] + fb[0] * x[10] + fb[1] * x[11] +
               fb[2] * x[12];
    }
    if (j < 7) {
        const float *fq = _F.Fvq[j - 4];
        const float *fb = _F.Fvb[j - 4];
        return fq[0] * x[0] + fq[1] * x[1] + fq[2] * x[2] + fq[3] * x[3] + x[j] + fb[0] * x[13] +
               fb[1] * x[14] + fb[2] * x[15];
    }
    if (j < 10) {
        return x[j] + _F.dt * x[j - 3];
    }
    return x[j];
}

void VodUVA3_core::CovariancePrediction(Vector3f *rotVarVecPtr)
{
    // Step 1-2: interval and the filtered height rate.
    dt = constrain_float(0.5f * (imuDataDelayed.delAngDT + imuDataDelayed.delVelDT), 0.5f * dtEkfAvg, 2.0f * dtEkfAvg);
    const float alpha = 0.1f * dt;
    // A low-pass with a time constant of about 10 s. Velocity is positive downwards, so the minus
    // sign makes a climb positive.
    hgtRate = hgtRate * (1.0f - alpha) - stateStruct.velocity.z * alpha;

    // Step 3: process noise of the slow states.
    memset(processNoiseVariance_, 0, sizeof(processNoiseVariance_));
    if (!inhibitDelAngBiasStates) {
        // One dt turns the rate noise into a change over the step, the other converts the bias
        // from a rate into an angle per step.
        const float v = sq(sq(dt) * constrain_float(frontend->_gyroBiasProcessNoise.get(), 0.0f, 1.0f));
        processNoiseVariance_[0] = processNoiseVariance_[1] = processNoiseVariance_[2] = v;
    }
    if (!inhibitDelVelBiasStates) {
        const float v = sq(sq(dt) * constrain_float(frontend->_accelBiasProcessNoise.get(), 0.0f, 1.0f));
        processNoiseVariance_[3] = processNoiseVariance_[4] = processNoiseVariance_[5] = v;
    }
    // Catches field learning that was switched on elsewhere. setMagStateLearningMode sets
    // lastInhibitMagStates to false itself, so the variances it prepared are not overwritten here.
    if (lastInhibitMagStates && !inhibitMagStates) {
        needEarthBodyVarReset = true;
        needMagBodyVarReset = true;
    }
    const float mag_var = sq(frontend->_magNoise.get());
    if (needMagBodyVarReset) {
        needMagBodyVarReset = false;
        zeroRows(P, 19, 21);
        zeroCols(P, 19, 21);
        P[19][19] = P[20][20] = P[21][21] = mag_var;
    }
    if (needEarthBodyVarReset) {
        needEarthBodyVarReset = false;
        zeroRows(P, 16, 18);
        zeroCols(P, 16, 18);
        P[16][16] = P[17][17] = P[18][18] = mag_var;
        // The declination fusion that follows belongs to the magnetometer fusion.
    }
    if (!inhibitMagStates) {
        const float ve = sq(dt * constrain_float(frontend->_magEarthProcessNoise.get(), 0.0f, 1.0f));
        const float vb = sq(dt * constrain_float(frontend->_magBodyProcessNoise.get(), 0.0f, 1.0f));
        for (uint8_t i = 6; i < 9; i++) {
            processNoiseVariance_[i] = ve;
            processNoiseVariance_[i + 3] = vb;
        }
    }
    lastInhibitMagStates = inhibitMagStates;
    if (!inhibitWindStates) {
        // Wind changes with height, so climbing or sinking loosens the wind states. With a scale
        // of 0.5 and a rate of 5 m/s the deviation grows by the factor 3.5.
        float v = sq(dt * constrain_float(frontend->_windVelProcessNoise.get(), 0.0f, 1.0f) *
                     (1.0f + constrain_float(frontend->_wndVarHgtRateScale.get(), 0.0f, 1.0f) * fabsf(hgtRate)));
        if (!airDataFusionAllowed) {
            v *= 10.0f;
        }
        processNoiseVariance_[12] = processNoiseVariance_[13] = v;
    }

    // Step 4 and the Jacobians.
    prepare_F(rotVarVecPtr);

    // Step 5: a delta-velocity bias is observable only along axes near vertical, or in flight.
    if (!inhibitDelVelBiasStates) {
        for (uint8_t i = 0; i < 3; i++) {
            // 0.8 is the cosine of about 37 degrees. Level on the ground, only the z axis passes
            // and the x and y biases are frozen.
            const bool observable = fabsf(prevTnb[i].z) > 0.8f || !onGround;
            const uint8_t s = uint8_t(13 + i);
            if (!observable && !dvelBiasAxisInhibit[i]) {
                // The variance is saved once, at the moment of freezing, and handed back on
                // release, so time on the ground neither inflates nor shrinks it.
                dvelBiasAxisVarPrev[i] = P[s][s];
                dvelBiasAxisInhibit[i] = true;
            } else if (observable && dvelBiasAxisInhibit[i]) {
                P[s][s] = dvelBiasAxisVarPrev[i];
                dvelBiasAxisInhibit[i] = false;
            }
        }
    }

    if (rotVarVecPtr != nullptr) {
        // Attitude block only, from a zero attitude uncertainty.
        zeroRows(P, 0, 3);
        zeroCols(P, 0, 3);
        float A[4][N_STATES];
        for (uint8_t i = 0; i < 4; i++) {
            for (uint8_t k = 0; k < N_STATES; k++) {
                // P[k] is a row used as a column, which holds by symmetry. The gyro bias variances
                // still enter through Fqb, so the new attitude variance is the given rotation
                // error plus the effect of the bias.
                A[i][k] = F_row_dot(i, P[k]);
            }
        }
        for (uint8_t i = 0; i < 4; i++) {
            for (uint8_t j = i; j < 4; j++) {
                float v = F_row_dot(j, A[i]);
                for (uint8_t k = 0; k < 3; k++) {
                    v += _F.Gq[i][k] * _F.Gq[j][k] * _F.daVar[k];
                }
                if (i == j) {
                    P[i][i] = constrain_float(v, 0.0f, 1.0f);
                } else {
                    P[i][j] = P[j][i] = v;
                }
            }
        }
        calcTiltErrorVariance();
        // The other states keep their covariances, and neither the variance limits nor the clip
        // counter are touched in this mode.
        return;
    }

    // Step 6: nextP = F P F' + G Q G' over the upper triangle up to the state limit.
    const uint8_t lim = stateIndexLim;
    float A[N_STATES][N_STATES];
    for (uint8_t i = 0; i <= lim; i++) {
        // The columns run over all states, even beyond lim, because F_row_dot for attitude and
        // velocity reads entries up to 15 of this row.
        for (uint8_t k = 0; k < N_STATES; k++) {
            A[i][k] = F_row_dot(i, P[k]);
        }
    }
    for (uint8_t i = 0; i <= lim; i++) {
        for (uint8_t j = i; j <= lim; j++) {
            nextP[i][j] = F_row_dot(j, A[i]);
        }
    }
    // Attitude and velocity noise are added separately, as the delta-angle and delta-velocity
    // errors are treated as independent of each other.
    for (uint8_t i = 0; i < 4; i++) {
        for (uint8_t j = i; j < 4; j++) {
            float v = 0.0f;
            for (uint8_t k = 0; k < 3; k++) {
                v += _F.Gq[i][k] * _F.Gq[j][k] * _F.daVar[k];
            }
            nextP[i][j] += v;
        }
    }
    for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = i; j < 3; j++) {
            float v = 0.0f;
            for (uint8_t k = 0; k < 3; k++) {
                v += _F.Gv[i][k] * _F.Gv[j][k] * _F.dvVar[k];
            }
            nextP[i + 4][j + 4] += v;
        }
    }

    // Step 7-9.
    for (uint8_t i = 10; i <= lim; i++) {
        nextP[i][i] += processNoiseVariance(i);
    }
    if (!inhibitDelVelBiasStates) {
        for (uint8_t i = 0; i < 3; i++) {
            if (dvelBiasAxisInhibit[i]) {
                const uint8_t s = uint8_t(13 + i);
                // Only the upper triangle of nextP is filled, so the frozen state is cleared down
                // its column and then along its row. The saved variance goes in last, since the
                // row loop starts on the diagonal.
                for (uint8_t r = 0; r < s; r++) {
                    nextP[r][s] = 0.0f;
                }
                for (uint8_t c = s; c <= lim; c++) {
                    nextP[s][c] = 0.0f;
                }
                nextP[s][s] = dvelBiasAxisVarPrev[i];
            }
        }
    }
    if (P[7][7] + P[8][8] > HORIZ_POS_VAR_FREEZE) {
        // A position this uncertain is not propagated further: it would only lose precision.
        for (uint8_t i = 7; i <= 8; i++) {
            // The old correlations are kept together with the old variances. The index swap keeps
            // each access in the upper triangle.
            for (uint8_t j = 0; j <= lim; j++) {
                if (j <= i) {
                    nextP[j][i] = P[j][i];
                } else {
                    nextP[i][j] = P[i][j];
                }
            }
        }
    }

    // Step 10-11.
    for (uint8_t i = 0; i <= lim; i++) {
        P[i][i] = nextP[i][i];
        for (uint8_t j = uint8_t(i + 1); j <= lim; j++) {
            P[i][j] = P[j][i] = nextP[i][j];
        }
    }
    ConstrainVariances();
    // Counted down after the limits have been applied, so a clip in this step adds a net 82.
    if (vertVelVarClipCounter > 0) {
        vertVelVarClipCounter--;
    }
    calcTiltErrorVariance();
}

// Averages each mirrored pair once, up to the active state limit. The diagonal needs no treatment.
void VodUVA3_core::ForceSymmetry()
{
    for (uint8_t i = 1; i <= stateIndexLim; i++) {
        for (uint8_t j = 0; j < i; j++) {
            const float mean = 0.5f * (P[i][j] + P[j][i]);
            P[i][j] = P[j][i] = mean;
        }
    }
}

void VodUVA3_core::ConstrainVariances()
{
    for (uint8_t i = 0; i <= 3; i++) {
        P[i][i] = constrain_float(P[i][i], 0.0f, 1.0f);
    }
    for (uint8_t i = 4; i <= 5; i++) {
        P[i][i] = constrain_float(P[i][i], 1e-4f, 1000.0f);
    }
    // With suspect IMU data the vertical variances may not fall below the measurement noise, so
    // GPS and baro keep their weight. The clip counting is skipped in this case.
    if (badIMUdata) {
        P[6][6] = fmaxf(P[6][6], sq(frontend->_gpsVertVelNoise.get()));
        P[9][9] = fmaxf(P[9][9], sq(frontend->_baroAltNoise.get()));
    } else if (P[6][6] < VELD_VAR_MIN) {
        // Repeated clipping means the variance keeps collapsing: start it again.
        P[6][6] = VELD_VAR_MIN;
        vertVelVarClipCounter = uint16_t(vertVelVarClipCounter + VELD_CLIP_STEP);
        if (vertVelVarClipCounter > VELD_CLIP_LIMIT) {
            // The correlations go as well, since they belong to the collapsed variance and would
            // not fit the new one.
            zeroRows(P, 6, 6);
            zeroCols(P, 6, 6);
            P[6][6] = sq(frontend->_gpsVertVelNoise.get());
            vertVelVarClipCounter = 0;
        }
    }
    for (uint8_t i = 7; i <= 9; i++) {
        P[i][i] = constrain_float(P[i][i], 1e-4f, 1e6f);
    }

    if (inhibitDelAngBiasStates) {
        zeroRows(P, 10, 12);
        zeroCols(P, 10, 12);
    } else {
        // Corresponds to 0.175 rad/s, about 10 deg/s, over one average step.
        const float limit = sq(0.175f * dtEkfAvg);
        for (uint8_t i = 10; i <= 12; i++) {
            P[i][i] = constrain_float(P[i][i], 0.0f, limit);
        }
    }

    if (inhibitDelVelBiasStates) {
        zeroRows(P, 13, 15);
        zeroCols(P, 13, 15);
        for (uint8_t i = 13; i <= 15; i++) {
            P[i][i] = 5e-8f;
        }
    } else {
        float maxVar = 0.0f;
        bool resetRequired = false;
        for (uint8_t i = 13; i <= 15; i++) {
            if (P[i][i] > maxVar) {
                maxVar = P[i][i];
            } else if (P[i][i] < DVEL_BIAS_VAR_FLOOR) {
                resetRequired = true;
            }
        }
        // The axes may differ by at most a factor of 100. From 4e-6, 1e-6 and 1e-8 the floor is
        // 4e-8 and the third is raised to it; had it been 1e-9, below the absolute floor, all
        // three would be reset.
        const float minSafeStateVar = fmaxf(0.01f * maxVar, DVEL_BIAS_VAR_FLOOR);
        const float maxStateVar = sq(10.0f * dtEkfAvg);
        for (uint8_t i = 13; i <= 15; i++) {
            P[i][i] = constrain_float(P[i][i], minSafeStateVar, maxStateVar);
        }
        if (resetRequired) {
            zeroRows(P, 13, 15);
            zeroCols(P, 13, 15);
            const float v = sq(0.2f * frontend->_accBiasLim.get() * dtEkfAvg);
            for (uint8_t i = 13; i <= 15; i++) {
                P[i][i] = v;
            }
            // The estimate is dropped together with its covariance, so learning starts again from
            // zero bias.
            stateStruct.accel_bias.zero();
        }
    }

    // Inhibited states are held at zero covariance, so they neither gain from nor feed into the
    // others.
    if (inhibitMagStates) {
        zeroRows(P, 16, 21);
        zeroCols(P, 16, 21);
    } else {
        for (uint8_t i = 16; i <= 21; i++) {
            P[i][i] = constrain_float(P[i][i], 0.0f, 0.01f);
        }
    }

    if (inhibitWindStates) {
        zeroRows(P, 22, 23);
        zeroCols(P, 22, 23);
    } else {
        P[22][22] = constrain_float(P[22][22], 0.0f, 400.0f);
        P[23][23] = constrain_float(P[23][23], 0.0f, 400.0f);
    }
}

// First-order propagation of the quaternion variances (taken as independent) into the error
// of the body-to-NED matrix's down row, which is the tilt.
void VodUVA3_core::calcTiltErrorVariance()
{
    const Quaternion &q = stateStruct.quat;
    const float q0s = q.q1 * q.q1, q1s = q.q2 * q.q2, q2s = q.q3 * q.q3, q3s = q.q4 * q.q4;
    // Each factor is the squared length of the down row's derivative by one component. Level at
    // zero heading it is 4 (P00 + P11 + P22), so heading uncertainty in P33 does not count.
    // Variances of 0.0009 in P11 and P22 alone give 0.0072, just under the alignment limit.
    const float v = 4.0f * ((q0s + q1s + q2s) * P[0][0] + (q0s + q1s + q3s) * P[1][1] +
                            (q0s + q2s + q3s) * P[2][2] + (q1s + q2s + q3s) * P[3][3]);
    tiltErrVariance = constrain_float(v, 0.0f, TILT_ERR_VAR_MAX);
}
