// The compass front end's calibration glue: starts, accepts and cancels the calibrators of
// the priority positions and saves what they found.
#include <new>

#include "core/hal/ZV_HAL.h"
#include "lib/mavlink/generated/mavlink_enums.h"
#include "sensors/compass/Compass.h"
#include "sensors/compass/CompassCalibrator.h"
#include "sensors/compass/ZV_Declination.h"

namespace {
constexpr uint16_t CMD_START_MAG_CAL = 42424;
constexpr uint16_t CMD_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t CMD_CANCEL_MAG_CAL = 42426;
constexpr uint32_t CAL_THREAD_STACK = 2048;
}

// Handed to each calibrator as a plain function, so it reaches the compass through the singleton.
// It returns false and leaves mgauss untouched when there is no 3D position.
bool Compass::_cal_expected_intensity(float &mgauss)
{
    Compass *compass = get_singleton();
    Location loc;
    if (compass == nullptr || !compass->hooks().gps_position_3d(loc)) {
        return false;
    }
    float intensity_gauss, declination_deg, inclination_deg;
    // Latitude and longitude are integers in 1e-7 degrees, and the table gives gauss: a field of
    // 0.5 gauss comes out as 500 mGauss.
    ZV_Declination::get_mag_field_ef(loc.lat * 1.0e-7f, loc.lng * 1.0e-7f, intensity_gauss, declination_deg,
                                     inclination_deg);
    mgauss = intensity_gauss * 1000.0f;
    return true;
}

// Body of the "compasscal" thread, which never returns. It visits the calibrators of all
// positions, skipping those not created yet, so one thread serves compasses that are started later
// too. The 1 ms delay lets other threads run between passes.
void Compass::_update_calibration_trampoline()
{
    while (true) {
        for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
            if (_calibrator[i] != nullptr) {
                _calibrator[i]->update();
            }
        }
        hal.scheduler->delay(1);
    }
}

// Returns false when the position has no calibrator, so the caller can tell that the sample was
// not used.
bool Compass::_calibrator_sample(uint8_t position, const Vector3f &field)
{
    CompassCalibrator *cal = get_calibrator(position);
    if (cal == nullptr) {
        return false;
    }
    Matrix3f attitude;
    if (!_hooks->ahrs_attitude_snapshot(attitude)) {
        // Without an attitude the sample is still delivered, with the identity matrix as its
        // rotation.
        attitude.identity();
    }
    cal->new_sample(field, attitude);
    return true;
}

// Starts the calibrator of one priority position. The refusals come before start(), so a compass
// that is unhealthy, unused for yaw or lacking a required position keeps its previous calibrator
// state.
bool Compass::_start_calibration(uint8_t i, bool retry, float delay_sec)
{
    if (!healthy(i) || !use_for_yaw(i)) {
        return false;
    }
    // The live and the stored priority lists differ after a priority change. Calibration is
    // refused until both name the same device at this position.
    if (get_priority_id(i) != get_stored_priority_id(i)) {
        ZV_HAL::send_status_text(3, "Compass cal requires reboot after priority change");
        return false;
    }
    if (_calibrator[i] == nullptr) {
        // The nothrow form gives null when memory runs out, which the next test turns into a
        // message. The object is kept after a run and reused by the next one.
        _calibrator[i] = new (std::nothrow) CompassCalibrator;
        if (_calibrator[i] == nullptr) {
            ZV_HAL::send_status_text(3, "Compass cal object not initialised");
            return false;
        }
        _calibrator[i]->set_expected_intensity_source(&Compass::_cal_expected_intensity);
    }
    if ((get_options() & OPTION_CAL_REQUIRE_GPS) != 0) {
        Location loc;
        if (!_hooks->gps_position_3d(loc)) {
            ZV_HAL::send_status_text(3, "Compass cal requires GPS lock");
            return false;
        }
    }
    // Must be tested before start() below, while this calibrator does not yet count as active.
    // Starting several compasses together then announces STARTED for the first only.
    if (!is_calibrating()) {
        _hooks->compass_cal_event(ZV_Compass_Hooks::CalEvent::STARTED);
    }
    // 0 leaves the orientation out altogether, 1 just tells the calibrator the present one, and 2
    // and 3 each switch on one more of its flags. A compass that is not external is given
    // ROTATION_NONE.
    if (_rotate_auto.get() != 0) {
        const enum Rotation r = is_external(i) ? get_orientation(i) : ROTATION_NONE;
        if (uint8_t(r) < 44) {
            _calibrator[i]->set_orientation(r, is_external(i), _rotate_auto.get() >= 2, _rotate_auto.get() >= 3);
        }
    }
    _cal_saved[i] = false;
    const float fit = _calibration_threshold.get();
    // Only an external compass in first position has to meet the plain threshold. With the default
    // of 16 it gets 16, and the others get 32.
    const float tolerance = (i == 0 && is_external(i)) ? fit : 2.0f * fit;
    _calibrator[i]->start(retry, delay_sec, uint16_t(_offset_max.get()), i, tolerance);

    // The thread is created with the first calibration and kept. The flag is set only after
    // success, so a failed creation is tried again at the next start.
    if (!_cal_thread_started) {
        if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&Compass::_update_calibration_trampoline, void),
                                          "compasscal", CAL_THREAD_STACK, ZV_HAL::Scheduler::PRIORITY_IO, 0)) {
            ZV_HAL::send_status_text(2, "CompassCalibrator: Cannot start compass thread.");
            return false;
        }
        _cal_thread_started = true;
    }
    // CompassLearn acts only on learn type 3, so writing 0 keeps it from setting offsets besides
    // this calibration.
    set_learn_type(0, true);
    return true;
}

