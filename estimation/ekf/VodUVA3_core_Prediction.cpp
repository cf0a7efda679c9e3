/*
 * Moves the filter state forward with delayed inertial data and keeps a second solution running at
 * the current time. UpdateStrapdownEquationsNED integrates the delayed sample into stateStruct;
 * calcOutputStates integrates the newest one into outputDataNew and, when runUpdates is set,
 * compares the buffered output of the delayed time with stateStruct and corrects the whole buffer.
 * The comparison needs storedOutput to be indexed like storedIMU. It also needs a jump in the
 * state to reach the output history, which the reset, rotate and origin-move methods see to.
 */
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

constexpr float GRAVITY_MSS = 9.80665f;
constexpr float EARTH_RATE = 7.2921e-5f;
constexpr float MAX_NOAID_HORIZ_ACCEL = 5.0f;

} // namespace

// Latitude is an integer in units of 1e-7 degrees. The rotation axis lies in the north-down plane,
// so east is zero: 450000000 is 45 degrees and gives about 5.16e-5 rad/s north and -5.16e-5 down.
void VodUVA3_core::calcEarthRateNED(Vector3f &omega, int32_t latitude) const
{
    const float lat_rad = radians(latitude * 1.0e-7f);
    omega.x = EARTH_RATE * cosf(lat_rad);
    omega.y = 0.0f;
    omega.z = -EARTH_RATE * sinf(lat_rad);
}

// The stored bias is an angle per average filter step, not a rate, so it is scaled to the sample:
// with dtEkfAvg at 0.01 s, a 0.0025 s sample loses a quarter of it. An index above 1 falls back to
// entry 0.
void VodUVA3_core::correctDeltaAngle(Vector3f &delAng, float delAngDT, uint8_t gyro_index) const
{
    delAng -= inactiveBias[gyro_index < 2 ? gyro_index : 0].gyro_bias * (delAngDT / dtEkfAvg);
}

void VodUVA3_core::correctDeltaVelocity(Vector3f &delVel, float delVelDT, uint8_t accel_index) const
{
    delVel -= inactiveBias[accel_index < 2 ? accel_index : 0].accel_bias * (delVelDT / dtEkfAvg);
}

// Needs prevTnb to hold the attitude of the previous step: both the earth rate and the velocity
// change are rotated with it before it is refreshed from the new quaternion.
void VodUVA3_core::UpdateStrapdownEquationsNED()
{
    // Earth rotation seen in the body frame is taken out of the attitude change.
    stateStruct.quat.rotate(delAngCorrected - prevTnb * earthRateNED * imuDataDelayed.delAngDT);
    stateStruct.quat.normalize();

    Vector3f delVelNav = prevTnb.mul_transpose(delVelCorrected);
    // A level accelerometer at rest reads about -g along down, so adding gravity over the sample
    // leaves only real motion.
    delVelNav.z += GRAVITY_MSS * imuDataDelayed.delVelDT;

    stateStruct.quat.inverse().rotation_matrix(prevTnb);

    velDotNED = delVelNav / imuDataDelayed.delVelDT;
    velDotNEDfilt = velDotNED * 0.05f + velDotNEDfilt * 0.95f;
    accNavMag = velDotNEDfilt.length();
    accNavMagHoriz = velDotNEDfilt.xy().length();

    // Without aiding, sustained horizontal acceleration is not believed: it would run away.
    if (PV_AidingMode == AID_MODE::AID_NONE && accNavMagHoriz > MAX_NOAID_HORIZ_ACCEL) {
        // One factor for both axes keeps the direction: a filtered 10 m/s/s gives 0.5. The
        // derivative above was taken before this limit, so it still shows what was measured.
        const float gain = MAX_NOAID_HORIZ_ACCEL / accNavMagHoriz;
        delVelNav.x *= gain;
        delVelNav.y *= gain;
    }

    const Vector3f lastVelocity = stateStruct.velocity;
    stateStruct.velocity += delVelNav;
    // Trapezoidal step, which is why the old velocity is saved first: going from 2 to 4 m/s over
    // 0.01 s moves 0.03 m.
    stateStruct.position += (stateStruct.velocity + lastVelocity) * (imuDataDelayed.delVelDT * 0.5f);

    ConstrainStates();
}

