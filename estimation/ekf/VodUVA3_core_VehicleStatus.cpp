/*
 * Turns receiver figures and the filter's test ratios into slowly changing flags that say whether
 * GPS can be used and whether the vehicle is flying. Timers, smoothing and separate pass and fail
 * limits keep brief disturbances from flipping the GPS flags. detectFlight sets onGround and
 * inFlight, which calcGpsGoodToAlign reads, and takes gpsSpdAccPass from calcGpsGoodForFlight to
 * start or stop the yaw estimator. The two reporting methods only read what the others and the
 * filter left behind.
 */
#include "core/hal/ZV_HAL.h"

#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

// Bits of EK3_GPS_CHECK.
enum : uint8_t {
    MASK_GPS_NSATS = 1U << 0,
    MASK_GPS_HDOP = 1U << 1,
    MASK_GPS_SPD_ERR = 1U << 2,
    MASK_GPS_POS_ERR = 1U << 3,
    MASK_GPS_YAW_ERR = 1U << 4,
    MASK_GPS_POS_DRIFT = 1U << 5,
    MASK_GPS_VERT_SPD = 1U << 6,
    MASK_GPS_HORIZ_SPD = 1U << 7,
};

constexpr uint32_t GPS_BAD_AFTER_MS = 5000;
constexpr uint32_t GPS_GOOD_AFTER_MS = 10000;

} // namespace

