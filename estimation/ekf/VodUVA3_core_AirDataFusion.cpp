#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t FAULT_BAD_AIRSPEED = 1U << 3;
constexpr uint32_t TAS_RETRY_MS = 5000;
// The states the airspeed observation reads.
constexpr uint8_t TAS_STATES[5] = {4, 5, 6, 22, 23};

} // namespace

float VodUVA3_core::airspeed_observation(const Vector3f &vel, const Vector2f &wind, float H[5])
{
    const float vn = vel.x - wind.x;
    const float ve = vel.y - wind.y;
    const float vd = vel.z;
    const float tas = sqrtf(sq(vn) + sq(ve) + sq(vd));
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
    if (!(predicted > 1.0f)) {
        return;
    }
    const float R_TAS = sample.tasVariance;
    float PH[N_STATES];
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
        Kfusion[j] = allowed ? PH[j] / var : 0.0f;
    }

    tasTestRatio = sq(innovVtas) / (sq(fmaxf(0.01f * float(frontend->_tasInnovGate.get()), 1.0f)) * var);
    const bool consistent = tasTestRatio < 1.0f || badIMUdata;
    tasTimeout = imuSampleTime_ms - lastTasPassTime_ms > TAS_RETRY_MS;
    lastTasFailTime_ms = consistent ? 0 : imuSampleTime_ms;

    if (sample.allowFusion && (consistent || (tasTimeout && posTimeout))) {
        lastTasPassTime_ms = imuSampleTime_ms;
        float *x = stateArray();
        for (uint8_t j = 0; j <= lim; j++) {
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