// The NaN flags are latched before any clamping, from the values as they arrived, and are not
// cleared here. Position is positive down, so its z range means 40 km above the origin and 10 km
// below.
void VodUVA3_core::ConstrainStates()
{
    quatNanSeen = quatNanSeen || stateStruct.quat.is_nan();
    velNanSeen = velNanSeen || stateStruct.velocity.is_nan();
    for (uint8_t i = 0; i < 4; i++) {
        stateStruct.quat[i] = constrain_float(stateStruct.quat[i], -1.0f, 1.0f);
    }
    for (uint8_t i = 0; i < 3; i++) {
        stateStruct.velocity[i] = constrain_float(stateStruct.velocity[i], -5.0e2f, 5.0e2f);
    }
    stateStruct.position.x = constrain_float(stateStruct.position.x, -1.0e6f, 1.0e6f);
    stateStruct.position.y = constrain_float(stateStruct.position.y, -1.0e6f, 1.0e6f);
    stateStruct.position.z = constrain_float(stateStruct.position.z, -4.0e4f, 1.0e4f);
    // Biases are stored per filter step, so their limits are rates times dtEkfAvg: 0.5 rad/s at
    // 0.01 s allows 0.005 rad.
    const float dAngLim = 0.5f * dtEkfAvg;
    const float dVelLim = frontend->_accBiasLim.get() * dtEkfAvg;
    for (uint8_t i = 0; i < 3; i++) {
        stateStruct.gyro_bias[i] = constrain_float(stateStruct.gyro_bias[i], -dAngLim, dAngLim);
        stateStruct.accel_bias[i] = constrain_float(stateStruct.accel_bias[i], -dVelLim, dVelLim);
        stateStruct.body_magfield[i] = constrain_float(stateStruct.body_magfield[i], -0.5f, 0.5f);
    }
    if (frontend->_mag_ef_limit.get() > 0 && have_table_earth_field) {
        MagTableConstrain();
    } else {
        for (uint8_t k = 0; k < 3; k++) {
            stateStruct.earth_magfield[k] = constrain_float(stateStruct.earth_magfield[k], -1.0f, 1.0f);
        }
    }
    for (uint8_t i = 0; i < 2; i++) {
        stateStruct.wind_vel[i] = constrain_float(stateStruct.wind_vel[i], -100.0f, 100.0f);
    }
}

// Picks the order that is further from its singularity. At 60 degrees pitch and 10 degrees roll
// the elements are about 0.87 and 0.09, so 312 is chosen; a tie also gives 312.
void VodUVA3_core::bestRotationOrder(rotationOrder &order) const
{
    // The elements that hold the tilt (-sin pitch and sin roll cos pitch): 321 loses yaw as the
    // pitch nears 90 degrees, 312 as the roll does.
    order = fabsf(prevTnb[0][2]) < fabsf(prevTnb[1][2]) ? rotationOrder::TAIT_BRYAN_321 : rotationOrder::TAIT_BRYAN_312;
}

