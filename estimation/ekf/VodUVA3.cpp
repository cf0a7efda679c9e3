/*
 * Runs one navigation filter lane per selected IMU and answers queries from whichever lane is
 * currently primary. InitialiseFilter must allocate the lanes first; until then core_array is
 * null, updates return early and getters report false, null, zero or another neutral value. Each
 * UpdateFilter call takes one time stamp, updates the lanes in order, then decides which is
 * primary: by accumulated error when armed, by the PRIMARY parameter when disarmed. Switches by
 * error or on command go through switchPrimary, which records the jump in yaw and position. Resets
 * of yaw, gyro bias and height go to every lane, not just the primary.
 */
#include "estimation/ekf/VodUVA3.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3_core.h"

// Static, so shared by all instances. Zero means UpdateFilter has not stamped it yet.
uint64_t VodUVA3::core_last_unhealthy_us;

namespace {
constexpr uint64_t LANE_SELECT_ENABLE_US = 10000000;
constexpr uint64_t PRIMARY_HOLDOFF_US = 10000000;
constexpr uint32_t COMMANDED_SWITCH_HOLDOFF_MS = 5000;
// Heap that must remain on top of the lanes' own needs before InitialiseFilter will allocate them.
constexpr uint32_t SPARE_MEMORY = 4096;
} // namespace

