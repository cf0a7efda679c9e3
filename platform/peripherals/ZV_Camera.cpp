/*
 * Routes camera requests, whether direct calls or MAVLink commands and messages, to the drivers
 * installed in two slots. handle_command decodes a command, picks its target and calls the same
 * public methods other code can use; those take the semaphore and forward to one driver, to each
 * installed driver, or to the primary one. Zoom, focus, tracking, trigger distance and the
 * configure and control calls reach the primary only. A driver has to be installed with
 * set_backend first, since requests to an empty slot fail or do nothing.
 */
#include "platform/peripherals/ZV_Camera.h"

#include <math.h>

ZV_Camera *ZV_Camera::_singleton;

ZV_Camera::ZV_Camera()
{
    // The newest object takes over the pointer that ZV::camera() returns.
    _singleton = this;
}

ZV_Camera::~ZV_Camera()
{
    // An older object that has been replaced must not clear the pointer of its successor.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_Camera::set_backend(uint8_t instance, ZV_Camera_Backend *backend)
{
    WITH_SEMAPHORE(_sem);
    // An instance outside the slots is ignored, which keeps the write below inside the array.
    if (instance >= MAX_INSTANCES) {
        return;
    }
    _backends[instance] = backend;
    // Chosen again after each change: slot 0 wins whenever it is filled, even if slot 1 was filled
    // first. Emptying slot 0 moves the role to slot 1, and with both empty the primary is null.
    _primary = _backends[0] != nullptr ? _backends[0] : _backends[1];
}

bool ZV_Camera::take_picture()
{
    WITH_SEMAPHORE(_sem);
    bool triggered = false;
    for (ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            // The |= does not short-circuit, so a second camera is still triggered after the first
            // has succeeded. The result is true if at least one camera took its picture.
            triggered |= b->take_picture();
        }
    }
    return triggered;
}

bool ZV_Camera::take_picture(uint8_t instance)
{
    WITH_SEMAPHORE(_sem);
    ZV_Camera_Backend *b = backend(instance);
    // backend() gives null for an empty slot as well as for an index out of range, so one test
    // covers both.
    return b != nullptr && b->take_picture();
}

bool ZV_Camera::take_multiple_pictures(uint32_t interval_ms, int16_t total_num)
{
    WITH_SEMAPHORE(_sem);
    // An interval of 0 is how a driver's state says that no series is set, so it cannot start one.
    if (interval_ms == 0) {
        return false;
    }
    bool any = false;
    for (ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->take_multiple_pictures(interval_ms, total_num);
            // Success means that some driver was given the series, not that a picture has been
            // taken.
            any = true;
        }
    }
    return any;
}

bool ZV_Camera::take_multiple_pictures(uint8_t instance, uint32_t interval_ms, int16_t total_num)
{
    WITH_SEMAPHORE(_sem);
    ZV_Camera_Backend *b = backend(instance);
    // Both reasons to refuse are tested before the driver is touched, so a refused request leaves
    // a running series as it was.
    if (b == nullptr || interval_ms == 0) {
        return false;
    }
    b->take_multiple_pictures(interval_ms, total_num);
    return true;
}

void ZV_Camera::stop_capture()
{
    WITH_SEMAPHORE(_sem);
    for (ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->stop_capture();
        }
    }
}

// Unlike the version for all cameras, this one reports a missing camera, which lets handle_command
// answer a wrong instance number.
bool ZV_Camera::stop_capture(uint8_t instance)
{
    WITH_SEMAPHORE(_sem);
    ZV_Camera_Backend *b = backend(instance);
    if (b == nullptr) {
        return false;
    }
    b->stop_capture();
    return true;
}

bool ZV_Camera::record_video(bool start_recording)
{
    WITH_SEMAPHORE(_sem);
    // Without an instance the request goes to the primary alone, not to both cameras. With no
    // driver installed it is false.
    return _primary != nullptr && _primary->record_video(start_recording);
}

bool ZV_Camera::record_video(uint8_t instance, bool start_recording)
{
    WITH_SEMAPHORE(_sem);
    ZV_Camera_Backend *b = backend(instance);
    return b != nullptr && b->record_video(start_recording);
}

bool ZV_Camera::set_zoom(uint8_t zoom_type, float zoom_value)
{
    WITH_SEMAPHORE(_sem);
    return _primary != nullptr && _primary->set_zoom(zoom_type, zoom_value);
}

MAV_RESULT ZV_Camera::set_focus(uint8_t focus_type, float focus_value)
{
    WITH_SEMAPHORE(_sem);
    if (_primary == nullptr) {
        // No camera at all is a failure, whereas a driver without focus control answers
        // "unsupported" through the base class default.
        return MAV_RESULT_FAILED;
    }
    return _primary->set_focus(focus_type, focus_value);
}

