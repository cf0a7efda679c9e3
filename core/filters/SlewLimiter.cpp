/*
 * Turns the slew rate of a controller's output into a gain factor between 0 and 1. It tracks the
 * rising and falling peaks separately, notes when the slew crosses the limit in alternating
 * directions, and cuts the gain while such crossings keep coming. The state builds up from call to
 * call, so each control loop needs its own instance.
 */
#include "core/filters/SlewLimiter.h"

#include <math.h>

#include "core/hal/system.h"
#include "core/math/scalar.h"

// A peak is held this long before it starts to decay.
static constexpr uint32_t PEAK_HOLD_MS = 300;
// Events older than this make the detected oscillation fade.
static constexpr uint32_t WINDOW_MS = 900;
// Peaks are capped at this multiple of the limit.
static constexpr float MAX_SLEW_RATIO = 10.0f;
// Gain reduction per unit of excess slew.
static constexpr float MODIFIER_GAIN = 1.5f;

SlewLimiter::SlewLimiter(const float &slew_rate_max, const float &slew_rate_tau)
    : _slew_rate_max(slew_rate_max), _slew_rate_tau(slew_rate_tau)
{
}

float SlewLimiter::modifier(float sample, float dt)
{
    if (dt < FLT_EPSILON) {
        return 1.0f;
    }
    return modifier(sample, dt, ZV_HAL::millis());
}

float SlewLimiter::modifier(float sample, float dt, uint32_t now_ms)
{
    if (dt < FLT_EPSILON) {
        return 1.0f;
    }

    const float slew_rate = _slew_filter.apply((sample - _last_sample) / dt, dt);
    _last_sample = sample;

    const float tau = _slew_rate_tau;
    // Capping dt at tau keeps the fraction at 1 or below; tau must be above zero. With dt = 0.0025
    // and tau = 1, decay is 0.0025 and attack 0.005.
    const float decay_alpha = fminf(dt, tau) / tau;
    const float attack_alpha = fminf(2.0f * decay_alpha, 1.0f);

    if (slew_rate > _max_pos_slew_rate) {
        _max_pos_slew_rate = slew_rate;
        // The unsigned difference stays right when the millisecond clock wraps.
        _max_pos_slew_event_ms = now_ms;
    } else if (now_ms - _max_pos_slew_event_ms > PEAK_HOLD_MS) {
        _max_pos_slew_rate *= (1.0f - decay_alpha);
    }
    if (-slew_rate > _max_neg_slew_rate) {
        _max_neg_slew_rate = -slew_rate;
        _max_neg_slew_event_ms = now_ms;
    } else if (now_ms - _max_neg_slew_event_ms > PEAK_HOLD_MS) {
        _max_neg_slew_rate *= (1.0f - decay_alpha);
    }

    const float raw_slew_rate = 0.5f * (_max_pos_slew_rate + _max_neg_slew_rate);
    // The outer minimum lets the value fall at once with the peaks, while rises are smoothed.
    _output_slew_rate = fminf(attack_alpha * raw_slew_rate + (1.0f - attack_alpha) * _output_slew_rate, raw_slew_rate);

    const float limit = _slew_rate_max;
    // Without a limit the gain is untouched, but the reported slew rate has already been updated.
    if (!(limit > 0.0f)) {
        return 1.0f;
    }

    // The cap also bounds the reduction: at ten times the limit the gain is 1 / 14.5, about 0.07.
    _max_pos_slew_rate = fminf(_max_pos_slew_rate, MAX_SLEW_RATIO * limit);
    _max_neg_slew_rate = fminf(_max_neg_slew_rate, MAX_SLEW_RATIO * limit);

    // Only alternating excursions count: a steady ramp is not an oscillation.
    if (slew_rate > limit && !_pos_event_stored) {
        _pos_event_ms[_pos_event_index] = now_ms;
        _pos_event_index = uint8_t((_pos_event_index + 1) % N_EVENTS);
        _pos_event_stored = true;
        _neg_event_stored = false;
    } else if (slew_rate < -limit && !_neg_event_stored) {
        _neg_event_ms[_neg_event_index] = now_ms;
        _neg_event_index = uint8_t((_neg_event_index + 1) % N_EVENTS);
        _neg_event_stored = true;
        _pos_event_stored = false;
    }

    uint32_t oldest_ms = _pos_event_ms[0];
    for (uint8_t i = 0; i < N_EVENTS; i++) {
        // Ages are compared instead of times, again because of clock wrap. One old slot is enough
        // to fade the rate, so both rings must hold recent events for full effect.
        oldest_ms = (now_ms - _pos_event_ms[i] > now_ms - oldest_ms) ? _pos_event_ms[i] : oldest_ms;
        oldest_ms = (now_ms - _neg_event_ms[i] > now_ms - oldest_ms) ? _neg_event_ms[i] : oldest_ms;
    }
    const uint32_t age_ms = now_ms - oldest_ms;
    float rate = 0.5f * (_max_pos_slew_rate + _max_neg_slew_rate);
    if (age_ms > WINDOW_MS) {
        // With tau = 1, an oldest event 1900 ms back scales the rate by exp(-1), about 0.37.
        rate *= expf(-0.001f * float(age_ms - WINDOW_MS) / tau);
    }

    _modifier_slew_rate = fminf(attack_alpha * rate + (1.0f - attack_alpha) * _modifier_slew_rate, rate);

    if (_modifier_slew_rate <= limit) {
        return 1.0f;
    }
    // Starts at 1 on the limit, so there is no step: limit 50 and rate 70 give 50 / (50 + 30) =
    // 0.625.
    return limit / (limit + MODIFIER_GAIN * (_modifier_slew_rate - limit));
}
