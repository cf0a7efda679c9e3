#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * One RC input channel: the receiver's (or a ground-station override's) pulse width scaled to
 * an angle or a range, switch positions, and the auxiliary function assigned by RCn_OPTION.
 */
class RC_Channel {
public:
    enum class ControlType : uint8_t { ANGLE = 0, RANGE = 1 };
    enum class AuxSwitchPos : uint8_t { LOW = 0, MIDDLE = 1, HIGH = 2 };
    enum class AuxFuncTriggerSource : uint8_t { INIT = 0, RC = 1, BUTTON = 2, MAVLINK = 3, MISSION = 4, SCRIPTING = 5 };

    // RCn_OPTION values with a meaning here.
    enum class AUX_FUNC : uint16_t {
        DO_NOTHING = 0,
        CAMERA_TRIGGER = 9,
        FENCE = 11,
        RESETTOARMEDYAW = 15,
        MISSION_RESET = 24,
        RELAY = 28,
        LOST_VEHICLE_SOUND = 30,
        MOTOR_ESTOP = 31,
        RELAY2 = 34,
        RELAY3 = 35,
        RELAY4 = 36,
        AVOID_PROXIMITY = 40,
        RC_OVERRIDE_ENABLE = 46,
        CLEAR_WP = 58,
        COMPASS_LEARN = 62,
        GPS_DISABLE = 65,
        RELAY5 = 66,
        RELAY6 = 67,
        VISODOM_ALIGN = 80,
        DISARM = 81,
        EKF_SOURCE_SET = 90,
        CAMERA_MODE_TOGGLE = 102,
        EKF_LANE_SWITCH = 103,
        EKF_YAW_RESET = 104,
        GPS_DISABLE_YAW = 105,
        DISABLE_AIRSPEED_USE = 106,
        ARM_DISARM_AIRMODE = 153,
        OPTFLOW_CAL = 158,
        PAUSE_LOGGING = 164,
        ARM_EMERGENCY_STOP = 165,
        CAMERA_REC_VIDEO = 166,
        CAMERA_ZOOM = 167,
        CAMERA_MANUAL_FOCUS = 168,
        CAMERA_AUTO_FOCUS = 169,
        MAG_CAL = 171,
        BATTERY_MPPT_ENABLE = 172,
        CAMERA_IMAGE_TRACKING = 174,
    };

    // Pulses outside this window are not switch readings.
    static constexpr uint16_t SWITCH_INVALID_LOW = 800;
    static constexpr uint16_t SWITCH_INVALID_HIGH = 2200;
    static constexpr uint32_t SWITCH_DEBOUNCE_MS = 200;

    RC_Channel();
    RC_Channel(const RC_Channel &) = delete;
    RC_Channel &operator=(const RC_Channel &) = delete;

    // The vehicle's own forms; the base versions are kept by this vehicle.
    virtual void init_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos);
    virtual bool do_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos);
    virtual void mode_switch_changed(int8_t new_pos) {}

    void set_angle(uint16_t angle);
    void set_range(uint16_t high);
    void set_default_dead_zone(int16_t dz) { _dead_zone.set_default(dz); }
    bool is_range() const { return _type_in == ControlType::RANGE; }

    // Reads the override or receiver pulse into radio_in and scales it; false with neither.
    bool update();

    int16_t pwm_to_angle() const;
    int16_t pwm_to_angle_dz(uint16_t dead_zone) const;
    int16_t pwm_to_angle_dz_trim(uint16_t dead_zone, uint16_t trim) const;
    int16_t pwm_to_range() const;
    int16_t pwm_to_range_dz(uint16_t dead_zone) const;
    float norm_input_dz() const;
    float norm_input_ignore_trim() const;
    uint8_t percent_input() const;

    void set_override(uint16_t v, uint32_t timestamp_ms);
    void clear_override();
    bool has_override() const;

    // false for an invalid pulse, leaving pos alone.
    bool read_3pos_switch(AuxSwitchPos &ret) const;
    // Six positions; false while the pulse is invalid or not yet stable for 200 ms.
    bool read_6pos_switch(int8_t &position);
    AuxSwitchPos get_aux_switch_pos() const;

    void init_aux();
    // The debounced six-position reading, -1 before the first.
    int8_t switch_position() const { return _current_position; }
    // Forgets the debounced switch position.
    void reset_switch_position()
    {
        _current_position = -1;
        _new_position = -1;
    }
    bool run_aux_function(AUX_FUNC ch_option, AuxSwitchPos pos, AuxFuncTriggerSource source);

    uint16_t get_radio_in() const { return _radio_in; }
    void set_radio_in(uint16_t val) { _radio_in = val; }
    int16_t get_control_in() const { return _control_in; }
    void set_control_in(int16_t val) { _control_in = val; }
    int16_t get_radio_min() const { return _radio_min.get(); }
    int16_t get_radio_max() const { return _radio_max.get(); }
    int16_t get_radio_trim() const { return _radio_trim.get(); }
    bool get_reverse() const { return _reversed.get() != 0; }
    int16_t get_dead_zone() const { return _dead_zone.get(); }
    uint16_t get_override_value() const { return _override_value; }
    AUX_FUNC option() const { return AUX_FUNC(_option.get()); }
    ZV_Int16 &option_param() { return _option; }
    void set_ch_in(uint8_t ch) { _ch_in = ch; }
    uint8_t ch() const { return _ch_in; }

    static const ZV_Param::GroupInfo var_info[];

protected:
    ZV_Int16 _radio_min;
    ZV_Int16 _radio_trim;
    ZV_Int16 _radio_max;
    ZV_Int8 _reversed;
    ZV_Int16 _dead_zone;
    ZV_Int16 _option;

private:
    uint16_t _radio_in = 0;
    int16_t _control_in = 0;
    ControlType _type_in = ControlType::ANGLE;
    int16_t _high_in = 0;
    uint8_t _ch_in = 0;
    uint16_t _override_value = 0;
    uint32_t _last_override_time = 0;

    int8_t _current_position = -1;
    int8_t _new_position = -1;
    uint32_t _last_edge_time_ms = 0;

    int16_t reverse_sign() const { return get_reverse() ? -1 : 1; }
    uint16_t clamped_input() const;
    bool switch_pulse_valid() const;
    void relay_aux(uint8_t instance, AuxSwitchPos pos);
};
