#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "lib/mavlink/mavlink.h"
#include "platform/peripherals/ZV_Camera_Backend.h"

/*
 * Camera triggering and control over up to two camera drivers. The vehicle does not create
 * one, so ZV::camera() is null and camera commands and messages go unanswered.
 */
class ZV_Camera {
public:
    static constexpr uint8_t MAX_INSTANCES = 2;

    // Zoom, focus and tracking kinds of the camera commands.
    static constexpr uint8_t ZOOM_TYPE_STEP = 1;
    static constexpr uint8_t ZOOM_TYPE_CONTINUOUS = 2;
    static constexpr uint8_t FOCUS_TYPE_STEP = 1;
    static constexpr uint8_t FOCUS_TYPE_CONTINUOUS = 2;
    static constexpr uint8_t FOCUS_TYPE_AUTO = 4;
    static constexpr uint8_t FOCUS_TYPE_AUTO_CONTINUOUS_LAST = 6;
    static constexpr uint8_t TRACKING_NONE = 0;
    static constexpr uint8_t TRACKING_POINT = 1;
    static constexpr uint8_t TRACKING_RECTANGLE = 2;

    ZV_Camera();
    ~ZV_Camera();
    ZV_Camera(const ZV_Camera &) = delete;
    ZV_Camera &operator=(const ZV_Camera &) = delete;

    static ZV_Camera *get_singleton() { return _singleton; }

    ZV_Camera_Params &params(uint8_t instance) { return _params[instance]; }
    // Installs a driver in a slot (the first one installed becomes the primary); null empties it.
    void set_backend(uint8_t instance, ZV_Camera_Backend *backend);

    bool take_picture();
    bool take_picture(uint8_t instance);
    bool take_multiple_pictures(uint32_t interval_ms, int16_t total_num);
    bool take_multiple_pictures(uint8_t instance, uint32_t interval_ms, int16_t total_num);
    void stop_capture();
    bool stop_capture(uint8_t instance);
    bool record_video(bool start_recording);
    bool record_video(uint8_t instance, bool start_recording);
    bool set_zoom(uint8_t zoom_type, float zoom_value);
    MAV_RESULT set_focus(uint8_t focus_type, float focus_value);
    bool set_tracking(uint8_t tracking_type, float p1x, float p1y, float p2x, float p2y);
    void set_trigger_distance(float distance_m);
    void cam_mode_toggle();
    void configure(float shooting_mode, float shutter_speed, float aperture, float ISO, float exposure_type,
                   float cmd_id, float engine_cutoff_time);
    void control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd, float cmd_id);

    void handle_message(mavlink_channel_t chan, const mavlink_message_t &msg);
    MAV_RESULT handle_command(const mavlink_command_int_t &packet);

    void send_feedback(mavlink_channel_t chan);
    void send_camera_information(mavlink_channel_t chan);
    void send_camera_settings(mavlink_channel_t chan);
    void send_camera_capture_status(mavlink_channel_t chan);

private:
    static ZV_Camera *_singleton;

    HAL_Semaphore _sem;
    ZV_Camera_Params _params[MAX_INSTANCES];
    ZV_Camera_Backend *_backends[MAX_INSTANCES] = {};
    ZV_Camera_Backend *_primary = nullptr;

    ZV_Camera_Backend *backend(uint8_t instance) const { return instance < MAX_INSTANCES ? _backends[instance] : nullptr; }
    // The camera a command's instance number names (0: all, n: camera n - 1); false when missing.
    bool command_target(float param, uint8_t &instance, bool &all) const;
    MAV_RESULT handle_image_start(const mavlink_command_int_t &packet);
    MAV_RESULT handle_focus(const mavlink_command_int_t &packet);
};

namespace ZV {
ZV_Camera *camera();
}
