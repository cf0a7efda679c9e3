/*
 * Chooses the GPS, height and held-position observations for the delayed IMU time and fuses them
 * one scalar at a time. SelectVelPosFusion fills velPosObs and the fuse flags,
 * selectHeightForFusion picks the height source with its noise, and FuseVelPosNED tests each group
 * and then fuses it, drops it or resets the states. What remains goes through fuseScalar, which
 * fills Kfusion, to applyScalarUpdate, which changes the covariance and the states and also serves
 * the flow fusion. The height choice must come before FuseVelPosNED, which reads posDownObsNoise,
 * activeHgtSource and hgtTimeout from it.
 */
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

// Height sources, as the source sets number them.
constexpr uint8_t HGT_NONE = 0;
constexpr uint8_t HGT_BARO = 1;
constexpr uint8_t HGT_RANGEFINDER = 2;
constexpr uint8_t HGT_GPS = 3;

// With no height source, a zero height is offered once this long has passed since the last
// accepted height.
constexpr uint32_t HGT_NONE_INTERVAL_MS = 70;
constexpr float ZERO_HEIGHT_VAR_ON_GROUND = 4.0f;
constexpr float COS_45_DEG = 0.70710677f;

// Fusion fault bits of the lane, from bit 5: north, east, down velocity, north, east
// position, height.
constexpr uint8_t FAULT_BIT_FIRST_VELPOS = 5;

} // namespace

void VodUVA3_core::SelectVelPosFusion()
{
    readGpsData();
    readGpsYawData();
    gpsDataToFuse = storedGPS.recall(gpsDataDelayed, imuDataDelayed.time_ms);
    if (gpsDataToFuse) {
        CorrectGPSForAntennaOffset(gpsDataDelayed);
    }

    fuseVelData = fusePosData = fuseHgtData = false;
    const ZV_NavEKF_Source &src = frontend->sources();
    if (gpsDataToFuse && PV_AidingMode == AID_MODE::AID_ABSOLUTE &&
        src.getPosXYSource() == ZV_NavEKF_Source::SourceXY::GPS) {
        fusePosData = true;
        fuseVelData = src.useVelXYSource(ZV_NavEKF_Source::SourceXY::GPS);
        // velPosObs holds velocity north, east, down, then position north, east, down. Entry i
        // belongs to state 4 + i, which the fusion loop relies on.
        velPosObs[0] = gpsDataDelayed.vel.x;
        velPosObs[1] = gpsDataDelayed.vel.y;
        velPosObs[2] = gpsDataDelayed.vel.z;
        // Starting from a copy of the origin leaves just latitude and longitude to differ.
        Location gpsloc = EKF_origin;
        gpsloc.lat = gpsDataDelayed.lat;
        gpsloc.lng = gpsDataDelayed.lng;
        const Vector2f posNE = EKF_origin.get_distance_NE(gpsloc);
        velPosObs[3] = posNE.x;
        velPosObs[4] = posNE.y;
    }

    selectHeightForFusion();

    // Without aiding the position is held where aiding was lost: that keeps the velocity
    // and the tilt from wandering.
    if (fuseHgtData && PV_AidingMode == AID_MODE::AID_NONE) {
        fusePosData = true;
        velPosObs[3] = lastKnownPositionNE.x;
        velPosObs[4] = lastKnownPositionNE.y;
    }

    if (fuseVelData || fusePosData || fuseHgtData) {
        FuseVelPosNED();
    }
    // Cleared again so that no other reader takes this step's decisions for new data.
    fuseVelData = fusePosData = fuseHgtData = false;
}

void VodUVA3_core::calcFiltBaroOffset()
{
    // Learns how far the barometer reads above the filter's own height, so that a later switch to
    // it brings no step. Each sample closes a tenth of the gap, at most 0.5 m: with the barometer
    // at 52 m, the position at -50 and no offset yet, the offset becomes 0.2 m.
    baroHgtOffset += 0.1f * constrain_float(baroDataDelayed.hgt + stateStruct.position.z - baroHgtOffset, -5.0f, 5.0f);
}

