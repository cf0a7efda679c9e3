/*
 * Runs SPI transfers for named devices that share buses and DMA streams. The manager finds a
 * device's table entry by name, makes its bus on first use and returns a new device bound to both.
 * A transfer needs the bus semaphore held by the caller; it then locks the streams, reloads the
 * peripheral with the device's mode and speed, lowers chip select, moves the data and undoes this
 * in reverse. The peripheral can also be stopped between transfers when a stream is lent out, so
 * each acquisition starts it afresh.
 */
#include "platform/board/SPIDevice.h"

#include <new>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"

namespace ChibiOS {

namespace {

constexpr uint8_t MAX_SLOWDOWN_DIVISOR = 32;
constexpr uint8_t MAX_PRESCALER_STEPS = 7;

} // namespace

SPIBus::SPIBus(uint8_t bus_index)
    : DeviceBus(ZV_HAL::Scheduler::PRIORITY_SPI, hwdef::spi_buses[bus_index].dma_tx,
                hwdef::spi_buses[bus_index].dma_rx, FUNCTOR_BIND_MEMBER(&SPIBus::dma_allocate, void, Shared_DMA *),
                FUNCTOR_BIND_MEMBER(&SPIBus::dma_deallocate, void, Shared_DMA *)),
      bus(bus_index),
      _sck_mode(hwdef::spi_buses[bus_index].sck_mode)
{
    spicfg.dma_tx = def().dma_tx;
    spicfg.dma_rx = def().dma_rx;
    mcu::gpio::set_mode(def().sck, _sck_mode);
}

// SCK rests at the idle level of the mode about to be used before the peripheral gets it
// back, so a chip never sees a stray edge.
void SPIBus::stop_peripheral()
{
    if (!spi_started) {
        return;
    }
    const mcu::gpio::Line sck = def().sck;
    // Modes 2 and 3 idle high, 0 and 1 low. The level is written before the pin becomes an output,
    // so the pin never drives an old one.
    mcu::gpio::write(sck, spi_mode >= 2);
    mcu::gpio::set_mode(sck, mcu::gpio::OUTPUT_PUSHPULL);
    mcu::spi::stop(def().peripheral);
    spi_started = false;
}

// Expects spicfg to be filled in already. The pin goes back to the peripheral only once that runs
// and holds the clock at its idle level.
void SPIBus::start_peripheral()
{
    if (spi_started) {
        return;
    }
    mcu::spi::start(def().peripheral, spicfg);
    mcu::gpio::set_mode(def().sck, _sck_mode);
    spi_started = true;
}

// Another peripheral takes one of our streams; stopping twice does nothing.
void SPIBus::dma_deallocate(Shared_DMA *ctx)
{
    // acquire_bus stops and restarts the peripheral under the same mutex, so spi_started and the
    // hardware can't drift apart.
    stop_mutex.lock();
    stop_peripheral();
    stop_mutex.unlock();
}

// A new device starts at low speed. It copies the callbacks stored in its table entry, so those
// registered for the name earlier carry over, while later changes to the entry do not reach it.
SPIDevice::SPIDevice(SPIBus &bus, SPIDeviceEntry &entry) : _bus(bus), _entry(entry)
{
    const hwdef::SPIDeviceDef &def = *entry.def;
    set_device_bus(bus.def().bus_number);
    set_device_address(def.device);
    _freq_flag_low = derive_freq_flag(def.lowspeed_hz);
    _freq_flag_high = derive_freq_flag(def.highspeed_hz);
    _freq_flag = _freq_flag_low;
    ZV_HAL::Util::snprintf(_name, sizeof(_name), "SPI:%s:%u:%u", def.name, unsigned(bus.bus), unsigned(def.device));
    _bank_select = entry.bank_select;
    _register_rw_callback = entry.register_rw;
    // Chip select idles high from the first moment the device exists.
    if ((mcu::gpio::get_mode(def.cs) & mcu::gpio::MODE_MASK) != mcu::gpio::MODE_OUTPUT) {
        // Set high before it becomes an output, or the chip could see a short select.
        mcu::gpio::set(def.cs);
        mcu::gpio::set_mode(def.cs, mcu::gpio::OUTPUT_PUSHPULL);
    }
}

SPIDevice::~SPIDevice() {}

// Halves the clock until it is no faster than freq and returns the number of halvings as the
// baud-rate bits. From 84 MHz, a request for 10 MHz passes 42, 21 and 10.5 and settles on 5.25 MHz
// with n = 4. After seven halvings it stops, even if the clock is still above freq.
uint16_t SPIDevice::derive_freq_flag_bus(uint8_t bus_number, uint32_t freq)
{
    uint32_t spi_clock_freq = 84000000u;
    if (bus_number >= 1 && bus_number <= sizeof(hwdef::spi_peripheral_clock_mhz)) {
        spi_clock_freq = uint32_t(hwdef::spi_peripheral_clock_mhz[bus_number - 1]) * 1000000u / 2u;
    }
    uint8_t n = 0;
    while (spi_clock_freq > freq && n < MAX_PRESCALER_STEPS) {
        spi_clock_freq >>= 1;
        n++;
    }
    return uint16_t(n << mcu::spi::CR1_BR_SHIFT);
}

uint16_t SPIDevice::derive_freq_flag(uint32_t freq) const
{
    return derive_freq_flag_bus(_bus.def().bus_number, freq);
}

// In 32 bits: a 16-bit count wraps for transfers above 1,422 bytes.
uint32_t SPIDevice::transfer_timeout_us(uint32_t len)
{
    const uint64_t us = uint64_t(len) * TIMEOUT_US_PER_BYTE + TIMEOUT_BASE_US;
    // Capped just below the infinite value, so a huge length still gives a wait that ends.
    return us < zk::TIME_INFINITE ? uint32_t(us) : zk::TIME_INFINITE - 1;
}

// Only picks the flag; the hardware takes it when acquire_bus next builds the configuration, not
// while chip select is already held.
bool SPIDevice::set_speed(Speed speed)
{
    switch (speed) {
    case SPEED_HIGH:
        _freq_flag = _freq_flag_high;
        break;
    case SPEED_LOW:
        _freq_flag = _freq_flag_low;
        break;
    }
    return true;
}

void SPIDevice::set_slowdown(uint8_t slowdown)
{
    // Widened before the addition, so 255 becomes 256 and is then capped at 32 instead of wrapping
    // to a division by zero. A slowdown of 3 asks for a quarter of the high speed.
    uint32_t divisor = uint32_t(slowdown) + 1;
    divisor = divisor > MAX_SLOWDOWN_DIVISOR ? MAX_SLOWDOWN_DIVISOR : divisor;
    // Only the stored high-speed flag changes; set_speed(SPEED_HIGH) has to follow for the device
    // to use it.
    _freq_flag_high = derive_freq_flag(_entry.def->highspeed_hz / divisor);
}

// Takes or gives back the bus for this device; _cs_forced records that it is held, even when
// skip_cs leaves the select pin alone. Taking it twice is harmless and takes no second lock, while
// a release without a hold returns false. Pass the same skip_cs to both calls.
bool SPIDevice::acquire_bus(bool set, bool skip_cs)
{
    if (!_bus.semaphore.check_owner()) {
        return false;
    }
    const hwdef::SPIDeviceDef &def = *_entry.def;
    if (set) {
        if (_cs_forced) {
            return true;
        }
        // Lock order: bus semaphore, DMA streams, then the peripheral.
        _bus.dma_handle.lock();
        mcu::spi::acquire_bus(_bus.def().peripheral);
        _bus.spicfg.cs = def.cs;
        _bus.spicfg.cr1 = uint16_t(_freq_flag | (def.mode & mcu::spi::CR1_MODE_MASK));
        _bus.spicfg.cr2 = 0;
        // Set before the stop, which uses it to choose the level the clock rests at.
        _bus.spi_mode = def.mode;
        _bus.stop_mutex.lock();
        // The restart is what loads this device's mode and speed. Chip select falls only
        // afterwards, with the clock already idle.
        _bus.stop_peripheral();
        _bus.start_peripheral();
        _bus.stop_mutex.unlock();
        if (!skip_cs) {
            mcu::gpio::clear(def.cs);
        }
        _cs_forced = true;
        return true;
    }
    if (!_cs_forced) {
        return false;
    }
    if (!skip_cs) {
        // Deselect first, while the clock is still ours, then let go in the reverse of the lock
        // order.
        mcu::gpio::set(def.cs);
    }
    mcu::spi::release_bus(_bus.def().peripheral);
    _cs_forced = false;
    _bus.dma_handle.unlock();
    return true;
}

bool SPIDevice::do_transfer(const uint8_t *send, uint8_t *recv, uint32_t len)
{
    // Remembered so that a caller who already holds chip select keeps it across several transfers;
    // otherwise the end of this one releases it.
    const bool old_cs_forced = _cs_forced;
    if (!set_chip_select(true)) {
        return false;
    }
    const mcu::spi::Bus peripheral = _bus.def().peripheral;
    const uint8_t *tx = send;
    uint8_t *rx = recv;
    bool ok = _bus.bouncebuffer_setup(tx, send != nullptr ? len : 0, rx, recv != nullptr ? len : 0);
    if (ok) {
        zk::sys_lock();
        hal.util->persistent_data.spi_count++;
        if (tx != nullptr && rx != nullptr) {
            mcu::spi::start_exchange_s(peripheral, len, tx, rx);
        } else if (tx != nullptr) {
            mcu::spi::start_send_s(peripheral, len, tx);
        } else {
            mcu::spi::start_receive_s(peripheral, len, rx);
        }
        ok = mcu::spi::wait_s(peripheral, transfer_timeout_us(len));
        zk::sys_unlock();
        if (!ok) {
            // A time-out during an expected delay is not reported as an internal error, but the
            // transfer is aborted and fails all the same.
            if (!hal.scheduler->in_expected_delay()) {
                INTERNAL_ERROR(ZV_InternalError::error_t::spi_fail);
            }
            mcu::spi::abort(peripheral);
        }
        _bus.bouncebuffer_finish(tx, rx, len);
    }
    set_chip_select(old_cs_forced);
    return ok;
}

// Sends, then receives, within one chip select. Equal buffers of equal length exchange in place,
// and a null buffer makes the transfer one-way. On failure of a combined transfer recv is left as
// it was.
bool SPIDevice::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    if (!_bus.semaphore.check_owner()) {
        return false;
    }
    if ((send_len == recv_len && send == recv) || send == nullptr || recv == nullptr) {
        return do_transfer(send, recv, recv_len != 0 ? recv_len : send_len);
    }
    // One exchange of both parts, in the bus's scratch buffer rather than on the bus
    // thread's small stack.
    const uint64_t total = uint64_t(send_len) + recv_len;
    uint8_t *buf = total <= DeviceBus::SCRATCH_MAX_BYTES ? _bus.scratch(uint32_t(total)) : nullptr;
    if (buf == nullptr) {
        return false;
    }
    memcpy(buf, send, send_len);
    // Zeros go out while the answer comes in. With 1 byte sent and 6 wanted, 7 are exchanged and
    // recv gets the last 6.
    memset(buf + send_len, 0, recv_len);
    if (!do_transfer(buf, buf, uint32_t(total))) {
        return false;
    }
    memcpy(recv, buf + send_len, recv_len);
    return true;
}

