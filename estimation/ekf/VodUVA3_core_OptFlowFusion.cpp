/*
 * Turns downward range samples and optical flow rates into a height of the ground below and, when
 * flow is the chosen velocity source, into corrections of the main filter. Range samples pass
 * through a per-sensor median into storedRange, while flow samples go straight into storedOF.
 * SelectFlowFusion recalls the flow for the delayed IMU time, runs the terrain filter, then
 * FuseOptFlow, so the flow prediction works with the newest terrainState_. It needs
 * rangeDataToFuse and rangeDataDelayed already filled by selectHeightForFusion for the same step.
 */
#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t RNG_READ_INTERVAL_MS = 50;
constexpr uint32_t RNG_MEDIAN_WINDOW_MS = 500;
constexpr uint32_t RNG_ON_GROUND_HOLD_MS = 200;
constexpr uint32_t RNG_SENSOR_DELAY_MS = 25;
constexpr uint32_t FLOW_VALID_MS = 1000;
constexpr uint32_t TERRAIN_VALID_MS = 5000;
// Cosine of about 44.8 degrees; beyond that tilt neither range nor flow updates run here.
constexpr float MIN_TILT_COS = 0.71f;
constexpr float MIN_FLOW_TERRAIN_VAR = 1.0e-6f;
constexpr uint8_t HGT_RANGEFINDER = 2;
// The x axis uses bit 13; FuseOptFlow shifts by the axis number, so y uses bit 14.
constexpr uint32_t FAULT_BAD_FLOW_X = 1U << 13;

} // namespace

// The median of three range samples by storage slot: slots 0 and 1 give the bounds (slot 1
// the larger on equality), slot 2 is the median when between them, else the nearer bound.
uint8_t VodUVA3_core::rangeMedianSlot(const float r[3])
{
    // For samples 4, 2, 9 slot 0 is the upper bound and 9 lies above it, so slot 0 with 4 is
    // returned. Giving the slot instead of the value lets the caller take the time of the same
    // sample.
    const uint8_t hi = r[0] > r[1] ? 0 : 1;
    const uint8_t lo = uint8_t(1 - hi);
    if (r[2] > r[hi]) {
        return hi;
    }
    if (r[2] < r[lo]) {
        return lo;
    }
    return 2;
}

void VodUVA3_core::readRangeFinder()
{
    const ZV_DAL_RangeFinder *rangefinder = dal.rangefinder();
    if (rangefinder == nullptr) {
        return;
    }
    const uint8_t down = ZV_DAL_RangeFinder::ROTATION_PITCH_270;
    // Centimetres to metres, at least 5 cm. This runs before the interval check because the other
    // methods use rngOnGnd as their smallest range, also as a divisor.
    rngOnGnd = fmaxf(0.01f * float(rangefinder->ground_clearance_cm_orient(down)), 0.05f);
    if (imuSampleTime_ms - lastRngMeasTime_ms <= RNG_READ_INTERVAL_MS) {
        return;
    }
    lastRngMeasTime_ms = imuSampleTime_ms;
    bool pushed = false;
    for (uint8_t i = 0; i < ZV_DAL_RangeFinder::RANGEFINDER_MAX; i++) {
        const ZV_DAL_RangeFinder::Backend *b = rangefinder->get_backend(i);
        if (b == nullptr || b->orientation() != down || b->status() != ZV_DAL_RangeFinder::STATUS_GOOD) {
            continue;
        }
        // Three slots per sensor form a ring, so the oldest sample is overwritten. The time is set
        // back by the sensor delay so that recall pairs the range with the right IMU time.
        rngMeasIndex[i] = uint8_t((rngMeasIndex[i] + 1) % 3);
        storedRngMeasTime_ms[i][rngMeasIndex[i]] = imuSampleTime_ms - RNG_SENSOR_DELAY_MS;
        storedRngMeas[i][rngMeasIndex[i]] = float(b->distance_cm()) * 0.01f;

        bool allFresh = true;
        for (uint8_t k = 0; k < 3; k++) {
            // One stale slot is enough to hold a sensor back. After a long dropout it must replace
            // its old samples before its median counts again.
            allFresh = allFresh && imuSampleTime_ms - storedRngMeasTime_ms[i][k] < RNG_MEDIAN_WINDOW_MS;
        }
        if (!allFresh) {
            continue;
        }
        const uint8_t m = rangeMedianSlot(storedRngMeas[i]);
        range_elements r;
        // Never out of order with the sample before it.
        r.time_ms = storedRngMeasTime_ms[i][m];
        // The median may be an older sample than the one pushed before: after 1000 ms a median
        // from 950 ms is stamped 1000. The signed difference also stays right when the millisecond
        // counter wraps.
        if (int32_t(r.time_ms - rangeDataNew.time_ms) < 0) {
            r.time_ms = rangeDataNew.time_ms;
        }
        r.rng = fmaxf(storedRngMeas[i][m], rngOnGnd);
        r.sensor_idx = i;
        pushRange(r);
        pushed = true;
    }
    // Sitting on the ground a sensor too close to read sees its own clearance.
    if (!pushed && onGround && imuSampleTime_ms - rngValidMeaTime_ms > RNG_ON_GROUND_HOLD_MS) {
        range_elements r;
        r.time_ms = imuSampleTime_ms;
        r.rng = rngOnGnd;
        r.sensor_idx = 0;
        pushRange(r);
    }
}