bool ZV_Camera::set_tracking(uint8_t tracking_type, float p1x, float p1y, float p2x, float p2y)
{
    WITH_SEMAPHORE(_sem);
    return _primary != nullptr && _primary->set_tracking(tracking_type, p1x, p1y, p2x, p2y);
}

void ZV_Camera::set_trigger_distance(float distance_m)
{
    WITH_SEMAPHORE(_sem);
    if (_primary != nullptr) {
        _primary->set_trigger_distance(distance_m);
    }
}

void ZV_Camera::cam_mode_toggle()
{
    WITH_SEMAPHORE(_sem);
    if (_primary != nullptr) {
        _primary->cam_mode_toggle();
    }
}

void ZV_Camera::configure(float shooting_mode, float shutter_speed, float aperture, float ISO, float exposure_type,
                          float cmd_id, float engine_cutoff_time)
{
    WITH_SEMAPHORE(_sem);
    if (_primary != nullptr) {
        _primary->configure(shooting_mode, shutter_speed, aperture, ISO, exposure_type, cmd_id, engine_cutoff_time);
    }
}

void ZV_Camera::control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd,
                        float cmd_id)
{
    WITH_SEMAPHORE(_sem);
    if (_primary != nullptr) {
        _primary->control(session, zoom_pos, zoom_step, focus_lock, shooting_cmd, cmd_id);
    }
}

void ZV_Camera::handle_message(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    // This message is turned into a control() call for the primary camera. control() takes the
    // semaphore itself, so the branch returns before the lock below is taken. Other messages are
    // offered to each installed driver.
    if (msg.msgid == MAVLINK_MSG_ID_DIGICAM_CONTROL) {
        mavlink_digicam_control_t packet;
        mavlink_msg_digicam_control_decode(&msg, &packet);
        control(packet.session, packet.zoom_pos, packet.zoom_step, packet.focus_lock, packet.shot, packet.command_id);
        return;
    }
    WITH_SEMAPHORE(_sem);
    for (ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->handle_message(chan, msg);
        }
    }
}

// Exactly 0 selects all cameras and succeeds even when none is installed, leaving the later call
// to report that. Otherwise the number counts from 1 and its slot must be filled.
bool ZV_Camera::command_target(float param, uint8_t &instance, bool &all) const
{
    all = param == 0.0f;
    if (all) {
        instance = 0;
        return true;
    }
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // It also keeps the cast below within 1 to 2.
    if (!(param >= 1.0f && param <= float(MAX_INSTANCES))) {
        return false;
    }
    // The cast drops a fraction: 2.0 gives instance 1, and 1.5 gives instance 0.
    instance = uint8_t(param) - 1;
    return backend(instance) != nullptr;
}