// Works on a scratch copy, so send stays unchanged unless recv overlaps it, and recv is written
// only on success.
bool SPIDevice::transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len)
{
    if (!_bus.semaphore.check_owner()) {
        return false;
    }
    uint8_t *buf = _bus.scratch(len);
    if (buf == nullptr) {
        return false;
    }
    memcpy(buf, send, len);
    if (!do_transfer(buf, buf, len)) {
        return false;
    }
    memcpy(recv, buf, len);
    return true;
}

bool SPIDevice::clock_bytes(uint32_t len)
{
    const mcu::spi::Bus peripheral = _bus.def().peripheral;
    zk::sys_lock();
    mcu::spi::start_ignore_s(peripheral, len);
    const bool ok = mcu::spi::wait_s(peripheral, transfer_timeout_us(len));
    zk::sys_unlock();
    if (!ok) {
        mcu::spi::abort(peripheral);
    }
    return ok;
}

// Clocks the bus without touching chip select. When the device is already held, the caller must
// own the semaphore; otherwise this takes and gives it back itself, and the skip_cs calls leave
// the chip deselected.
bool SPIDevice::clock_pulse(uint32_t len)
{
    if (_cs_forced) {
        if (!_bus.semaphore.check_owner()) {
            return false;
        }
        return clock_bytes(len);
    }
    _bus.semaphore.take_blocking();
    acquire_bus(true, true);
    const bool ok = clock_bytes(len);
    acquire_bus(false, true);
    _bus.semaphore.give();
    return ok;
}

