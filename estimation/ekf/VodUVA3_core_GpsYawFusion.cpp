/*
 * Buffers dual-antenna yaw samples from the selected GPS receiver and, once they reach the
 * filter's delayed time horizon, uses them to reset the heading or to correct it. readGpsYawData
 * fills storedYawAng and selectGpsYawFusion recalls from it, returning false only when the caller
 * should run compass fusion instead. With the fallback source, headings fused in flight also drive
 * learnMagBiasFromGPS. Its latest result stays in magLearnedFromGps and decides whether the
 * compass may take over once headings stop coming.
 */
#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr uint32_t SYNTH_YAW_INTERVAL_MS = 140;
// A dual-antenna heading missing this long on the ground asks for it to be taken afresh.
constexpr uint32_t GPS_YAW_RESET_ON_GROUND_MS = 10000;
// Missing this long in flight hands the heading to a compass that the receiver has taught.
constexpr uint32_t GPS_YAW_FALLBACK_MS = 9999;
constexpr float GPS_YAW_MIN_ERR_RAD = 0.0872665f;  // 5 deg
constexpr uint32_t GPS_YAW_MIN_INTERVAL_MS = 50;
constexpr uint8_t GPS_FIX_3D = 3;
constexpr float MAG_LEARN_GAIN = 0.005f;
constexpr float MAG_LEARN_MAX_ERR_GA = 0.02f;
constexpr uint8_t MAG_LEARN_GOOD_COUNT = 50;

} // namespace

void VodUVA3_core::readGpsYawData()
{
    float yaw_deg, accuracy_deg;
    uint32_t yaw_time_ms;
    if (dal.gps_status(selected_gps) < GPS_FIX_3D ||
        !dal.gps_yaw_deg(selected_gps, yaw_deg, accuracy_deg, yaw_time_ms) || yaw_time_ms == lastGpsYawReceived_ms) {
        return;
    }
    // Receivers report better than they hold in practice.
    const float err = accuracy_deg > 5.0f ? radians(accuracy_deg) : GPS_YAW_MIN_ERR_RAD;
    // The interval runs from the last stored sample, because a dropped one leaves
    // lastGpsYawReceived_ms alone. With samples at 1000, 1020, 1040 and 1060 ms, the first and the
    // last are stored.
    if (yaw_time_ms - lastGpsYawReceived_ms < GPS_YAW_MIN_INTERVAL_MS || !statesInitialised_) {
        return;
    }
    yaw_elements sample;
    sample.time_ms = yaw_time_ms;
    sample.yawAng = radians(yaw_deg);
    sample.yawAngErr = err;
    sample.order = rotationOrder::TAIT_BRYAN_321;
    storedYawAng.push(sample);
    lastGpsYawReceived_ms = yaw_time_ms;
}

void VodUVA3_core::alignYawAngle(const yaw_elements &sample)
{
    resetQuatStateYawOnly(sample.yawAng, sq(fmaxf(sample.yawAngErr, 0.01f)), sample.order);
    ZV_HAL::send_status_text(6, "EKF3 IMU%u yaw aligned", unsigned(imu_index));
}

// Both methods work without a yaw sensor: the static one pulls towards the stored heading, the
// predicted one fuses a zero innovation and so acts on the covariance only. The timer restarts
// even if the fusion is refused.
void VodUVA3_core::fuseSyntheticYawIfDue()
{
    if (imuSampleTime_ms - lastSynthYawTime_ms <= SYNTH_YAW_INTERVAL_MS) {
        return;
    }
    fuseEulerYaw(onGroundNotMoving ? yawFusionMethod::STATIC : yawFusionMethod::PREDICTED);
    lastSynthYawTime_ms = imuSampleTime_ms;
}

bool VodUVA3_core::using_noncompass_for_yaw() const
{
    if (yawSourceLast == ZV_NavEKF_Source::SourceYaw::COMPASS &&
        dal.compass_use_for_yaw(magSelectIndex) && !allMagSensorsFailed) {
        return false;
    }
    // A time of 0 means it never happened; without that test the first 5 s after start would count
    // as recent.
    const auto recent = [this](uint32_t t_ms) { return t_ms != 0 && imuSampleTime_ms - t_ms < 5000; };
    return recent(lastGpsYawFuse_ms) || recent(EKFGSF_yaw_reset_ms);
}

