/*
 * Stands in for the board while drivers run in the test's own thread, with the clock, buses,
 * callbacks and captured texts held in one State object behind st(). The managers hand out fake
 * devices that pass transfers to the attached targets and put their callbacks in the shared list,
 * and advance_us() moves the clock and runs those callbacks. A test calls reset() first, then sets
 * the bus masks and attaches its targets before a driver probes, because a device looks up its
 * target once, when it is made.
 */
#include "tests/compass/support/cb_hal.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <new>

#include "tests/hal/support/board_functions.h"
#include "tests/hal/support/board_locks.h"

namespace {

// One registered bus callback. Its address is the handle given to the driver, so it lives on the
// heap and stays put while the list grows; only reset() frees it.
struct Periodic {
    void *owner;
    uint32_t period_us;
    uint64_t next_us;
    ZV_HAL::Device::PeriodicCb cb;
    bool active;
};

struct State {
    uint64_t now_us = 0;
    bool in_callback = false;
    uint32_t ext_mask = 0;
    uint32_t int_mask = 0;
    std::map<uint32_t, cb_test::Target *> i2c;
    std::map<std::string, cb_test::Target *> spi;
    std::vector<Periodic *> periodic;
    bool watchdog_reset = false;
    std::string console;
    std::vector<std::string> texts;
};

// Built on first use, so the global console below can take a reference to its string during static
// initialisation.
State &st()
{
    static State s;
    return s;
}

template <class Base>
class FakeDevice : public Base {
public:
    explicit FakeDevice(cb_test::Target *target) : _target(target) {}
    ~FakeDevice() override
    {
        // Entries are switched off, not erased, so the callback of a destroyed driver can no
        // longer run; reset() deletes them later.
        for (Periodic *p : st().periodic) {
            if (p->owner == this) {
                p->active = false;
            }
        }
    }
    void init_id(uint8_t bus, uint8_t address)
    {
        this->set_device_bus(bus);
        this->set_device_address(address);
    }
    bool set_speed(ZV_HAL::Device::Speed) override { return true; }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        return _target != nullptr && _target->transfer(send, send_len, recv, recv_len);
    }
    ZV_HAL::Semaphore *get_semaphore() override { return &_sem; }
    ZV_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_usec,
                                                              ZV_HAL::Device::PeriodicCb cb) override
    {
        // The first run comes one full period after registration, not at once.
        Periodic *p = new Periodic{this, period_usec, st().now_us + period_usec, cb, true};
        st().periodic.push_back(p);
        return p;
    }
    bool adjust_periodic_callback(ZV_HAL::Device::PeriodicHandle h, uint32_t period_usec) override
    {
        Periodic *p = static_cast<Periodic *>(h);
        p->period_us = period_usec;
        // The new period counts from now, and the time already waited under the old one is
        // dropped.
        p->next_us = st().now_us + period_usec;
        return true;
    }

private:
    cb_test::Target *_target;
    test_hal::RecursiveLock _sem;
};

class FakeI2CDevice : public FakeDevice<ZV_HAL::I2CDevice> {
public:
    using FakeDevice::FakeDevice;
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
};

class FakeSPIDevice : public FakeDevice<ZV_HAL::SPIDevice> {
public:
    using FakeDevice::FakeDevice;
    bool transfer_fullduplex(const uint8_t *, uint8_t *, uint32_t) override { return false; }
    bool clock_pulse(uint32_t) override { return false; }
    void set_slowdown(uint8_t) override {}
};

class FakeI2CManager : public ZV_HAL::I2CDeviceManager {
public:
    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t, bool, uint32_t) override
    {
        // A bus in neither mask yields no device at all, unlike an empty address on a known bus,
        // which yields a device whose transfers fail.
        if (!((st().ext_mask | st().int_mask) & (1U << bus))) {
            return nullptr;
        }
        // The bus sits above the address byte: bus 1, address 0x1E is key 0x11E, the same key
        // attach_i2c() builds.
        auto it = st().i2c.find(uint32_t(bus) << 8 | address);
        FakeI2CDevice *dev = new FakeI2CDevice(it == st().i2c.end() ? nullptr : it->second);
        dev->init_id(bus, address);
        return ZV_HAL::OwnPtr<ZV_HAL::I2CDevice>(dev);
    }
    uint32_t get_bus_mask(void) const override { return st().ext_mask | st().int_mask; }
    uint32_t get_bus_mask_external(void) const override { return st().ext_mask; }
    uint32_t get_bus_mask_internal(void) const override { return st().int_mask; }
};

class FakeSPIManager : public ZV_HAL::SPIDeviceManager {
public:
    ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> get_device(const char *name) override
    {
        auto it = st().spi.find(name);
        if (it == st().spi.end()) {
            return nullptr;
        }
        FakeSPIDevice *dev = new FakeSPIDevice(it->second);
        // The bus number is the position of the name in the sorted map, so attaching an
        // earlier-sorting name later shifts the numbers of devices made after that.
        dev->init_id(uint8_t(std::distance(st().spi.begin(), it)), 0);
        return ZV_HAL::OwnPtr<ZV_HAL::SPIDevice>(dev);
    }
    void set_register_rw_callback(const char *, ZV_HAL::Device::RegisterRWCb) override {}
};

class TestUtil : public test_hal::StubUtil {
public:
    bool was_watchdog_reset() const override { return st().watchdog_reset; }
};

class TestScheduler : public test_hal::StubScheduler {
public:
    void advance_us(uint64_t us) override { cb_test::advance_us(us); }
};

