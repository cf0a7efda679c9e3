// The SPI peripherals, simulated: a transfer is one kernel event at the end of its modelled
// time, when the bytes move between the firmware's buffers and the selected target.
#include "platform/mcu/dma.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_internal.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/spi.h"

namespace mcu {
namespace sim {

namespace {

// One chip-select slot. selected remembers what the target was last told, so its select and
// deselect calls strictly alternate.
struct Attached {
    gpio::Line cs = gpio::LINE_NONE;
    SpiTarget *target = nullptr;
    bool selected = false;
};

// After a start, running is set; completion swaps it for complete. After an abort both are false,
// which wait_s reports as failure.
struct Transfer {
    size_t n = 0;
    const uint8_t *tx = nullptr;
    uint8_t *rx = nullptr;
    bool running = false;
    bool complete = false;
};

struct SpiBus {
    bool started = false;
    spi::Config config;
    zk::Mutex bus_lock;
    Transfer xfer;
    zk::host::Event done;
    zk::ThreadReference waiter;
    bool stalled = false;
    Attached targets[SPI_TARGETS_PER_BUS];
    SpiStats stats;
};

SpiBus buses[spi::BUS_COUNT];

SpiBus &bus_of(spi::Bus b)
{
    return buses[unsigned(b) < spi::BUS_COUNT ? unsigned(b) : 0];
}

// Chip select is active low. The slot is still empty while attach_spi installs this watcher, so a
// call at that point is ignored.
void chip_select_changed(void *arg, gpio::Line line, bool level)
{
    Attached *a = static_cast<Attached *>(arg);
    if (a->target == nullptr || a->cs != line) {
        return;
    }
    if (!level && !a->selected) {
        a->selected = true;
        a->target->select();
    } else if (level && a->selected) {
        a->selected = false;
        a->target->deselect();
    }
}

// All bytes move here at once, so the caller's buffers must stay valid until the transfer
// completes or is aborted.
void on_done(void *arg)
{
    SpiBus &b = *static_cast<SpiBus *>(arg);
    Transfer &x = b.xfer;
    if (!x.running) {
        return;
    }
    for (size_t i = 0; i < x.n; i++) {
        // Without a transmit buffer the target is sent 0xFF for each byte.
        const uint8_t mosi = x.tx != nullptr ? x.tx[i] : 0xFF;
        uint8_t miso = 0xFF;
        for (Attached &a : b.targets) {
            if (a.target != nullptr && a.selected) {
                // Selected targets share the input line and a low bit wins: answers 0xF0 and 0x3C
                // read as 0x30. With none selected the byte stays 0xFF.
                miso &= a.target->exchange(mosi);
            }
        }
        if (x.rx != nullptr) {
            x.rx[i] = miso;
        }
    }
    x.running = false;
    // Set before the waiter is resumed, so a thread that calls wait_s later still finds the result
    // without suspending.
    x.complete = true;
    b.stats.transfers++;
    b.stats.bytes += x.n;
    zk::sys_lock_from_isr();
    zk::resume_i(b.waiter, zk::MSG_OK);
    zk::sys_unlock_from_isr();
}

void start_transfer(spi::Bus id, size_t n, const uint8_t *tx, uint8_t *rx)
{
    SpiBus &b = bus_of(id);
    b.xfer = Transfer{n, tx, rx, true, false};
    const uint32_t hz = spi::clock_hz(id, b.config.cr1);
    b.stats.last_clock_hz = hz;
    b.stats.last_mode = uint8_t(b.config.cr1 & spi::CR1_MODE_MASK);
    // The transfer stays marked as running but no event is scheduled, so a wait on it ends by
    // timeout.
    if (b.stalled || !b.started) {
        return;
    }
    // Rounded up: 100 bytes at 10500000 Hz take 76.2 us and give 77. A length of 0 still completes
    // through the event, 1 us later.
    const uint64_t us = (uint64_t(n) * 8u * 1000000u + hz - 1) / hz;
    zk::host::schedule(b.done, now_us() + (us > 0 ? us : 1), on_done, &b);
}

} // namespace

void spi_power_up()
{
    for (SpiBus &b : buses) {
        // The completion event goes first, so it cannot fire on the cleared bus.
        cancel_pending(b.done);
        b.started = false;
        b.config = spi::Config{};
        b.xfer = Transfer{};
        b.waiter.thread = nullptr;
        b.stalled = false;
        for (Attached &a : b.targets) {
            a = Attached{};
        }
        b.stats = SpiStats{};
    }
}

// Fails when the line already selects a target on this bus, when no slot is free or when the pad
// cannot be watched. The slot's address identifies the watcher, so detach_spi must pass the same
// one.
bool attach_spi(spi::Bus bus, gpio::Line cs, SpiTarget *target)
{
    SpiBus &b = bus_of(bus);
    for (const Attached &a : b.targets) {
        if (a.target != nullptr && a.cs == cs) {
            return false;
        }
    }
    for (Attached &a : b.targets) {
        if (a.target == nullptr) {
            if (!watch_pad(cs, chip_select_changed, &a)) {
                return false;
            }
            a.cs = cs;
            a.target = target;
            a.selected = false;
            // The pad may already be low; without this call the target would miss being selected
            // until the next edge.
            chip_select_changed(&a, cs, pad_level(cs));
            return true;
        }
    }
    return false;
}

void detach_spi(spi::Bus bus, gpio::Line cs)
{
    for (Attached &a : bus_of(bus).targets) {
        if (a.target != nullptr && a.cs == cs) {
            unwatch_pad(cs, chip_select_changed, &a);
            a = Attached{};
        }
    }
}

// Looked at only when a transfer starts, so one that is already scheduled still completes.
void set_spi_stalled(spi::Bus bus, bool stalled)
{
    bus_of(bus).stalled = stalled;
}

SpiStats spi_stats(spi::Bus bus)
{
    return bus_of(bus).stats;
}

} // namespace sim

namespace spi {

uint32_t peripheral_clock_hz(Bus bus)
{
    return bus == Bus::SPI1 ? 84000000u : 42000000u;
}

uint32_t clock_hz(Bus bus, uint16_t cr1)
{
    // The divider is a power of two starting at 2. A field value of 2 gives 8, so SPI1 runs at
    // 84000000 / 8 = 10500000 Hz.
    return peripheral_clock_hz(bus) / (2u << ((cr1 & CR1_BR_MASK) >> CR1_BR_SHIFT));
}

void start(Bus bus, const Config &config)
{
    sim::SpiBus &b = sim::bus_of(bus);
    b.config = config;
    // A running bus keeps its streams and only takes the new configuration, which applies from the
    // next transfer.
    if (!b.started) {
        dma::allocate(config.dma_tx, &b);
        dma::allocate(config.dma_rx, &b);
        b.started = true;
    }
}

void stop(Bus bus)
{
    sim::SpiBus &b = sim::bus_of(bus);
    if (b.started) {
        // Ends a running transfer before its streams are given back. The streams are released with
        // the same owner pointer that claimed them.
        abort(bus);
        dma::release(b.config.dma_tx, &b);
        dma::release(b.config.dma_rx, &b);
        b.started = false;
    }
}

bool is_started(Bus bus)
{
    return sim::bus_of(bus).started;
}

void acquire_bus(Bus bus)
{
    sim::bus_of(bus).bus_lock.lock();
}

void release_bus(Bus bus)
{
    sim::bus_of(bus).bus_lock.unlock();
}

void start_exchange_s(Bus bus, size_t n, const uint8_t *tx, uint8_t *rx)
{
    sim::start_transfer(bus, n, tx, rx);
}

void start_send_s(Bus bus, size_t n, const uint8_t *tx)
{
    // With no receive buffer, whatever the target answers is discarded.
    sim::start_transfer(bus, n, tx, nullptr);
}

void start_receive_s(Bus bus, size_t n, uint8_t *rx)
{
    sim::start_transfer(bus, n, nullptr, rx);
}

void start_ignore_s(Bus bus, size_t n)
{
    sim::start_transfer(bus, n, nullptr, nullptr);
}

// The completed case comes first because the event may fire before the caller gets here. A timeout
// leaves the transfer running, so the caller has to abort it before reusing the buffers.
bool wait_s(Bus bus, uint32_t timeout_us)
{
    sim::SpiBus &b = sim::bus_of(bus);
    if (b.xfer.complete) {
        return true;
    }
    if (!b.xfer.running) {
        return false;
    }
    return zk::suspend_timeout_s(b.waiter, timeout_us) == zk::MSG_OK;
}

void abort(Bus bus)
{
    sim::SpiBus &b = sim::bus_of(bus);
    sim::Critical lock;
    // A transfer that has already completed is left as it is and not counted as an abort.
    if (b.xfer.running) {
        sim::cancel_pending(b.done);
        b.xfer.running = false;
        b.stats.aborts++;
    }
}

} // namespace spi
} // namespace mcu
