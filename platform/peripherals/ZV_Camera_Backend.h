#pragma once

#include <stdint.h>

#include "core/hal/GPIO.h"
#include "core/math/Location.h"
#include "lib/mavlink/mavlink.h"

// One camera's settings.
struct ZV_Camera_Params {
    float interval_min_s = 0.0f; // shortest time between two pictures
    int16_t feedback_pin = -1;   // -1 or less: no feedback input
    uint8_t feedback_polarity = 1; // the pin's level while a picture is being taken
    uint32_t log_bit = 0;          // LOG_BITMASK bit of the CAM and TRIG records; 0: never
};

/*
 * What every camera driver shares: the picture rate guard, the capture series, the feedback
 * input and the record of each picture. A driver supplies the trigger and whatever controls
 * its camera has; the rest default to "not supported".
 */
class ZV_Camera_Backend {
public:
    ZV_Camera_Backend(const ZV_Camera_Params &params, uint8_t instance) : _params(params), _instance(instance) {}
    ZV_Camera_Backend(const ZV_Camera_Backend &) = delete;
    ZV_Camera_Backend &operator=(const ZV_Camera_Backend &) = delete;
    // The pin interrupt goes with the driver; a polling timer callback stays registered, so a
    // driver that falls back to polling must live as long as the scheduler.
    // Inline: with no virtual out of line, each driver's file carries the class's type data.
    virtual ~ZV_Camera_Backend() { detach_feedback_input(); }

    // Driver operations.
    virtual void cam_mode_toggle() {}
    virtual bool trigger_pic() = 0;
    virtual bool record_video(bool start_recording) { return false; }
    virtual bool set_zoom(uint8_t zoom_type, float zoom_value) { return false; }
    virtual MAV_RESULT set_focus(uint8_t focus_type, float focus_value) { return MAV_RESULT_UNSUPPORTED; }
    virtual bool set_tracking(uint8_t tracking_type, float p1x, float p1y, float p2x, float p2y) { return false; }
    virtual void handle_message(mavlink_channel_t chan, const mavlink_message_t &msg) {}
    virtual void configure(float shooting_mode, float shutter_speed, float aperture, float ISO, float exposure_type,
                           float cmd_id, float engine_cutoff_time)
    {
    }
    virtual void control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd,
                         float cmd_id)
    {
    }
    virtual void send_camera_information(mavlink_channel_t chan) const {}
    virtual void send_camera_settings(mavlink_channel_t chan) const {}
    virtual void send_camera_capture_status(mavlink_channel_t chan) const {}

    // A picture now, unless one was taken within the minimum interval: then it is only marked
    // as pending and this fails.
    bool take_picture();
    void take_multiple_pictures(uint32_t interval_ms, int16_t total_num);
    void stop_capture();
    void set_trigger_distance(float distance_m) { _trigger_distance_m = distance_m; }

    // Sends the prepared CAMERA_FEEDBACK; nothing before the first picture without a feedback pin.
    void send_camera_feedback(mavlink_channel_t chan) const;

    uint16_t image_index() const { return _image_index; }
    bool trigger_pending() const { return _trigger_pending; }
    uint32_t capture_interval_ms() const { return _capture_interval_ms; }
    int16_t capture_remaining() const { return _capture_remaining; }
    float trigger_distance() const { return _trigger_distance_m; }
    uint16_t feedback_count() const { return _feedback_count; }
    const mavlink_camera_feedback_t &feedback() const { return _feedback; }
    const Location &last_location() const { return _last_location; }

private:
    const ZV_Camera_Params &_params;
    const uint8_t _instance;

    uint16_t _image_index = 0;
    uint32_t _last_picture_ms = 0;
    bool _pictured = false;
    bool _trigger_pending = false;
    Location _last_location;
    float _trigger_distance_m = 0.0f;
    uint32_t _capture_interval_ms = 0;
    int16_t _capture_remaining = 0; // -1: endless

    bool _feedback_setup_done = false;
    bool _feedback_timer_done = false;
    bool _feedback_irq_attached = false;
    uint8_t _feedback_last_level = 0;
    volatile uint16_t _feedback_count = 0;
    volatile uint64_t _feedback_time_us = 0;
    mavlink_camera_feedback_t _feedback{};
    bool _feedback_ready = false;

    void setup_feedback_input();
    void detach_feedback_input();
    void feedback_interrupt(uint8_t pin, bool level, uint32_t timestamp_us);
    void feedback_poll();
    void record_picture();
    void write_picture_log(uint8_t msg_type) const;
};
