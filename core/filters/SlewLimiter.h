#pragma once

#include <stdint.h>

#include "core/filters/LowPassFilter.h"

// Detects a controller output that oscillates faster than a slew-rate limit and returns a
// gain reduction factor (1 = no reduction) that the controller applies to its P and D terms.
class SlewLimiter {
public:
    // Both are referenced, so that parameter changes apply at once.
    SlewLimiter(const float &slew_rate_max, const float &slew_rate_tau);
    SlewLimiter(const SlewLimiter &) = delete;
    SlewLimiter &operator=(const SlewLimiter &) = delete;

    // sample: the controller output; dt in seconds. Reads the board clock.
    float modifier(float sample, float dt);
    // The same with the time given, in ms.
    float modifier(float sample, float dt, uint32_t now_ms);

    // Smoothed slew rate of the input (units per second).
    float get_slew_rate() const { return _output_slew_rate; }

private:
    const float &_slew_rate_max;
    const float &_slew_rate_tau;
    LowPassFilterFloat _slew_filter{25.0f};
    float _last_sample = 0.0f;
    float _max_pos_slew_rate = 0.0f;
    float _max_neg_slew_rate = 0.0f;
    uint32_t _max_pos_slew_event_ms = 0;
    uint32_t _max_neg_slew_event_ms = 0;
    float _output_slew_rate = 0.0f;
    float _modifier_slew_rate = 0.0f;

    // Times of the last two over-limit events in each direction.
    static constexpr uint8_t N_EVENTS = 2;
    uint32_t _pos_event_ms[N_EVENTS] = {};
    uint32_t _neg_event_ms[N_EVENTS] = {};
    uint8_t _pos_event_index = 0;
    uint8_t _neg_event_index = 0;
    bool _pos_event_stored = false;
    bool _neg_event_stored = false;
};