// Succeeds if at least one compass started, so positions that are empty or unused do not spoil a
// start of all. _start_calibration_mask() is stricter.
bool Compass::start_calibration_all(bool retry, bool autosave, float delay_sec, bool autoreboot)
{
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    bool any = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_start_calibration(i, retry, delay_sec)) {
            any = true;
        }
    }
    return any;
}

// All or nothing: the first position that cannot start cancels the whole mask, including those
// started just before. With mask 3, a failure at position 1 also stops position 0.
bool Compass::_start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_sec, bool autoreboot)
{
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if ((mask & (1U << i)) != 0 && !_start_calibration(i, retry, delay_sec)) {
            _cancel_calibration_mask(mask);
            return false;
        }
    }
    return true;
}

void Compass::_cancel_calibration(uint8_t i)
{
    CompassCalibrator *cal = get_calibrator(i);
    if (cal == nullptr) {
        return;
    }
    _hooks->compass_cal_event(ZV_Compass_Hooks::CalEvent::STARTED_WITHDRAWN);
    // Read before stop(), since only a calibrator that was waiting or in one of its two steps is
    // reported as CANCELLED.
    const CompassCalibrator::Status s = cal->get_state().status;
    if (s == CompassCalibrator::Status::WAITING_TO_START || s == CompassCalibrator::Status::RUNNING_STEP_ONE ||
        s == CompassCalibrator::Status::RUNNING_STEP_TWO) {
        _hooks->compass_cal_event(ZV_Compass_Hooks::CalEvent::CANCELLED);
    }
    _cal_saved[i] = false;
    cal->stop();
}

void Compass::_cancel_calibration_mask(uint8_t mask)
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if ((mask & (1U << i)) != 0) {
            _cancel_calibration(i);
        }
    }
}

// Saves the result of one position. It returns true as well when the result was saved earlier or
// no calibration was started, so accepting twice does not write twice. A calibration still running
// or failed gives false.
bool Compass::_accept_calibration(uint8_t i)
{
    CompassCalibrator *cal = get_calibrator(i);
    if (cal == nullptr) {
        return false;
    }
    const CompassCalibrator::Report report = cal->get_report();
    if (_cal_saved[i] || report.status == CompassCalibrator::Status::NOT_STARTED) {
        return true;
    }
    if (report.status != CompassCalibrator::Status::SUCCESS) {
        return false;
    }
    _cal_saved[i] = true;
    set_and_save_offsets(i, report.ofs);
    set_and_save_diagonals(i, report.diag);
    set_and_save_offdiagonals(i, report.offdiag);
    set_and_save_scale_factor(i, report.scale_factor);
    // The orientation is overwritten only if the calibrator checked it, the compass is external
    // and the automatic rotation setting is at least 2.
    if (report.check_orientation && is_external(i) && _rotate_auto.get() > 1) {
        set_and_save_orientation(i, report.orientation);
    }
    // SAVED waits for the last active calibrator. If one compass is saved while another still
    // collects samples, no event is sent yet.
    if (!is_calibrating()) {
        _hooks->compass_cal_event(ZV_Compass_Hooks::CalEvent::SAVED);
    }
    return true;
}

// Goes on after a failure, so good results are saved even when another position makes the whole
// command fail.
bool Compass::_accept_calibration_mask(uint8_t mask)
{
    bool ok = true;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // A position that never had a calibrator has nothing to accept, so an accept-all
        // on a unit with fewer compasses still succeeds.
        if ((mask & (1U << i)) == 0 || _calibrator[i] == nullptr) {
            continue;
        }
        if (!_accept_calibration(i)) {
            ok = false;
        }
    }
    return ok;
}