// Each check owns one bit of gpsCheckStatus, and a check switched off in the mask clears its bit
// and counts as passed. All share prearm_fail_string, so the last failing check of a call is the
// one reported, and a full pass does not clear the text here.
void VodUVA3_core::calcGpsGoodToAlign()
{
    if (inFlight && dal.get_fly_forward() && !dal.compass_available()) {
        // A flying fixed-wing without a compass cannot wait: take the GPS as it is.
        gpsGoodToAlign = true;
        return;
    }
    const uint8_t mask = uint8_t(frontend->_gpsCheck.get());
    float checkScaler = 0.01f * float(frontend->_gpsCheckScaler.get());
    // Hysteresis: once GPS is accepted the scaled limits widen by 30 percent, so at a scaler of
    // 100 the drift limit goes from 3.0 m to 3.9 m. HDOP, satellite count and yaw use fixed
    // limits.
    if (gpsGoodToAlign) {
        checkScaler *= 1.3f;
    }

    // A compass that disagrees with the filter for 5 s before arming asks for a yaw reset.
    if ((magTestRatioX <= 1.0f && magTestRatioY <= 1.0f && yawTestRatio <= 1.0f) || !dal.compass_consistent()) {
        magYawResetTimer_ms = imuSampleTime_ms;
    }
    if (imuSampleTime_ms - magYawResetTimer_ms > 5000 && !dal.get_armed()) {
        magYawResetRequest = true;
        magYawResetTimer_ms = imuSampleTime_ms;
    }

    const Location gpsloc = dal.gps_location(preferred_gps);
    const float deltaTime = constrain_float(float(imuDataDelayed.time_ms - lastPreAlignGpsCheckTime_ms) * 0.001f, 0.01f, 10.0f);
    lastPreAlignGpsCheckTime_ms = imuDataDelayed.time_ms;
    // On the first call there is no earlier location, and the distance from an unset one would
    // fill the drift sum at once.
    if (gpsChecksStarted) {
        gpsDriftNE += gpsloc_prev.get_distance(gpsloc);
    }
    gpsloc_prev = gpsloc;
    // A leaky sum of the path travelled, with a 10 s time constant. A steady wander of 0.5 m/s
    // settles near 5 m, where gain and leak balance, and fails the 3 m limit. The cap of 10 bounds
    // how long a large jump lingers.
    gpsDriftNE = fminf(gpsDriftNE * (1.0f - deltaTime / 10.0f), 10.0f);
    const bool gpsDriftFail = gpsDriftNE > 3.0f * checkScaler && onGround && (mask & MASK_GPS_POS_DRIFT) != 0;
    if (gpsDriftFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS drift %.1fm (needs %.1f)",
                 double(gpsDriftNE), double(3.0f * checkScaler));
        gpsCheckStatus |= GPS_BAD_HORIZ_DRIFT;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_HORIZ_DRIFT);
    }

    const Vector3f gpsVel = dal.gps_velocity(preferred_gps);
    bool gpsVertVelFail = false;
    // Only a vehicle on the ground has a known speed of zero, so off the ground this check passes
    // and the filter keeps its last value. The weight of 0.1 lets a lone 2 m/s spike add just 0.2,
    // below the unscaled 0.3 limit.
    if (dal.gps_have_vertical_velocity(preferred_gps) && onGround) {
        gpsVertVelFilt = constrain_float(0.1f * gpsVel.z + 0.9f * gpsVertVelFilt, -10.0f, 10.0f);
        gpsVertVelFail = fabsf(gpsVertVelFilt) > 0.3f * checkScaler && (mask & MASK_GPS_VERT_SPD) != 0;
    }
    if (gpsVertVelFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS vertical speed %.2fm/s (needs %.2f)",
                 double(fabsf(gpsVertVelFilt)), double(0.3f * checkScaler));
        gpsCheckStatus |= GPS_BAD_VERT_VEL;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_VERT_VEL);
    }

    bool gpsHorizVelFail = false;
    if (onGround) {
        gpsHorizVelFilt = constrain_float(0.1f * gpsVel.xy().length() + 0.9f * gpsHorizVelFilt, -10.0f, 10.0f);
        gpsHorizVelFail = fabsf(gpsHorizVelFilt) > 0.3f * checkScaler && (mask & MASK_GPS_HORIZ_SPD) != 0;
    }
    if (gpsHorizVelFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS horizontal speed %.2fm/s (needs %.2f)",
                 double(gpsHorizVelFilt), double(0.3f * checkScaler));
        gpsCheckStatus |= GPS_BAD_HORIZ_VEL;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_HORIZ_VEL);
    }

    float hAcc = 0.0f;
    bool hAccFail = false;
    // A receiver that does not report this accuracy passes the check, as hAccFail stays false; the
    // vertical one below works the same way.
    if (dal.gps_horizontal_accuracy(preferred_gps, hAcc)) {
        hAccFail = hAcc > 5.0f * checkScaler && (mask & MASK_GPS_POS_ERR) != 0;
    }
    if (hAccFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS horiz error %.1fm (needs %.1f)", double(hAcc),
                 double(5.0f * checkScaler));
        gpsCheckStatus |= GPS_BAD_HACC;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_HACC);
    }
    float vAcc = 0.0f;
    bool vAccFail = false;
    if (dal.gps_vertical_accuracy(preferred_gps, vAcc)) {
        vAccFail = vAcc > 7.5f * checkScaler && (mask & MASK_GPS_POS_ERR) != 0;
    }
    if (vAccFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS vert error %.1fm (needs < %.1f)", double(vAcc),
                 double(7.5f * checkScaler));
        gpsCheckStatus |= GPS_BAD_VACC;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_VACC);
    }

    const bool gpsSpdAccFail = gpsSpdAccuracy > 1.0f * checkScaler && (mask & MASK_GPS_SPD_ERR) != 0;
    if (gpsSpdAccFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS speed error %.1f (needs < %.1f)",
                 double(gpsSpdAccuracy), double(1.0f * checkScaler));
        gpsCheckStatus |= GPS_BAD_SACC;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_SACC);
    }

    const uint16_t hdop = dal.gps_hdop(preferred_gps);
    // HDOP arrives in hundredths, so 250 means 2.5.
    const bool hdopFail = hdop > 250 && (mask & MASK_GPS_HDOP) != 0;
    if (hdopFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS HDOP %.1f (needs 2.5)", double(0.01f * hdop));
        gpsCheckStatus |= GPS_BAD_HDOP;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_HDOP);
    }

    const uint8_t sats = dal.gps_num_sats(preferred_gps);
    const bool numSatsFail = sats <= 5 && (mask & MASK_GPS_NSATS) != 0;
    if (numSatsFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS numsats %u (needs 6)", unsigned(sats));
        gpsCheckStatus |= GPS_BAD_SATS;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_SATS);
    }

    const bool yawFail = (magTestRatioX > 1.0f || magTestRatioY > 1.0f || yawTestRatio > 1.0f) &&
                         (mask & MASK_GPS_YAW_ERR) != 0;
    if (yawFail) {
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "Mag yaw error x=%.1f y=%.1f",
                 double(magTestRatioX), double(magTestRatioY));
        gpsCheckStatus |= GPS_BAD_YAW;
    } else {
        gpsCheckStatus &= uint16_t(~GPS_BAD_YAW);
    }

    // The first call counts as a failure, so at least the full GPS_GOOD_AFTER_MS must pass before
    // GPS can be accepted, even if every check succeeds from the start.
    if (!gpsChecksStarted) {
        gpsChecksStarted = true;
        ZV_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string), "EKF starting GPS checks");
        lastGpsVelFail_ms = imuSampleTime_ms;
    }

    if (gpsDriftFail || gpsVertVelFail || gpsHorizVelFail || hAccFail || vAccFail || gpsSpdAccFail || hdopFail ||
        numSatsFail || yawFail) {
        lastGpsVelFail_ms = imuSampleTime_ms;
    } else {
        lastGpsVelPass_ms = imuSampleTime_ms;
    }
    // Acceptance needs more than 10 s without a single failure, while losing it needs more than 5
    // s without a single pass. One good call within those 5 s therefore keeps the flag, but one
    // bad call restarts the 10 s.
    if (!gpsGoodToAlign && imuSampleTime_ms - lastGpsVelFail_ms > GPS_GOOD_AFTER_MS) {
        gpsGoodToAlign = true;
    } else if (gpsGoodToAlign && imuSampleTime_ms - lastGpsVelPass_ms > GPS_BAD_AFTER_MS) {
        gpsGoodToAlign = false;
    }
}

