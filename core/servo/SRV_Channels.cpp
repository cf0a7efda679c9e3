/*
 * Maps output functions onto the servo channels and carries their values to the board. Callers
 * store a scaled value per function; calc_pwm turns it into a width for each channel with that
 * function, and output_ch_all sends the widths, replacing those of pass-through functions with RC
 * input. The map from function to channels is rebuilt by update_aux_servo_function, which the
 * lookups run on first use. Nearly all state is static and shared by the whole program, while the
 * parameters belong to the one constructed object, so work that reads them needs the constructor
 * to have run.
 */
#include "core/servo/SRV_Channels.h"

#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "core/rc/RC_Channels.h"

SRV_Channels *SRV_Channels::_singleton;
SRV_Channels::BusOutputFn SRV_Channels::_bus_output;
SRV_Channel *SRV_Channels::_channels;
SRV_Channels::FunctionSlot SRV_Channels::_functions[SRV_Channels::NUM_FUNCTIONS];
uint32_t SRV_Channels::_function_mask[(SRV_Channels::NUM_FUNCTIONS + 31) / 32];
uint32_t SRV_Channels::_invalid_mask;
// All bits start set, so calc_pwm leaves each channel's width alone until set_output_scaled clears
// the bits of the channels that carry its function.
uint32_t SRV_Channels::_have_pwm_mask = 0xFFFFFFFFu;
uint32_t SRV_Channels::_disabled_mask;
uint32_t SRV_Channels::_digital_mask;
uint32_t SRV_Channels::_reversible_mask;
bool SRV_Channels::_initialised;
bool SRV_Channels::_emergency_stop;
bool SRV_Channels::_disabled_passthrough;
uint16_t SRV_Channels::_loop_rate_hz = 50;
SRV_Channels::EventLogFn SRV_Channels::_event_logger;

namespace {

// Line reported with the internal error of a function bit out of range.
constexpr uint16_t BITMASK_RANGE_LINE = 58;

} // namespace

// Parameter numbers count from 1 and array slots from 0: n = 3 names the group "3_" and binds it
// to _obj_channels[2]. The same n is the group's index.
#define SRV_CHANNEL_SUBGROUP(n) ZV_SUBGROUPINFO(_obj_channels[n - 1], #n "_", n, SRV_Channels, SRV_Channel)

const ZV_Param::GroupInfo SRV_Channels::var_info[] = {
    SRV_CHANNEL_SUBGROUP(1),
    SRV_CHANNEL_SUBGROUP(2),
    SRV_CHANNEL_SUBGROUP(3),
    SRV_CHANNEL_SUBGROUP(4),
    SRV_CHANNEL_SUBGROUP(5),
    SRV_CHANNEL_SUBGROUP(6),
    SRV_CHANNEL_SUBGROUP(7),
    SRV_CHANNEL_SUBGROUP(8),
    SRV_CHANNEL_SUBGROUP(9),
    SRV_CHANNEL_SUBGROUP(10),
    SRV_CHANNEL_SUBGROUP(11),
    SRV_CHANNEL_SUBGROUP(12),
    SRV_CHANNEL_SUBGROUP(13),
    SRV_CHANNEL_SUBGROUP(14),
    SRV_CHANNEL_SUBGROUP(15),
    SRV_CHANNEL_SUBGROUP(16),
    ZV_GROUPINFO("_AUTO_TRIM", 17, SRV_Channels, _auto_trim, 0),
    ZV_GROUPINFO("_RATE", 18, SRV_Channels, _default_rate, 50),
    ZV_SUBGROUPINFO(_sbus_out, "_SBUS_", 19, SRV_Channels, ZV_SBusOut),
    ZV_SUBGROUPINFO(_blheli, "_BLH_", 20, SRV_Channels, ZV_BLHeli),
    ZV_GROUPINFO("_DSHOT_RATE", 21, SRV_Channels, _dshot_rate, 0),
    ZV_GROUPINFO("_DSHOT_ESC", 22, SRV_Channels, _dshot_esc_type, 0),
    ZV_GROUPINFO("_GPIO_MASK", 23, SRV_Channels, _gpio_mask, 0),
    ZV_GROUPINFO("_RC_FS_MSK", 24, SRV_Channels, _rc_fs_mask, 0),
    ZV_GROUPEND,
};