void VodUVA3_core::selectHeightForFusion()
{
    readRangeFinder();
    rangeDataToFuse = storedRange.recall(rangeDataDelayed, imuDataDelayed.time_ms);
    const ZV_DAL_RangeFinder *rangefinder = dal.rangefinder();
    if (rangeDataToFuse && rangefinder != nullptr) {
        const ZV_DAL_RangeFinder::Backend *backend = rangefinder->get_backend(rangeDataDelayed.sensor_idx);
        if (backend != nullptr) {
            // The sensor sits off the body origin: its range is that much longer or shorter.
            const Vector3f offset = backend->get_pos_offset() - dal.ins_pos_offset(imuDataDelayed.accel_index);
            if (!offset.is_zero() && prevTnb[2][2] > 0.0f) {
                // Offset along the vertical, divided by the tilt cosine to lie along the slant
                // range. A level sensor 0.1 m below the IMU reads 0.1 m short, so that much is
                // added. The cosine must be positive for the division to make sense.
                rangeDataDelayed.rng += prevTnb.mul_transpose(offset).z / prevTnb[2][2];
            }
        }
    }

    readBaroData();
    baroDataToFuse = storedBaro.recall(baroDataDelayed, imuDataDelayed.time_ms);

    const uint8_t source = uint8_t(frontend->sources().getPosZSource());
    const uint32_t gps_age_ms = imuSampleTime_ms - lastTimeGpsReceived_ms;
    const bool gpsHgtUsable = gps_age_ms < 500 && validOrigin && gpsAccuracyGood;
    const bool rangeFresh = rangefinder != nullptr && imuSampleTime_ms - rngValidMeaTime_ms < 500;
    if (source == HGT_NONE) {
        activeHgtSource = HGT_NONE;
    } else if (source == HGT_RANGEFINDER) {
        // A source that is not fresh leaves the previous choice in place; the fallback further
        // down decides whether that one may stay.
        if (rangeFresh) {
            activeHgtSource = HGT_RANGEFINDER;
        }
    } else if (frontend->_useRngSwHgt.get() > 0 && (source == HGT_BARO || source == HGT_GPS) && rangeFresh) {
        selectRangeFinderSwitching(source, gpsHgtUsable);
    } else if (source == HGT_BARO) {
        activeHgtSource = HGT_BARO;
    } else if (source == HGT_GPS) {
        // GPS height is taken up only with data younger than 500 ms but is dropped after 2000 ms,
        // so short gaps do not make the source flip.
        if (gpsHgtUsable) {
            activeHgtSource = HGT_GPS;
        }
    } else {
        // No beacon or external navigation on this unit: the barometer stands in.
        activeHgtSource = HGT_BARO;
    }
    // Common fallback after the branches above: a range finder gone quiet, or GPS height too old
    // or inaccurate, hands over to the barometer.
    if ((activeHgtSource == HGT_RANGEFINDER && !rangeFresh) ||
        (activeHgtSource == HGT_GPS && (gps_age_ms > 2000 || !gpsAccuracyGoodForAltitude))) {
        activeHgtSource = HGT_BARO;
    }

    // The offset learns only while another source holds the height; with the barometer active it
    // would follow its own error.
    if (baroDataToFuse && activeHgtSource != HGT_BARO) {
        calcFiltBaroOffset();
    }
    // Bit value 1 allows the origin correction with the barometer, 2 with the range finder. It
    // needs a new GPS sample to compare with.
    if (gpsDataToFuse && (((frontend->_originHgtMode.get() & 1) != 0 && activeHgtSource == HGT_BARO) ||
                          ((frontend->_originHgtMode.get() & 2) != 0 && activeHgtSource == HGT_RANGEFINDER))) {
        correctEkfOriginHeight();
    }

    bool haveObs = false;
    const float cosTilt = prevTnb[2][2];
    if (activeHgtSource == HGT_RANGEFINDER && rangeDataToFuse) {
        // Tilted further, the ground seen is no longer the ground below.
        if (cosTilt >= 0.7f) {
            // Height above the origin is the vertical range minus the terrain's down position: 10
            // m at cosine 0.8 over ground at -12 gives 8 + 12 = 20 m.
            hgtMea = fmaxf(cosTilt * rangeDataDelayed.rng, rngOnGnd) - terrainState_;
            // Both bit values 2 and 4 must be set. The GPS-corrected origin height then shifts the
            // measurement; EKF_origin.alt is in centimetres.
            if ((frontend->_originHgtMode.get() & 6) == 6) {
                hgtMea += float(ekfGpsRefHgt - double(EKF_origin.alt) / 100);
            }
            // Sloping ground adds error with tilt: at cosine 0.8 the factor is 0.36, so a 10 m
            // range with gradient 0.1 adds 0.36 to the variance.
            posDownObsNoise = sq(constrain_float(frontend->_rngNoise.get(), 0.1f, 10.0f)) +
                              fmaxf(1.0f - sq(cosTilt), 0.0f) * sq(frontend->_terrGradMax.get() * rangeDataDelayed.rng);
            haveObs = true;
        }
    } else if (activeHgtSource == HGT_GPS && gpsDataToFuse) {
        hgtMea = gpsDataDelayed.hgt;
        // The reported accuracy is not believed below 1.5 times the horizontal position noise:
        // with 0.5 m configured, a reported 0.3 m is used as 0.75 m.
        posDownObsNoise = gpsHgtAccuracy > 0.0f
                              ? sq(constrain_float(gpsHgtAccuracy, 1.5f * frontend->_gpsHorizPosNoise.get(), 100.0f))
                              : sq(constrain_float(1.5f * frontend->_gpsHorizPosNoise.get(), 0.1f, 10.0f));
        haveObs = true;
    } else if (activeHgtSource == HGT_BARO && baroDataToFuse) {
        hgtMea = baroDataDelayed.hgt - baroHgtOffset;
        posDownObsNoise = sq(constrain_float(frontend->_baroAltNoise.get(), 0.1f, 100.0f));
        // The scaler multiplies the variance, not the standard deviation, while rotor wash may
        // disturb the pressure.
        if (dal.get_takeoff_expected() || dal.get_touchdown_expected()) {
            posDownObsNoise *= frontend->gndEffectBaroScaler;
        }
        haveObs = true;
    } else if (activeHgtSource == HGT_NONE && imuSampleTime_ms - lastHgtPassTime_ms > HGT_NONE_INTERVAL_MS) {
        hgtMea = 0.0f;
        posDownObsNoise = onGround ? ZERO_HEIGHT_VAR_ON_GROUND : sq(constrain_float(frontend->_baroAltNoise.get(), 2.0f, 100.0f));
        haveObs = true;
    }
    if (haveObs) {
        fuseHgtData = true;
        velPosObs[5] = -hgtMea;
        // The down position is reset to the new source's height, so the difference between two
        // sources does not show as an innovation. This waits for the first observation of the new
        // source, not for the choice itself.
        if (activeHgtSource != prevHgtSource) {
            prevHgtSource = activeHgtSource;
            ResetPositionD(-hgtMea);
        }
    }

    const uint32_t retry_ms = (useGpsVertVel && !velTimeout) ? frontend->hgtRetryTimeMode0_ms : frontend->hgtRetryTimeMode12_ms;
    hgtTimeout = imuSampleTime_ms - lastHgtPassTime_ms > retry_ms;
}