// IMU_MASK is a bit mask: 3 selects IMU 0 and IMU 1, which InitialiseFilter turns into two lanes
// if both are present.
const ZV_Param::GroupInfo VodUVA3::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 0, VodUVA3, _enable, 1, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("VELNE_M_NSE", 2, VodUVA3, _gpsHorizVelNoise, 0.5f),
    ZV_GROUPINFO("VELD_M_NSE", 3, VodUVA3, _gpsVertVelNoise, 0.7f),
    ZV_GROUPINFO("VEL_I_GATE", 4, VodUVA3, _gpsVelInnovGate, 500),
    ZV_GROUPINFO("POSNE_M_NSE", 5, VodUVA3, _gpsHorizPosNoise, 0.5f),
    ZV_GROUPINFO("POS_I_GATE", 6, VodUVA3, _gpsPosInnovGate, 500),
    ZV_GROUPINFO("GLITCH_RAD", 7, VodUVA3, _gpsGlitchRadiusMax, 25),
    ZV_GROUPINFO("ALT_M_NSE", 10, VodUVA3, _baroAltNoise, 2.0f),
    ZV_GROUPINFO("HGT_I_GATE", 11, VodUVA3, _hgtInnovGate, 500),
    ZV_GROUPINFO("HGT_DELAY", 12, VodUVA3, _hgtDelay_ms, 60),
    ZV_GROUPINFO("MAG_M_NSE", 13, VodUVA3, _magNoise, 0.05f),
    ZV_GROUPINFO("MAG_CAL", 14, VodUVA3, _magCal, 3),
    ZV_GROUPINFO("MAG_I_GATE", 15, VodUVA3, _magInnovGate, 300),
    ZV_GROUPINFO("EAS_M_NSE", 16, VodUVA3, _easNoise, 1.4f),
    ZV_GROUPINFO("EAS_I_GATE", 17, VodUVA3, _tasInnovGate, 400),
    ZV_GROUPINFO("RNG_M_NSE", 18, VodUVA3, _rngNoise, 0.5f),
    ZV_GROUPINFO("RNG_I_GATE", 19, VodUVA3, _rngInnovGate, 500),
    ZV_GROUPINFO("MAX_FLOW", 20, VodUVA3, _maxFlowRate, 2.5f),
    ZV_GROUPINFO("FLOW_M_NSE", 21, VodUVA3, _flowNoise, 0.25f),
    ZV_GROUPINFO("FLOW_I_GATE", 22, VodUVA3, _flowInnovGate, 300),
    ZV_GROUPINFO("FLOW_DELAY", 23, VodUVA3, _flowDelay_ms, 10),
    ZV_GROUPINFO("GYRO_P_NSE", 24, VodUVA3, _gyrNoise, 0.015f),
    ZV_GROUPINFO("ACC_P_NSE", 25, VodUVA3, _accNoise, 0.35f),
    ZV_GROUPINFO("GBIAS_P_NSE", 26, VodUVA3, _gyroBiasProcessNoise, 0.001f),
    ZV_GROUPINFO("ABIAS_P_NSE", 28, VodUVA3, _accelBiasProcessNoise, 0.02f),
    ZV_GROUPINFO("WIND_P_NSE", 30, VodUVA3, _windVelProcessNoise, 0.1f),
    ZV_GROUPINFO("WIND_PSCALE", 31, VodUVA3, _wndVarHgtRateScale, 1.0f),
    ZV_GROUPINFO("GPS_CHECK", 32, VodUVA3, _gpsCheck, 31),
    ZV_GROUPINFO("IMU_MASK", 33, VodUVA3, _imuMask, 3),
    ZV_GROUPINFO("CHECK_SCALE", 34, VodUVA3, _gpsCheckScaler, 100),
    ZV_GROUPINFO("NOAID_M_NSE", 35, VodUVA3, _noaidHorizNoise, 10.0f),
    ZV_GROUPINFO("BETA_MASK", 36, VodUVA3, _betaMask, 0),
    ZV_GROUPINFO("YAW_M_NSE", 37, VodUVA3, _yawNoise, 0.5f),
    ZV_GROUPINFO("YAW_I_GATE", 38, VodUVA3, _yawInnovGate, 300),
    ZV_GROUPINFO("TAU_OUTPUT", 39, VodUVA3, _tauVelPosOutput, 25),
    ZV_GROUPINFO("MAGE_P_NSE", 40, VodUVA3, _magEarthProcessNoise, 0.001f),
    ZV_GROUPINFO("MAGB_P_NSE", 41, VodUVA3, _magBodyProcessNoise, 0.0001f),
    ZV_GROUPINFO("RNG_USE_HGT", 42, VodUVA3, _useRngSwHgt, -1),
    ZV_GROUPINFO("TERR_GRAD", 43, VodUVA3, _terrGradMax, 0.1f),
    ZV_GROUPINFO("BCN_M_NSE", 44, VodUVA3, _rngBcnNoise, 1.0f),
    ZV_GROUPINFO("BCN_I_GTE", 45, VodUVA3, _rngBcnInnovGate, 500),
    ZV_GROUPINFO("BCN_DELAY", 46, VodUVA3, _rngBcnDelay_ms, 50),
    ZV_GROUPINFO("RNG_USE_SPD", 47, VodUVA3, _useRngSwSpd, 2.0f),
    ZV_GROUPINFO("ACC_BIAS_LIM", 48, VodUVA3, _accBiasLim, 1.0f),
    ZV_GROUPINFO("MAG_MASK", 49, VodUVA3, _magMask, 0),
    ZV_GROUPINFO("OGN_HGT_MASK", 50, VodUVA3, _originHgtMode, 0),
    ZV_GROUPINFO("VIS_VERR_MIN", 51, VodUVA3, _visOdmVelErrMin, 0.1f),
    ZV_GROUPINFO("VIS_VERR_MAX", 52, VodUVA3, _visOdmVelErrMax, 0.9f),
    ZV_GROUPINFO("WENC_VERR", 53, VodUVA3, _wencOdmVelErr, 0.1f),
    ZV_GROUPINFO("FLOW_USE", 54, VodUVA3, _flowUse, 1),
    ZV_GROUPINFO("HRT_FILT", 55, VodUVA3, _hrt_filt_freq, 2.0f),
    ZV_GROUPINFO("MAG_EF_LIM", 56, VodUVA3, _mag_ef_limit, 50),
    ZV_GROUPINFO("GSF_RUN_MASK", 57, VodUVA3, _gsfRunMask, 3),
    ZV_GROUPINFO("GSF_USE_MASK", 58, VodUVA3, _gsfUseMask, 3),
    ZV_GROUPINFO("GSF_RST_MAX", 60, VodUVA3, _gsfResetMaxCount, 2),
    ZV_GROUPINFO("ERR_THRESH", 61, VodUVA3, _err_thresh, 0.2f),
    ZV_GROUPINFO("AFFINITY", 62, VodUVA3, _affinity, 0),
    ZV_SUBGROUPEXTENSION("", 63, VodUVA3, var_info2),
    ZV_GROUPEND,
};

