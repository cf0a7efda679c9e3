/*
 * Turns the timer bursts sent to one servo output back into LED colours. The constructor looks up
 * the output's timer and channel and registers a watcher; each burst then comes through dispatch
 * to on_burst, which checks the bit period before it changes a colour. A burst with the wrong
 * period is only counted in _bad_timing.
 */
#include "sim/chips/led/LedString.h"

#include <math.h>

#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/timer_sim.h"

namespace zavik {
namespace chips {

namespace {

constexpr uint8_t WORDS_PER_SLOT = 4;
constexpr uint8_t COLOUR_BITS = 24;
// NeoPixels time their bits themselves and accept a period within a few percent of their
// rate; ProfiLEDs take their bits from the clock line and put up with more.
constexpr double NEOPIXEL_PERIOD_TOLERANCE = 0.05;
constexpr double PROFILED_PERIOD_TOLERANCE = 0.15;

void dispatch(void *arg, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
              uint32_t period_ticks)
{
    static_cast<LedString *>(arg)->on_burst(tim, words, slots, counter_hz, period_ticks);
}

} // namespace

LedString::LedString(uint8_t output, Kind kind, uint8_t leds) : _kind(kind), _colours(leds)
{
    for (const auto &g : ChibiOS::pwm_table::groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            // The table counts outputs from 0, so output 1 is looked up as 0.
            if (g.channels[j].output == uint8_t(output - 1)) {
                _timer = g.timer;
                _channel = j;
            }
        }
    }
    mcu::sim::add_burst_watcher(dispatch, this);
}

LedString::~LedString()
{
    // The watcher holds a bare pointer to this object, so it must go first.
    mcu::sim::remove_burst_watcher(dispatch, this);
}

uint32_t LedString::bitrate() const
{
    return _kind == Kind::PROFILED ? 1500000 : 800000;
}

void LedString::on_burst(uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
                         uint32_t period_ticks)
{
    if (tim != _timer || counter_hz == 0 || period_ticks == 0) {
        return;
    }
    const double bit_s = double(period_ticks) / double(counter_hz);
    const bool profiled = _kind == Kind::PROFILED;
    const double tolerance = profiled ? PROFILED_PERIOD_TOLERANCE : NEOPIXEL_PERIOD_TOLERANCE;
    // A NeoPixel bit lasts 1.25 us; 1.30 us gives 1.04 and passes, 1.35 us gives 1.08 and is
    // refused.
    if (fabs(bit_s * double(bitrate()) - 1.0) > tolerance) {
        _bad_timing++;
        return;
    }
    const uint16_t per_led = profiled ? COLOUR_BITS + 1 : COLOUR_BITS;
    auto bit = [&](uint32_t slot) {
        const uint32_t high = words[slot * WORDS_PER_SLOT + _channel];
        return profiled ? high == 0 : 2 * high > period_ticks;
    };
    // An LED whose bits do not all fit in the burst keeps its old colour.
    for (size_t i = 0; i < _colours.size() && (i + 1) * per_led <= slots; i++) {
        const uint32_t first = uint32_t(i * per_led + (profiled ? 1 : 0));
        // Without its leading 1 an LED keeps its old colour; the second LED has it in slot 25 and
        // its colour in slots 26 to 49.
        if (profiled && !bit(first - 1)) {
            continue;
        }
        uint8_t bytes[3] = {};
        for (uint8_t k = 0; k < COLOUR_BITS; k++) {
            bytes[k / 8] = uint8_t((bytes[k / 8] << 1) | (bit(first + k) ? 1 : 0));
        }
        Colour &c = _colours[i];
        if (_kind == Kind::NEOPIXEL) {
            c = Colour{bytes[1], bytes[0], bytes[2]};
        } else {
            c = Colour{bytes[0], bytes[1], bytes[2]};
        }
    }
    _updates++;
    if (!_colours.empty() && (_history.empty() || _history.back() != _colours[0])) {
        _history.push_back(_colours[0]);
    }
}

} // namespace chips
} // namespace zavik
