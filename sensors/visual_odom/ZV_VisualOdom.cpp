/*
 * Takes in external vision messages and routes them by kind. Pose and speed samples go to the
 * driver that init() creates from TYPE, while position-delta messages are rotated here and handed
 * to the AHRS through the hooks, with the driver told only the time of arrival. The handlers drop
 * their input while TYPE is 0 or no driver exists, so init() must follow the loading of settings.
 * The driver's health, based on its last update, feeds the arming check.
 */
#include "sensors/visual_odom/ZV_VisualOdom.h"

#include <stdio.h>
#include <string.h>

#include "core/common/LogPacketHeader.h"
#include "core/hal/system.h"
#include "sensors/visual_odom/ZV_VisualOdom_Backend.h"
#include "sensors/visual_odom/ZV_VisualOdom_IntelT265.h"
#include "sensors/visual_odom/ZV_VisualOdom_MAV.h"

ZV_VisualOdom *ZV_VisualOdom::_singleton;
ZV_VisualOdom_Hooks ZV_VisualOdom::_no_hooks;

namespace {
constexpr uint8_t LOG_VISUALODOM_MSG = 167;

// Written to the log as raw bytes, so packing keeps padding out and the field order is the
// record's layout. The initialiser is positional: a field moved here must move there too.
struct __attribute__((packed)) log_VisualOdom {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float time_delta;
    float angle_delta_x;
    float angle_delta_y;
    float angle_delta_z;
    float position_delta_x;
    float position_delta_y;
    float position_delta_z;
    float confidence;
};
} // namespace

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_VisualOdom::var_info[] = {
    ZV_GROUPINFO_FLAGS("_TYPE", 0, ZV_VisualOdom, _type, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("_POS", 1, ZV_VisualOdom, _pos_offset, 0.0f),
    ZV_GROUPINFO("_ORIENT", 2, ZV_VisualOdom, _orientation, 0),
    ZV_GROUPINFO("_SCALE", 3, ZV_VisualOdom, _pos_scale, 1.0f),
    ZV_GROUPINFO("_DELAY_MS", 4, ZV_VisualOdom, _delay_ms, 10),
    ZV_GROUPINFO("_VEL_M_NSE", 5, ZV_VisualOdom, _vel_noise, 0.1f),
    ZV_GROUPINFO("_POS_M_NSE", 6, ZV_VisualOdom, _pos_noise, 0.2f),
    ZV_GROUPINFO("_YAW_M_NSE", 7, ZV_VisualOdom, _yaw_noise, 0.2f),
    ZV_GROUPINFO("_QUAL_MIN", 8, ZV_VisualOdom, _quality_min, 0),
    ZV_GROUPEND,
};

ZV_VisualOdom::ZV_VisualOdom()
{
    // The first object becomes the singleton; a later one is still usable but is not reachable
    // through get_singleton().
    if (_singleton == nullptr) {
        _singleton = this;
    }
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_VisualOdom::~ZV_VisualOdom()
{
    delete _driver;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_VisualOdom::set_hooks(ZV_VisualOdom_Hooks *hooks)
{
    // Null selects the shared default object, so _hooks can be used without a test. The caller
    // keeps ownership of its hooks, which must outlive their use here.
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

void ZV_VisualOdom::init()
{
    // The driver is created once. Calling again after a failed or skipped creation tries anew, but
    // a change of TYPE does not replace an existing driver.
    if (_driver != nullptr) {
        return;
    }
    switch (get_type()) {
    case VisualOdom_Type::MAV:
        _driver = new ZV_VisualOdom_MAV(*this);
        break;
    case VisualOdom_Type::IntelT265:
        _driver = new ZV_VisualOdom_IntelT265(*this, false);
        break;
    // VOXL shares the T265 driver; the flag tells it which of the two it serves.
    case VisualOdom_Type::VOXL:
        _driver = new ZV_VisualOdom_IntelT265(*this, true);
        break;
    case VisualOdom_Type::None:
    default:
        break;
    }
}

bool ZV_VisualOdom::healthy() const
{
    return enabled() && _driver != nullptr && _driver->healthy();
}

void ZV_VisualOdom::handle_vision_position_delta_msg(const mavlink_message_t &msg)
{
    if (!enabled() || _driver == nullptr) {
        return;
    }
    mavlink_vision_position_delta_t packet;
    mavlink_msg_vision_position_delta_decode(&msg, &packet);

    Vector3f angle_delta(packet.angle_delta[0], packet.angle_delta[1], packet.angle_delta[2]);
    Vector3f position_delta(packet.position_delta[0], packet.position_delta[1], packet.position_delta[2]);
    // Both deltas need the same rotation, since they describe one movement in the sensor's axes
    // and the hook expects the body frame.
    angle_delta.rotate(get_orientation());
    position_delta.rotate(get_orientation());

    const uint32_t now_ms = ZV_HAL::millis();
    // This message does not pass through the driver's own handlers, so the time is set here;
    // without it, a sender of deltas alone would never count as healthy.
    _driver->set_last_update_ms(now_ms);
    // Microseconds to seconds: 20000 becomes 0.02.
    const float time_delta_s = float(packet.time_delta_usec) * 1.0e-6f;
    _hooks->ahrs_write_body_frame_odom(packet.confidence, position_delta, angle_delta, time_delta_s, now_ms,
                                       get_delay_ms(), get_pos_offset());
    if (_hooks->should_log()) {
        const log_VisualOdom pkt{LOG_PACKET_HEADER_INIT(LOG_VISUALODOM_MSG), ZV_HAL::micros64(),
                                 time_delta_s,     angle_delta.x,    angle_delta.y,      angle_delta.z,
                                 position_delta.x, position_delta.y, position_delta.z,   packet.confidence};
        _hooks->write_log_record(&pkt, sizeof(pkt));
    }
}

void ZV_VisualOdom::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         float roll, float pitch, float yaw, float posErr, float angErr,
                                         uint8_t reset_counter, int8_t quality)
{
    // Converting to a quaternion here lets the drivers implement a single form of pose.
    Quaternion attitude;
    attitude.from_euler(roll, pitch, yaw);
    handle_pose_estimate(remote_time_us, time_ms, x, y, z, attitude, posErr, angErr, reset_counter, quality);
}

void ZV_VisualOdom::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                         const Quaternion &attitude, float posErr, float angErr,
                                         uint8_t reset_counter, int8_t quality)
{
    if (!enabled() || _driver == nullptr) {
        return;
    }
    _driver->handle_pose_estimate(remote_time_us, time_ms, x, y, z, attitude, posErr, angErr, reset_counter,
                                  quality);
}

void ZV_VisualOdom::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                                 uint8_t reset_counter, int8_t quality)
{
    if (!enabled() || _driver == nullptr) {
        return;
    }
    _driver->handle_vision_speed_estimate(remote_time_us, time_ms, vel, reset_counter, quality);
}

void ZV_VisualOdom::request_align_yaw_to_ahrs()
{
    if (enabled() && _driver != nullptr) {
        _driver->request_align_yaw_to_ahrs();
    }
}

void ZV_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z)
{
    if (enabled() && _driver != nullptr) {
        _driver->align_position_to_ahrs(align_xy, align_z);
    }
}

bool ZV_VisualOdom::pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const
{
    // Odometry that is switched off must not block arming, so this passes and leaves the message
    // buffer untouched.
    if (!enabled()) {
        return true;
    }
    // Tested before healthy(), which is also false without a driver and would replace this message
    // with a less specific one.
    if (_driver == nullptr) {
        snprintf(failure_msg, failure_msg_len, "out of memory");
        return false;
    }
    if (!healthy()) {
        snprintf(failure_msg, failure_msg_len, "not healthy");
        return false;
    }
    // Only a driver with recent data gets to run its own checks, and it writes its own failure
    // text.
    return _driver->pre_arm_check(failure_msg, failure_msg_len);
}

namespace ZV {
ZV_VisualOdom *visualodom()
{
    return ZV_VisualOdom::get_singleton();
}
} // namespace ZV
