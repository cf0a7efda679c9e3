// The I2C peripherals, simulated: a transfer keeps the calling thread for its modelled time
// on the wire, then hands the bytes to the addressed target.
#include "platform/mcu/dma.h"
#include "platform/mcu/i2c.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_internal.h"
#include "platform/mcu/sim/bus_sim.h"

namespace mcu {
namespace sim {

namespace {

// What a cut-off transfer takes before the driver gives up on it.
constexpr uint32_t ISR_STORM_US = 50;
// Interrupts counted for one phase that has bytes to move: a write followed by a read gives 6, a
// write alone 3.
constexpr uint32_t INTERRUPTS_PER_PHASE = 3;

struct Attached {
    uint8_t address = 0;
    I2cTarget *target = nullptr;
};

// A target that keeps the data line low. While held is set, each rising edge on scl uses up one of
// pulses_left, and the line is let go when none remain.
struct StuckSda {
    bool held = false;
    gpio::Line sda = gpio::LINE_NONE;
    gpio::Line scl = gpio::LINE_NONE;
    unsigned pulses_left = 0;
};

struct I2cBus {
    bool started = false;
    i2c::Config config;
    zk::Mutex bus_lock;
    uint32_t errors = 0;
    uint32_t interrupts = 0;
    bool storm = false;
    StuckSda stuck;
    Attached targets[I2C_TARGETS_PER_BUS];
    I2cStats stats;
};

I2cBus buses[i2c::BUS_COUNT];

// An id out of range lands on bus 0, so callers get a usable reference without checking it.
I2cBus &bus_of(i2c::Bus b)
{
    return buses[unsigned(b) < i2c::BUS_COUNT ? unsigned(b) : 0];
}

// Free slots also carry address 0, so the null test is what stops them from matching a lookup of
// address 0.
I2cTarget *target_at(I2cBus &b, uint8_t address)
{
    for (const Attached &a : b.targets) {
        if (a.target != nullptr && a.address == address) {
            return a.target;
        }
    }
    return nullptr;
}

// Rounds up to whole microseconds and returns at least 1. At 400000 Hz, 11 bits take 27.5 us and
// give 28. A clock speed of 0 is treated as 100000 Hz, which also keeps the division valid.
uint32_t wire_us(const I2cBus &b, uint64_t bits)
{
    const uint64_t hz = b.config.clock_speed > 0 ? b.config.clock_speed : 100000u;
    const uint64_t us = (bits * 1000000u + hz - 1) / hz;
    return uint32_t(us > 0 ? us : 1);
}

// Pad watcher installed by hold_i2c_sda, with the bus record as its argument. Falling edges are
// ignored, so a full clock pulse counts once; with a count of 9 the ninth rising edge frees the
// data line and removes this watcher.
void scl_changed(void *arg, gpio::Line line, bool level)
{
    I2cBus &b = *static_cast<I2cBus *>(arg);
    if (!level || !b.stuck.held) {
        return;
    }
    if (b.stuck.pulses_left > 0) {
        b.stuck.pulses_left--;
    }
    if (b.stuck.pulses_left == 0) {
        b.stuck.held = false;
        unwatch_pad(b.stuck.scl, scl_changed, &b);
        release_pad(b.stuck.sda);
    }
}

// Keeps the thread for us; the result is known at the end, as on the wire.
i2c::Result finish(I2cBus &b, uint32_t us, uint32_t errors, i2c::Result result)
{
    // The error word is written after the sleep, so errors() still shows the previous outcome
    // while the thread waits here.
    zk::sleep_us(us);
    b.errors = errors;
    if (result == i2c::Result::TIMEOUT) {
        b.stats.timeouts++;
    }
    return result;
}

// Conditions are tested in a fixed order and the first match decides the result: not started, data
// line held, interrupt storm, no such target, too slow for the timeout. Only a transfer that
// passes them all reaches the target's methods.
i2c::Result transfer(i2c::Bus id, uint8_t address, const uint8_t *tx, size_t tx_n, uint8_t *rx, size_t rx_n,
                     uint32_t timeout_us)
{
    I2cBus &b = bus_of(id);
    b.stats.transfers++;
    b.stats.last_address = address;
    b.stats.last_clock_hz = b.config.clock_speed;
    b.interrupts = 0;
    // Fails at once without using any time, though the attempt has already been counted in the
    // statistics.
    if (!b.started) {
        b.errors = i2c::ERROR_BUS;
        return i2c::Result::ERROR;
    }
    // With the data line held nothing can complete, so the caller loses its whole timeout whatever
    // the length of the transfer.
    if (b.stuck.held) {
        return finish(b, timeout_us, i2c::ERROR_TIMEOUT, i2c::Result::TIMEOUT);
    }
    if (b.storm) {
        b.interrupts = 0xFFFF;
        const uint32_t us = timeout_us < ISR_STORM_US ? timeout_us : ISR_STORM_US;
        return finish(b, us, i2c::ERROR_ISR_LIMIT, i2c::Result::ERROR);
    }
    I2cTarget *t = target_at(b, address);
    if (t == nullptr) {
        b.stats.naks++;
        b.interrupts = INTERRUPTS_PER_PHASE;
        // Only the start, the address byte with its acknowledge bit and the stop are on the wire:
        // 11 bits, or 110 us at 100000 Hz.
        return finish(b, wire_us(b, 1 + 9 + 1), i2c::ERROR_ACK_FAILURE, i2c::Result::ERROR);
    }
    // Each byte costs 9 bits with its acknowledge, and the address counts as a byte. Writing 1
    // byte and then reading 2 gives 20 bits, plus a repeated start and 27 more: 48 bits, or 120 us
    // at 400000 Hz.
    uint64_t bits = 1 + 9 * (1 + uint64_t(tx_n)) + 1;
    if (rx_n > 0) {
        bits += (tx_n > 0 ? 1 : 0) + 9 * (1 + uint64_t(rx_n));
    }
    const uint32_t us = wire_us(b, bits);
    // Decided before the target is called, so a transfer that would run too long leaves the target
    // and rx untouched.
    if (us > timeout_us) {
        return finish(b, timeout_us, i2c::ERROR_TIMEOUT, i2c::Result::TIMEOUT);
    }
    zk::sleep_us(us);
    b.interrupts = INTERRUPTS_PER_PHASE * ((tx_n > 0 ? 1 : 0) + (rx_n > 0 ? 1 : 0));
    // A refused write ends the transfer: the read phase is skipped and rx keeps its old contents,
    // but the target still gets its stop.
    if (tx_n > 0 && !t->write(tx, tx_n)) {
        t->stop();
        b.stats.naks++;
        b.errors = i2c::ERROR_ACK_FAILURE;
        return i2c::Result::ERROR;
    }
    if (rx_n > 0) {
        t->read(rx, rx_n);
    }
    // One stop closes both phases, so the target sees a write and the read after it as a single
    // transaction.
    t->stop();
    b.errors = 0;
    return i2c::Result::OK;
}

} // namespace

// Attachments are cleared along with the bus state, so targets have to be attached again
// afterwards.
void i2c_power_up()
{
    for (I2cBus &b : buses) {
        b.started = false;
        b.config = i2c::Config{};
        b.errors = 0;
        b.interrupts = 0;
        b.storm = false;
        b.stuck = StuckSda{};
        for (Attached &a : b.targets) {
            a = Attached{};
        }
        b.stats = I2cStats{};
    }
}

// Returns false when the address is already taken on this bus or when no slot is free. The bus
// keeps the bare pointer, so the target must outlive its attachment.
bool attach_i2c(i2c::Bus bus, uint8_t address, I2cTarget *target)
{
    I2cBus &b = bus_of(bus);
    if (target_at(b, address) != nullptr) {
        return false;
    }
    for (Attached &a : b.targets) {
        if (a.target == nullptr) {
            a = Attached{address, target};
            return true;
        }
    }
    return false;
}

void detach_i2c(i2c::Bus bus, uint8_t address)
{
    for (Attached &a : bus_of(bus).targets) {
        if (a.target != nullptr && a.address == address) {
            a = Attached{};
        }
    }
}

void hold_i2c_sda(i2c::Bus bus, gpio::Line sda, gpio::Line scl, unsigned pulses)
{
    I2cBus &b = bus_of(bus);
    // An earlier hold may watch a different clock line, so its watcher goes before the record is
    // overwritten.
    if (b.stuck.held) {
        unwatch_pad(b.stuck.scl, scl_changed, &b);
    }
    // The record is complete before the watcher is installed, because scl_changed works from it. A
    // count of 0 is stored as 1.
    b.stuck = StuckSda{true, sda, scl, pulses > 0 ? pulses : 1};
    watch_pad(scl, scl_changed, &b);
    drive_pad(sda, false);
}

bool i2c_sda_held(i2c::Bus bus)
{
    return bus_of(bus).stuck.held;
}

void set_i2c_interrupt_storm(i2c::Bus bus, bool storm)
{
    bus_of(bus).storm = storm;
}

I2cStats i2c_stats(i2c::Bus bus)
{
    return bus_of(bus).stats;
}

} // namespace sim

namespace i2c {

void start(Bus bus, const Config &config)
{
    sim::I2cBus &b = sim::bus_of(bus);
    b.config = config;
    // Streams are claimed only on the change from stopped to started. Calling this on a running
    // bus just replaces the configuration used by the next transfer.
    if (!b.started) {
        dma::allocate(config.dma_tx, &b);
        dma::allocate(config.dma_rx, &b);
        b.started = true;
    }
}

void stop(Bus bus)
{
    sim::I2cBus &b = sim::bus_of(bus);
    // The bus record's address is the owner given to dma in start, so the same pointer is passed
    // back here. A repeated stop does nothing.
    if (b.started) {
        dma::release(b.config.dma_tx, &b);
        dma::release(b.config.dma_rx, &b);
        b.started = false;
    }
}

void soft_stop(Bus bus)
{
    stop(bus);
}

bool is_started(Bus bus)
{
    return sim::bus_of(bus).started;
}

// Transfers do not take this lock themselves, so threads that share a bus must hold it around
// their calls.
void acquire_bus(Bus bus)
{
    sim::bus_of(bus).bus_lock.lock();
}

void release_bus(Bus bus)
{
    sim::bus_of(bus).bus_lock.unlock();
}

Result master_transmit(Bus bus, uint8_t address, const uint8_t *tx, size_t tx_n, uint8_t *rx, size_t rx_n,
                       uint32_t timeout_us)
{
    return sim::transfer(bus, address, tx, tx_n, rx, rx_n, timeout_us);
}

Result master_receive(Bus bus, uint8_t address, uint8_t *rx, size_t rx_n, uint32_t timeout_us)
{
    // With a length of 0 the write phase is skipped and the null pointer is never read.
    return sim::transfer(bus, address, nullptr, 0, rx, rx_n, timeout_us);
}

// Outcome of the latest finished transfer, 0 after a successful one.
uint32_t errors(Bus bus)
{
    return sim::bus_of(bus).errors;
}

uint32_t interrupt_count(Bus bus)
{
    return sim::bus_of(bus).interrupts;
}

} // namespace i2c
} // namespace mcu
