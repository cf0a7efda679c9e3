/*
 * Writes the state of one filter lane to the log as a series of binary records, each started by
 * record() and handed to the DAL. The frontend's log level decides how far Log_Write gets: level 3
 * writes nothing, level 1 stops after the health record, level 2 adds the yaw estimator's records,
 * and other levels go on to the full set. Optical flow and covariance records come from the
 * primary lane alone. Covariance and timing records are also thinned by timers that run on IMU
 * time.
 */
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_LogRecords.h"
#include "estimation/ekf/VodUVA3_core.h"

using namespace VodUVA3_Log;

namespace {

constexpr float DEG_PER_RAD = 57.295776f;
constexpr uint32_t VARIANCES_INTERVAL_MS = 490;
constexpr uint32_t TIMING_INTERVAL_MS = 5000;

// Estimates that run away must not turn into undefined conversions: every integer field
// saturates at its type's range.
int16_t i16(float v)
{
    // The scale factor sets the range: a field logged with factor 100 tops out at 327.67 and one
    // with factor 1000 at 32.767.
    return float_to_int16(v);
}

// A zeroed record of the lane with its header and time.
template <typename T>
T record(uint8_t msgid, uint64_t time_us, uint8_t core)
{
    // Value initialisation matters: fields that are skipped below, such as wind and magnetic
    // states while inhibited, are logged as 0 and not as stack contents.
    T r{};
    r.head1 = ZV_LOG_HEAD_BYTE1;
    r.head2 = ZV_LOG_HEAD_BYTE2;
    r.msgid = msgid;
    r.time_us = time_us;
    r.core = core;
    return r;
}

} // namespace