// PRIMARY is a lane number, not an IMU number: with three IMUs and IMU_MASK 6, lane 0 runs on IMU
// 1. A value outside the existing lanes falls back to lane 0.
const ZV_Param::GroupInfo VodUVA3::var_info2[] = {
    ZV_SUBGROUPINFO(_sources, "SRC", 1, VodUVA3, ZV_NavEKF_Source),
    ZV_GROUPINFO("DRAG_BCOEF_X", 2, VodUVA3, _dragBCoef_x, 0.0f),
    ZV_GROUPINFO("DRAG_BCOEF_Y", 3, VodUVA3, _dragBCoef_y, 0.0f),
    ZV_GROUPINFO("DRAG_M_NSE", 4, VodUVA3, _dragObsNoise, 0.5f),
    ZV_GROUPINFO("DRAG_MCOEF", 5, VodUVA3, _momentumDragCoef, 0.0f),
    ZV_GROUPINFO("OGNM_TEST_SF", 6, VodUVA3, _ognmTestScaleFactor, 2.0f),
    ZV_GROUPINFO("GND_EFF_DZ", 7, VodUVA3, _baroGndEffectDeadZone, 4.0f),
    ZV_GROUPINFO("PRIMARY", 8, VodUVA3, _primary_core, 0),
    ZV_GROUPINFO("LOG_LEVEL", 9, VodUVA3, _log_level, 0),
    ZV_GROUPINFO("GPS_VACC_MAX", 10, VodUVA3, _gpsVAccThreshold, 0.0f),
    ZV_GROUPEND,
};

VodUVA3::VodUVA3()
{
    ZV_Param::setup_object_defaults(this, var_info);
    ZV_Param::setup_object_defaults(this, var_info2);
}

