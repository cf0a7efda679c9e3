/*
 * The pointing modes. Once per tracking pass, while the servos are armed, the current mode
 * decides where the antenna points and hands that to the pan and tilt laws, or drives the
 * two outputs itself.
 */
#pragma once

#include <stdint.h>

#include "core/frame/ModeReason.h"
#include "core/math/quaternion.h"
#include "lib/mavlink/mavlink.h"

class Vanemast;

// Reasons of this vehicle's own mode changes, besides the frame's.
constexpr ModeReason MODE_REASON_GCS_COMMAND = ModeReason(2);
constexpr ModeReason MODE_REASON_SERVO_TEST = ModeReason(30);
// A mode asked for by the radio over MAVlite.
constexpr ModeReason MODE_REASON_FRSKY_COMMAND = ModeReason(42);
// The mode as it stands when a log starts.
constexpr ModeReason MODE_REASON_INITIALISED = ModeReason(26);

class Mode {
public:
    enum class Number : uint8_t {
        MANUAL = 0,
        STOP = 1,
        SCAN = 2,
        SERVO_TEST = 3,
        GUIDED = 4,
        AUTO = 10,
        INITIALISING = 16,
    };

    explicit Mode(Vanemast &vehicle) : _vehicle(vehicle) {}
    Mode(const Mode &) = delete;
    Mode &operator=(const Mode &) = delete;

    virtual Number number() const = 0;
    virtual bool requires_armed_servos() const = 0;
    virtual void update() = 0;

    // Follows the pointing solution (bearing and pitch, with trims and limits).
    void update_auto();
    // Sweeps bearing and pitch, then follows them.
    void update_scan();
    // Stores the body-frame errors the laws work on; pitch and yaw are earth-frame centidegrees.
    void calc_angle_error(float pitch, float yaw, bool reversed);
    // True when the pan axis should go the long way round to the bearing.
    bool get_ef_yaw_direction();

protected:
    Vanemast &_vehicle;
};

class ModeManual : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::MANUAL; }
    bool requires_armed_servos() const override { return true; }
    void update() override;
};

class ModeStop : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::STOP; }
    bool requires_armed_servos() const override { return false; }
    void update() override {}
};

class ModeScan : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::SCAN; }
    bool requires_armed_servos() const override { return true; }
    void update() override { update_scan(); }
};

class ModeServoTest : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::SERVO_TEST; }
    bool requires_armed_servos() const override { return true; }
    void update() override {}

    // Channel 1 is the pan output, 2 the tilt output; false for any other.
    bool set_servo(uint8_t servo_num, uint16_t pwm);
};

class ModeGuided : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::GUIDED; }
    bool requires_armed_servos() const override { return true; }
    void update() override;

    // Whether a SET_ATTITUDE_TARGET may become the target for a system of id own_sysid.
    static bool attitude_target_acceptable(const mavlink_set_attitude_target_t &packet, uint8_t own_sysid);
    void set_angle(const Quaternion &attitude, bool use_yaw_rate, float yaw_rate_rads);
    const Quaternion &target_attitude() const { return _target_attitude; }

private:
    Quaternion _target_attitude;
    bool _use_yaw_rate = false;
    float _yaw_rate_rads = 0.0f;
    uint32_t _last_debug_ms = 0;
};

class ModeAuto : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::AUTO; }
    bool requires_armed_servos() const override { return true; }
    void update() override;
};

class ModeInitialising : public Mode {
public:
    using Mode::Mode;
    Number number() const override { return Number::INITIALISING; }
    bool requires_armed_servos() const override { return false; }
    void update() override {}
};