void VodUVA3_core::Log_Write(uint64_t time_us)
{
    const int8_t level = frontend->logLevel();
    if (level == 3) {
        return;
    }
    float velVar, posVar, hgtVar, tasVar;
    Vector3f magVar;
    Vector2f offset;
    getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);

    // The timeouts byte packs one bit per aiding source, so position and height lost together give
    // 1 + 4 = 5.
    XKF4 f4 = record<XKF4>(LOG_XKF4_MSG, time_us, core_index);
    f4.sqrtvarV = i16(100.0f * velVar);
    f4.sqrtvarP = i16(100.0f * posVar);
    f4.sqrtvarH = i16(100.0f * hgtVar);
    // Only the worst axis is kept: ratios of 0.2, 0.5 and 0.3 are logged as 50.
    f4.sqrtvarM = i16(100.0f * fmaxf(fmaxf(magVar.x, magVar.y), magVar.z));
    f4.sqrtvarVT = i16(100.0f * tasVar);
    // The comparison also turns a NaN variance into 0, since it is false for NaN.
    f4.tiltErr = tiltErrVariance > 0.0f ? sqrtf(tiltErrVariance) : 0.0f;
    f4.offsetNorth = offset.x;
    f4.offsetEast = offset.y;
    f4.faults = getFilterFaults();
    // No airspeed or drag fusion on this unit: their timeouts never run.
    f4.timeouts = uint8_t((posTimeout ? 1U : 0U) | (velTimeout ? 2U : 0U) | (hgtTimeout ? 4U : 0U) |
                          (magTimeout ? 8U : 0U));
    f4.solution = filterStatus;
    f4.gps = gpsCheckStatus;
    f4.primary = frontend->getPrimaryCoreIndex();
    dal.log_write_block(&f4, sizeof(f4));
    if (level != 1 && yawEstimator != nullptr) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG, core_index, dal);
    }
    // Returning here leaves the timers further down untouched, so those records are due at once if
    // the level is changed later.
    if (level == 1 || level == 2) {
        return;
    }

    Vector3f euler, vel, gyroBias, accelBias;
    getEulerAngles(euler);
    getVelNED(vel);
    getGyroBias(gyroBias);
    getAccelBias(accelBias);
    Vector2f posNE;
    float posD;
    getPosNE(posNE);
    getPosD(posD);
    XKF1 f1 = record<XKF1>(LOG_XKF1_MSG, time_us, core_index);
    f1.roll = i16(100.0f * DEG_PER_RAD * euler.x);
    f1.pitch = i16(100.0f * DEG_PER_RAD * euler.y);
    // A heading runs up to 36000 hundredths of a degree, too much for int16_t, so it is wrapped to
    // a positive range and stored unsigned: -1.5708 rad becomes 27000.
    f1.yaw = uint16_t(wrap_360_cd(100.0f * DEG_PER_RAD * euler.z));
    f1.velN = vel.x;
    f1.velE = vel.y;
    f1.velD = vel.z;
    // Taken from the vertical complementary filter and not from the velocity above, so the two can
    // be compared in the log.
    f1.posD_dot = vertCompFiltState_vel + velOffsetNED.z;
    f1.posN = posNE.x;
    f1.posE = posNE.y;
    f1.posD = posD;
    f1.gyrX = i16(100.0f * DEG_PER_RAD * gyroBias.x);
    f1.gyrY = i16(100.0f * DEG_PER_RAD * gyroBias.y);
    f1.gyrZ = i16(100.0f * DEG_PER_RAD * gyroBias.z);
    // A logged 0 can also mean that no origin has been set yet.
    f1.originHgt = validOrigin ? EKF_origin.alt : 0;
    dal.log_write_block(&f1, sizeof(f1));

    XKF2 f2 = record<XKF2>(LOG_XKF2_MSG, time_us, core_index);
    f2.accBiasX = i16(100.0f * accelBias.x);
    f2.accBiasY = i16(100.0f * accelBias.y);
    f2.accBiasZ = i16(100.0f * accelBias.z);
    if (!inhibitWindStates) {
        f2.windN = i16(100.0f * stateStruct.wind_vel.x);
        f2.windE = i16(100.0f * stateStruct.wind_vel.y);
    }
    if (!inhibitMagStates) {
        f2.magN = i16(1000.0f * stateStruct.earth_magfield.x);
        f2.magE = i16(1000.0f * stateStruct.earth_magfield.y);
        f2.magD = i16(1000.0f * stateStruct.earth_magfield.z);
        f2.magX = i16(1000.0f * stateStruct.body_magfield.x);
        f2.magY = i16(1000.0f * stateStruct.body_magfield.y);
        f2.magZ = i16(1000.0f * stateStruct.body_magfield.z);
    }
    dal.log_write_block(&f2, sizeof(f2));

    XKF3 f3 = record<XKF3>(LOG_XKF3_MSG, time_us, core_index);
    // The array holds velocity innovations in elements 0 to 2 and position innovations in 3 to 5,
    // both in north, east, down order.
    f3.innovVN = i16(100.0f * innovVelPos[0]);
    f3.innovVE = i16(100.0f * innovVelPos[1]);
    f3.innovVD = i16(100.0f * innovVelPos[2]);
    f3.innovPN = i16(100.0f * innovVelPos[3]);
    f3.innovPE = i16(100.0f * innovVelPos[4]);
    f3.innovPD = i16(100.0f * innovVelPos[5]);
    f3.innovMX = i16(1000.0f * innovMag.x);
    f3.innovMY = i16(1000.0f * innovMag.y);
    f3.innovMZ = i16(1000.0f * innovMag.z);
    f3.innovYaw = i16(100.0f * DEG_PER_RAD * yawInnovation);
    f3.rerr = frontend->coreRelativeError(core_index);
    f3.errorScore = errorScore();
    dal.log_write_block(&f3, sizeof(f3));

    const bool primary = frontend->getPrimaryCoreIndex() == int8_t(core_index);
    if (primary) {
        XKF5 f5 = record<XKF5>(LOG_XKF5_MSG, time_us, core_index);
        // The cap comes before the narrowing cast: a ratio of 3.0 would give 300, which does not
        // fit in a byte, and is logged as 255.
        f5.normInnov = uint8_t(fminf(100.0f * fmaxf(flowTestRatio[0], flowTestRatio[1]), 255.0f));
        f5.FIX = i16(1000.0f * innovOptFlow[0]);
        f5.FIY = i16(1000.0f * innovOptFlow[1]);
        f5.AFI = i16(1000.0f * Vector2f(innovOptFlow[0], innovOptFlow[1]).length());
        // Both terms point down, so terrain at 2 m and a vehicle at -10 m give a height above
        // ground of 12 m, logged as 1200.
        f5.HAGL = i16(100.0f * (terrainState_ - stateStruct.position.z));
        f5.offset = i16(100.0f * terrainState_);
        f5.RI = i16(100.0f * innovRng);
        f5.meaRng = float_to_uint16(100.0f * rangeDataDelayed.rng);
        // Popt is a variance; the floor at 0 keeps a slightly negative value out of the square
        // root.
        f5.errHAGL = float_to_uint16(100.0f * sqrtf(fmaxf(Popt, 0.0f)));
        f5.angErr = outputTrackError.x;
        f5.velErr = outputTrackError.y;
        f5.posErr = outputTrackError.z;
        dal.log_write_block(&f5, sizeof(f5));
    }

    XKFS fs = record<XKFS>(LOG_XKFS_MSG, time_us, core_index);
    fs.mag_index = magSelectIndex;
    fs.baro_index = selected_baro;
    fs.gps_index = selected_gps;
    fs.airspeed_index = selected_airspeed;
    fs.source_set = frontend->sources().getActiveSourceSet();
    dal.log_write_block(&fs, sizeof(fs));

    Quaternion q;
    getQuaternion(q);
    XKQ kq = record<XKQ>(LOG_XKQ_MSG, time_us, core_index);
    kq.q1 = q.q1;
    kq.q2 = q.q2;
    kq.q3 = q.q3;
    kq.q4 = q.q4;
    dal.log_write_block(&kq, sizeof(kq));

    // The unsigned difference stays right when the millisecond counter wraps.
    if (primary && imuSampleTime_ms - lastLogVariances_ms > VARIANCES_INTERVAL_MS) {
        lastLogVariances_ms = imuSampleTime_ms;
        XKV v1 = record<XKV>(LOG_XKV1_MSG, time_us, core_index);
        XKV v2 = record<XKV>(LOG_XKV2_MSG, time_us, core_index);
        // The 24 diagonal variances are split over two records: i = 4 puts state 4 in the first
        // and state 16 in the second.
        for (uint8_t i = 0; i < 12; i++) {
            v1.v[i] = P[i][i];
            v2.v[i] = P[i + 12][i + 12];
        }
        dal.log_write_block(&v1, sizeof(v1));
        dal.log_write_block(&v2, sizeof(v2));
    }

    if (imuSampleTime_ms - lastLogTiming_ms > TIMING_INTERVAL_MS) {
        lastLogTiming_ms = imuSampleTime_ms;
        XKT kt = record<XKT>(LOG_XKT_MSG, time_us, core_index);
        kt.timing_count = timing.count;
        kt.dtIMUavg_min = timing.dtIMUavg_min;
        kt.dtIMUavg_max = timing.dtIMUavg_max;
        kt.dtEKFavg_min = timing.dtEKFavg_min;
        kt.dtEKFavg_max = timing.dtEKFavg_max;
        kt.delAngDT_min = timing.delAngDT_min;
        kt.delAngDT_max = timing.delAngDT_max;
        kt.delVelDT_min = timing.delVelDT_min;
        kt.delVelDT_max = timing.delVelDT_max;
        dal.log_write_block(&kt, sizeof(kt));
        // The extremes start afresh only after they are written, so each record covers the time
        // since the one before it.
        timing = {};
    }
}