void VodUVA3_core::pushRange(const range_elements &sample)
{
    storedRange.push(sample);
    rangeDataNew = sample;
    rngValidMeaTime_ms = imuSampleTime_ms;
}

void VodUVA3_core::writeOptFlowMeas(const of_elements &sample)
{
    if (!storedOF.is_allocated()) {
        return;
    }
    storedOF.push(sample);
    flowValidMeaTime_ms = imuSampleTime_ms;
}

void VodUVA3_core::SelectFlowFusion()
{
    if (deferAfterMagFusion(flowFusionDelayed)) {
        return;
    }
    // Zeroed so that the range-only call further down passes defined rates.
    of_elements flow{};
    const bool haveFlow = storedOF.is_allocated() && storedOF.recall(flow, imuDataDelayed.time_ms);
    flowDataValid = imuSampleTime_ms - flowValidMeaTime_ms < FLOW_VALID_MS;
    gndOffsetValid = imuSampleTime_ms - gndHgtValidTime_ms < TERRAIN_VALID_MS || activeHgtSource == HGT_RANGEFINDER;
    const bool tiltOK = prevTnb[2][2] > MIN_TILT_COS;

    // Sitting on the ground the sensor sees no motion worth measuring.
    if (!inFlight && terrainState_ - stateStruct.position.z < 0.5f) {
        flow.flowRadXY.zero();
        flow.flowRadXYcomp.zero();
        flowDataValid = true;
    }

    if (haveFlow) {
        // Mode 2 runs the terrain filter on each recalled flow sample; the other modes run it just
        // when a new range is there.
        if (frontend->_flowUse.get() == 2 || rangeDataToFuse) {
            if (!tiltOK) {
                return;
            }
            EstimateTerrainOffset(flow);
        }
        if (tiltOK) {
            const bool fuseIntoFilter =
                frontend->_flowUse.get() == 1 && frontend->sources().useVelXYSource(ZV_NavEKF_Source::SourceXY::OPTFLOW);
            const float noise = frontend->_flowNoise.get();
            // 0.05 squared is 0.0025, so the variance has no jump at the floor. A setting of 0.15
            // gives 0.0225.
            R_LOS = noise > 0.05f ? sq(noise) : 0.0025f;
            // With fuseIntoFilter false the innovations, variances and test ratios are still
            // computed, but the states stay untouched.
            FuseOptFlow(flow, fuseIntoFilter);
        }
    } else if (rangeDataToFuse && tiltOK) {
        EstimateTerrainOffset(flow);
    }
}