// Low over the ground a range finder measures height better than the barometer or the GPS,
// while the terrain below can be trusted to stay level.
void VodUVA3_core::selectRangeFinderSwitching(uint8_t source, bool gpsHgtUsable)
{
    // Centimetres times percent times 1e-4 gives metres: 4000 cm at 70 gives 28 m. The range
    // finder pointer is known to be valid because the caller enters here only with a fresh range.
    const float maxRange =
        1e-4f * float(dal.rangefinder()->max_distance_cm_orient(ZV_DAL_RangeFinder::ROTATION_PITCH_270)) *
        float(frontend->_useRngSwHgt.get());
    const float hagl = terrainState_ - stateStruct.position.z;
    if ((filterStatus & HORIZ_VEL) == 0) {
        // Without a horizontal velocity solution the speed cannot be judged, so the terrain is
        // trusted.
        terrainTrusted = true;
    } else {
        const float speed = stateStruct.velocity.xy().length();
        const float limit = frontend->_useRngSwSpd.get();
        if (speed > limit) {
            terrainTrusted = false;
        } else if (speed < fmaxf(limit - 1.0f, 0.5f * limit)) {
            terrainTrusted = true;
        }
    }
    // Leaving needs a height above maxRange, entering one below 0.7 of it: 28 m and 19.6 m in the
    // example above. When GPS is the wanted source but is not usable, the range finder stays
    // active.
    if (activeHgtSource == HGT_RANGEFINDER && (hagl > maxRange || !terrainTrusted)) {
        if (source == HGT_BARO) {
            activeHgtSource = HGT_BARO;
        } else if (gpsHgtUsable) {
            activeHgtSource = HGT_GPS;
        }
    } else if (hagl < 0.7f * maxRange && imuSampleTime_ms - gndHgtValidTime_ms < 1000 && terrainTrusted &&
               prevTnb[2][2] >= 0.7f) {
        activeHgtSource = HGT_RANGEFINDER;
    }
}