ZV_HAL::Device::PeriodicHandle SPIDevice::register_periodic_callback(uint32_t period_usec, PeriodicCb cb)
{
    return _bus.register_periodic_callback(period_usec, cb, this);
}

bool SPIDevice::adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec)
{
    return _bus.adjust_timer(h, period_usec);
}

// Stored in the entry as well, so devices made later for the same name start with it.
bool SPIDevice::setup_bankselect_callback(BankSelectCb bank_select)
{
    _bank_select = bank_select;
    _entry.bank_select = bank_select;
    return true;
}

void SPIDevice::deregister_bankselect_callback()
{
    _bank_select = nullptr;
    _entry.bank_select = nullptr;
}

SPIDeviceManager::SPIDeviceManager()
{
    for (uint8_t i = 0; i < hwdef::SPI_DEVICE_COUNT; i++) {
        _device_table[i].def = &hwdef::spi_devices[i];
    }
}

SPIDeviceEntry *SPIDeviceManager::entry(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (SPIDeviceEntry &e : _device_table) {
        if (strcmp(e.def->name, name) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Walks the list without locking; get_device calls it with _lock held.
SPIBus *SPIDeviceManager::bus(uint8_t bus_index) const
{
    for (SPIBus *b = _buses; b != nullptr; b = b->next) {
        if (b->bus == bus_index) {
            return b;
        }
    }
    return nullptr;
}

ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> SPIDeviceManager::get_device(const char *name)
{
    SPIDeviceEntry *e = entry(name);
    if (e == nullptr) {
        return nullptr;
    }
    // Search and insertion share one lock, or two callers could each make a bus for the same
    // peripheral and no longer exclude each other.
    _lock.lock();
    SPIBus *b = bus(e->def->bus);
    if (b == nullptr) {
        b = new SPIBus(e->def->bus);
        if (b != nullptr) {
            b->next = _buses;
            _buses = b;
        }
    }
    _lock.unlock();
    if (b == nullptr) {
        return nullptr;
    }
    return ZV_HAL::OwnPtr<ZV_HAL::SPIDevice>(new SPIDevice(*b, *e));
}

// Affects devices made after this call; those already handed out keep the callback they copied. An
// unknown name is ignored.
void SPIDeviceManager::set_register_rw_callback(const char *name, ZV_HAL::Device::RegisterRWCb cb)
{
    if (SPIDeviceEntry *e = entry(name)) {
        e->register_rw = cb;
    }
}

} // namespace ChibiOS
