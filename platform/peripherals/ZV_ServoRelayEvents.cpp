/*
 * Carries out one-shot and repeating servo and relay commands. Both kinds share a single repeat
 * slot, so a new repeat replaces the running one, while a one-shot command cancels it only when it
 * addresses the same output. The repeat commands fill the slot and run the first step at once
 * through update_events; later calls to update_events play out the rest. _repeat counts
 * half-cycles, and its parity picks the servo position.
 */
#include "platform/peripherals/ZV_ServoRelayEvents.h"

#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"
#include "platform/peripherals/ZV_Relay.h"

ZV_ServoRelayEvents *ZV_ServoRelayEvents::_singleton;

ZV_ServoRelayEvents::ZV_ServoRelayEvents()
{
    _singleton = this;
}

bool ZV_ServoRelayEvents::servo_pulse(uint8_t channel, uint16_t pulse, uint16_t &out)
{
    // Channel 0 is turned away before the subtraction, which would otherwise wrap to 255.
    SRV_Channel *c = channel >= 1 ? SRV_Channels::srv_channel(uint8_t(channel - 1)) : nullptr;
    if (c == nullptr) {
        return false;
    }
    const int16_t f = int16_t(c->get_function());
    if (f == SRV_Channel::k_none || f == SRV_Channel::k_manual || f == 22 || f == 23 || f == 28 ||
        (f >= SRV_Channel::k_rcin1 && f <= SRV_Channel::k_rcin16)) {
        out = pulse;
        return true;
    }
    // A pulse of 1000 maps to -4500, 1500 to 0 and 2000 to 4500; 2200 is first clamped to 2000.
    if (f >= SRV_Channel::k_rcin1_mapped && f <= SRV_Channel::k_rcin16_mapped) {
        // Mapped pass-through outputs take an angle of +-4500.
        const float scaled = float(constrain_value<int32_t>(pulse, 1000, 2000) * 9 - 13500);
        out = c->pwm_from_scaled_value(scaled);
        return true;
    }
    GCS *g = GCS::get_singleton();
    if (g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "ServoRelayEvent: Channel %d is already in use", int(channel));
    }
    return false;
}

void ZV_ServoRelayEvents::set_output(uint8_t channel, uint16_t pulse)
{
    SRV_Channel *c = SRV_Channels::srv_channel(uint8_t(channel - 1));
    if (c == nullptr) {
        return;
    }
    c->set_output_pwm(pulse);
    SRV_Channels::mark_have_pwm(uint8_t(channel - 1));
    hal.rcout->write(uint8_t(channel - 1), pulse);
}

// The result must fit the 16-bit _delay_ms. A cycle of 200000 ms halves to 100000 and is held at
// 65535, where a bare cast would wrap to 34464.
uint16_t ZV_ServoRelayEvents::half_period(uint32_t cycle_ms)
{
    return uint16_t(cycle_ms / 2 > UINT16_MAX ? UINT16_MAX : cycle_ms / 2);
}

// Dating the start one delay back makes the first step due immediately. Unsigned wrap does no
// harm: at 200 ms with a delay of 500 the later subtraction still yields 500.
uint32_t ZV_ServoRelayEvents::first_step_due(uint16_t delay_ms)
{
    // A start time of 0 would hold the first step back until the clock passes the half-period,
    // up to half a minute after boot.
    return ZV_HAL::millis() - delay_ms;
}

// A count of 3 becomes 6 and 20000 is held at 32766. A count of -5 becomes -10, which
// update_events flips to -9 and back; 0 yields no steps.
int16_t ZV_ServoRelayEvents::half_cycles(int16_t count)
{
    // A negative count repeats without end; keep it negative once doubled. The doubled count
    // stays even, or the sequence would start on the trim and leave a relay toggled.
    return int16_t(constrain_value<int32_t>(int32_t(count) * 2, INT16_MIN, INT16_MAX - 1));
}

bool ZV_ServoRelayEvents::do_set_servo(uint8_t channel, uint16_t pulse)
{
    uint16_t out = 0;
    if (!servo_pulse(channel, pulse, out)) {
        return false;
    }
    // Without this the next repeat step would overwrite the pulse set here.
    if (_type == EventType::SERVO && _channel == channel) {
        _repeat = 0;
    }
    set_output(channel, out);
    return true;
}

bool ZV_ServoRelayEvents::do_set_relay(uint8_t relay, uint8_t state)
{
    ZV_Relay *r = ZV::relay();
    if (r == nullptr || !r->enabled(relay)) {
        return false;
    }
    if (_type == EventType::RELAY && _channel == relay) {
        _repeat = 0;
    }
    // 0 is off, 1 is on, and larger values toggle.
    if (state <= 1) {
        r->set(relay, state == 1);
    } else {
        r->toggle(relay);
    }
    return true;
}

bool ZV_ServoRelayEvents::do_repeat_servo(uint8_t channel, uint16_t pulse, int16_t count, uint16_t cycle_ms)
{
    uint16_t out = 0;
    // Checked before the slot is touched, so a refused command leaves a running repeat alone.
    if (!servo_pulse(channel, pulse, out)) {
        return false;
    }
    _type = EventType::SERVO;
    _channel = channel;
    _servo_value = out;
    _delay_ms = half_period(cycle_ms);
    _start_time_ms = first_step_due(_delay_ms);
    _repeat = half_cycles(count);
    update_events();
    return true;
}

bool ZV_ServoRelayEvents::do_repeat_relay(uint8_t relay, int16_t count, uint32_t cycle_ms)
{
    ZV_Relay *r = ZV::relay();
    if (r == nullptr || !r->enabled(relay)) {
        return false;
    }
    _type = EventType::RELAY;
    _channel = relay;
    _delay_ms = half_period(cycle_ms);
    _start_time_ms = first_step_due(_delay_ms);
    _repeat = half_cycles(count);
    update_events();
    return true;
}

void ZV_ServoRelayEvents::update_events()
{
    const uint32_t now = ZV_HAL::millis();
    if (_repeat == 0 || (now - _start_time_ms) < _delay_ms) {
        return;
    }
    // Timing restarts from now, not from the due time, so a late call stretches the sequence
    // instead of causing a burst of steps.
    _start_time_ms = now;
    switch (_type) {
    case EventType::RELAY:
        if (ZV_Relay *r = ZV::relay()) {
            r->toggle(_channel);
        }
        break;
    case EventType::SERVO:
        if (_channel >= 1 && _channel <= SRV_Channels::NUM_SERVO_CHANNELS) {
            SRV_Channel *c = SRV_Channels::srv_channel(uint8_t(_channel - 1));
            if (c != nullptr) {
                // Even counts give the commanded pulse and odd ones the trim. Two cycles run 4, 3,
                // 2, 1, so the output ends on the trim.
                set_output(_channel, (_repeat & 1) != 0 ? c->get_trim() : _servo_value);
            }
        }
        break;
    }
    if (_repeat > 0) {
        _repeat--;
    } else {
        // Endless: step between -1 and -2 so the odd/even phase keeps alternating.
        _repeat ^= 1;
    }
}

namespace ZV {
ZV_ServoRelayEvents *servorelayevents()
{
    return ZV_ServoRelayEvents::get_singleton();
}
}
