#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * One servo output: its SERVOn_ limits, reversal and function, and the conversion of the
 * function's scaled value into the pulse width it sends.
 */
class SRV_Channel {
public:
    enum Aux_servo_function_t : int16_t {
        k_GPIO = -1,
        k_none = 0,
        k_manual = 1,
        k_motor1 = 33,
        k_motor8 = 40,
        k_rcin1 = 51,
        k_rcin16 = 66,
        k_throttle = 70,
        k_tracker_yaw = 71,
        k_tracker_pitch = 72,
        k_motor9 = 82,
        k_motor12 = 85,
        k_LED_neopixel1 = 120,
        k_LED_neopixel4 = 123,
        k_ProfiLED_1 = 129,
        k_ProfiLED_Clock = 132,
        k_min = 134,
        k_trim = 135,
        k_max = 136,
        k_alarm = 138,
        k_alarm_inverted = 139,
        k_rcin1_mapped = 140,
        k_rcin16_mapped = 155,
        k_nr_aux_servo_functions = 156,
    };

    // Fixed outputs of set_output_limit.
    enum class Limit : uint8_t { TRIM = 0, MIN = 1, MAX = 2, ZERO_PWM = 3 };

    SRV_Channel();
    SRV_Channel(const SRV_Channel &) = delete;
    SRV_Channel &operator=(const SRV_Channel &) = delete;

    // Output types: an angle of +-angle, or a range of 0..high.
    void set_angle(int16_t angle);
    void set_range(uint16_t high);
    bool is_angle_type() const { return (_type_flags & TYPE_ANGLE) != 0; }
    bool type_setup() const { return (_type_flags & TYPE_SETUP) != 0; }

    uint16_t pwm_from_range(float scaled_value) const;
    uint16_t pwm_from_angle(float scaled_value) const;
    uint16_t pwm_from_scaled_value(float scaled_value) const;
    // output_pwm from the scaled value, unless a width was set directly.
    void calc_pwm(float output_scaled);

    // Sets the width directly; calc_pwm keeps it until the function's scaled value is set.
    void set_output_pwm(uint16_t pwm);
    uint16_t get_output_pwm() const { return _output_pwm; }

    uint16_t get_output_min() const { return uint16_t(_servo_min.get()); }
    uint16_t get_output_max() const { return uint16_t(_servo_max.get()); }
    uint16_t get_trim() const { return uint16_t(_servo_trim.get()); }
    bool get_reversed() const { return _reversed.get() != 0; }
    Aux_servo_function_t get_function() const { return Aux_servo_function_t(_function.get()); }
    uint8_t ch_num() const { return _ch_num; }
    uint16_t high_out() const { return _high_out; }

    // Limits set and made their defaults (digital outputs).
    void set_and_default_min(uint16_t v) { _servo_min.set_and_default(int16_t(v)); }
    void set_and_default_max(uint16_t v) { _servo_max.set_and_default(int16_t(v)); }
    void set_and_default_trim(uint16_t v) { _servo_trim.set_and_default(int16_t(v)); }
    void set_output_min(uint16_t v) { _servo_min.set(int16_t(v)); }
    void set_output_max(uint16_t v) { _servo_max.set(int16_t(v)); }
    void set_trim(uint16_t v) { _servo_trim.set(int16_t(v)); }
    void set_reversed(bool r) { _reversed.set(r ? 1 : 0); }
    void set_function(int16_t f) { _function.set(f); }

    static bool valid_function(int16_t function) { return function >= 0 && function < k_nr_aux_servo_functions; }
    static bool is_motor(int16_t function);
    // Functions an emergency stop forces to zero.
    static bool should_e_stop(int16_t function);

    static const ZV_Param::GroupInfo var_info[];

private:
    friend class SRV_Channels;

    static constexpr uint8_t TYPE_ANGLE = 1u << 0;
    static constexpr uint8_t TYPE_SETUP = 1u << 1;

    ZV_Int16 _servo_min;
    ZV_Int16 _servo_max;
    ZV_Int16 _servo_trim;
    ZV_Int8 _reversed;
    ZV_Int16 _function;

    uint16_t _output_pwm = 0;
    uint8_t _ch_num = 0;
    uint8_t _type_flags = 0;
    uint16_t _high_out = 0;
    int16_t _previous_radio_in = 0;
    bool _override_active = false;

    // The output type a function brings, the first time it is seen.
    void aux_servo_function_setup();
};