void VodUVA3_core::FuseVelPosNED()
{
    // R weighs the fusion, while Rchk serves the velocity gate. Rchk ignores the receiver's
    // reported accuracy, so a receiver that reports poor accuracy gets less weight but no wider
    // gate.
    float R[6];
    float Rchk[3];
    const float accel = accNavMag;
    if (PV_AidingMode == AID_MODE::AID_NONE) {
        // Before tilt alignment or while disarmed, 0.25 means 0.5 m deviation and holds the
        // position tightly. Armed and aligned, the configured looser noise lets the vehicle move.
        const float r = (tiltAlignComplete && motorsArmed) ? sq(constrain_float(frontend->_noaidHorizNoise.get(), 0.5f, 50.0f)) : 0.25f;
        for (uint8_t i = 0; i < 5; i++) {
            R[i] = r;
        }
        Rchk[0] = Rchk[1] = Rchk[2] = r;
    } else {
        const float velNE = frontend->_gpsHorizVelNoise.get();
        const float velD = frontend->_gpsVertVelNoise.get();
        const float posNE = frontend->_gpsHorizPosNoise.get();
        // Reported accuracy is used with the configured noise as its floor. Without a report,
        // noise grows with the horizontal acceleration instead.
        if (gpsSpdAccuracy > 0.0f) {
            R[0] = R[1] = sq(constrain_float(gpsSpdAccuracy, velNE, 50.0f));
            R[2] = sq(constrain_float(gpsSpdAccuracy, velD, 50.0f));
        } else {
            R[0] = R[1] = sq(constrain_float(velNE, 0.05f, 5.0f)) + sq(frontend->gpsNEVelVarAccScale * accel);
            R[2] = sq(constrain_float(velD, 0.05f, 5.0f)) + sq(frontend->gpsDVelVarAccScale * accel);
        }
        if (gpsPosAccuracy > 0.0f) {
            R[3] = R[4] = sq(constrain_float(gpsPosAccuracy, posNE, 100.0f));
        } else {
            R[3] = R[4] = sq(constrain_float(posNE, 0.1f, 10.0f)) + sq(frontend->gpsPosVarAccScale * accel);
        }
        Rchk[0] = Rchk[1] = Rchk[2] = sq(constrain_float(velNE, 0.05f, 5.0f)) + sq(frontend->gpsNEVelVarAccScale * accel);
    }
    R[5] = posDownObsNoise;
    // The check needs two independent witnesses, the GPS climb rate and a height that does not
    // come from GPS.
    if (fuseVelData && fuseHgtData && gpsDataDelayed.have_vz && activeHgtSource != HGT_GPS) {
        checkImuConsistency(stateStruct.position.z - velPosObs[5], stateStruct.velocity.z - velPosObs[2], R[5], R[2]);
        if (badIMUdata) {
            stateStruct.velocity.z = gpsDataDelayed.vel.z;
        }
    }
    const int8_t glitchRadius = frontend->_gpsGlitchRadiusMax.get();

    if (fusePosData) {
        innovVelPos[3] = stateStruct.position.x - velPosObs[3];
        innovVelPos[4] = stateStruct.position.y - velPosObs[4];
        varInnovVelPos[3] = P[7][7] + R[3];
        varInnovVelPos[4] = P[8][8] + R[4];
        const float gate = fmaxf(0.01f * frontend->_gpsPosInnovGate.get(), 1.0f);
        // Both axes share one ratio with the gate in hundredths of a standard deviation, at least
        // one. Below 1 the position passes.
        posTestRatio = (sq(innovVelPos[3]) + sq(innovVelPos[4])) / ((varInnovVelPos[3] + varInnovVelPos[4]) * sq(gate));
        if (posTestRatio < 1.0f || PV_AidingMode == AID_MODE::AID_NONE) {
            lastPosPassTime_ms = imuSampleTime_ms;
        } else if (glitchRadius > 0) {
            if (!posTimeout && !badIMUdata) {
                fusePosData = false;
            }
        } else {
            // Without a radius nothing is rejected: noise grows by the ratio, so a sample with
            // ratio 4 gets four times the variance and pulls less.
            R[3] *= posTestRatio;
            R[4] *= posTestRatio;
            lastPosPassTime_ms = imuSampleTime_ms;
        }
        // With a radius set, a position variance above its square counts like a timeout: for 25 m
        // that is 625. The reset replaces the fusion of this sample.
        if (fusePosData && PV_AidingMode == AID_MODE::AID_ABSOLUTE &&
            ((glitchRadius >= 1 && (P[7][7] + P[8][8] > sq(float(glitchRadius)) || posTimeout)) ||
             (glitchRadius < 1 && posTimeout))) {
            ResetPosition();
            fusePosData = false;
            posTestRatio = 0.0f;
            if (glitchRadius >= 1) {
                // A glitch radius below 1 m would leave no uncertainty at all: keep the reset's.
                zeroRows(P, 7, 8);
                // Zeroing also removes the diagonal, so the new variances must be written
                // afterwards. A radius of 25 m leaves 156.25 for each axis.
                zeroCols(P, 7, 8);
                P[7][7] = P[8][8] = sq(0.5f * glitchRadius);
            }
        }
    }

    if (fuseVelData) {
        // The vertical axis joins the test when a vertical source is set; whether it is fused
        // depends on useGpsVertVel further down.
        const bool testVertical = frontend->sources().haveVelZSource() && PV_AidingMode == AID_MODE::AID_ABSOLUTE &&
                                  gpsDataDelayed.have_vz;
        const uint8_t n = testVertical ? 3 : 2;
        float innovSq = 0.0f, varSum = 0.0f;
        for (uint8_t i = 0; i < n; i++) {
            innovVelPos[i] = stateStruct.velocity[i] - velPosObs[i];
            varInnovVelPos[i] = P[4 + i][4 + i] + Rchk[i];
            innovSq += sq(innovVelPos[i]);
            varSum += varInnovVelPos[i];
        }
        const float gate = fmaxf(0.01f * frontend->_gpsVelInnovGate.get(), 1.0f);
        // The axes are pooled, so one axis may exceed its own gate while the others agree. The
        // fused noise R plays no part here.
        velTestRatio = innovSq / (varSum * sq(gate));
        if (velTestRatio < 1.0f) {
            lastVelPassTime_ms = imuSampleTime_ms;
        } else if (glitchRadius >= 1) {
            if (!velTimeout && !badIMUdata) {
                fuseVelData = false;
            }
        } else {
            for (uint8_t i = 0; i < n; i++) {
                R[i] *= velTestRatio;
            }
            lastPosPassTime_ms = lastVelPassTime_ms = imuSampleTime_ms;
        }
        // After a timeout the velocity is reset instead of fused, since a filter that has drifted
        // away would keep failing the gate.
        if (fuseVelData && PV_AidingMode == AID_MODE::AID_ABSOLUTE && velTimeout) {
            ResetVelocity();
            fuseVelData = false;
            velTestRatio = 0.0f;
        }
    }

    if (fuseHgtData) {
        innovVelPos[5] = stateStruct.position.z - velPosObs[5];
        varInnovVelPos[5] = P[9][9] + R[5];
        const float gate = fmaxf(0.01f * frontend->_hgtInnovGate.get(), 1.0f);
        hgtTestRatio = sq(innovVelPos[5]) / (varInnovVelPos[5] * sq(gate));
        const bool onGroundUnaided = PV_AidingMode == AID_MODE::AID_NONE && onGround;
        // Sitting on the ground without aiding, the height gate accepts ratios up to 3.
        const float threshold = onGroundUnaided ? 3.0f : 1.0f;
        bool passed = hgtTestRatio < threshold;
        if (!passed && glitchRadius <= 0 && activeHgtSource == HGT_GPS && !onGroundUnaided) {
            R[5] *= hgtTestRatio;
            passed = true;
            lastPosPassTime_ms = imuSampleTime_ms;
        }
        const float dtPass = passed ? 0.0f : 0.001f * float(imuSampleTime_ms - lastHgtPassTime_ms);
        if (passed) {
            lastHgtPassTime_ms = imuSampleTime_ms;
        }
        // A failed height still gets through when the filter is the likelier culprit. hgtTimeout
        // was set before this test, so the first height after a long gap leads to a reset even if
        // it passes.
        fuseHgtData = passed || hgtTimeout || badIMUdata;
        if (fuseHgtData) {
            if (onGround) {
                const float a = constrain_float(dtPass / (dtPass + 2.0f), 0.0f, 1.0f);
                hgtInnovFiltState += (innovVelPos[5] - hgtInnovFiltState) * (passed ? 1.0f : a);
            } else {
                hgtInnovFiltState = 0.0f;
            }
            if (hgtTimeout) {
                ResetHeight();
                fuseHgtData = false;
            }
        }
    }

    const bool fuse[6] = {fuseVelData, fuseVelData, fuseVelData && useGpsVertVel, fusePosData, fusePosData, fuseHgtData};
    for (uint8_t i = 0; i < 6; i++) {
        if (!fuse[i]) {
            continue;
        }
        const uint8_t k = uint8_t(4 + i);
        // Taken afresh from the state because each earlier scalar has already moved it; the stored
        // innovation dates from before the loop.
        float innovation = stateArray()[k] - velPosObs[i];
        float r = R[i];
        if (i < 5) {
            r *= sq(gpsNoiseScaler);
        } else if ((dal.get_takeoff_expected() || dal.get_touchdown_expected()) && activeHgtSource == HGT_BARO) {
            // Ground effect pushes the barometer down near the ground: within the dead zone the
            // innovation is held at -0.5 m. A dead zone of 0.5 m or less means no correction.
            const float deadZone = fmaxf(frontend->_baroGndEffectDeadZone.get(), 0.0f);
            if (deadZone > 0.5f) {
                // With a dead zone of 3 m an innovation of -2 becomes -0.5 and one of -4 becomes
                // -1.5. Positive innovations stay as they are.
                innovation += constrain_float(-innovation - 0.5f, 0.0f, deadZone - 0.5f);
            }
        }
        fuseScalar(i, k, innovation, r);
    }
}

