// The serial LED side of the output driver: strings of NeoPixel or ProfiLED LEDs on a timer
// group's outputs, their colours, and the "led" thread that sends them by update DMA.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"

namespace ChibiOS {

namespace {

constexpr zk::eventmask_t EVT_LED_SEND = 1u << 0;
constexpr uint32_t LED_STACK_BYTES = 256;
// Sends asked for before the thread came up go out as it starts; it also looks now and then.
constexpr uint32_t LED_IDLE_WAIT_US = 100000;
// Zero slots after the data: the line held low latches the colours.
constexpr uint16_t LATCH_SLOTS = 9;
constexpr uint8_t PROFILED_END_FRAMES = 2;
constexpr uint8_t BYTES_PER_LED = 3;

// Protocol ticks of a bit, and the high time of a "1" and a "0".
constexpr uint8_t NEOPIXEL_BIT_TICKS = 8;
constexpr uint8_t NEOPIXEL_ONE_TICKS = 6;
constexpr uint8_t NEOPIXEL_ZERO_TICKS = 2;
// ProfiLED: a "1" is no pulse; the clock outputs pulse every bit.
constexpr uint8_t PROFILED_BIT_TICKS = 20;
constexpr uint8_t PROFILED_ZERO_TICKS = 14;
constexpr uint8_t PROFILED_CLOCK_TICKS = 7;

bool is_profiled(ZV_HAL::RCOutput::output_mode mode)
{
    return mode == ZV_HAL::RCOutput::MODE_PROFILED;
}

// A leading 1 and 24 colour bits for ProfiLED, 24 colour bits otherwise.
uint8_t slots_per_led(ZV_HAL::RCOutput::output_mode mode)
{
    return is_profiled(mode) ? 25 : 24;
}

} // namespace

bool RCOutput::set_serial_led_num_LEDs(const uint16_t chan, uint8_t num_leds, output_mode mode, uint32_t clock_mask)
{
    uint8_t j = 0;
    Group *g = chan < pwm_table::MAX_CHANNELS ? find_group(uint8_t(chan), j) : nullptr;
    if (g == nullptr || !is_led_mode(mode) || num_leds == 0 || !mcu::dma::stream_valid(g->def->dma_stream)) {
        return false;
    }
    const uint16_t wanted = uint16_t(num_leds) + (is_profiled(mode) ? PROFILED_END_FRAMES : 0);
    _led_mutex.lock();
    // Every string of a group goes out in one burst: the group takes the longest.
    const uint8_t n = uint8_t(wanted > g->serial_nleds ? wanted : g->serial_nleds);
    if (n != g->serial_nleds || mode != g->led_mode) {
        for (uint8_t *&c : g->led_colours) {
            delete[] c;
            c = nullptr;
        }
    }
    g->serial_nleds = n;
    g->led_mode = mode;
    g->clock_mask = is_profiled(mode) ? (clock_mask & g->ch_mask) : 0;
    _led_mutex.unlock();
    // A string already running takes its new length at once.
    if (is_led_mode(g->current_mode)) {
        g->current_mode = mode;
        set_group_mode(*g);
    }
    return true;
}

// Only the outputs given colours carry a string; the others of the group stay low.
bool RCOutput::allocate_led_colours(Group &g, uint8_t timer_channel)
{
    if (g.led_colours[timer_channel] == nullptr) {
        g.led_colours[timer_channel] = new uint8_t[size_t(g.serial_nleds) * BYTES_PER_LED];
        if (g.led_colours[timer_channel] == nullptr) {
            return false;
        }
        memset(g.led_colours[timer_channel], 0, size_t(g.serial_nleds) * BYTES_PER_LED);
    }
    return true;
}

void RCOutput::set_serial_led_rgb_data(const uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
{
    uint8_t j = 0;
    Group *g = chan < pwm_table::MAX_CHANNELS ? find_group(uint8_t(chan), j) : nullptr;
    if (g == nullptr || g->serial_nleds == 0) {
        return;
    }
    {
        _led_mutex.lock();
        if (!allocate_led_colours(*g, j)) {
            _led_mutex.unlock();
            return;
        }
        // ProfiLED's end frames stay dark.
        const uint8_t n = uint8_t(g->serial_nleds - (is_profiled(g->led_mode) ? PROFILED_END_FRAMES : 0));
        const uint8_t first = led < 0 ? 0 : uint8_t(led);
        const uint8_t last = led < 0 ? n : uint8_t(led + 1);
        for (uint8_t i = first; i < last && i < n; i++) {
            uint8_t *c = &g->led_colours[j][i * BYTES_PER_LED];
            c[0] = red;
            c[1] = green;
            c[2] = blue;
        }
        _led_mutex.unlock();
    }
    if (g->current_mode != g->led_mode) {
        g->current_mode = g->led_mode;
        set_group_mode(*g);
    }
}

void RCOutput::serial_led_send(const uint16_t chan)
{
    uint8_t j = 0;
    Group *g = chan < pwm_table::MAX_CHANNELS ? find_group(uint8_t(chan), j) : nullptr;
    if (g == nullptr || !is_led_mode(g->current_mode)) {
        return;
    }
    g->serial_led_pending = true;
    if (_led_thread_ctx != nullptr) {
        zk::event_signal(_led_thread_ctx, EVT_LED_SEND);
    }
}

bool RCOutput::setup_led_group(Group &g)
{
    // Strings not sized yet take the kind asked for; they send nothing until sized.
    if (g.serial_nleds == 0) {
        g.led_mode = g.current_mode;
    }
    if (!_led_thread_started) {
        _led_thread_started = hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&RCOutput::led_thread, void), "led",
                                                           LED_STACK_BYTES, ZV_HAL::Scheduler::PRIORITY_LED, 0);
        if (!_led_thread_started) {
            return false;
        }
    }
    const uint16_t slots = uint16_t(slots_per_led(g.led_mode) * g.serial_nleds + LATCH_SLOTS);
    if (slots != g.led_buffer_slots) {
        // No burst may read the old buffer once it is gone.
        _led_mutex.lock();
        mcu::timer::cancel_burst(g.def->timer);
        delete[] g.led_buffer;
        g.led_buffer = new uint32_t[size_t(slots) * dshot::CHANNELS_PER_SLOT];
        g.led_buffer_slots = g.led_buffer != nullptr ? slots : 0;
        _led_mutex.unlock();
        if (g.led_buffer == nullptr) {
            group_error(g, "failed to allocate DMA buffer");
            return false;
        }
    }
    const uint32_t bit_ticks = is_profiled(g.led_mode) ? PROFILED_BIT_TICKS : NEOPIXEL_BIT_TICKS;
    if (!setup_group_DMA(g, dshot::protocol_bitrate(g.led_mode), bit_ticks)) {
        return false;
    }
    // The strings' pads are driven from now on, low between sends.
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        if (g.chan[j] != pwm_table::NO_OUTPUT) {
            mcu::timer::enable_channel(g.def->timer, j, 0);
        }
    }
    return true;
}