void VodUVA3_core::calcOutputStates()
{
    Vector3f delAngNewCorrected = imuDataNew.delAng;
    Vector3f delVelNewCorrected = imuDataNew.delVel;
    correctDeltaAngle(delAngNewCorrected, imuDataNew.delAngDT, imuDataNew.gyro_index);
    correctDeltaVelocity(delVelNewCorrected, imuDataNew.delVelDT, imuDataNew.accel_index);
    // Computed at the last filter update and added to each new sample, so an attitude error is
    // worked off gradually instead of as a jump.
    delAngNewCorrected += delAngCorrection;

    Quaternion deltaQuat;
    deltaQuat.from_axis_angle(delAngNewCorrected);
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    outputDataNew.quat.normalize();
    Matrix3f Tbn_temp;
    outputDataNew.quat.rotation_matrix(Tbn_temp);

    Vector3f delVelNav = Tbn_temp * delVelNewCorrected;
    delVelNav.z += GRAVITY_MSS * imuDataNew.delVelDT;
    const Vector3f lastVelocity = outputDataNew.velocity;
    outputDataNew.velocity += delVelNav;

    // Third-order complementary filter of height and its rate against the output position.
    const float dtv = imuDataNew.delVelDT;
    const float CompFiltOmega = ZV_2PI * constrain_float(frontend->_hrt_filt_freq.get(), 0.1f, 30.0f);
    const float omega2 = CompFiltOmega * CompFiltOmega;
    // The gains omega cubed, 3 omega squared and 3 omega place all three filter poles at omega.
    // Each integrator below uses the one before it as just updated, so their order matters.
    const float pos_err = constrain_float(outputDataNew.position.z - vertCompFiltState_pos, -1e5f, 1e5f);
    const float integ1_input = pos_err * omega2 * CompFiltOmega * dtv;
    vertCompFiltState_acc += integ1_input;
    const float integ2_input = delVelNav.z + (vertCompFiltState_acc + pos_err * omega2 * 3.0f) * dtv;
    vertCompFiltState_vel += integ2_input;
    const float integ3_input = (vertCompFiltState_vel + pos_err * CompFiltOmega * 3.0f) * dtv;
    vertCompFiltState_pos += integ3_input;

    outputDataNew.position += (outputDataNew.velocity + lastVelocity) * (dtv * 0.5f);

    const Vector3f accelPosOffset = dal.ins_pos_offset(imuDataNew.accel_index);
    if (!accelPosOffset.is_zero()) {
        // An accelerometer mounted off the body origin also feels rotation, so its lever arm is
        // turned into velocity and position offsets. The floor on the interval prevents a division
        // by zero.
        const Vector3f angRate = imuDataNew.delAng / fmaxf(imuDataNew.delAngDT, 1e-4f);
        velOffsetNED = Tbn_temp * (angRate % (-accelPosOffset));
        posOffsetNED = Tbn_temp * (-accelPosOffset);
    } else {
        velOffsetNED.zero();
        posOffsetNED.zero();
    }

    // A zero-sideslip vehicle launched by hand: the push along the body X axis is the sign.
    if (!inFlight && !dal.get_takeoff_expected() && dal.get_fly_forward()) {
        // Tbn_temp[2][0] is minus the sine of pitch, which cancels gravity's share of the X
        // reading. At rest with the nose up the sum is about zero, so the test asks for more than
        // 1 g of true forward acceleration.
        const float launch = imuDataNew.delVel.x + GRAVITY_MSS * dtv * Tbn_temp[2][0];
        if (launch > GRAVITY_MSS * dtv) {
            dal.set_takeoff_expected();
        }
    }

    if (!runUpdates) {
        return;
    }

    storedOutput[storedIMU.get_youngest_index()] = outputDataNew;
    outputDataDelayed = storedOutput[storedIMU.get_oldest_index()];

    // Attitude error between the filter and the output delayed to its time, fed back as a
    // delta-angle correction spread over the delay.
    Quaternion quatErr = stateStruct.quat / outputDataDelayed.quat;
    quatErr.normalize();
    Vector3f deltaAngErr(quatErr.q2, quatErr.q3, quatErr.q4);
    // For small errors the vector part is half the angle, hence the 2. A negative scalar part
    // describes the same rotation the long way round, and the changed sign takes the short way.
    deltaAngErr *= quatErr.q1 >= 0.0f ? 2.0f : -2.0f;
    // With a 0.2 s delay and 0.0025 s samples, each sample removes 0.5 / 0.2 * 0.0025, about 0.6
    // percent of the error. The floor keeps the divisor from reaching zero when both times are
    // equal.
    const float timeDelay = fmaxf(1e-3f * float(imuDataNew.time_ms - imuDataDelayed.time_ms), dtIMUavg);
    const float errorGain = 0.5f / timeDelay;
    delAngCorrection = deltaAngErr * errorGain * dtIMUavg;

    const Vector3f velErr = stateStruct.velocity - outputDataDelayed.velocity;
    const Vector3f posErr = stateStruct.position - outputDataDelayed.position;
    if (badIMUdata) {
        badImuVelErrIntegral += stateStruct.velocity.z - outputDataDelayed.velocity.z;
    } else {
        // While the IMU is good this follows the normal integral, so the vertical correction
        // starts from a continuous value when the data turns bad.
        badImuVelErrIntegral = velErrintegral.z;
    }
    outputTrackError = Vector3f(deltaAngErr.length(), velErr.length(), posErr.length());

    const float tau = constrain_float(0.01f * float(frontend->_tauVelPosOutput.get()), 0.1f, 0.5f);
    // With dtEkfAvg at 0.01 s and tau at 0.25 s the gain is 0.04. Flooring tau at dtEkfAvg keeps
    // the gain from exceeding 1, which would overshoot the error.
    const float gain = dtEkfAvg / constrain_float(tau, dtEkfAvg, 10.0f);
    const float gain2 = sq(gain) * 0.1f;
    posErrintegral += posErr;
    velErrintegral += velErr;
    const Vector3f posCorrection = posErr * gain + posErrintegral * gain2;
    Vector3f velCorrection = velErr * gain + velErrintegral * gain2;
    if (badIMUdata) {
        velCorrection.z = velErr.z * gain + badImuVelErrIntegral * sq(gain) * 0.07f;
        velErrintegral.z = badImuVelErrIntegral;
    }

    // Every slot is corrected, not just the newest, so the next comparison already contains this
    // correction. Otherwise the same error would be corrected again until it had passed through
    // the delay.
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        output_elements &o = storedOutput[i];
        o.velocity += velCorrection;
        o.position += posCorrection;
    }
    outputDataNew = storedOutput[storedIMU.get_youngest_index()];
}