// Three separate judgements, on speed accuracy, innovations and vertical accuracy, each keep their
// last answer until the evidence for a change is strong enough. The first call starts all timers
// at the current time, so no interval is measured from an unset value.
void VodUVA3_core::calcGpsGoodForFlight()
{
    const uint32_t now = imuSampleTime_ms;
    if (!gpsGoodForFlightStarted) {
        gpsGoodForFlightStarted = true;
        lastGpsCheckTime_ms = now;
        lastInnovPassTime_ms = lastInnovFailTime_ms = now;
        lastGpsVertAccPassTime_ms = lastGpsVertAccFailTime_ms = now;
    }
    const float dtLPF = float(now - lastGpsCheckTime_ms) * 0.001f;
    lastGpsCheckTime_ms = now;
    const float alpha2 = constrain_float(dtLPF / 10.0f, 0.0f, 1.0f);

    float gpsSpdAccRaw = 0.0f;
    // Without a reported accuracy the input is zero, which the limits below treat as good.
    if (!dal.gps_speed_accuracy(preferred_gps, gpsSpdAccRaw)) {
        gpsSpdAccRaw = 0.0f;
    }
    sAccFilterState1 = constrain_float(0.2f * gpsSpdAccRaw + 0.8f * sAccFilterState1, 0.0f, 10.0f);
    // Peak hold on the smoothed value: it rises at once and decays over about 10 s. After a peak
    // of 2.0 with good data following, it takes roughly 7 s to fall below 1.0 and pass again;
    // between 1.0 and 1.5 the old answer stands.
    sAccFilterState2 = fmaxf(sAccFilterState1, (1.0f - alpha2) * sAccFilterState2);
    if (sAccFilterState2 > 1.5f) {
        gpsSpdAccPass = false;
    } else if (sAccFilterState2 < 1.0f) {
        gpsSpdAccPass = true;
    }

    if (velTestRatio < 1.0f && posTestRatio < 1.0f) {
        lastInnovPassTime_ms = now;
    } else if (velTestRatio > 0.7f || posTestRatio > 0.7f) {
        lastInnovFailTime_ms = now;
    }
    // Quick to distrust and slow to trust: over 1 s without a pass clears the flag, while over 10
    // s without a failure is needed to set it.
    if (now - lastInnovPassTime_ms > 1000) {
        ekfInnovationsPass = false;
    } else if (now - lastInnovFailTime_ms > 10000) {
        ekfInnovationsPass = true;
    }

    const float vAccMax = frontend->_gpsVAccThreshold.get();
    float vAcc = 0.0f;
    if (!dal.gps_vertical_accuracy(preferred_gps, vAcc)) {
        // A missing vertical accuracy is placed just above the limit so that it fails. A limit of
        // zero or less turns the test off, and then even a missing value passes.
        vAcc = vAccMax + 1.0f;
    }
    if (vAccMax <= 0.0f || vAcc < vAccMax) {
        lastGpsVertAccPassTime_ms = now;
    } else {
        lastGpsVertAccFailTime_ms = now;
    }
    if (now - lastGpsVertAccFailTime_ms > 3000) {
        gpsVertAccPass = true;
    } else if (now - lastGpsVertAccPassTime_ms > 1000) {
        gpsVertAccPass = false;
    }

    gpsAccuracyGood = gpsSpdAccPass && ekfInnovationsPass;
    gpsAccuracyGoodForAltitude = gpsAccuracyGood && gpsVertAccPass;
}