FakeI2CManager g_i2c;
FakeSPIManager g_spi;
test_hal::TextUART g_console(st().console, 4096);
TestScheduler g_scheduler;
TestUtil g_util;
test_hal::DoubleHAL g_hal([] {
    test_hal::Devices d;
    d.i2c = &g_i2c;
    d.spi = &g_spi;
    d.console = &g_console;
    d.scheduler = &g_scheduler;
    d.util = &g_util;
    return d;
}());

uint64_t clock_us()
{
    return st().now_us;
}

void record_text(const char *text)
{
    st().texts.push_back(text);
}

} // namespace

const ZV_HAL::HAL &hal = g_hal;

namespace cb_test {

bool RegisterFake::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    // An absent chip fails before any hook runs or any register changes.
    if (!present || send_len == 0) {
        return false;
    }
    if (on_command) {
        on_command(send[0]);
    }
    // With spi_base 0x80, a first byte of 0xF5 reads register 0xF5: the low seven bits give 0x75
    // and the base puts the top bit back.
    uint8_t reg = spi ? uint8_t((send[0] & 0x7F) | spi_base) : send[0];
    const bool spi_read = spi && (send[0] & 0x80);
    // The register moves on with each byte written and wraps from 0xFF to 0, so an I2C transfer
    // that sends 0x10, 0xAA and then reads starts reading at 0x11. An SPI read skips this loop and
    // stays on the selected register.
    for (uint32_t i = 1; i < send_len && !spi_read; i++, reg++) {
        regs[reg] = send[i];
        writes.emplace_back(reg, send[i]);
        if (on_write) {
            on_write(reg, send[i]);
        }
    }
    for (uint32_t i = 0; i < recv_len; i++, reg++) {
        // The hook runs before the byte is copied, so data it refreshes is what this read returns.
        if (on_read) {
            on_read(reg);
        }
        recv[i] = regs[reg];
    }
    if (recv_len > 0) {
        reads++;
    }
    return true;
}

void RegisterFake::set16le(uint8_t reg, int32_t v)
{
    // Low byte first, in two's complement: -2 is stored as 0xFE, 0xFF.
    regs[reg] = uint8_t(v & 0xFF);
    regs[uint8_t(reg + 1)] = uint8_t((v >> 8) & 0xFF);
}

bool RegisterFake::was_written(uint8_t reg, uint8_t value) const
{
    return std::find(writes.begin(), writes.end(), std::make_pair(reg, value)) != writes.end();
}

bool I2cModelTarget::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    if (!_model->write(send, send_len)) {
        // A refused write still ends in a stop, so the model sees every transaction closed.
        _model->stop();
        return false;
    }
    if (recv_len > 0) {
        _model->read(recv, recv_len);
    }
    _model->stop();
    return true;
}

void reset()
{
    State &s = st();
    // The list holds plain pointers, so the entries must be freed before the state is destroyed.
    // Handles from before a reset are dead afterwards.
    for (Periodic *p : s.periodic) {
        delete p;
    }
    // Rebuilt in the same storage, so references taken earlier, such as the console's to its
    // string, refer to the new state.
    s.~State();
    new (&s) State();
    // A clock that has run for a while, like a board after start-up.
    s.now_us = 1000000;
    // The armed flag lives in g_util, outside State, so the rebuild does not clear it.
    g_util.set_soft_armed(false);
}

uint64_t now_us()
{
    return st().now_us;
}

void advance_us(uint64_t us)
{
    State &s = st();
    const uint64_t end = s.now_us + us;
    // Time passing inside a callback only moves the clock; other callbacks wait for the outer loop
    // and never nest.
    if (s.in_callback) {
        s.now_us = end;
        return;
    }
    // Picks the earliest due callback afresh each round, since a callback may add, retime or
    // remove others. With periods of 10 and 25 ms, moving 30 ms from registration runs them at 10,
    // 20, 25 and 30. Equal times run in order of registration. Periods must be above zero, or the
    // loop would not end.
    for (;;) {
        Periodic *next = nullptr;
        for (Periodic *p : s.periodic) {
            if (p->active && p->next_us <= end && (next == nullptr || p->next_us < next->next_us)) {
                next = p;
            }
        }
        if (next == nullptr) {
            break;
        }
        // An earlier callback may have moved the clock past this due time, in which case the later
        // time is kept.
        s.now_us = std::max(s.now_us, next->next_us);
        // Set before the call, so a callback that adjusts its own period has the last word.
        next->next_us += next->period_us;
        s.in_callback = true;
        next->cb();
        s.in_callback = false;
    }
    s.now_us = end;
}

void set_i2c_buses(uint32_t external_mask, uint32_t internal_mask)
{
    st().ext_mask = external_mask;
    st().int_mask = internal_mask;
}

void attach_i2c(uint8_t bus, uint8_t address, Target *target)
{
    st().i2c[uint32_t(bus) << 8 | address] = target;
}

void attach_spi(const char *name, Target *target)
{
    st().spi[name] = target;
}

size_t periodic_count()
{
    size_t n = 0;
    for (Periodic *p : st().periodic) {
        n += p->active ? 1 : 0;
    }
    return n;
}

void set_armed(bool armed)
{
    g_util.set_soft_armed(armed);
}

void set_watchdog_reset(bool reset)
{
    st().watchdog_reset = reset;
}

std::string &console()
{
    return st().console;
}

std::vector<std::string> &texts()
{
    return st().texts;
}

bool has_text(const std::string &text)
{
    for (const std::string &t : st().texts) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace cb_test

const test_hal::BoardHooks test_hal::board_hooks = {
    clock_us, nullptr, test_hal::construct_lock<test_hal::RecursiveLock>, record_text, nullptr};