// May be called again after a failure: lanes are allocated once, and only those still marked
// setup_required are set up again. Returns true only when every lane has been both set up and
// bootstrapped.
bool VodUVA3::InitialiseFilter()
{
    if (_enable.get() == 0 || _imuMask.get() == 0) {
        return false;
    }
    ZV_DAL &dal = ZV::dal();
    dal.start_frame(ZV_DAL::FrameType::InitialiseFilterEKF3);
    imuSampleTime_us = dal.micros64();

    // A zero rate would divide by zero in the frame time below.
    const uint16_t loop_rate = dal.ins_loop_rate_hz();
    if (loop_rate == 0) {
        return false;
    }
    _frameTimeUsec = 1e6f / loop_rate;
    // Adding 0.5 before the cast rounds to the nearest whole frame. At 400 Hz a frame is 2500 us,
    // so the target interval is divided by 0.0025 s.
    _framesPerPrediction = uint8_t(EKF_TARGET_DT_S / (_frameTimeUsec * 1.0e-6f) + 0.5f);
    convert_parameters();

    if (core_array == nullptr) {
        // Two accelerometers give (1 << 2) - 1 = 3, so a mask of 7 is cut down to 3 and no lane is
        // assigned to an absent IMU.
        const uint8_t imus_present = uint8_t((1U << dal.ins_accel_count()) - 1U);
        _imuMask.set(int8_t(_imuMask.get() & imus_present));
        num_cores = 0;
        for (uint8_t i = 0; i < MAX_CORES; i++) {
            if ((_imuMask.get() & (1 << i)) != 0) {
                // Lanes are numbered without gaps, so a lane index and its IMU index can differ;
                // imu_index keeps the link between them.
                _lanes[num_cores].imu_index = i;
                _lanes[num_cores].setup_required = true;
                num_cores++;
            }
        }
        // No IMU left to run on: nothing to allocate, and the filter does not start.
        if (num_cores == 0) {
            return false;
        }
        // Checked before allocating so that the lanes cannot use up the heap. On failure the
        // filter is disabled, which makes later calls return at the top, and num_cores goes back
        // to 0 so that no loop or getter indexes a null core_array.
        if (dal.available_memory() < num_cores * CORE_BYTES + SPARE_MEMORY) {
            ZV_HAL::send_status_text(2, "EKF3 not enough memory");
            _enable.set(0);
            num_cores = 0;
            return false;
        }
        void *block = hal.util->malloc_type(sizeof(VodUVA3_core) * num_cores, ZV_HAL::Util::MEM_FAST);
        if (block == nullptr) {
            ZV_HAL::send_status_text(2, "EKF3 allocation failed");
            _enable.set(0);
            num_cores = 0;
            return false;
        }
        core_array = static_cast<VodUVA3_core *>(block);
        for (uint8_t i = 0; i < num_cores; i++) {
            // The block is raw storage, so each lane is constructed in place before any other use.
            // With core_array now set, later calls skip this whole allocation branch.
            new (&core_array[i]) VodUVA3_core(this);
        }
    }

    bool ret = true;
    for (uint8_t i = 0; i < num_cores; i++) {
        if (_lanes[i].setup_required) {
            // A lane that fails keeps its flag and is tried again on the next call; lanes that
            // succeeded are left alone.
            _lanes[i].setup_required = !core_array[i].setup_core(_lanes[i].imu_index, i);
            if (_lanes[i].setup_required) {
                ret = false;
            }
        }
    }
    // Bootstrapping waits until all lanes are set up, so a single pending lane holds back the
    // others.
    if (ret) {
        for (uint8_t i = 0; i < num_cores; i++) {
            _lanes[i].relative_error = 0.0f;
        }
        primary_ = _primary_core.get() >= 0 && _primary_core.get() < num_cores ? uint8_t(_primary_core.get()) : 0;
        // Lets setOriginLLH accept an origin again, as it refuses while a common origin is valid.
        common_origin_valid = false;
        for (uint8_t i = 0; i < num_cores; i++) {
            // The &= does not short-circuit, so the remaining lanes are still bootstrapped after
            // one fails.
            ret &= core_array[i].InitialiseFilterBootstrap();
        }
    }
    for (LaneInfo &l : _lanes) {
        // Zero stands for "never displaced as primary", so the hold-off in selectPrimaryCore does
        // not apply to a freshly started lane.
        l.last_primary_change_us = 0;
    }
    _lane_switch = {};
    return ret;
}

void VodUVA3::Log_Write()
{
    // imuSampleTime_us changes with the filter step, so comparing it with the last logged value
    // prevents writing the same step twice.
    if (core_array == nullptr || imuSampleTime_us == lastLogWrite_us) {
        return;
    }
    lastLogWrite_us = imuSampleTime_us;
    ZV_DAL &dal = ZV::dal();
    const uint64_t time_us = dal.micros64();
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].Log_Write(time_us);
    }
    dal.start_frame(ZV_DAL::FrameType::LogWriteEKF3);
}