// Arming ends onGround at once, but inFlight waits for evidence of motion. Once set, inFlight
// stays set until disarming, so slowing down or descending does not clear it.
void VodUVA3_core::detectFlight()
{
    const bool armed = dal.get_armed();
    if (dal.get_fly_forward()) {
        if (armed) {
            onGround = false;
            const Vector3f gpsVel = dal.gps_velocity(selected_gps);
            float sAcc = 0.0f;
            dal.gps_speed_accuracy(selected_gps, sAcc);
            // Compares squares, so the speed needed grows with the reported error: 5 m/s at zero
            // error, about 5.8 m/s at an error of 3 m/s. Speed alone is not enough; an expected
            // takeoff or a height beyond 10 m must back it up.
            const bool highGndSpd = gpsVel.xy().length_squared() > 25.0f + sq(sAcc);
            if (highGndSpd && (dal.get_takeoff_expected() || fabsf(hgtMea) > 10.0f)) {
                inFlight = true;
            }
        } else {
            onGround = true;
            inFlight = false;
        }
    } else {
        if (armed) {
            onGround = false;
            // Both values are positive down, so the difference is the climb: from -0.2 at takeoff
            // to -2.0 now is 1.8 m, enough for the 1.5 m limit.
            if (-stateStruct.position.z - -posDownAtTakeoff > 1.5f || dal.get_time_flying_ms() > 5000) {
                inFlight = true;
            }
        } else {
            onGround = true;
            inFlight = false;
        }
    }

    if (onGround) {
        // Follows the height while disarmed and freezes on arming, because onGround has already
        // been cleared above. The climb test depends on that.
        posDownAtTakeoff = stateStruct.position.z;
        if (magStateInitComplete) {
            posDownAtLastMagReset = stateStruct.position.z;
            quatAtLastMagReset = stateStruct.quat;
        }
    }

    // The yaw estimator's bank runs only while flying, when its GPS velocity means motion.
    if ((prevInFlight && !inFlight) || !gpsSpdAccPass) {
        EKFGSF_run_filterbank = false;
    } else if (yawEstimator != nullptr && !EKFGSF_run_filterbank && (inFlight || dal.get_takeoff_expected())) {
        EKFGSF_run_filterbank = true;
        // The current gyro bias is handed over only at the moment the bank starts, so the
        // estimator does not begin with an old one.
        Vector3f gyroBias;
        getGyroBias(gyroBias);
        yawEstimator->setGyroBias(gyroBias);
    }

    prevOnGround = onGround;
    // Saved last, since the landing test above needs the value from the previous call.
    prevInFlight = inFlight;
}

// The test ratios are squared quantities, so the root brings them back to a linear scale where 1
// is still the limit: 0.25 becomes 0.5. The yaw ratio is merged into all three compass axes, so a
// yaw disagreement shows even when each axis fits. The result is always true.
bool VodUVA3_core::getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                                Vector2f &offset) const
{
    velVar = sqrtf(velTestRatio);
    posVar = sqrtf(posTestRatio);
    hgtVar = sqrtf(hgtTestRatio);
    magVar.x = sqrtf(fmaxf(magTestRatioX, yawTestRatio));
    magVar.y = sqrtf(fmaxf(magTestRatioY, yawTestRatio));
    magVar.z = sqrtf(fmaxf(magTestRatioZ, yawTestRatio));
    tasVar = sqrtf(tasTestRatio);
    getLastPosNorthEastReset(offset);
    return true;
}

void VodUVA3_core::getStatusReport(EKF_StatusReport &report) const
{
    const uint32_t status = filterStatus;
    // The low ten status bits are passed on unchanged. Bit 10 has the opposite sense to the status
    // flag: it is set while the filter is not initialised.
    uint16_t flags = uint16_t(status & 0x3FFU);
    if ((status & INITALIZED) == 0) {
        flags |= 1U << 10;
    }
    if ((status & GPS_GLITCHING) != 0) {
        flags |= 1U << 15;
    }
    float velVar, posVar, hgtVar, tasVar;
    Vector3f magVar;
    Vector2f offset;
    getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
    report.flags = flags;
    report.velocity_variance = velVar;
    report.pos_horiz_variance = posVar;
    report.pos_vert_variance = hgtVar;
    // The report has one compass figure, so the worst axis is used and a single bad one cannot be
    // averaged away.
    report.compass_variance = fmaxf(fmaxf(magVar.x, magVar.y), magVar.z);
    // No range finder or optical flow on this unit: the terrain is never estimated.
    report.terrain_alt_variance = 0.0f;
    report.airspeed_variance = tasVar;
}