MAV_RESULT ZV_Camera::handle_image_start(const mavlink_command_int_t &packet)
{
    // Negative numbers get their own answer here; command_target would refuse them as well, but
    // then the reply would be "failed".
    if (packet.param1 < 0.0f) {
        return MAV_RESULT_UNSUPPORTED;
    }
    uint8_t instance = 0;
    bool all = false;
    if (!command_target(packet.param1, instance, all)) {
        return MAV_RESULT_FAILED;
    }
    const float interval_s = packet.param2;
    const float count = packet.param3;
    // A single shot, also for a zero series (no interval, no count).
    if (count == 1.0f || (fabsf(interval_s) < 1.1920929e-7f && count == 0.0f)) {
        // For all cameras, one successful picture is enough for the command to be accepted.
        const bool ok = all ? take_picture() : take_picture(instance);
        return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    // A series needs a real interval and count: NaN or negative values would wrap in the casts.
    if (!(interval_s > 0.0f && interval_s < 4.0e6f) || !(count >= 0.0f)) {
        return MAV_RESULT_FAILED;
    }
    // The limit of 4.0e6 s keeps the product near 4.0e9, below the 32-bit maximum of 4294967295.
    // An interval of 0.5 s becomes 500 ms, while 0.0005 s is cut to 0 ms, which the series call
    // refuses.
    const uint32_t interval_ms = uint32_t(interval_s * 1000.0f);
    // A count of 0 becomes -1, the endless series. Large counts are clamped before the cast: 10
    // stays 10, but 40000 becomes 32767.
    const int16_t total = count == 0.0f ? int16_t(-1) : int16_t(count < float(INT16_MAX) ? count : float(INT16_MAX));
    const bool ok = all ? take_multiple_pictures(interval_ms, total) : take_multiple_pictures(instance, interval_ms, total);
    return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT ZV_Camera::handle_focus(const mavlink_command_int_t &packet)
{
    const float type = packet.param1;
    // Comparing as floats before the cast lets only the exact values 1 and 2 through; 1.5 or NaN
    // is denied.
    if (type == float(FOCUS_TYPE_STEP) || type == float(FOCUS_TYPE_CONTINUOUS)) {
        return set_focus(uint8_t(type), packet.param2);
    }
    // The automatic kinds from 4 to 6 are all passed on as plain auto focus with value 0, so a
    // driver has one automatic case to handle. Type 3 is denied.
    if (type >= float(FOCUS_TYPE_AUTO) && type <= float(FOCUS_TYPE_AUTO_CONTINUOUS_LAST)) {
        return set_focus(FOCUS_TYPE_AUTO, 0.0f);
    }
    return MAV_RESULT_DENIED;
}

// Maps each command to one of the methods above and its outcome to a MAVLink result. The caller
// gets an answer in every case, since commands not listed are unsupported.
MAV_RESULT ZV_Camera::handle_command(const mavlink_command_int_t &packet)
{
    switch (packet.command) {
    case MAV_CMD_DO_DIGICAM_CONFIGURE:
        // The integer fields x and y carry the fifth and sixth values, so they are converted to
        // float to match the other arguments.
        configure(packet.param1, packet.param2, packet.param3, packet.param4, float(packet.x), float(packet.y), packet.z);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_DO_DIGICAM_CONTROL:
        control(packet.param1, packet.param2, packet.param3, packet.param4, float(packet.x), float(packet.y));
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
        set_trigger_distance(packet.param1);
        // A value of 1 asks for one picture at once. Its outcome does not change the reply, which
        // covers the distance setting.
        if (packet.param3 == 1.0f) {
            take_picture();
        }
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_SET_CAMERA_ZOOM:
        // The type is checked before it is cast. An unknown type and a driver that refuses the
        // zoom get the same answer.
        if ((packet.param1 == float(ZOOM_TYPE_STEP) || packet.param1 == float(ZOOM_TYPE_CONTINUOUS)) &&
            set_zoom(uint8_t(packet.param1), packet.param2)) {
            return MAV_RESULT_ACCEPTED;
        }
        return MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_SET_CAMERA_FOCUS:
        return handle_focus(packet);
    case MAV_CMD_IMAGE_START_CAPTURE:
        return handle_image_start(packet);
    case MAV_CMD_IMAGE_STOP_CAPTURE: {
        uint8_t instance = 0;
        bool all = false;
        if (!command_target(packet.param1, instance, all)) {
            return MAV_RESULT_UNSUPPORTED;
        }
        if (all) {
            stop_capture();
            return MAV_RESULT_ACCEPTED;
        }
        // The slot is looked up again under the semaphore, so a camera removed since
        // command_target is reported as unsupported.
        return stop_capture(instance) ? MAV_RESULT_ACCEPTED : MAV_RESULT_UNSUPPORTED;
    }
    case MAV_CMD_CAMERA_TRACK_POINT:
        // A point needs only two coordinates, so the second pair is passed as zeros.
        return set_tracking(TRACKING_POINT, packet.param1, packet.param2, 0.0f, 0.0f) ? MAV_RESULT_ACCEPTED
                                                                                       : MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_CAMERA_TRACK_RECTANGLE:
        return set_tracking(TRACKING_RECTANGLE, packet.param1, packet.param2, packet.param3, packet.param4)
                   ? MAV_RESULT_ACCEPTED
                   : MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_CAMERA_STOP_TRACKING:
        return set_tracking(TRACKING_NONE, 0.0f, 0.0f, 0.0f, 0.0f) ? MAV_RESULT_ACCEPTED : MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_VIDEO_START_CAPTURE:
    case MAV_CMD_VIDEO_STOP_CAPTURE: {
        const bool start = packet.command == MAV_CMD_VIDEO_START_CAPTURE;
        uint8_t instance = 0;
        bool all = false;
        if (!command_target(packet.param1, instance, all)) {
            return MAV_RESULT_FAILED;
        }
        // Number 0 means the primary camera here, because record_video without an instance does
        // not loop over the drivers.
        const bool ok = all ? record_video(start) : record_video(instance, start);
        return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

void ZV_Camera::send_feedback(mavlink_channel_t chan)
{
    // The semaphore is held for the whole loop, so set_backend cannot swap a driver between the
    // null test and the call. The three senders below work the same way.
    WITH_SEMAPHORE(_sem);
    for (const ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_feedback(chan);
        }
    }
}

void ZV_Camera::send_camera_information(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_sem);
    for (const ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_information(chan);
        }
    }
}

void ZV_Camera::send_camera_settings(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_sem);
    for (const ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_settings(chan);
        }
    }
}

void ZV_Camera::send_camera_capture_status(mavlink_channel_t chan)
{
    WITH_SEMAPHORE(_sem);
    for (const ZV_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->send_camera_capture_status(chan);
        }
    }
}

ZV_Camera *ZV::camera()
{
    // Null while no object exists, so callers have to test the result.
    return ZV_Camera::get_singleton();
}