#undef SRV_CHANNEL_SUBGROUP

SRV_Channels::SRV_Channels()
{
    // The static methods reach the channels through _channels and the parameters through
    // _singleton. Both are set here together, so a non-null _channels also means that _singleton
    // can be used.
    _singleton = this;
    _channels = _obj_channels;
    ZV_Param::setup_object_defaults(this, var_info);
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        _obj_channels[i]._ch_num = i;
    }
    _have_pwm_mask = 0xFFFFFFFFu;
    _initialised = false;
}

SRV_Channel *SRV_Channels::srv_channel(uint8_t i)
{
    // The pointer test comes first because static callers may ask before the object is
    // constructed. Callers must handle null both then and for i of 16 or more.
    return _channels != nullptr && i < NUM_SERVO_CHANNELS ? &_channels[i] : nullptr;
}

void SRV_Channels::function_mask_set(uint16_t function)
{
    // One bit per function: 156 functions need (156 + 31) / 32 = 5 words. Function 70 lands in
    // word 2, bit 6. A number past the end is reported and dropped, since it would index beyond
    // the array.
    if (function >= NUM_FUNCTIONS) {
        ZV::internalerror().error(ZV_InternalError::error_t::bitmask_range, BITMASK_RANGE_LINE);
        return;
    }
    _function_mask[function / 32] |= 1u << (function % 32);
}

bool SRV_Channels::function_mask_get(uint16_t function)
{
    return function < NUM_FUNCTIONS && (_function_mask[function / 32] & (1u << (function % 32))) != 0;
}

void SRV_Channels::set_output_scaled(SRV_Channel::Aux_servo_function_t function, float value)
{
    if (!SRV_Channel::valid_function(function)) {
        return;
    }
    // The value is stored once per function, not per channel. Clearing the have-pwm bits hands
    // those channels back to calc_pwm: for a function on channels 0 and 3 the mask is 0b1001, and
    // both lose any directly set width at the next calculation. The mask is filled by
    // update_aux_servo_function, so before that runs no bit is cleared.
    _functions[function].output_scaled = value;
    _have_pwm_mask &= ~_functions[function].channel_mask;
}

float SRV_Channels::get_output_scaled(SRV_Channel::Aux_servo_function_t function)
{
    return SRV_Channel::valid_function(function) ? _functions[function].output_scaled : 0.0f;
}

bool SRV_Channels::set_output_pwm(SRV_Channel::Aux_servo_function_t function, uint16_t value)
{
    // This check also builds the function map if needed, and its true result implies that
    // _channels is set, so the loop needs no null test. Each match is written out at once through
    // output_ch, without waiting for output_ch_all.
    if (!function_assigned(function)) {
        return false;
    }
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        if (c.get_function() == function) {
            c.set_output_pwm(value);
            output_ch(c);
        }
    }
    return true;
}

void SRV_Channels::constrain_pwm(SRV_Channel::Aux_servo_function_t function)
{
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        if (c.get_function() != function) {
            continue;
        }
        // Limits and width are compared as signed 32-bit values. With limits 1100 and 1900, a
        // width of 2100 becomes 1900. Only the stored width changes; the output sees it at the
        // next output_ch.
        const int32_t lo = c._servo_min.get();
        const int32_t hi = c._servo_max.get();
        int32_t pwm = c._output_pwm;
        pwm = pwm < lo ? lo : (pwm > hi ? hi : pwm);
        c._output_pwm = uint16_t(pwm);
    }
}

void SRV_Channels::set_output_limit(SRV_Channel::Aux_servo_function_t function, SRV_Channel::Limit limit)
{
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        if (c.get_function() != function) {
            continue;
        }
        uint16_t pwm = 0;
        switch (limit) {
        case SRV_Channel::Limit::TRIM:
            pwm = c.get_trim();
            break;
        case SRV_Channel::Limit::MIN:
            // On a reversed channel the ends swap, so that MIN means the low end of the function
            // and not the shorter pulse. With limits 1100 and 1900, MIN gives 1100 normally and
            // 1900 when reversed.
            pwm = c.get_reversed() ? c.get_output_max() : c.get_output_min();
            break;
        case SRV_Channel::Limit::MAX:
            pwm = c.get_reversed() ? c.get_output_min() : c.get_output_max();
            break;
        case SRV_Channel::Limit::ZERO_PWM:
            pwm = 0;
            break;
        }
        c.set_output_pwm(pwm);
        // A manual channel takes its width from the RC input of the same number whenever output_ch
        // runs. Without writing the limit into that input too, the next output would replace it
        // with the old stick position.
        if (function == SRV_Channel::k_manual) {
            RC_Channels *rcs = RC_Channels::get_singleton();
            RC_Channel *in = rcs != nullptr ? rcs->channel(i) : nullptr;
            if (in != nullptr) {
                in->set_radio_in(pwm);
            }
        }
    }
}