void VodUVA3::UpdateFilter()
{
    ZV_DAL &dal = ZV::dal();
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    if (core_array == nullptr) {
        return;
    }
    // One stamp serves the whole step: the lane selection timers below and Log_Write's duplicate
    // check both use it.
    imuSampleTime_us = dal.micros64();

    for (uint8_t i = 0; i < num_cores; i++) {
        // A lane that is too far behind must predict whatever the processor load; otherwise it
        // predicts only if the loop has time left. With _framesPerPrediction at 4, prediction is
        // forced from 7 frames onward.
        bool predict = core_array[i].getFramesSincePredict() > _framesPerPrediction + 2;
        if (!predict) {
            predict = !dal.ekf_low_time_remaining(ZV_DAL::EKFType::EKF3, i);
        }
        core_array[i].UpdateFilter(predict);
    }

    // Selection by error starts only after the primary has been healthy for more than 10 s without
    // a break; each unhealthy step restarts the wait. The first pass takes the else branch even if
    // healthy, because the stamp is still 0. Once set, runCoreSelection is not evaluated again
    // here, so later ill health cannot turn selection off.
    if (!runCoreSelection) {
        if (core_array[primary_].healthy() && core_last_unhealthy_us != 0) {
            runCoreSelection = imuSampleTime_us - core_last_unhealthy_us > LANE_SELECT_ENABLE_US;
        } else {
            core_last_unhealthy_us = imuSampleTime_us;
        }
    }
    if (runCoreSelection && dal.get_armed()) {
        selectPrimaryCore();
    }
    preferPrimaryWhileDisarmed();
}

// Ranks two lanes by criteria in strict order: an unhealthy newcomer loses outright, then tilt
// alignment decides, then yaw alignment, and only between equals does relative_error count. With
// tilt equal, a yaw-aligned lane at +0.3 therefore beats an unaligned one at -0.4.
bool VodUVA3::coreBetterScore(uint8_t new_core, uint8_t current_core) const
{
    const VodUVA3_core &n = core_array[new_core];
    const VodUVA3_core &c = core_array[current_core];
    if (!n.healthy()) {
        return false;
    }
    if (n.tiltAligned() != c.tiltAligned()) {
        return n.tiltAligned();
    }
    if (n.yawAligned() != c.yawAligned()) {
        return n.yawAligned();
    }
    return _lanes[new_core].relative_error < _lanes[current_core].relative_error;
}

// Works in three passes: refresh every score, accumulate each lane's error relative to the
// primary, then look for the best candidate. Being better is not enough to switch; the final test
// also needs a reason to leave the primary.
void VodUVA3::selectPrimaryCore()
{
    for (uint8_t i = 0; i < num_cores; i++) {
        _lanes[i].error_score = core_array[i].errorScore();
    }
    const float primary_score = _lanes[primary_].error_score;
    // The floor keeps a zero or negative ERR_THRESH from letting tiny score differences accumulate
    // in a lane's favour.
    const float thresh = fmaxf(_err_thresh.get(), 0.05f);
    for (uint8_t i = 0; i < num_cores; i++) {
        if (i == primary_) {
            continue;
        }
        const float d = _lanes[i].error_score - primary_score;
        // Deliberately uneven: any worse score counts, but a better one counts only beyond the
        // threshold. With thresh 0.2 and a primary at 0.6, a lane at 0.5 gains nothing, while one
        // at 0.3 gains -0.3 per step and goes from 0 to -0.6 in two steps, past the -0.5 needed
        // below. The clamp to 1 either way limits how much history a lane must undo when
        // conditions change.
        if (d > 0.0f || d < -thresh) {
            _lanes[i].relative_error = constrain_float(_lanes[i].relative_error + d, -1.0f, 1.0f);
        }
    }
    uint8_t candidate = primary_;
    bool alternate_available = false;
    for (uint8_t i = 0; i < num_cores; i++) {
        if (i == primary_) {
            continue;
        }
        // A lane that was displaced less than 10 s ago cannot be chosen, which stops two lanes
        // from trading places rapidly.
        const bool recently_primary = _lanes[i].last_primary_change_us != 0 &&
                                      imuSampleTime_us - _lanes[i].last_primary_change_us < PRIMARY_HOLDOFF_US;
        if (coreBetterScore(i, candidate) && !recently_primary) {
            candidate = i;
            // Overwritten whenever a better candidate is found, so it describes the final
            // candidate and not an earlier one.
            alternate_available = _lanes[i].relative_error <= -0.5f ||
                                  (core_array[i].yawAligned() && !core_array[primary_].yawAligned());
        }
    }
    // The primary is left only if its score exceeds 1, it is unhealthy, or the candidate is
    // clearly better. A candidate ahead by a small margin alone changes nothing.
    if (candidate != primary_ &&
        (primary_score > 1.0f || !core_array[primary_].healthy() || alternate_available)) {
        switchPrimary(candidate);
    }
}

