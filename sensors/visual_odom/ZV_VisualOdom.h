/*
 * Front end between vision messages, a driver chosen by TYPE, and the AHRS. Callers set the hooks
 * and the settings, call init(), and then pass in samples. The driver reads orientation, scale,
 * delay and noise back through the getters and reaches the outside through hooks(). The front end
 * owns the driver but not the hooks.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/math/quaternion.h"
#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"
#include "sensors/visual_odom/ZV_VisualOdom_Hooks.h"

// A forward declaration is enough for the pointer used here. Deleting the driver needs the
// complete class, which is why the destructor is defined in the .cpp.
class ZV_VisualOdom_Backend;

/*
 * Position, attitude and velocity from an external vision system, corrected for the sensor's
 * orientation, scale and alignment and passed to the AHRS as external navigation.
 */
class ZV_VisualOdom {
public:
    // Greatest age of the last update for a healthy driver, exclusive: 299 ms passes and 300 ms
    // does not.
    static constexpr uint32_t HEALTHY_MS = 300;

    enum class VisualOdom_Type : int8_t {
        None = 0,
        MAV = 1,
        IntelT265 = 2,
        VOXL = 3,
    };

    ZV_VisualOdom();
    ~ZV_VisualOdom();
    ZV_VisualOdom(const ZV_VisualOdom &) = delete;
    ZV_VisualOdom &operator=(const ZV_VisualOdom &) = delete;

    static ZV_VisualOdom *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void set_hooks(ZV_VisualOdom_Hooks *hooks);
    ZV_VisualOdom_Hooks &hooks() const { return *_hooks; }

    void init();
    // True for any nonzero TYPE, even one for which init() creates no driver, so the handlers test
    // the pointer as well.
    bool enabled() const { return _type.get() != int8_t(VisualOdom_Type::None); }
    bool healthy() const;
    VisualOdom_Type get_type() const { return VisualOdom_Type(_type.get()); }

    void handle_vision_position_delta_msg(const mavlink_message_t &msg);
    // remote_time_us is the sender's; time_ms the corrected local time of the sample.
    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z, float roll,
                              float pitch, float yaw, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality);
    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality);
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality);
    void request_align_yaw_to_ahrs();
    void align_position_to_ahrs(bool align_xy, bool align_z);
    bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const;

    // Settings as the backends read them.
    const Vector3f &get_pos_offset() const { return _pos_offset.get(); }
    enum Rotation get_orientation() const { return (enum Rotation)_orientation.get(); }
    float get_pos_scale() const { return _pos_scale.get(); }
    // Negative settings are clamped before the cast; otherwise -5 would turn into 65531 ms.
    uint16_t get_delay_ms() const { return uint16_t(_delay_ms.get() < 0 ? 0 : _delay_ms.get()); }
    float get_vel_noise() const { return _vel_noise.get(); }
    float get_pos_noise() const { return _pos_noise.get(); }
    float get_yaw_noise() const { return _yaw_noise.get(); }
    int8_t get_quality_min() const { return _quality_min.get(); }

    // Null until init() has created a driver. The object remains owned by this class, so callers
    // must not delete it.
    ZV_VisualOdom_Backend *backend() const { return _driver; }

private:
    static ZV_VisualOdom *_singleton;
    static ZV_VisualOdom_Hooks _no_hooks;
    // Starts at the default object, so hooks() can be dereferenced even if set_hooks() is never
    // called.
    ZV_VisualOdom_Hooks *_hooks = &_no_hooks;

    ZV_Int8 _type;
    ZV_Vector3f _pos_offset;
    ZV_Int8 _orientation;
    ZV_Float _pos_scale;
    ZV_Int16 _delay_ms;
    ZV_Float _vel_noise;
    ZV_Float _pos_noise;
    ZV_Float _yaw_noise;
    ZV_Int8 _quality_min;

    // Created in init() and deleted in the destructor; copying is disabled, so it cannot be
    // deleted twice.
    ZV_VisualOdom_Backend *_driver = nullptr;
};

namespace ZV {
ZV_VisualOdom *visualodom();
}