void SRV_Channels::set_angle(SRV_Channel::Aux_servo_function_t function, uint16_t angle)
{
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        if (_channels[i].get_function() == function) {
            _channels[i].set_angle(int16_t(angle));
        }
    }
}

void SRV_Channels::set_range(SRV_Channel::Aux_servo_function_t function, uint16_t range)
{
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        if (_channels[i].get_function() == function) {
            _channels[i].set_range(range);
        }
    }
}

void SRV_Channels::set_default_function(uint8_t chan, SRV_Channel::Aux_servo_function_t function)
{
    if (_channels == nullptr || chan >= NUM_SERVO_CHANNELS) {
        return;
    }
    SRV_Channel &c = _channels[chan];
    const int16_t before = c._function.get();
    c._function.set_default(int16_t(function));
    // The map is touched only when the new default really changed the function in effect. If the
    // channel still reads some other function after set_default, that function stays and no bit
    // may be added for this one.
    if (before != function && c._function.get() == function && SRV_Channel::valid_function(function)) {
        function_mask_set(uint16_t(function));
        _functions[function].channel_mask |= 1u << chan;
    }
}

bool SRV_Channels::function_assigned(SRV_Channel::Aux_servo_function_t function)
{
    // The map is built on demand, so this works before enable_aux_servos. If the channels do not
    // exist yet, _initialised stays false and a later call tries again. Negative functions such as
    // k_GPIO are rejected before the cast to unsigned.
    if (!_initialised) {
        update_aux_servo_function();
    }
    return function >= 0 && function_mask_get(uint16_t(function));
}

bool SRV_Channels::find_channel(SRV_Channel::Aux_servo_function_t function, uint8_t &chan)
{
    if (!function_assigned(function)) {
        return false;
    }
    // The lowest-numbered channel wins when several share the function. On failure chan is left as
    // the caller set it.
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        if (_channels[i].get_function() == function) {
            chan = i;
            return true;
        }
    }
    return false;
}

uint32_t SRV_Channels::get_output_channel_mask(SRV_Channel::Aux_servo_function_t function)
{
    if (!_initialised) {
        update_aux_servo_function();
    }
    // For a function outside the valid range, the answer is the set of channels whose own function
    // is invalid, which includes those set to k_GPIO (-1).
    return SRV_Channel::valid_function(function) ? _functions[function].channel_mask : _invalid_mask;
}

bool SRV_Channels::get_output_pwm(SRV_Channel::Aux_servo_function_t function, uint16_t &value)
{
    uint8_t chan = 0;
    if (!find_channel(function, chan)) {
        return false;
    }
    SRV_Channel &c = _channels[chan];
    // The width is recalculated first, so the caller sees the latest scaled value even if calc_pwm
    // has not run since it was set. A directly set width is kept, and nothing is sent to the
    // output.
    c.calc_pwm(_functions[function].output_scaled);
    value = c.get_output_pwm();
    return true;
}

SRV_Channel::Aux_servo_function_t SRV_Channels::channel_function(uint8_t channel)
{
    const SRV_Channel *c = srv_channel(channel);
    return c != nullptr ? c->get_function() : SRV_Channel::k_none;
}

bool SRV_Channels::is_GPIO(uint8_t channel)
{
    const SRV_Channel *c = srv_channel(channel);
    if (c == nullptr) {
        return false;
    }
    // Either the function or the mask makes a channel GPIO. Mask bits count from 0: a mask of 0x30
    // marks channels 4 and 5.
    return c->get_function() == SRV_Channel::k_GPIO || (uint32_t(_singleton->_gpio_mask.get()) & (1u << channel)) != 0;
}