// A one-state filter for the height of the ground below (NED down), beside the main filter.
void VodUVA3_core::EstimateTerrainOffset(const of_elements &flow)
{
    const float maxFlow = frontend->_maxFlowRate.get();
    // Flow measures velocity over range, so it tells height only when the velocity is known from
    // elsewhere and is large enough: 25 is 5 m/s squared.
    const bool cantUseFlow = frontend->_flowUse.get() != 2 || !gpsIsInUse ||
                             PV_AidingMode == AID_MODE::AID_RELATIVE ||
                             stateStruct.velocity.xy().length_squared() < 25.0f ||
                             fmaxf(fabsf(flow.flowRadXY.x), fabsf(flow.flowRadXY.y)) > maxFlow;
    // With the range finder as height source, the vehicle's height is measured from terrainState_,
    // so the terrain must hold still as the reference.
    if ((!rangeDataToFuse && cantUseFlow) || activeHgtSource == HGT_RANGEFINDER) {
        inhibitGndState = true;
        return;
    }
    inhibitGndState = false;

    // Process noise: the terrain changes with distance over its gradient and with time.
    const float distSq = fminf(sq(stateStruct.position.x - prevPosN) + sq(stateStruct.position.y - prevPosE), 100.0f);
    // These and the time below change only when the filter runs, so the first run after a pause
    // adds noise for the whole gap, capped at 10 m and 1 s. With a gradient of 0.1, 4 m of travel
    // adds 0.16 to the variance.
    prevPosN = stateStruct.position.x;
    prevPosE = stateStruct.position.y;
    const float t = fminf(0.001f * float(imuSampleTime_ms - timeAtLastAuxEKF_ms), 1.0f);
    timeAtLastAuxEKF_ms = imuSampleTime_ms;
    Popt += distSq * sq(frontend->_terrGradMax.get()) + sq(t) * P[6][6];

    const float cosTilt = prevTnb[2][2];
    const float pd = stateStruct.position.z;
    // Down is positive, so the larger value is the lower ground: the terrain is kept at least
    // rngOnGnd below the vehicle.
    const auto keepBelowVehicle = [this, pd]() { terrainState_ = fmaxf(terrainState_, pd + rngOnGnd); };
    if (rangeDataToFuse) {
        // After 5 s without an accepted update the state is set straight from the range, else the
        // gate could reject good ranges for ever. A 10 m range at cosine 0.8 with the vehicle at
        // -20 puts the ground at -12.
        if (imuSampleTime_ms - gndHgtValidTime_ms > TERRAIN_VALID_MS) {
            terrainState_ = fmaxf(rangeDataDelayed.rng * cosTilt, rngOnGnd) + pd;
        }
        const float predRng = fmaxf(terrainState_ - pd, rngOnGnd) / cosTilt;
        const Quaternion &q = stateStruct.quat;
        const float c = sq(q.q1) - sq(q.q2) - sq(q.q3) + sq(q.q4);
        // The range noise parameter is taken as a variance.
        varInnovRng = frontend->_rngNoise.get() + Popt / sq(c);
        // Slant range changes by 1 / c per metre of terrain, hence the c here and its square in
        // the variance. With c = 1, Popt 0.5 and noise 0.5 the gain is 0.5, and an innovation of
        // 0.4 m moves the terrain by -0.2 m.
        const float gain = Popt / (c * varInnovRng);
        keepBelowVehicle();
        innovRng = predRng - rangeDataDelayed.rng;
        auxRngTestRatio =
            sq(innovRng) / (sq(fmaxf(0.01f * float(frontend->_rngInnovGate.get()), 1.0f)) * varInnovRng);
        if (auxRngTestRatio < 1.0f) {
            terrainState_ -= gain * innovRng;
            keepBelowVehicle();
            Popt = fmaxf(Popt - sq(Popt) / (sq(c) * varInnovRng), 0.0f);
            gndHgtValidTime_ms = imuSampleTime_ms;
        }
    }

    if (!cantUseFlow) {
        keepBelowVehicle();
        const float range = fmaxf(terrainState_ - pd, rngOnGnd) / cosTilt;
        const Vector3f relVelSensor = prevTnb * stateStruct.velocity;
        const Vector2f predRate(relVelSensor.y / range, -relVelSensor.x / range);
        // With no variance left the gain would be zero and the flow could no longer move the
        // terrain.
        Popt = fmaxf(Popt, MIN_FLOW_TERRAIN_VAR);
        const float gate = sq(fmaxf(0.01f * float(frontend->_flowInnovGate.get()), 1.0f));
        for (uint8_t axis = 0; axis < 2; axis++) {
            const float innov = predRate[axis] - flow.flowRadXYcomp[axis];
            // The rate falls as 1 / range, and range grows with the terrain state.
            const float H = -predRate[axis] / (range * cosTilt);
            const float var = sq(H) * Popt + R_LOS;
            auxFlowTestRatio[axis] = sq(innov) / (gate * var);
            if (auxFlowTestRatio[axis] < 1.0f) {
                const float gain = Popt * H / var;
                terrainState_ -= gain * innov;
                keepBelowVehicle();
                Popt = fmaxf(Popt - gain * H * Popt, MIN_FLOW_TERRAIN_VAR);
                gndHgtValidTime_ms = imuSampleTime_ms;
            }
        }
    }
}