bool VodUVA3_core::selectGpsYawFusion(ZV_NavEKF_Source::SourceYaw source)
{
    const bool gpsOnly = source == ZV_NavEKF_Source::SourceYaw::GPS;
    if (storedYawAng.is_allocated() && storedYawAng.recall(yawAngDataDelayed, imuDataDelayed.time_ms)) {
        bool fused = false;
        if (!tiltAlignComplete) {
            lastSeenGpsYaw_ms = imuSampleTime_ms;
        } else if (!yawAlignComplete || yawSourceReset) {
            alignYawAngle(yawAngDataDelayed);
            yawSourceReset = false;
            lastSynthYawTime_ms = imuSampleTime_ms;
            fused = true;
        } else if (fuseEulerYaw(yawFusionMethod::GPS)) {
            fused = true;
        } else {
            // A rejected heading still counts as seen, so the fallback timer measures missing data
            // and not disagreement.
            lastSeenGpsYaw_ms = imuSampleTime_ms;
        }
        if (fused) {
            lastSeenGpsYaw_ms = lastGpsYawFuse_ms = imuSampleTime_ms;
            if (gpsOnly) {
                return true;
            }
            readMagData();
            if (yawFallbackActive) {
                yawFallbackActive = false;
                ZV_HAL::send_status_text(6, "EKF3 IMU%u yaw external", unsigned(imu_index));
            }
            // Worked out again with each fused heading, so a single poor compass match withdraws
            // the permission to fall back.
            magLearnedFromGps = have_table_earth_field && inFlight && learnMagBiasFromGPS();
            return true;
        }
    } else {
        if (tiltAlignComplete && !yawAlignComplete) {
            fuseSyntheticYawIfDue();
        }
        if (tiltAlignComplete && yawAlignComplete && onGround &&
            imuSampleTime_ms - lastGpsYawFuse_ms > GPS_YAW_RESET_ON_GROUND_MS) {
            // The next sample then goes through alignYawAngle, where no innovation gate can reject
            // it.
            yawSourceReset = true;
        }
    }
    if (gpsOnly) {
        return true;
    }
    readMagData();
    // A heading last seen at 20000 ms lets the compass in from 30000 ms, but only in flight and
    // only if the last learning step had succeeded.
    if (imuSampleTime_ms - lastSeenGpsYaw_ms > GPS_YAW_FALLBACK_MS && magLearnedFromGps && inFlight) {
        if (!yawFallbackActive) {
            yawFallbackActive = true;
            ZV_HAL::send_status_text(6, "EKF3 IMU%u yaw fallback active", unsigned(imu_index));
        }
        return false;
    }
    return true;
}

// Flying with a heading from the receiver and a field from the world model, the compass
// offsets can be learned: what the compass should read there, minus what it reads, is the
// error of the body-field states.
bool VodUVA3_core::learnMagBiasFromGPS()
{
    mag_elements mag;
    if (!storedMag.recall(mag, imuDataDelayed.time_ms)) {
        return false;
    }
    Quaternion q;
    // Roll and pitch come from the filter but yaw from the receiver, so an error in the filter's
    // own heading does not leak into the learned offsets.
    if (yawAngDataDelayed.order == rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch, yaw;
        stateStruct.quat.to_euler(roll, pitch, yaw);
        q.from_euler(roll, pitch, yawAngDataDelayed.yawAng);
    } else if (yawAngDataDelayed.order == rotationOrder::TAIT_BRYAN_312) {
        const Vector3f e = stateStruct.quat.to_vector312();
        q.from_vector312(e.x, e.y, yawAngDataDelayed.yawAng);
    } else {
        return false;
    }
    Matrix3f Tbn;
    q.rotation_matrix(Tbn);
    const Vector3f expected = Tbn.mul_transpose(table_earth_field_ga);
    // With 0.30 expected on an axis, 0.40 measured and no bias yet, the error is -0.10 and the
    // next line moves the bias by +0.0005, on its way to 0.10.
    const Vector3f error = expected - mag.mag + stateStruct.body_magfield;
    stateStruct.body_magfield -= error * MAG_LEARN_GAIN;
    // One sample outside the limit starts the count of 50 again. A cycle without a compass sample
    // returned earlier and leaves the count as it was.
    if (error.length() > MAG_LEARN_MAX_ERR_GA) {
        magLearnGoodCount = 0;
        return false;
    }
    if (magLearnGoodCount < MAG_LEARN_GOOD_COUNT) {
        magLearnGoodCount++;
    }
    if (magLearnGoodCount < MAG_LEARN_GOOD_COUNT) {
        return false;
    }
    // Keeps the compass failure timer in selectMagnetometerFusion from having already expired when
    // the compass takes over.
    lastHealthyMagTime_ms = imuSampleTime_ms;
    return true;
}