void SRV_Channels::update_aux_servo_function()
{
    if (_channels == nullptr) {
        return;
    }
    // The map is rebuilt from nothing, so a channel whose function changed disappears from its old
    // function's mask. The scaled values in the slots are left as they are.
    memset(_function_mask, 0, sizeof(_function_mask));
    for (FunctionSlot &f : _functions) {
        f.channel_mask = 0;
    }
    _invalid_mask = 0;
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        const int16_t f = c._function.get();
        if (SRV_Channel::valid_function(f)) {
            c.aux_servo_function_setup();
            function_mask_set(uint16_t(f));
            _functions[f].channel_mask |= 1u << i;
        } else {
            _invalid_mask |= 1u << i;
        }
    }
    _initialised = true;
}

void SRV_Channels::enable_aux_servos()
{
    if (_singleton == nullptr) {
        return;
    }
    // The default rate is set before the channels are enabled, and the channel masks are refreshed
    // only after the loop has enabled or disabled all of them.
    hal.rcout->set_default_rate(uint16_t(_singleton->_default_rate.get()));
    update_aux_servo_function();
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        const int16_t f = c._function.get();
        if (f >= SRV_Channel::k_nr_aux_servo_functions || (_disabled_mask & (1u << i)) != 0) {
            hal.rcout->disable_ch(c.ch_num());
        } else {
            hal.rcout->enable_ch(c.ch_num());
        }
        // These three functions have no producer of scaled values, so their fixed width is set and
        // sent here. Being set directly, it is then kept by calc_pwm.
        if (f == SRV_Channel::k_min) {
            c.set_output_pwm(c.get_output_min());
            output_ch(c);
        } else if (f == SRV_Channel::k_trim) {
            c.set_output_pwm(c.get_trim());
            output_ch(c);
        } else if (f == SRV_Channel::k_max) {
            c.set_output_pwm(c.get_output_max());
            output_ch(c);
        }
    }
    hal.rcout->update_channel_masks();
    _singleton->_blheli.update();
}

void SRV_Channels::calc_pwm()
{
    if (_singleton == nullptr) {
        return;
    }
    // The lock is held over the whole pass. Only stored widths change here; output_ch_all does the
    // sending.
    WITH_SEMAPHORE(_singleton->_sem);
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = _channels[i];
        const int16_t f = c._function.get();
        if (SRV_Channel::valid_function(f)) {
            c.calc_pwm(_functions[f].output_scaled);
        }
    }
}

uint16_t SRV_Channels::passthrough_width(SRV_Channel &c, uint8_t from, bool mapped)
{
    RC_Channels *rcs = RC_Channels::get_singleton();
    RC_Channel *in = rcs != nullptr ? rcs->channel(from) : nullptr;
    if (in == nullptr) {
        return c._output_pwm;
    }
    // The tests run in order of precedence: no input object keeps the present width, disabled
    // pass-through gives the input's trim, and a raw function copies the input's width whether or
    // not the input is valid.
    if (_disabled_passthrough) {
        return uint16_t(in->get_radio_trim());
    }
    if (!mapped) {
        return in->get_radio_in();
    }
    if (rcs->has_valid_input()) {
        // The normalised stick is scaled to the channel's own angle range before conversion: a
        // stick at 0.5 with a high_out of 4500 becomes 2250, which then goes through this
        // channel's limits and trim.
        return c.pwm_from_angle(in->norm_input_dz() * float(c.high_out()));
    }
    // Without valid input the RC failsafe holds: trim for the channels that ask for it.
    if ((uint32_t(_singleton->_rc_fs_mask.get()) & (1u << from)) != 0) {
        return c.pwm_from_angle(0.0f);
    }
    // Channels outside the failsafe mask hold the last width that output_ch recorded. The mask bit
    // tested above is that of the RC input, not of the servo output.
    return uint16_t(c._previous_radio_in);
}