// Waiting for the start delay counts as calibrating. Finished, failed and unstarted calibrators do
// not.
bool Compass::is_calibrating() const
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_calibrator[i] == nullptr) {
            continue;
        }
        const CompassCalibrator::Status s = _calibrator[i]->get_state().status;
        if (s == CompassCalibrator::Status::WAITING_TO_START || s == CompassCalibrator::Status::RUNNING_STEP_ONE ||
            s == CompassCalibrator::Status::RUNNING_STEP_TWO) {
            return true;
        }
    }
    return false;
}

// Finished and failed calibrators keep their bit, unlike in is_calibrating(). Positions 0 and 2
// give 1 + 4 = 5.
uint8_t Compass::_get_cal_mask() const
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_calibrator[i] != nullptr && _calibrator[i]->get_state().status != CompassCalibrator::Status::NOT_STARTED) {
            mask |= uint8_t(1U << i);
        }
    }
    return mask;
}

// Periodic follow-up to the calibrator thread: reports failures, saves results if autosave was
// asked for, and reboots at the end if that was requested. Does nothing while armed, so neither a
// save nor a reboot from here can happen then.
void Compass::cal_update()
{
    if (hal.util->get_soft_armed()) {
        return;
    }
    bool running = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        CompassCalibrator *cal = _calibrator[i];
        if (cal == nullptr) {
            continue;
        }
        if (cal->failed()) {
            _hooks->compass_cal_event(ZV_Compass_Hooks::CalEvent::FAILED);
        }
        if (cal->running()) {
            // _cal_saved keeps a finished result from being saved again on each later call.
            running = true;
        } else if (_cal_autosave && !_cal_saved[i] && cal->get_state().status == CompassCalibrator::Status::SUCCESS) {
            _accept_calibration(i);
        }
    }
    _hooks->set_compass_cal_running(running);
    if (is_calibrating()) {
        // Remembers that a calibration was seen active. Without it, the autoreboot test below
        // could not tell a finished run from one that never took place.
        _cal_has_run = true;
        return;
    }
    if (_cal_has_run && _cal_autoreboot) {
        hal.scheduler->delay(1000);
        hal.scheduler->reboot(false);
    }
}

uint8_t Compass::handle_mag_cal_command(uint16_t command, float param1, float param2, float param3, float param4,
                                        int32_t x)
{
    switch (command) {
    case CMD_START_MAG_CAL: {
        if (hal.util->get_soft_armed()) {
            ZV_HAL::send_status_text(5, "Disarm to allow compass calibration");
            return MAV_RESULT_FAILED;
        }
        // Checked before the cast, because converting a float outside the range of uint8_t is
        // undefined. Within it the value is a bit mask: 5 selects positions 0 and 2.
        if (param1 < 0.0f || param1 > 255.0f) {
            return MAV_RESULT_FAILED;
        }
        const uint8_t mask = uint8_t(param1);
        const bool retry = !is_zero(param2);
        const bool autosave = !is_zero(param3);
        const float delay = param4;
        const bool autoreboot = x != 0;
        bool ok;
        if (mask == 0) {
            // A mask of 0 means every compass and also resets the compass ids first. An explicit
            // mask leaves them alone.
            _reset_compass_id();
            ok = start_calibration_all(retry, autosave, delay, autoreboot);
        } else {
            ok = _start_calibration_mask(mask, retry, autosave, delay, autoreboot);
        }
        return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    case CMD_ACCEPT_MAG_CAL: {
        if (param1 < 0.0f || param1 > 255.0f) {
            return MAV_RESULT_FAILED;
        }
        uint8_t mask = uint8_t(param1);
        if (mask == 0) {
            // 0 stands for all positions. The surplus bits of 0xFF do no harm, as the mask
            // functions look only at the first MAX_INSTANCES.
            mask = 0xFF;
        }
        return _accept_calibration_mask(mask) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    case CMD_CANCEL_MAG_CAL: {
        // Unlike start and accept, cancel does not refuse a mask out of range but takes it as 0,
        // which cancels everything.
        uint8_t mask = (param1 < 0.0f || param1 > 255.0f) ? 0 : uint8_t(param1);
        if (mask == 0) {
            mask = 0xFF;
        }
        _cancel_calibration_mask(mask);
        return MAV_RESULT_ACCEPTED;
    }
    default:
        return MAV_RESULT_FAILED;
    }
}