void RCOutput::fill_led_buffer(Group &g)
{
    uint32_t *buf = g.led_buffer;
    memset(buf, 0, size_t(g.led_buffer_slots) * dshot::CHANNELS_PER_SLOT * sizeof(uint32_t));
    const uint32_t mul = g.bit_width_mul;
    const uint8_t per_led = slots_per_led(g.led_mode);
    const bool profiled = is_profiled(g.led_mode);
    // NeoPixels read green, red, blue; those with red and green swapped red, green, blue.
    const uint8_t order_grb[BYTES_PER_LED] = {1, 0, 2};
    const uint8_t order_rgb[BYTES_PER_LED] = {0, 1, 2};
    const uint8_t *order = g.led_mode == MODE_NEOPIXEL ? order_grb : order_rgb;
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        const uint8_t out = g.chan[j];
        if (out == pwm_table::NO_OUTPUT) {
            continue;
        }
        const bool clock = (g.clock_mask & (1u << out)) != 0;
        const uint8_t *colours = g.led_colours[j];
        if (!clock && colours == nullptr) {
            continue;
        }
        for (uint16_t i = 0; i < g.serial_nleds; i++) {
            uint32_t *led = &buf[size_t(i) * per_led * dshot::CHANNELS_PER_SLOT + j];
            for (uint8_t b = 0; b < per_led; b++) {
                uint32_t ticks = 0;
                if (clock) {
                    ticks = PROFILED_CLOCK_TICKS;
                } else {
                    // ProfiLED's first slot is the leading 1.
                    const int8_t bit_index = int8_t(profiled ? b - 1 : b);
                    bool one = true;
                    if (bit_index >= 0) {
                        const uint8_t byte = colours[i * BYTES_PER_LED + order[bit_index / 8]];
                        one = (byte & (0x80u >> (bit_index % 8))) != 0;
                    }
                    if (profiled) {
                        ticks = one ? 0 : PROFILED_ZERO_TICKS;
                    } else {
                        ticks = one ? NEOPIXEL_ONE_TICKS : NEOPIXEL_ZERO_TICKS;
                    }
                }
                led[size_t(b) * dshot::CHANNELS_PER_SLOT] = ticks * mul;
            }
        }
    }
}

void RCOutput::send_led_group(Group &g)
{
    if (g.led_buffer == nullptr || g.dma_handle == nullptr || _serial_group_active) {
        return;
    }
    g.dma_handle->lock();
    // The buffer may not be resized between its filling and the start of its burst.
    _led_mutex.lock();
    fill_led_buffer(g);
    g.burst_running = true;
    const bool started = mcu::timer::start_burst(g.def->timer, g.led_buffer, g.led_buffer_slots, dshot_burst_done, &g);
    _led_mutex.unlock();
    if (started) {
        // The burst takes a period a slot; a burst not done by then is abandoned.
        const uint64_t ticks = uint64_t(g.led_buffer_slots + 2) * g.period;
        zk::sleep_us(uint32_t(ticks * 1000000u / g.clock_hz) + 1);
        if (g.burst_running) {
            mcu::timer::cancel_burst(g.def->timer);
        }
    }
    g.burst_running = false;
    g.dma_handle->unlock();
}

void RCOutput::led_thread()
{
    _led_thread_ctx = zk::self();
    for (;;) {
        for (Group &g : _groups) {
            if (g.serial_led_pending && is_led_mode(g.current_mode)) {
                g.serial_led_pending = false;
                send_led_group(g);
            }
        }
        zk::event_wait_any(EVT_LED_SEND, LED_IDLE_WAIT_US);
    }
}

} // namespace ChibiOS