// The receiver measures where its antenna is and how fast it moves: the body origin lies
// the offset away, and turning adds the lever arm's own velocity.
void VodUVA3_core::CorrectGPSForAntennaOffset(gps_elements &sample) const
{
    // The mark keeps the offset from being removed twice from one sample.
    if (sample.corrected) {
        return;
    }
    sample.corrected = true;
    const Vector3f offset = dal.gps_antenna_offset(sample.sensor_idx) - dal.ins_pos_offset(imuDataDelayed.accel_index);
    if (offset.is_zero()) {
        return;
    }
    // Mean turn rate over the IMU interval, which must not be zero.
    const Vector3f rate = imuDataDelayed.delAng / imuDataDelayed.delAngDT;
    sample.vel -= prevTnb.mul_transpose(rate % offset);
    const Vector3f offsetNED = prevTnb.mul_transpose(offset);
    Location::offset_latlng(sample.lat, sample.lng, -offsetNED.x, -offsetNED.y);
    // The offset is positive down but the height is positive up: an antenna 1 m above the IMU has
    // z = -1, which lowers the height by 1 m.
    sample.hgt += offsetNED.z;
}

// Fuses a direct measurement of state k. Its Jacobian is a single 1, so the innovation variance is
// just P[k][k] + R and the gain is column k over that. The innovation is state minus measurement.
// False means a fault bit was set and the states stayed as they were.
bool VodUVA3_core::fuseScalar(uint8_t obsIndex, uint8_t k, float innovation, float R)
{
    const float s = P[k][k] + R;
    const uint32_t fault_bit = 1U << (FAULT_BIT_FIRST_VELPOS + obsIndex);
    // The negated test catches NaN too.
    if (!(s > 0.0f)) {
        faultStatus |= fault_bit;
        return false;
    }
    const float sInv = 1.0f / s;
    for (uint8_t j = 0; j <= 9; j++) {
        Kfusion[j] = P[j][k] * sInv;
    }
    for (uint8_t j = 10; j <= 12; j++) {
        // Tests whether this body axis lies within 45 degrees of the vertical. Without aiding,
        // turning about the vertical cannot be observed, so that gyro bias must not learn.
        const bool nearVertical = fabsf(prevTnb[j - 10].z) > COS_45_DEG;
        Kfusion[j] = (inhibitDelAngBiasStates || (PV_AidingMode == AID_MODE::AID_NONE && nearVertical))
                         ? 0.0f
                         : P[j][k] * sInv;
    }
    for (uint8_t j = 13; j <= 15; j++) {
        // Without aiding only climb rate and height, observations 2 and 5, may teach the
        // accelerometer biases; the held position is no real measurement.
        const bool off = (PV_AidingMode == AID_MODE::AID_NONE && obsIndex != 2 && obsIndex != 5) ||
                         inhibitDelVelBiasStates || badIMUdata || dvelBiasAxisInhibit[j - 13];
        Kfusion[j] = off ? 0.0f : P[j][k] * sInv;
    }
    for (uint8_t j = 16; j <= 21; j++) {
        Kfusion[j] = inhibitMagStates ? 0.0f : P[j][k] * sInv;
    }
    for (uint8_t j = 22; j <= 23; j++) {
        Kfusion[j] = inhibitWindStates ? 0.0f : P[j][k] * sInv;
    }

    // Row k stands in for column k, which holds because P is kept symmetric.
    return applyScalarUpdate(P[k], innovation, fault_bit);
}

