/*
 * Waits in flight for a good enough yaw estimate, then makes one fixed-yaw compass calibration
 * from it and switches learning off. Each update() call works through its conditions and returns
 * at the first that fails, so it must be called repeatedly. Success is stored as learn type 0,
 * which makes every later call return at once.
 */
#include "sensors/compass/CompassLearn.h"

#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"
#include "sensors/compass/Compass.h"

namespace {
constexpr int8_t LEARN_INFLIGHT = 3;
constexpr uint32_t MIN_FLYING_MS = 3000;
constexpr float MAX_PITCH_DEG = 50.0f;
// Five degrees, squared, in radians.
constexpr float MAX_YAW_VARIANCE = 0.007615435f;
constexpr uint8_t MAX_CLIPS = 1;
constexpr uint8_t MAV_SEVERITY_INFO = 6;
} // namespace

CompassLearn::CompassLearn(Compass &compass) : _compass(compass)
{
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "CompassLearn: Initialised");
}

void CompassLearn::update()
{
    ZV_Compass_Hooks &hooks = _compass.hooks();
    if (_compass.get_learn_type() != LEARN_INFLIGHT || !hal.util->get_soft_armed() ||
        hooks.flying_time_ms() < MIN_FLYING_MS) {
        return;
    }
    float yaw;
    float yaw_variance;
    uint8_t clips;
    float roll;
    float pitch;
    if (!hooks.ahrs_roll_pitch(roll, pitch) || fabsf(pitch) > radians(MAX_PITCH_DEG)) {
        return;
    }
    if (!hooks.yaw_estimate(yaw, yaw_variance, clips)) {
        return;
    }
    hooks.set_compass_cal_running(true);
    // A near-zero variance is refused as well as a large one. A 4 degree error (0.0049) passes, a
    // 6 degree one (0.011) does not.
    if (yaw_variance < FLT_EPSILON || yaw_variance >= MAX_YAW_VARIANCE || clips > MAX_CLIPS) {
        return;
    }
    if (_compass.mag_cal_fixed_yaw(degrees(yaw), 7, 0.0f, 0.0f, true) == 0) {
        hooks.set_compass_cal_running(false);
        _compass.set_learn_type(0, true);
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "CompassLearn: Finished");
    }
}
