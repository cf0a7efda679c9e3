// Timer input capture, simulated. The world queues level runs on an input; their edges are
// kept with absolute times and handed to the capture interrupt in batches of one chunk of
// line time. The input filter is not modelled: the world's edges are clean.
#include <deque>
#include <new>

#include "platform/mcu/capture.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/capture_sim.h"
#include "platform/mcu/timer.h"

namespace mcu {
namespace sim {

namespace {

// Level runs queued by drive_capture_input become time-stamped edges in one Input per timer
// channel. A host event drains the edges that are due, turns their times into 16-bit counter
// values and, on a rising edge, calls the callback with the last falling value. schedule_next
// keeps at most one event pending per input, spaced by the chunk time. Queueing and capture are
// independent: edges that fall due while the capture is stopped are consumed without a callback.
constexpr uint8_t TIMER_COUNT = 14;
constexpr uint64_t NS_PER_S = 1000000000u;

struct Edge {
    uint64_t at_ns;
    bool rising;
};

struct Input {
    // The line.
    std::deque<Edge> edges;
    // Time up to which the line is already described. It can lie past the last edge, since a run
    // without a level change adds time only.
    uint64_t queued_end_ns = 0;
    bool level = false;  // at the end of the queue
    // The capture.
    bool running = false;
    uint32_t hz = 0;
    uint64_t t0_ns = 0;
    capture::Callback cb = nullptr;
    void *arg = nullptr;
    uint16_t falling = 0;
    uint64_t pulses = 0;
    zk::host::Event event;
    uint64_t last_event_us = 0;
};

// Timers count from 1 and channels from 0. Nothing is checked here, so the numbers must already be
// in range.
Input &input(uint8_t tim, uint8_t channel)
{
    static Input inputs[TIMER_COUNT][timer::CHANNELS];
    return inputs[tim - 1][channel];
}

bool input_valid(uint8_t tim, uint8_t channel)
{
    return timer::valid(tim) && channel < timer::CHANNELS;
}

uint16_t counter_at(const Input &in, uint64_t at_ns)
{
    const uint64_t since = at_ns > in.t0_ns ? at_ns - in.t0_ns : 0;
    // The product needs 128 bits: at 84 MHz it passes 64 bits after about 220 s. The cast wraps
    // like a 16-bit counter: at 1 MHz, 70 ms is 70000 ticks and gives 4464.
    return uint16_t((unsigned __int128)since * in.hz / NS_PER_S);
}

void schedule_next(Input &in);

void capture_event(void *arg)
{
    Input &in = *static_cast<Input *>(arg);
    const uint64_t now_ns = now_us() * 1000u;
    in.last_event_us = now_us();
    while (!in.edges.empty() && in.edges.front().at_ns <= now_ns) {
        const Edge e = in.edges.front();
        in.edges.pop_front();
        // Checked for each edge, so a callback that stops the capture gets no more calls from the
        // same batch.
        if (!in.running) {
            continue;
        }
        const uint16_t value = counter_at(in, e.at_ns);
        if (!e.rising) {
            in.falling = value;
            continue;
        }
        in.pulses++;
        if (in.cb != nullptr) {
            in.cb(in.arg, in.falling, value, false);
        }
    }
    schedule_next(in);
}

void schedule_next(Input &in)
{
    if (in.edges.empty() || in.event.pending) {
        return;
    }
    // Rounded up so that the edge is due when the event runs: 1500 ns gives 2 us, while 1 us would
    // find nothing to take.
    uint64_t at_us = (in.edges.front().at_ns + 999u) / 1000u;
    if (at_us < in.last_event_us + CAPTURE_CHUNK_US) {
        at_us = in.last_event_us + CAPTURE_CHUNK_US;
    }
    zk::host::schedule(in.event, at_us, capture_event, &in);
}

} // namespace

void drive_capture_input(uint8_t tim, uint8_t channel, const LevelRun *runs, size_t n)
{
    if (!input_valid(tim, channel)) {
        return;
    }
    Critical lock;
    Input &in = input(tim, channel);
    uint64_t t = now_us() * 1000u;
    // A call while earlier runs are still playing appends after them; otherwise the new runs start
    // now.
    if (in.queued_end_ns > t) {
        t = in.queued_end_ns;
    }
    for (size_t i = 0; i < n; i++) {
        if (runs[i].level != in.level) {
            in.edges.push_back({t, runs[i].level});
            in.level = runs[i].level;
        }
        t += runs[i].duration_ns;
    }
    in.queued_end_ns = t;
    schedule_next(in);
}

uint64_t capture_input_queued_ns(uint8_t tim, uint8_t channel)
{
    if (!input_valid(tim, channel)) {
        return 0;
    }
    const uint64_t now_ns = now_us() * 1000u;
    const Input &in = input(tim, channel);
    return in.queued_end_ns > now_ns ? in.queued_end_ns - now_ns : 0;
}

void set_capture_input_idle(uint8_t tim, uint8_t channel, bool level)
{
    if (input_valid(tim, channel)) {
        Critical lock;
        Input &in = input(tim, channel);
        // With edges queued, the level belongs to the end of that queue, and changing it would
        // lose or invent the next edge.
        if (in.edges.empty()) {
            in.level = level;
        }
    }
}

uint64_t capture_pulses(uint8_t tim, uint8_t channel)
{
    return input_valid(tim, channel) ? input(tim, channel).pulses : 0;
}

void captures_power_up()
{
    Critical lock;
    for (uint8_t tim = 1; tim <= TIMER_COUNT; tim++) {
        for (uint8_t ch = 0; ch < timer::CHANNELS; ch++) {
            Input &in = input(tim, ch);
            // Cancelled first because the event carries a pointer to this Input, which is then
            // rebuilt at the same address.
            cancel_pending(in.event);
            in.~Input();
            new (&in) Input();
        }
    }
}

} // namespace sim

namespace capture {

// Edges already queued stay queued and are captured; one stamped before this start reads as
// counter 0. A rising edge that comes first is reported with a falling value of 0.
bool start(uint8_t tim, uint8_t channel, const Config &config, Callback cb, void *arg)
{
    if (!sim::input_valid(tim, channel) || !timer::clock_reachable(tim, config.counter_hz)) {
        return false;
    }
    sim::Critical lock;
    sim::Input &in = sim::input(tim, channel);
    in.running = true;
    in.hz = config.counter_hz;
    in.t0_ns = sim::now_us() * 1000u;
    in.cb = cb;
    in.arg = arg;
    in.falling = 0;
    in.pulses = 0;
    return true;
}

void stop(uint8_t tim, uint8_t channel)
{
    if (sim::input_valid(tim, channel)) {
        sim::Critical lock;
        sim::Input &in = sim::input(tim, channel);
        in.running = false;
        in.cb = nullptr;
    }
}

bool running(uint8_t tim, uint8_t channel)
{
    return sim::input_valid(tim, channel) && sim::input(tim, channel).running;
}

} // namespace capture
} // namespace mcu
