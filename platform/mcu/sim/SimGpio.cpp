// The ports, simulated: pad modes and levels, the world's drive on them, and the sixteen
// edge-event channels, whose callbacks run as kernel events.
#include "platform/mcu/gpio.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_internal.h"
#include "platform/mcu/sim/bus_sim.h"

namespace mcu {
namespace sim {

namespace {

// Setting a pad's mode or output, or the world's drive or pull on it, ends in update, which
// resolves these to one level. When that differs from the stored level, update saves it, raises an
// edge on the channel of that pad number and then calls the matching watchers. Watchers run at
// once, channel callbacks later as kernel events. A channel is shared by the same pad number of
// all ports and listens to one line at a time. gpio_power_up clears everything without reporting
// edges.
enum Drive : int8_t { NOT_DRIVEN = -1, DRIVEN_LOW = 0, DRIVEN_HIGH = 1 };

struct Pad {
    uint32_t mode = gpio::INPUT;
    // The output latch: what the chip last wrote, even while the pad shows another level.
    bool output = false;
    int8_t drive = NOT_DRIVEN;
    int8_t board_pull = NOT_DRIVEN;
    bool level = false;
};

struct Channel {
    gpio::Line line = gpio::LINE_NONE;  // the port it listens to
    gpio::Edge edge = gpio::Edge::NONE;
    gpio::EventCallback cb = nullptr;
    void *arg = nullptr;
    zk::host::Event event;
};

struct Watcher {
    gpio::Line line = gpio::LINE_NONE;
    PadWatcher fn = nullptr;
    void *arg = nullptr;
};

struct Ports {
    Pad pads[gpio::PORT_COUNT][gpio::PADS_PER_PORT];
    Channel channels[gpio::PADS_PER_PORT];
    Watcher watchers[PAD_WATCHERS];
};

Ports &ports()
{
    static Ports p;
    return p;
}

Pad *pad(gpio::Line l)
{
    return gpio::line_valid(l) ? &ports().pads[gpio::line_port(l)][gpio::line_pad(l)] : nullptr;
}

// The strongest source wins: a push-pull output or an open-drain one pulling low, then the world's
// drive, the board's pull and the pad's own pull. An open-drain output holding 1 while the world
// drives low reads low. A pad with no source reads high when open-drain, else low.
bool resolve(const Pad &p)
{
    const uint32_t kind = p.mode & gpio::MODE_MASK;
    const bool open_drain = (p.mode & gpio::OTYPE_OPENDRAIN) != 0;
    if (kind == gpio::MODE_OUTPUT && (!open_drain || !p.output)) {
        return p.output;
    }
    if (p.drive != NOT_DRIVEN) {
        return p.drive == DRIVEN_HIGH;
    }
    if (p.board_pull != NOT_DRIVEN) {
        return p.board_pull == DRIVEN_HIGH;
    }
    const uint32_t pull = p.mode & gpio::PUPDR_MASK;
    if (pull == gpio::PUPDR_PULLUP) {
        return true;
    }
    if (pull == gpio::PUPDR_PULLDOWN) {
        return false;
    }
    return open_drain;
}

void on_channel_event(void *arg)
{
    Channel *c = static_cast<Channel *>(arg);
    if (c->cb != nullptr) {
        c->cb(c->arg);
    }
}

void raise_edge(gpio::Line l, bool level)
{
    Channel &c = ports().channels[gpio::line_pad(l)];
    // The same pad number on another port must not fire this channel.
    if (c.line != l || c.cb == nullptr) {
        return;
    }
    const uint8_t wanted = uint8_t(level ? gpio::Edge::RISING : gpio::Edge::FALLING);
    // Edges that come while one is pending share its call, as a pending bit does.
    if ((uint8_t(c.edge) & wanted) != 0 && !c.event.pending) {
        zk::host::schedule(c.event, now_us(), on_channel_event, &c);
    }
}

// Settles a pad after any change; watchers and events see real changes only.
void update(gpio::Line l)
{
    // The line must be valid, since pad() returns null for an invalid one; the callers check this
    // first.
    Pad *p = pad(l);
    bool level;
    {
        Critical lock;
        level = resolve(*p);
        if (level == p->level) {
            return;
        }
        p->level = level;
        raise_edge(l, level);
    }
    // Runs after the lock is released; a watcher that drives a pad re-enters update from here.
    for (const Watcher &w : ports().watchers) {
        if (w.line == l && w.fn != nullptr) {
            w.fn(w.arg, l, level);
        }
    }
}

} // namespace

void gpio_power_up()
{
    Ports &p = ports();
    for (auto &port : p.pads) {
        for (Pad &pd : port) {
            pd = Pad{};
        }
    }
    for (Channel &c : p.channels) {
        // The event is cancelled and kept in place while the other fields are reset, so no edge
        // from before the power-up is delivered.
        cancel_pending(c.event);
        c.line = gpio::LINE_NONE;
        c.edge = gpio::Edge::NONE;
        c.cb = nullptr;
        c.arg = nullptr;
    }
    for (Watcher &w : p.watchers) {
        w = Watcher{};
    }
}

void drive_pad(gpio::Line line, bool level)
{
    if (Pad *p = pad(line)) {
        p->drive = level ? DRIVEN_HIGH : DRIVEN_LOW;
        update(line);
    }
}

void release_pad(gpio::Line line)
{
    if (Pad *p = pad(line)) {
        p->drive = NOT_DRIVEN;
        update(line);
    }
}

void pull_pad(gpio::Line line, bool high)
{
    if (Pad *p = pad(line)) {
        p->board_pull = high ? DRIVEN_HIGH : DRIVEN_LOW;
        update(line);
    }
}

void remove_pad_pull(gpio::Line line)
{
    if (Pad *p = pad(line)) {
        p->board_pull = NOT_DRIVEN;
        update(line);
    }
}

bool pad_level(gpio::Line line)
{
    const Pad *p = pad(line);
    return p != nullptr && p->level;
}

// Takes the first slot whose fn is null and returns false when none is left. The current level is
// not reported, and a repeated registration uses a second slot.
bool watch_pad(gpio::Line line, PadWatcher fn, void *arg)
{
    Critical lock;
    for (Watcher &w : ports().watchers) {
        if (w.fn == nullptr) {
            w = Watcher{line, fn, arg};
            return true;
        }
    }
    return false;
}

void unwatch_pad(gpio::Line line, PadWatcher fn, void *arg)
{
    Critical lock;
    for (Watcher &w : ports().watchers) {
        if (w.line == line && w.fn == fn && w.arg == arg) {
            w = Watcher{};
        }
    }
}

} // namespace sim

namespace gpio {

void set_mode(Line l, uint32_t mode)
{
    if (sim::Pad *p = sim::pad(l)) {
        p->mode = mode;
        sim::update(l);
    }
}

uint32_t get_mode(Line l)
{
    const sim::Pad *p = sim::pad(l);
    return p != nullptr ? p->mode : 0;
}

bool read(Line l)
{
    return sim::pad_level(l);
}

bool read_output(Line l)
{
    const sim::Pad *p = sim::pad(l);
    return p != nullptr && p->output;
}

void write(Line l, bool level)
{
    if (sim::Pad *p = sim::pad(l)) {
        p->output = level;
        sim::update(l);
    }
}

void set(Line l)
{
    write(l, true);
}

void clear(Line l)
{
    write(l, false);
}

void toggle(Line l)
{
    // Inverts the latch, not the pad: an open-drain line held low from outside with latch 1 goes
    // to 0, where the pad level would give 1 again.
    write(l, !read_output(l));
}

void set_event_callback(Line l, EventCallback cb, void *arg)
{
    if (!line_valid(l)) {
        return;
    }
    sim::Critical lock;
    sim::Channel &c = sim::ports().channels[line_pad(l)];
    c.cb = cb;
    c.arg = arg;
}

bool event_callback_set(Line l)
{
    return line_valid(l) && sim::ports().channels[line_pad(l)].cb != nullptr;
}

// Takes the channel over from any other port and keeps the callback already set. Callback and edge
// can be set in either order, as raise_edge needs both.
void enable_event(Line l, Edge edge)
{
    if (!line_valid(l)) {
        return;
    }
    sim::Critical lock;
    sim::Channel &c = sim::ports().channels[line_pad(l)];
    c.line = l;
    c.edge = edge;
}

void disable_event(Line l)
{
    if (!line_valid(l)) {
        return;
    }
    sim::Critical lock;
    sim::Channel &c = sim::ports().channels[line_pad(l)];
    // A channel taken over by another port is left alone. LINE_NONE covers a callback that was set
    // but never enabled.
    if (c.line == l || c.line == LINE_NONE) {
        c.edge = Edge::NONE;
        c.cb = nullptr;
        c.arg = nullptr;
        sim::cancel_pending(c.event);
    }
}

} // namespace gpio
} // namespace mcu