// Makes new_primary the primary lane. The jump has to be measured and the outgoing lane stamped
// while primary_ still names the old lane, so primary_ is assigned after both.
void VodUVA3::switchPrimary(uint8_t new_primary)
{
    updateLaneSwitchPosResetData(new_primary, primary_);
    for (uint8_t i = 0; i < num_cores; i++) {
        // The accumulated values were measured against the old primary and mean nothing against
        // the new one.
        _lanes[i].relative_error = 0.0f;
    }
    _lanes[primary_].last_primary_change_us = imuSampleTime_us;
    primary_ = new_primary;
    lastLaneSwitch_ms = ZV::dal().millis();
    // Zero means "no switch yet" to checkLaneSwitch, so a switch at clock value 0 is stored as 1
    // to keep its hold-off working.
    if (lastLaneSwitch_ms == 0) {
        lastLaneSwitch_ms = 1;
    }
    ZV_HAL::send_status_text(2, "EKF3 lane switch %u", unsigned(primary_));
}

// Stores the step from the old lane's solution to the new one's, as new minus old. It holds the
// latest switch only: a second switch overwrites the deltas and does not add to them.
void VodUVA3::updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary)
{
    Vector3f eul_old, eul_new;
    core_array[old_primary].getEulerAngles(eul_old);
    core_array[new_primary].getEulerAngles(eul_new);
    // Wrapping gives the short way round: from 3.1 to -3.1 rad the raw difference is -6.2, which
    // becomes about +0.08.
    _lane_switch.yaw_delta = wrap_PI(eul_new.z - eul_old.z);
    Vector2f ne_old, ne_new;
    core_array[old_primary].getPosNE(ne_old);
    core_array[new_primary].getPosNE(ne_new);
    _lane_switch.pos_ne_delta = ne_new - ne_old;
    float d_old = 0.0f, d_new = 0.0f;
    core_array[old_primary].getPosD_local(d_old);
    core_array[new_primary].getPosD_local(d_new);
    _lane_switch.pos_d_delta = d_new - d_old;
    // Yaw, north-east and down jumps share one stamp because a lane switch moves all three at
    // once.
    _lane_switch.yaw_time_ms = _lane_switch.pos_ne_time_ms = _lane_switch.pos_d_time_ms = ZV::dal().millis();
}

// Returns to the configured lane on the ground once it is healthy. It assigns primary_ directly,
// without switchPrimary, so no jump is recorded, no hold-off starts and no message is sent.
void VodUVA3::preferPrimaryWhileDisarmed()
{
    const uint8_t preferred =
        _primary_core.get() >= 0 && _primary_core.get() < num_cores ? uint8_t(_primary_core.get()) : 0;
    if (preferred != primary_ && core_array[preferred].healthy() && !ZV::dal().get_armed()) {
        primary_ = preferred;
    }
}

// Switches lanes on request, without waiting for error to accumulate as selectPrimaryCore does.
// The request is logged first, so it is recorded even when nothing can be done.
void VodUVA3::checkLaneSwitch()
{
    ZV::dal().log_event3(ZV_DAL::Event::checkLaneSwitch);
    if (core_array == nullptr) {
        return;
    }
    const uint32_t now = ZV::dal().millis();
    // Unsigned subtraction keeps the 5 s interval right when the millisecond clock wraps.
    if (lastLaneSwitch_ms != 0 && now - lastLaneSwitch_ms < COMMANDED_SWITCH_HOLDOFF_MS) {
        return;
    }
    // The cap means a replacement must score below 0.9 however bad the primary is: with the
    // primary at 1.4, a lane at 1.0 is refused and one at 0.8 accepted.
    float lowest = fminf(_lanes[primary_].error_score, 0.9f);
    uint8_t best = primary_;
    for (uint8_t i = 0; i < num_cores; i++) {
        if (i == primary_) {
            continue;
        }
        const VodUVA3_core &c = core_array[i];
        const float score = c.errorScore();
        if (c.healthy() && c.yawAligned() && c.tiltAligned() && score < lowest) {
            lowest = score;
            best = i;
        }
    }
    if (best != primary_) {
        switchPrimary(best);
    }
}

