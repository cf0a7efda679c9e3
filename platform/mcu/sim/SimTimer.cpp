// The pulse-output timers, simulated. Each channel keeps its emitted and its preloaded compare
// value; the update events in between are counted from the start time when the channel is
// touched or read, so nothing runs per period.
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/timer_sim.h"
#include "platform/mcu/timer.h"

#include "platform/kernel/host/host_kernel.h"

namespace mcu {
namespace sim {

namespace {

// One model exists for each timer number from 1 to 14; the tables below are indexed by the number
// minus one.
constexpr uint8_t TIMER_COUNT = 14;
constexpr uint64_t NS_PER_S = 1000000000u;

// The compare value in force is active; shadow is the preloaded one, which counts only while
// pending is set. write_ns is when the preload was written and since_ns when active took effect,
// so a late reader can still work out at which update the change happened.
struct Channel {
    bool enabled = false;
    timer::ChannelConfig config;
    uint32_t active = 0;
    uint32_t shadow = 0;
    bool pending = false;
    uint64_t write_ns = 0;
    uint64_t since_ns = 0;
    // Free-running pulse count: pulse_base plus the updates after index_base.
    uint64_t pulse_base = 0;
    // Subtracted from the timer's update index, so that updates before the channel was enabled are
    // not counted as its pulses.
    uint64_t index_base = 0;
    uint64_t last_pulse_ns = 0;
    uint64_t prev_pulse_ns = 0;
};

struct Watch {
    TimerWatch fn = nullptr;
    void *arg = nullptr;
};

Watch &watch_of(uint8_t tim)
{
    static Watch watches[14];
    return watches[tim - 1];
}

// Outside the model's lock, so that the watch may read the outputs.
void changed(uint8_t tim)
{
    const Watch w = watch_of(tim);
    if (w.fn != nullptr) {
        w.fn(tim, w.arg);
    }
}

// t0_ns is the instant that update indexes are counted from; moving it changes the meaning of each
// channel's index_base.
struct Timer {
    bool running = false;
    uint32_t hz = 0;
    uint32_t period = 0;
    uint64_t t0_ns = 0;
    uint32_t starts = 0;
    Channel channels[timer::CHANNELS];
};

// The words are borrowed, not copied, and are handed to the watchers at completion, so the array
// must stay valid until then.
struct Burst {
    bool running = false;
    const uint32_t *words = nullptr;
    uint16_t slots = 0;
    timer::BurstDone done = nullptr;
    void *arg = nullptr;
    uint8_t tim = 0;
    uint32_t completed = 0;
    zk::host::Event event;
};

Burst &burst_state(uint8_t tim)
{
    static Burst bursts[TIMER_COUNT];
    return bursts[tim - 1];
}

BurstWatcher burst_watcher = nullptr;
void *burst_watcher_arg = nullptr;

struct ExtraWatcher {
    BurstWatcher fn = nullptr;
    void *arg = nullptr;
};
constexpr uint8_t EXTRA_WATCHERS = 4;
ExtraWatcher extra_watchers[EXTRA_WATCHERS];

Timer &timer_state(uint8_t tim)
{
    static Timer timers[TIMER_COUNT];
    return timers[tim - 1];
}

uint64_t now_ns()
{
    return now_us() * 1000u;
}

// A period of zero means that no update comes by itself, only through generate_update. The check
// also keeps the divisions by the period away from zero.
bool free_running(const Timer &t)
{
    return t.running && t.period != 0;
}

// Update events in (t0, at].
uint64_t update_index(const Timer &t, uint64_t at_ns)
{
    if (!free_running(t) || at_ns <= t.t0_ns) {
        return 0;
    }
    // The product needs 128 bits: at 1 MHz a 64-bit one would overflow after about five hours.
    // With 1 MHz and a period of 1000 ticks, 2,500,000 ns after the start gives 2.5e12 / 1e12, so
    // index 2.
    const unsigned __int128 ticks = (unsigned __int128)(at_ns - t.t0_ns) * t.hz;
    return uint64_t(ticks / ((unsigned __int128)t.period * NS_PER_S));
}

uint64_t update_time_ns(const Timer &t, uint64_t index)
{
    // Rounded up, so that update_index at the returned time already counts this event. At 3 MHz
    // and 1000 ticks, event 1 falls at 333,333.3 ns: 333,334 gives index 1, while 333,333 would
    // still give 0.
    const unsigned __int128 ns = (unsigned __int128)index * t.period * NS_PER_S;
    return t.t0_ns + uint64_t((ns + t.hz - 1) / t.hz);
}

// Loads a preloaded value whose update event has passed.
void catch_up(Timer &t, Channel &c, uint64_t at_ns)
{
    if (!c.enabled || !c.pending || !free_running(t)) {
        return;
    }
    // The value takes effect at the first update after the write, however late this runs. With a 1
    // ms period, a write at 2.5 ms has index 2; a read at 4.2 ms finds index 4, and since_ns
    // becomes the time of event 3, 3 ms. A write exactly on an update waits for the next one.
    const uint64_t written = update_index(t, c.write_ns);
    if (update_index(t, at_ns) > written) {
        c.active = c.shadow;
        c.pending = false;
        c.since_ns = update_time_ns(t, written + 1);
    }
}

uint64_t pulses(const Timer &t, const Channel &c, uint64_t at_ns)
{
    if (!free_running(t)) {
        return c.pulse_base;
    }
    return c.pulse_base + update_index(t, at_ns) - c.index_base;
}

uint32_t ticks_to_ns(uint64_t ticks, uint32_t hz)
{
    return hz == 0 ? 0 : uint32_t((unsigned __int128)ticks * NS_PER_S / hz);
}

bool channel_valid(uint8_t tim, uint8_t channel)
{
    return timer::valid(tim) && channel < timer::CHANNELS;
}

} // namespace

// Reading also moves the channel forward through catch_up, so it changes state and needs the lock.
PulseOutput timer_output(uint8_t tim, uint8_t channel)
{
    PulseOutput out;
    if (!channel_valid(tim, channel)) {
        return out;
    }
    Critical lock;
    Timer &t = timer_state(tim);
    Channel &c = t.channels[channel];
    const uint64_t now = now_ns();
    catch_up(t, c, now);
    out.enabled = t.running && c.enabled;
    out.active_high = c.config.polarity == timer::Polarity::ACTIVE_HIGH;
    out.complementary = c.config.complementary;
    out.counter_hz = t.running ? t.hz : 0;
    // A channel that is off still reports its polarity, its complementary flag and the counter
    // rate; the other fields keep their defaults.
    if (!out.enabled) {
        return out;
    }
    out.width_ticks = c.active;
    out.period_ticks = t.period;
    out.width_ns = ticks_to_ns(c.active, t.hz);
    // Without a period of its own the timer is paced by generated updates, so the period is
    // measured between the last two of them and stays at its default until there have been two.
    if (t.period != 0) {
        out.period_ns = ticks_to_ns(t.period, t.hz);
    } else if (c.pulse_base >= 2) {
        out.period_ns = uint32_t(c.last_pulse_ns - c.prev_pulse_ns);
    }
    out.since_us = c.since_ns / 1000u;
    out.pulses = pulses(t, c, now);
    return out;
}

uint32_t timer_starts(uint8_t tim)
{
    return timer::valid(tim) ? timer_state(tim).starts : 0;
}

void set_timer_watch(uint8_t tim, TimerWatch watch, void *arg)
{
    if (timer::valid(tim)) {
        Critical lock;
        watch_of(tim) = Watch{watch, arg};
    }
}

// Timers, start counts and burst counts begin again from zero. The registered watches and burst
// watchers stay in place.
void timers_power_up()
{
    Critical lock;
    for (uint8_t tim = 1; tim <= TIMER_COUNT; tim++) {
        timer_state(tim) = Timer();
        Burst &b = burst_state(tim);
        zk::host::cancel(b.event);
        b.running = false;
        b.completed = 0;
    }
}

void watch_bursts(BurstWatcher fn, void *arg)
{
    Critical lock;
    burst_watcher = fn;
    burst_watcher_arg = arg;
}

// Returns false when all four slots are taken. The same pair may be added twice and is then called
// twice; removing it clears both entries.
bool add_burst_watcher(BurstWatcher fn, void *arg)
{
    Critical lock;
    for (ExtraWatcher &w : extra_watchers) {
        if (w.fn == nullptr) {
            w = ExtraWatcher{fn, arg};
            return true;
        }
    }
    return false;
}

void remove_burst_watcher(BurstWatcher fn, void *arg)
{
    Critical lock;
    for (ExtraWatcher &w : extra_watchers) {
        if (w.fn == fn && w.arg == arg) {
            w = ExtraWatcher();
        }
    }
}

uint32_t timer_bursts(uint8_t tim)
{
    return timer::valid(tim) ? burst_state(tim).completed : 0;
}

namespace {

// Runs as a kernel event. What it will call is copied under the lock and called after the lock is
// released, so a callback may itself use the timer or change the watchers. The watchers see the
// words first and done comes last; running is already false by then, so done may start the next
// burst.
void burst_complete(void *arg)
{
    Burst &b = *static_cast<Burst *>(arg);
    BurstWatcher watcher;
    void *watcher_arg;
    timer::BurstDone done;
    void *done_arg;
    ExtraWatcher extra[EXTRA_WATCHERS];
    {
        Critical lock;
        // A burst cancelled in the meantime is neither counted nor reported.
        if (!b.running) {
            return;
        }
        b.running = false;
        b.completed++;
        watcher = burst_watcher;
        watcher_arg = burst_watcher_arg;
        done = b.done;
        done_arg = b.arg;
        for (uint8_t i = 0; i < EXTRA_WATCHERS; i++) {
            extra[i] = extra_watchers[i];
        }
    }
    const Timer &t = timer_state(b.tim);
    if (watcher != nullptr) {
        watcher(watcher_arg, b.tim, b.words, b.slots, t.hz, t.period);
    }
    for (const ExtraWatcher &w : extra) {
        if (w.fn != nullptr) {
            w.fn(w.arg, b.tim, b.words, b.slots, t.hz, t.period);
        }
    }
    if (done != nullptr) {
        done(done_arg);
    }
}

} // namespace

} // namespace sim

namespace timer {

// A refused configuration leaves the timer as it was. An accepted one starts from a fresh state
// with all channels off, so each must be enabled after the start.
static bool start_model(uint8_t tim, const Config &config)
{
    if (!valid(tim) || !clock_reachable(tim, config.counter_hz) || config.period > counter_max(tim)) {
        return false;
    }
    sim::Critical lock;
    sim::Timer &t = sim::timer_state(tim);
    // Saved first, because the assignment below clears the whole timer.
    const uint32_t starts = t.starts + 1;
    t = sim::Timer();
    t.starts = starts;
    t.running = true;
    t.hz = config.counter_hz;
    t.period = config.period;
    t.t0_ns = sim::now_ns();
    for (uint8_t i = 0; i < CHANNELS; i++) {
        t.channels[i].config = config.channels[i];
    }
    return true;
}

static void stop_model(uint8_t tim)
{
    if (!valid(tim)) {
        return;
    }
    sim::Critical lock;
    sim::Timer &t = sim::timer_state(tim);
    t.running = false;
    for (sim::Channel &c : t.channels) {
        c.enabled = false;
        c.pending = false;
    }
}

bool running(uint8_t tim)
{
    return valid(tim) && sim::timer_state(tim).running;
}

uint32_t counter_hz(uint8_t tim)
{
    return running(tim) ? sim::timer_state(tim).hz : 0;
}

// Enabling and changing the compare value are the same operation: the value is only preloaded here
// and waits for the next update. A newly enabled channel therefore has width 0 until then.
static void enable_channel_model(uint8_t tim, uint8_t channel, uint32_t compare)
{
    if (!sim::channel_valid(tim, channel)) {
        return;
    }
    sim::Critical lock;
    sim::Timer &t = sim::timer_state(tim);
    if (!t.running) {
        return;
    }
    sim::Channel &c = t.channels[channel];
    const uint64_t now = sim::now_ns();
    // An earlier preload whose update has already passed must be loaded before shadow is
    // overwritten, or it would never appear as active.
    sim::catch_up(t, c, now);
    if (!c.enabled) {
        c.enabled = true;
        c.active = 0;
        c.since_ns = now;
        c.pulse_base = 0;
        c.index_base = sim::update_index(t, now);
        c.last_pulse_ns = 0;
        c.prev_pulse_ns = 0;
    }
    c.shadow = compare;
    c.pending = true;
    c.write_ns = now;
}

static void disable_channel_model(uint8_t tim, uint8_t channel)
{
    if (!sim::channel_valid(tim, channel)) {
        return;
    }
    sim::Critical lock;
    sim::Channel &c = sim::timer_state(tim).channels[channel];
    c.enabled = false;
    c.pending = false;
}

static void generate_update_model(uint8_t tim)
{
    if (!valid(tim)) {
        return;
    }
    sim::Critical lock;
    sim::Timer &t = sim::timer_state(tim);
    if (!t.running) {
        return;
    }
    const uint64_t now = sim::now_ns();
    for (sim::Channel &c : t.channels) {
        if (!c.enabled) {
            continue;
        }
        // Counted before t0_ns moves, since the old indexes lose their meaning then. With a 1 ms
        // period and index_base 2, an update generated at 5.5 ms finds 5 - 2 = 3 pulses and stores
        // 4; 1.1 ms later the index from the new start is 1, which gives 5.
        const uint64_t before = sim::pulses(t, c, now);
        sim::catch_up(t, c, now);
        // Still pending after catch_up means that no update of its own had come, so this event
        // loads the value.
        if (c.pending) {
            c.active = c.shadow;
            c.pending = false;
            c.since_ns = now;
        }
        c.pulse_base = before + 1;
        c.index_base = 0;
        c.prev_pulse_ns = c.last_pulse_ns;
        c.last_pulse_ns = now;
    }
    // The period starts again from this event.
    t.t0_ns = now;
}

// Needs a running timer with a period, and takes one burst per timer at a time; otherwise it
// returns false and done is not called.
bool start_burst(uint8_t tim, const uint32_t *words, uint16_t slots, BurstDone done, void *arg)
{
    if (!valid(tim) || words == nullptr || slots == 0) {
        return false;
    }
    sim::Critical lock;
    const sim::Timer &t = sim::timer_state(tim);
    sim::Burst &b = sim::burst_state(tim);
    if (!sim::free_running(t) || b.running) {
        return false;
    }
    b.running = true;
    b.words = words;
    b.slots = slots;
    b.done = done;
    b.arg = arg;
    b.tim = tim;
    // The words move one slot per period, starting at the next update event.
    const uint64_t ticks = uint64_t(slots + 1) * t.period;
    // Rounded up to whole microseconds, so that completion never comes early. At 1 MHz with a
    // period of 20 ticks, 24 slots take 25 * 20 = 500 ticks, or 500 us.
    const uint64_t us = (ticks * 1000000u + t.hz - 1) / t.hz;
    zk::host::schedule(b.event, sim::now_us() + (us > 0 ? us : 1), sim::burst_complete, &b);
    return true;
}

// Drops the burst without calling done or the watchers.
void cancel_burst(uint8_t tim)
{
    if (!valid(tim)) {
        return;
    }
    sim::Critical lock;
    sim::Burst &b = sim::burst_state(tim);
    b.running = false;
    zk::host::cancel(b.event);
}

bool start(uint8_t tim, const Config &config)
{
    const bool ok = start_model(tim, config);
    if (ok) {
        sim::changed(tim);
    }
    return ok;
}

// Unlike start, this and the calls below tell the watch for any valid number, even when the model
// changed nothing, so a watch has to read the outputs to learn what is new.
void stop(uint8_t tim)
{
    stop_model(tim);
    if (valid(tim)) {
        sim::changed(tim);
    }
}

void enable_channel(uint8_t tim, uint8_t channel, uint32_t compare)
{
    enable_channel_model(tim, channel, compare);
    if (sim::channel_valid(tim, channel)) {
        sim::changed(tim);
    }
}

void disable_channel(uint8_t tim, uint8_t channel)
{
    disable_channel_model(tim, channel);
    if (sim::channel_valid(tim, channel)) {
        sim::changed(tim);
    }
}

void generate_update(uint8_t tim)
{
    generate_update_model(tim);
    if (valid(tim)) {
        sim::changed(tim);
    }
}

} // namespace timer
} // namespace mcu