void SRV_Channels::output_ch(SRV_Channel &c)
{
    const int16_t f = c._function.get();
    int16_t from = -1;
    bool mapped = false;
    if (f == SRV_Channel::k_manual) {
        from = c.ch_num();
    } else if (f >= SRV_Channel::k_rcin1 && f <= SRV_Channel::k_rcin16) {
        // The input number is the distance from the first function of the block: 53 - 51 = 2, and
        // 142 - 140 = 2 for the mapped block.
        from = int16_t(f - SRV_Channel::k_rcin1);
    } else if (f >= SRV_Channel::k_rcin1_mapped && f <= SRV_Channel::k_rcin16_mapped) {
        from = int16_t(f - SRV_Channel::k_rcin1_mapped);
        mapped = true;
    }
    if (from >= 0) {
        const uint16_t width = passthrough_width(c, uint8_t(from), mapped);
        c._output_pwm = width;
        // For mapped functions this is the converted width, not the raw input, so holding it on
        // loss of RC repeats exactly what was last output.
        c._previous_radio_in = int16_t(width);
    }
    // A disabled channel still gets its stored width updated, so the right value goes out as soon
    // as its bit is cleared.
    if ((_disabled_mask & (1u << c.ch_num())) == 0) {
        hal.rcout->write(c.ch_num(), c._output_pwm);
    }
}

void SRV_Channels::output_ch_all()
{
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        output_ch(_channels[i]);
    }
}

void SRV_Channels::init(uint32_t motor_mask, ZV_HAL::RCOutput::output_mode mode)
{
    // The ESC type goes in before the output modes are chosen by _blheli.init, and the DShot rate
    // after them. The rate uses _loop_rate_hz, so set_loop_rate_hz must be called before this to
    // have an effect.
    hal.rcout->set_dshot_esc_type(ZV_HAL::RCOutput::DshotEscType(_dshot_esc_type.get()));
    _blheli.init(motor_mask, mode);
    hal.rcout->set_dshot_rate(uint8_t(_dshot_rate.get()), _loop_rate_hz);
}

void SRV_Channels::set_digital_outputs(uint32_t digital_mask, uint32_t reversible_mask)
{
    // Masks accumulate over calls, so an output once marked digital or reversible stays so.
    _digital_mask |= digital_mask;
    _reversible_mask |= reversible_mask;
    uint32_t led_mask = 0;
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        const int16_t f = _channels[i]._function.get();
        if ((f >= SRV_Channel::k_LED_neopixel1 && f <= SRV_Channel::k_LED_neopixel4) ||
            (f >= SRV_Channel::k_ProfiLED_1 && f <= SRV_Channel::k_ProfiLED_Clock)) {
            led_mask |= 1u << i;
        }
    }
    // LED outputs are passed along for this query only; they do not join _digital_mask and keep
    // their own limits. The result replaces the whole disabled mask.
    _disabled_mask = hal.rcout->get_disabled_channels(_digital_mask | led_mask);
    for (uint8_t i = 0; _channels != nullptr && i < NUM_SERVO_CHANNELS; i++) {
        if ((_digital_mask & (1u << i)) == 0) {
            continue;
        }
        SRV_Channel &c = _channels[i];
        // Digital outputs get fixed ends of 1000 and 2000. Trim is the stopped position: 1500 in
        // the middle for a reversible output, 1000 otherwise.
        c.set_and_default_min(1000);
        c.set_and_default_max(2000);
        c.set_and_default_trim((_reversible_mask & (1u << i)) != 0 ? 1500 : 1000);
    }
}

void SRV_Channels::cork()
{
    hal.rcout->cork();
}

void SRV_Channels::push()
{
    // The board's outputs go first, then the bus driver, SBUS and ESC telemetry. Telemetry is
    // therefore polled once per push and depends on push being called regularly.
    hal.rcout->push();
    if (_bus_output != nullptr) {
        _bus_output();
    }
    if (_singleton != nullptr) {
        _singleton->_sbus_out.update();
        _singleton->_blheli.update_telemetry();
    }
}

void SRV_Channels::zero_rc_outputs()
{
    cork();
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        // This writes to the board directly, past the disabled mask and the stored widths. Those
        // widths are unchanged, so the next output_ch_all sends them again.
        hal.rcout->write(i, 0);
    }
    push();
}

void SRV_Channels::set_emergency_stop(bool state)
{
    // Only a change of state is logged, so callers may repeat the same state freely. The flag
    // itself moves no output here; it is what get_emergency_stop reports.
    if (state != _emergency_stop && _event_logger != nullptr) {
        _event_logger(state ? EVENT_MOTORS_EMERGENCY_STOPPED : EVENT_MOTORS_EMERGENCY_STOP_CLEARED);
    }
    _emergency_stop = state;
}