// All lanes get the request, so a later lane switch does not bring back a heading that was not
// reset.
void VodUVA3::requestYawReset()
{
    ZV::dal().log_event3(ZV_DAL::Event::requestYawReset);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].requestYawReset();
    }
}

void VodUVA3::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    if (source_set_idx < ZV_NavEKF_Source::SOURCE_SET_MAX) {
        // The event is the base value plus the index, so the source set events must stay
        // consecutive in the enum; the range check keeps the sum among them.
        ZV::dal().log_event3(ZV_DAL::Event(uint8_t(ZV_DAL::Event::setSourceSet0) + source_set_idx));
    }
    _sources.setPosVelYawSourceSet(source_set_idx);
}

void VodUVA3::resetGyroBias()
{
    ZV::dal().log_event3(ZV_DAL::Event::resetGyroBias);
    for (uint8_t i = 0; i < num_cores; i++) {
        core_array[i].resetGyroBias();
    }
}

// True only if every lane reset its datum, and false with no lanes.
bool VodUVA3::resetHeightDatum()
{
    ZV::dal().log_event3(ZV_DAL::Event::resetHeightDatum);
    if (num_cores == 0) {
        return false;
    }
    bool status = true;
    for (uint8_t i = 0; i < num_cores; i++) {
        // As with bootstrapping, &= makes sure each lane is called even after an earlier one
        // reports failure.
        status &= core_array[i].resetHeightDatum();
    }
    return status;
}

bool VodUVA3::setOriginLLH(const Location &loc)
{
    ZV::dal().log_SetOriginLLH3(loc);
    if (num_cores == 0) {
        return false;
    }
    // An origin is refused when horizontal position comes from GPS or when the lanes already share
    // one, since it would conflict with the reference in use.
    if (_sources.getPosXYSource() == ZV_NavEKF_Source::SourceXY::GPS || common_origin_valid) {
        ZV_HAL::send_status_text(4, "EKF3 refusing set origin");
        return false;
    }
    bool ret = false;
    for (uint8_t i = 0; i < num_cores; i++) {
        // Unlike resetHeightDatum, one lane accepting the origin is enough for success; every lane
        // is still offered it.
        ret |= core_array[i].setOriginLLH(loc);
    }
    return ret;
}

// The shared origin takes precedence; the primary lane's own is used only until a common one is
// valid.
bool VodUVA3::getOriginLLH(Location &loc) const
{
    if (common_origin_valid) {
        loc = common_EKF_origin;
        return true;
    }
    const VodUVA3_core *c = primary();
    return c != nullptr && c->getOriginLLH(loc);
}

// Returns null for an index without a lane, so callers must test the pointer.
VodUVA3_core *VodUVA3::core(uint8_t i) const
{
    return core_array != nullptr && i < num_cores ? &core_array[i] : nullptr;
}

// The single null check behind the getters below. It relies on primary_ staying below num_cores,
// which the range tests on PRIMARY and the loops that pick candidates maintain.
const VodUVA3_core *VodUVA3::primary() const
{
    return core_array != nullptr && num_cores > 0 ? &core_array[primary_] : nullptr;
}

int8_t VodUVA3::getPrimaryCoreIndex() const
{
    return core_array != nullptr && num_cores > 0 ? int8_t(primary_) : -1;
}

int8_t VodUVA3::getPrimaryCoreIMUIndex() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr ? int8_t(c->getIMUIndex()) : -1;
}

bool VodUVA3::healthy() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->healthy();
}

