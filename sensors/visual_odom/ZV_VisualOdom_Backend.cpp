/*
 * Services shared by the vision drivers: a freshness test, tracking of sender resets, limits on
 * reported errors, and log records for pose and velocity. The limits and the hooks come from the
 * front end, which must therefore outlive the driver. Logging goes through those hooks and costs
 * little when they decline it.
 */
#include "sensors/visual_odom/ZV_VisualOdom_Backend.h"

#include "core/common/LogPacketHeader.h"
#include "core/hal/system.h"
#include "core/math/zv_math.h"

namespace {
constexpr uint8_t LOG_VISUALPOS_MSG = 168;
constexpr uint8_t LOG_VISUALVEL_MSG = 169;
constexpr float POS_ERR_MAX = 100.0f;
constexpr float ANG_ERR_MAX = 1.5f;

// Copied to the log byte for byte, so packing matters: without it the compiler could insert
// padding and shift the fields. Values are filled in by position, in this order.
struct __attribute__((packed)) log_VisualPosition {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float pos_x;
    float pos_y;
    float pos_z;
    float roll;  // deg
    float pitch; // deg
    float yaw;   // deg, 0..360
    float pos_err;
    float ang_err;
    uint8_t reset_counter;
    uint8_t ignored;
    int8_t quality;
};

struct __attribute__((packed)) log_VisualVelocity {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float vel_x;
    float vel_y;
    float vel_z;
    float vel_err;
    uint8_t reset_counter;
    uint8_t ignored;
    int8_t quality;
};
} // namespace

ZV_VisualOdom_Backend::ZV_VisualOdom_Backend(ZV_VisualOdom &frontend) : _frontend(frontend) {}

bool ZV_VisualOdom_Backend::healthy() const
{
    // Zero stands for no update yet. Without that test, a driver with no data would look healthy
    // 120 ms after boot, as 120 - 0 is below 300.
    return _last_update_ms != 0 && ZV_HAL::millis() - _last_update_ms < ZV_VisualOdom::HEALTHY_MS;
}

uint32_t ZV_VisualOdom_Backend::get_reset_timestamp_ms(uint8_t reset_ctr)
{
    // Any difference counts as a reset, including a wrap from 255 to 0. If the counter goes from 3
    // to 4 at 5000 ms, this returns 5000 until it changes again.
    if (reset_ctr != _last_reset_counter) {
        _last_reset_counter = reset_ctr;
        _reset_timestamp_ms = ZV_HAL::millis();
    }
    return _reset_timestamp_ms;
}

float ZV_VisualOdom_Backend::constrain_pos_err(float posErr) const
{
    // The noise setting is the floor, so a sender cannot claim more accuracy than configured: with
    // 0.2 set, 0.05 becomes 0.2, and 250 is cut to 100.
    return constrain_float(posErr, _frontend.get_pos_noise(), POS_ERR_MAX);
}

float ZV_VisualOdom_Backend::constrain_ang_err(float angErr) const
{
    // Same scheme with the yaw noise as the floor: at 0.2, a report of 0.05 becomes 0.2 and 3.0
    // becomes 1.5.
    return constrain_float(angErr, _frontend.get_yaw_noise(), ANG_ERR_MAX);
}

void ZV_VisualOdom_Backend::log_pose(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &pos,
                                     const Quaternion &att, float posErr, float angErr, uint8_t reset_counter,
                                     bool ignored, int8_t quality) const
{
    ZV_VisualOdom_Hooks &hooks = _frontend.hooks();
    // Asked first, so the conversion to Euler angles is skipped when nothing is logged.
    if (!hooks.should_log()) {
        return;
    }
    float roll, pitch, yaw;
    att.to_euler(roll, pitch, yaw);
    // Angles are logged in degrees, and only yaw is wrapped: -90 is written as 270, while roll and
    // pitch keep their sign.
    const log_VisualPosition pkt{LOG_PACKET_HEADER_INIT(LOG_VISUALPOS_MSG),
                                 ZV_HAL::micros64(),
                                 remote_time_us,
                                 time_ms,
                                 pos.x,
                                 pos.y,
                                 pos.z,
                                 degrees(roll),
                                 degrees(pitch),
                                 wrap_360(degrees(yaw)),
                                 posErr,
                                 angErr,
                                 reset_counter,
                                 uint8_t(ignored ? 1 : 0),
                                 quality};
    hooks.write_log_record(&pkt, sizeof(pkt));
}

void ZV_VisualOdom_Backend::log_velocity(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                         uint8_t reset_counter, bool ignored, int8_t quality) const
{
    ZV_VisualOdom_Hooks &hooks = _frontend.hooks();
    if (!hooks.should_log()) {
        return;
    }
    // The error field holds the configured velocity noise, since no error is passed in with a
    // velocity sample.
    const log_VisualVelocity pkt{LOG_PACKET_HEADER_INIT(LOG_VISUALVEL_MSG),
                                 ZV_HAL::micros64(),
                                 remote_time_us,
                                 time_ms,
                                 vel.x,
                                 vel.y,
                                 vel.z,
                                 _frontend.get_vel_noise(),
                                 reset_counter,
                                 uint8_t(ignored ? 1 : 0),
                                 quality};
    hooks.write_log_record(&pkt, sizeof(pkt));
}
