#pragma once

#include <stdint.h>

#include "core/hal/RCOutput.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"
#include "core/servo/SRV_Channel.h"
#include "core/servo/ZV_BLHeli.h"
#include "core/servo/ZV_SBusOut.h"

/*
 * The 16 servo outputs and the output functions mapped onto them. Producers set a scaled
 * value (or a width) per function; calc_pwm turns the scaled values into widths and
 * output_ch_all writes them to the board's outputs. Also the SBUS output writer and the ESC
 * pass-through and serial telemetry.
 */
class SRV_Channels {
public:
    static constexpr uint8_t NUM_SERVO_CHANNELS = 16;
    static constexpr uint16_t NUM_FUNCTIONS = SRV_Channel::k_nr_aux_servo_functions;

    SRV_Channels();
    SRV_Channels(const SRV_Channels &) = delete;
    SRV_Channels &operator=(const SRV_Channels &) = delete;

    static SRV_Channels *get_singleton() { return _singleton; }
    // Channel i (0..15), or null (also before the set exists).
    static SRV_Channel *srv_channel(uint8_t i);

    static void set_output_scaled(SRV_Channel::Aux_servo_function_t function, float value);
    static float get_output_scaled(SRV_Channel::Aux_servo_function_t function);
    // False when no channel has the function; else sets and outputs every such channel.
    static bool set_output_pwm(SRV_Channel::Aux_servo_function_t function, uint16_t value);
    static void constrain_pwm(SRV_Channel::Aux_servo_function_t function);
    static void set_output_limit(SRV_Channel::Aux_servo_function_t function, SRV_Channel::Limit limit);
    static void set_angle(SRV_Channel::Aux_servo_function_t function, uint16_t angle);
    static void set_range(SRV_Channel::Aux_servo_function_t function, uint16_t range);
    static void set_default_function(uint8_t chan, SRV_Channel::Aux_servo_function_t function);

    static bool function_assigned(SRV_Channel::Aux_servo_function_t function);
    static bool find_channel(SRV_Channel::Aux_servo_function_t function, uint8_t &chan);
    static uint32_t get_output_channel_mask(SRV_Channel::Aux_servo_function_t function);
    static bool get_output_pwm(SRV_Channel::Aux_servo_function_t function, uint16_t &value);
    static SRV_Channel::Aux_servo_function_t channel_function(uint8_t channel);
    static bool is_GPIO(uint8_t channel);

    static void enable_aux_servos();
    static void update_aux_servo_function();
    static void calc_pwm();
    static void output_ch_all();
    void init(uint32_t motor_mask = 0, ZV_HAL::RCOutput::output_mode mode = ZV_HAL::RCOutput::MODE_PWM_NONE);
    // The main loop's rate, for the DShot rate that init sets (50 Hz until told).
    static void set_loop_rate_hz(uint16_t hz) { _loop_rate_hz = hz; }

    static void set_digital_outputs(uint32_t digital_mask, uint32_t reversible_mask);
    static uint32_t get_digital_mask() { return _digital_mask; }
    static uint32_t get_reversible_mask() { return _reversible_mask; }
    static uint32_t get_disabled_mask() { return _disabled_mask; }
    // Outputs left alone by output_ch_all, e.g. while the ESC pass-through drives them.
    static void set_disabled_channel_mask(uint32_t mask) { _disabled_mask = mask; }
    static ZV_BLHeli *blheli() { return _singleton != nullptr ? &_singleton->_blheli : nullptr; }

    static void cork();
    static void push();
    static void zero_rc_outputs();

    static void set_emergency_stop(bool state);
    static bool get_emergency_stop() { return _emergency_stop; }
    static void set_disabled_passthrough(bool disable) { _disabled_passthrough = disable; }

    // The logger's event record (54 stop, 55 resume), when logging is on.
    using EventLogFn = void (*)(uint8_t event_id);
    static void set_event_logger(EventLogFn fn) { _event_logger = fn; }
    // The CAN bus driver that takes the outputs at every push, when there is one.
    using BusOutputFn = void (*)();
    static void set_bus_output(BusOutputFn fn) { _bus_output = fn; }

    // Widths set directly, which calc_pwm leaves alone.
    static bool have_pwm(uint8_t chan) { return chan < 32 && (_have_pwm_mask & (1u << chan)) != 0; }
    static void mark_have_pwm(uint8_t chan)
    {
        if (chan < 32) {
            _have_pwm_mask |= 1u << chan;
        }
    }

    static const ZV_Param::GroupInfo var_info[];

private:
    struct FunctionSlot {
        uint32_t channel_mask;
        float output_scaled;
    };

    static constexpr uint8_t EVENT_MOTORS_EMERGENCY_STOPPED = 54;
    static constexpr uint8_t EVENT_MOTORS_EMERGENCY_STOP_CLEARED = 55;

    static SRV_Channels *_singleton;
    static SRV_Channel *_channels;
    static FunctionSlot _functions[NUM_FUNCTIONS];
    static uint32_t _function_mask[(NUM_FUNCTIONS + 31) / 32];
    static uint32_t _invalid_mask;
    static uint32_t _have_pwm_mask;
    static uint32_t _disabled_mask;
    static uint32_t _digital_mask;
    static uint32_t _reversible_mask;
    static bool _initialised;
    static bool _emergency_stop;
    static bool _disabled_passthrough;
    static uint16_t _loop_rate_hz;
    static EventLogFn _event_logger;
    static BusOutputFn _bus_output;

    SRV_Channel _obj_channels[NUM_SERVO_CHANNELS];
    ZV_SBusOut _sbus_out;
    ZV_BLHeli _blheli;
    ZV_Int8 _auto_trim;
    ZV_Int16 _default_rate;
    ZV_Int8 _dshot_rate;
    ZV_Int8 _dshot_esc_type;
    ZV_Int32 _gpio_mask;
    ZV_Int32 _rc_fs_mask;
    HAL_Semaphore _sem;

    static void function_mask_set(uint16_t function);
    static bool function_mask_get(uint16_t function);
    static void output_ch(SRV_Channel &c);
    static uint16_t passthrough_width(SRV_Channel &c, uint8_t from, bool mapped);
};