// Returns 0 without lanes too, so zero alone does not show that a filter is running; healthy()
// tells the two apart.
uint16_t VodUVA3::getFilterFaults() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr ? c->getFilterFaults() : 0;
}

// Without lanes this returns false and leaves the output arguments as the caller had them.
bool VodUVA3::getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                           Vector2f &offset) const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
}

bool VodUVA3::getStatusReport(EKF_StatusReport &report) const
{
    const VodUVA3_core *c = primary();
    if (c == nullptr) {
        return false;
    }
    c->getStatusReport(report);
    return true;
}

uint32_t VodUVA3::getFilterStatus() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr ? c->getFilterStatus() : 0;
}

void VodUVA3::getPosNE(Vector2f &posNE) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getPosNE(posNE);
    } else {
        posNE.zero();
    }
}

void VodUVA3::getPosD(float &posD) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getPosD(posD);
    } else {
        posD = 0.0f;
    }
}

void VodUVA3::getVelNED(Vector3f &vel) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getVelNED(vel);
    } else {
        vel.zero();
    }
}

void VodUVA3::getEulerAngles(Vector3f &eulers) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getEulerAngles(eulers);
    } else {
        eulers.zero();
    }
}

// Without lanes the result is the identity, still a valid rotation, so callers can use it without
// a special case.
void VodUVA3::getRotationBodyToNED(Matrix3f &mat) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getRotationBodyToNED(mat);
    } else {
        mat.identity();
    }
}

void VodUVA3::getQuaternion(Quaternion &quat) const
{
    const VodUVA3_core *c = primary();
    if (c != nullptr) {
        c->getQuaternion(quat);
    } else {
        quat.initialise();
    }
}

void VodUVA3::getGyroBias(int8_t instance, Vector3f &gyroBias) const
{
    // A negative or too large instance selects the primary lane. With no lanes, num_cores is 0, so
    // the array is never indexed and primary() supplies the null.
    const VodUVA3_core *c = instance >= 0 && instance < num_cores ? &core_array[instance] : primary();
    if (c != nullptr) {
        c->getGyroBias(gyroBias);
    } else {
        gyroBias.zero();
    }
}

void VodUVA3::getAccelBias(int8_t instance, Vector3f &accelBias) const
{
    const VodUVA3_core *c = instance >= 0 && instance < num_cores ? &core_array[instance] : primary();
    if (c != nullptr) {
        c->getAccelBias(accelBias);
    } else {
        accelBias.zero();
    }
}

bool VodUVA3::getLLH(Location &loc) const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->getLLH(loc);
}

bool VodUVA3::use_compass() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->use_compass();
}

bool VodUVA3::getHAGL(float &hagl) const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->getHAGL(hagl);
}

bool VodUVA3::getWind(Vector3f &wind) const
{
    const VodUVA3_core *c = primary();
    if (c == nullptr) {
        // The output is cleared before failing, so a caller that ignores the result sees no wind
        // instead of stale data.
        wind.zero();
        return false;
    }
    return c->getWind(wind);
}

bool VodUVA3::getAirSpdVec(Vector3f &vel) const
{
    const VodUVA3_core *c = primary();
    return c != nullptr && c->getAirSpdVec(vel);
}

uint8_t VodUVA3::getActiveAirspeed() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr ? c->getAirspeedIndex() : 0;
}

const EKFGSF_yaw *VodUVA3::get_yawEstimator() const
{
    const VodUVA3_core *c = primary();
    return c != nullptr ? c->get_yawEstimator() : nullptr;
}

bool VodUVA3::configuredToUseGPSForPosXY() const
{
    return _sources.getPosXYSource() == ZV_NavEKF_Source::SourceXY::GPS;
}

// Runs on each InitialiseFilter call but acts only while the sources are unmarked, so repeated
// calls do no harm.
void VodUVA3::convert_parameters()
{
    // No earlier layout of these parameters was ever stored by this unit.
    if (!_sources.configured()) {
        _sources.mark_configured();
    }
}