// Applies one scalar observation with the gains already in Kfusion; the caller must fill them up
// to stateIndexLim. PH is the covariance times the observation's Jacobian.
bool VodUVA3_core::applyScalarUpdate(const float *PH, float innovation, uint32_t fault_bit)
{
    const uint8_t lim = stateIndexLim;
    for (uint8_t a = 0; a <= lim; a++) {
        for (uint8_t b = 0; b <= lim; b++) {
            // The whole product is formed before P changes, since PH may point into P itself.
            KHP[a][b] = Kfusion[a] * PH[b];
        }
    }
    for (uint8_t a = 0; a <= lim; a++) {
        // Checked for all states first, so a refused update leaves both covariance and states
        // unchanged.
        if (KHP[a][a] > P[a][a]) {
            // The update would leave a negative variance: the covariance is not to be trusted
            // for this observation.
            faultStatus |= fault_bit;
            return false;
        }
    }
    for (uint8_t a = 0; a <= lim; a++) {
        for (uint8_t b = 0; b <= lim; b++) {
            P[a][b] -= KHP[a][b];
        }
    }
    // Gains forced to zero make the product lopsided: a row is left alone while its column
    // shrinks. Symmetry has to return before the next observation.
    ForceSymmetry();
    ConstrainVariances();
    float *x = stateArray();
    for (uint8_t j = 0; j <= lim; j++) {
        // Subtracted because the innovation is prediction minus measurement.
        x[j] -= Kfusion[j] * innovation;
    }
    // Adding corrections breaks the unit length that a rotation needs.
    stateStruct.quat.normalize();
    faultStatus &= ~fault_bit;
    return true;
}