// Fills the whole history with the filter state, so the next comparison sees no error from before
// the reset. The height filter restarts at the same height and rate for the same reason.
void VodUVA3_core::StoreOutputReset()
{
    outputDataNew.quat = stateStruct.quat;
    outputDataNew.velocity = stateStruct.velocity;
    outputDataNew.position = stateStruct.position;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i] = outputDataNew;
    }
    outputDataDelayed = outputDataNew;
    vertCompFiltState_pos = stateStruct.position.z;
    vertCompFiltState_vel = stateStruct.velocity.z;
}

// Applies one attitude jump to all outputs, which keeps the differences between them. stateStruct
// is left alone, so it must receive the same rotation elsewhere or the jump shows up as tracking
// error.
void VodUVA3_core::StoreQuatRotate(const Quaternion &deltaQuat)
{
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].quat = storedOutput[i].quat * deltaQuat;
    }
    outputDataDelayed.quat = outputDataDelayed.quat * deltaQuat;
}

void VodUVA3_core::moveEKFOrigin()
{
    // Only while the GPS places the lane: a position held without aiding is relative to the
    // origin it was taken at.
    if (!frontend->common_origin_valid || !validOrigin || (filterStatus & USING_GPS) == 0) {
        return;
    }
    // Keeps the position states small, and their precision with them, far from the origin.
    Location loc = EKF_origin;
    loc.offset(stateStruct.position.x, stateStruct.position.y);
    // Taken before EKF_origin is replaced: the vector from the new origin to the old one. A state
    // 1200 m north gives about -1200, leaving it near zero; the outputs shift equally, so their
    // tracking errors do not change.
    const Vector2f diff = loc.get_distance_NE(EKF_origin);
    EKF_origin = loc;
    stateStruct.position.x += diff.x;
    stateStruct.position.y += diff.y;
    outputDataNew.position.x += diff.x;
    outputDataNew.position.y += diff.y;
    outputDataDelayed.position.x += diff.x;
    outputDataDelayed.position.y += diff.y;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.x += diff.x;
        storedOutput[i].position.y += diff.y;
    }
}

void VodUVA3_core::CovarianceInit()
{
    memset(&P[0][0], 0, sizeof(P));
    Vector3f rotVarVec(0.01f, 0.01f, 0.01f);
    // Runs on the zeroed matrix to turn the rotation variances, 0.1 rad squared, into attitude
    // terms. The diagonal entries below come afterwards so that they replace whatever it left
    // there.
    CovariancePrediction(&rotVarVec);
    P[4][4] = P[5][5] = sq(frontend->_gpsHorizVelNoise.get());
    P[6][6] = sq(frontend->_gpsVertVelNoise.get());
    P[7][7] = P[8][8] = sq(frontend->_gpsHorizPosNoise.get());
    P[9][9] = sq(frontend->_baroAltNoise.get());
    // The bias is per filter step, so 2.5 deg/s at 0.01 s becomes about 4.4e-4 rad before
    // squaring.
    const float dAngBiasVar = sq(radians(2.5f) * dtEkfAvg);
    P[10][10] = P[11][11] = P[12][12] = dAngBiasVar;
    const float dVelBiasVar = sq(0.2f * frontend->_accBiasLim.get() * dtEkfAvg);
    P[13][13] = P[14][14] = P[15][15] = dVelBiasVar;
    const float magVar = sq(frontend->_magNoise.get());
    for (uint8_t i = 16; i <= 21; i++) {
        P[i][i] = magVar;
    }
    P[22][22] = P[23][23] = 0.0f;
    Popt = 0.25f;
}