// Predicts the flow rates about the body x and y axes and fills H with their derivatives. Columns
// 0 to 3 belong to the quaternion and 4 to 6 to the NED velocity, matching the first seven filter
// states.
Vector2f VodUVA3_core::flow_observation_and_jacobian(const Quaternion &q, const Vector3f &vel, float heightAboveTerrain,
                                                     float clearance, const Vector3f &bodyRates,
                                                     const Vector3f &sensorOffset, float H[2][7])
{
    float T[3][3], dT[4][3][3];
    body_to_ned_and_derivatives(q, T, dT);
    const float c = T[2][2];
    // Range along the sensor axis and its derivative by the quaternion.
    const float h = fmaxf(heightAboveTerrain, clearance);
    float range = h / c;
    float drange[4];
    // A clamped range no longer depends on attitude, so its derivative must be zero.
    const bool clamped = range < clearance || range > 1000.0f;
    for (uint8_t k = 0; k < 4; k++) {
        drange[k] = clamped ? 0.0f : -h / sq(c) * dT[k][2][2];
    }
    range = constrain_float(range, clearance, 1000.0f);
    if (!sensorOffset.is_zero()) {
        const float oz = T[2][0] * sensorOffset.x + T[2][1] * sensorOffset.y + T[2][2] * sensorOffset.z;
        // A sensor mounted lower is nearer the ground: 0.2 m down when level turns 10 m into 9.8
        // m.
        range -= oz / c;
        for (uint8_t k = 0; k < 4; k++) {
            const float doz =
                dT[k][2][0] * sensorOffset.x + dT[k][2][1] * sensorOffset.y + dT[k][2][2] * sensorOffset.z;
            drange[k] -= (doz * c - oz * dT[k][2][2]) / sq(c);
        }
    }
    // Sensor velocity in the body frame: the vehicle's plus the lever arm's.
    const Vector3f lever = bodyRates % sensorOffset;
    Vector3f vs;
    for (uint8_t i = 0; i < 3; i++) {
        vs[i] = T[0][i] * vel.x + T[1][i] * vel.y + T[2][i] * vel.z + lever[i];
    }
    const Vector2f rates(vs.y / range, -vs.x / range);
    const float inv = 1.0f / range;
    for (uint8_t k = 0; k < 4; k++) {
        const float dvx = dT[k][0][0] * vel.x + dT[k][1][0] * vel.y + dT[k][2][0] * vel.z;
        const float dvy = dT[k][0][1] * vel.x + dT[k][1][1] * vel.y + dT[k][2][1] * vel.z;
        // Quotient rule on velocity over range; the rate already holds one division by range.
        H[0][k] = (dvy - rates.x * drange[k]) * inv;
        H[1][k] = (-dvx - rates.y * drange[k]) * inv;
    }
    for (uint8_t j = 0; j < 3; j++) {
        H[0][4 + j] = T[j][1] * inv;
        H[1][4 + j] = -T[j][0] * inv;
    }
    return rates;
}

void VodUVA3_core::FuseOptFlow(const of_elements &flow, bool fuseIntoFilter)
{
    const Vector3f offset = flow.body_offset - dal.ins_pos_offset(imuDataDelayed.accel_index);
    float H[2][7];
    const Vector2f predicted =
        flow_observation_and_jacobian(stateStruct.quat, stateStruct.velocity, terrainState_ - stateStruct.position.z,
                                      rngOnGnd, flow.bodyRadXYZ, offset, H);
    const float gate = sq(fmaxf(0.01f * float(frontend->_flowInnovGate.get()), 1.0f));
    const float maxFlow = frontend->_maxFlowRate.get();
    const bool ratesInRange = fabsf(flow.flowRadXY.x) < maxFlow && fabsf(flow.flowRadXY.y) < maxFlow;
    const uint8_t lim = stateIndexLim;
    for (uint8_t axis = 0; axis < 2; axis++) {
        const uint32_t fault_bit = FAULT_BAD_FLOW_X << axis;
        float PH[N_STATES];
        for (uint8_t i = 0; i < N_STATES; i++) {
            float sum = 0.0f;
            for (uint8_t c = 0; c < 7; c++) {
                sum += P[i][c] * H[axis][c];
            }
            PH[i] = sum;
        }
        float var = R_LOS;
        for (uint8_t c = 0; c < 7; c++) {
            var += H[axis][c] * PH[c];
        }
        varInnovOptFlow[axis] = var;
        // Written negated so that NaN is caught as well. A fault ends the method, so a bad x axis
        // also skips y.
        if (!(var > R_LOS)) {
            faultStatus |= fault_bit;
            return;
        }
        faultStatus &= ~fault_bit;
        innovOptFlow[axis] = predicted[axis] - flow.flowRadXYcomp[axis];
        for (uint8_t j = 0; j <= lim; j++) {
            const bool dvelBias = j >= 13 && j <= 15;
            // While the IMU data is suspect, the accelerometer biases must not learn from the
            // flow.
            Kfusion[j] = applyGainRules(j) && !(dvelBias && badIMUdata) ? PH[j] / var : 0.0f;
        }
        flowTestRatio[axis] = sq(innovOptFlow[axis]) / (gate * var);
        if (fuseIntoFilter && flowTestRatio[axis] < 1.0f && ratesInRange) {
            prevFlowFuseTime_ms = imuSampleTime_ms;
            if (!flowFusionAnnounced) {
                flowFusionAnnounced = true;
                ZV_HAL::send_status_text(6, "EKF3 IMU%u fusing optical flow", unsigned(imu_index));
            }
            // Uses the gains just put into Kfusion and sets or clears the same fault bit.
            applyScalarUpdate(PH, innovOptFlow[axis], fault_bit);
        }
    }
}