// An accelerometer that saturates or aliases shows as height and climb rate both leaving the
// GPS and the height sensor the same way. The longer since the last such sign, the more it
// takes to raise it again; the data stays suspect for 10 s after one.
void VodUVA3_core::checkImuConsistency(float posDownErr, float velDownErr, float posDownVar, float velDownVar)
{
    const uint32_t sinceBad_ms = imuSampleTime_ms - lastBadImuEval_ms;
    // Before any bad evaluation the last one lies infinitely far back.
    const bool recentBad = badImuSeen && sinceBad_ms < 10000;
    // Factors 1, 4 and 9 on the variance mean 1, 2 and 3 standard deviations. With a height
    // variance of 4 and no earlier sign, the error must exceed 6 m, and the climb rate must exceed
    // its own limit too.
    const float k = !badImuSeen || sinceBad_ms > 20000 ? 9.0f : (sinceBad_ms <= 15000 ? 1.0f : 4.0f);
    const bool sameSign = (posDownErr > 0.0f) == (velDownErr > 0.0f);
    if (sameSign && sq(posDownErr) > k * posDownVar && sq(velDownErr) > k * velDownVar) {
        lastBadImuEval_ms = imuSampleTime_ms;
        badImuSeen = true;
    } else {
        lastGoodImuEval_ms = imuSampleTime_ms;
    }
    // Judged on the time before this evaluation, so one bad sample alone does not count.
    badIMUdata = recentBad;
}

// The barometer drifts with the weather: let the GPS pull the origin's height along slowly,
// so heights above the origin stay comparable with the GPS.
void VodUVA3_core::correctEkfOriginHeight()
{
    // Capped at 1 s so that a long pause does not inflate the variance in one step.
    const float dt = constrain_float(0.001f * float(imuDataDelayed.time_ms - lastOriginHgtTime_ms), 0.0f, 1.0f);
    if (activeHgtSource == HGT_BARO) {
        // Assumes a drift of 0.05 m/s: after 1 s the variance grows by 0.0025.
        ekfOriginHgtVar += sq(0.05f * dt);
    } else if (activeHgtSource == HGT_RANGEFINDER) {
        // The ground below changes with the distance flown over it.
        ekfOriginHgtVar += sq(0.25f * stateStruct.velocity.xy().length() * dt);
    } else {
        return;
    }
    lastOriginHgtTime_ms = imuDataDelayed.time_ms;
    const float obsVar = sq(gpsHgtAccuracy) + P[9][9];
    // Filter height minus GPS height, both positive up.
    const float innovation = -stateStruct.position.z - gpsDataDelayed.hgt;
    const float total = ekfOriginHgtVar + obsVar;
    // Accepts up to 5 standard deviations. A rejected sample still leaves the grown variance
    // behind, so the gate widens with time.
    if (sq(innovation) / total < 25.0f && gpsAccuracyGood) {
        const float gain = ekfOriginHgtVar / total;
        // With variance 1 of a total of 4 the gain is 0.25: a filter reading 2 m above the GPS
        // lowers the reference by 0.5 m, and the variance falls to 0.75.
        ekfGpsRefHgt -= double(gain * innovation);
        ekfOriginHgtVar -= fmaxf(gain * ekfOriginHgtVar, 0.0f);
    }
}
