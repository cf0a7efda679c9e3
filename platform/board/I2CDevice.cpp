/*
 * Carries out I2C transfers for devices that share a bus, with time limits, retries and recovery
 * of a stuck line. Each device keeps its own address, retry count and limit, while clock and mode
 * sit in the bus's shared configuration. transfer checks that the caller holds the bus semaphore,
 * sets the mode and passes the exchange, whole or in two halves, to _transfer. That locks the
 * peripheral, prepares the buffers and repeats the exchange until it succeeds, runs out of
 * attempts or meets the interrupt limit. Devices refer to buses owned by the manager, which must
 * outlive them.
 */
#include "platform/board/I2CDevice.h"

#include <new>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/GPIO.h"

namespace ChibiOS {

namespace {

constexpr uint8_t CLEAR_BUS_TOGGLES = 20;
constexpr uint16_t CLEAR_BUS_STEP_US = 10;

// Looks the pad up afresh on each call, so the answer follows the alternate configuration in
// force. Any type other than SCL is taken as SDA, and the result may be LINE_NONE.
mcu::gpio::Line resolved_line(uint8_t bus_index, hwdef::PeriphType type)
{
    const hwdef::I2CBusDef &def = hwdef::i2c_buses[bus_index];
    const mcu::gpio::Line l = type == hwdef::PERIPH_TYPE_I2C_SCL ? def.scl : def.sda;
    return GPIO::resolve_alt_config(l, type, def.instance);
}

} // namespace

// The base class is built before the member bus is set, so its arguments use the parameter; def(),
// which reads the member, works only from the body onwards.
I2CBus::I2CBus(uint8_t bus_index)
    : DeviceBus(ZV_HAL::Scheduler::PRIORITY_I2C, hwdef::i2c_buses[bus_index].dma_rx,
                hwdef::i2c_buses[bus_index].dma_tx, FUNCTOR_BIND_MEMBER(&I2CBus::dma_allocate, void, Shared_DMA *),
                FUNCTOR_BIND_MEMBER(&I2CBus::dma_deallocate, void, Shared_DMA *)),
      bus(bus_index)
{
    i2ccfg.op_mode = mcu::i2c::OpMode::I2C;
    i2ccfg.clock_speed = DEFAULT_CLOCK_HZ;
    i2ccfg.duty_cycle = mcu::i2c::DutyCycle::STANDARD;
    i2ccfg.dma_rx = def().dma_rx;
    i2ccfg.dma_tx = def().dma_tx;
}

bool I2CBus::read_sda(uint8_t bus_index)
{
    const mcu::gpio::Line sda = resolved_line(bus_index, hwdef::PERIPH_TYPE_I2C_SDA);
    if (sda == mcu::gpio::LINE_NONE) {
        return false;
    }
    // The pad normally belongs to the I2C peripheral, so its mode is saved and put back; otherwise
    // the next transfer would find SDA left as a plain input.
    const uint32_t mode = mcu::gpio::get_mode(sda);
    mcu::gpio::set_mode(sda, mcu::gpio::INPUT);
    const bool level = mcu::gpio::read(sda);
    mcu::gpio::set_mode(sda, mode);
    return level;
}

void I2CBus::clear_bus(uint8_t bus_index)
{
    const mcu::gpio::Line scl = resolved_line(bus_index, hwdef::PERIPH_TYPE_I2C_SCL);
    if (scl == mcu::gpio::LINE_NONE) {
        return;
    }
    const uint32_t mode = mcu::gpio::get_mode(scl);
    mcu::gpio::set_mode(scl, mcu::gpio::OUTPUT_PUSHPULL);
    // Twenty toggles of 10 us each make ten full clock pulses in about 200 us. The even count also
    // returns SCL to the level it started from.
    for (uint8_t i = 0; i < CLEAR_BUS_TOGGLES; i++) {
        mcu::gpio::toggle(scl);
        hal.scheduler->delay_microseconds(CLEAR_BUS_STEP_US);
    }
    mcu::gpio::set_mode(scl, mode);
}

I2CDevice::I2CDevice(I2CBus &bus, uint8_t address, uint32_t bus_clock, bool use_smbus, uint32_t timeout_ms)
    : _bus(bus), _address(address), _use_smbus(use_smbus), _timeout_ms(timeout_ms)
{
    set_device_bus(bus.bus);
    set_device_address(address);
    // Bus 1 with address 0x1e gives "I2C:1:1e". set_address does not rebuild the name, so it keeps
    // the address given here.
    ZV_HAL::Util::snprintf(_name, sizeof(_name), "I2C:%u:%02x", unsigned(bus.bus), unsigned(address));
    // A device can lower the shared clock but not raise it: with the bus at 100000, a request for
    // 400000 changes nothing, while 50000 slows every device on the bus.
    if (bus_clock < bus.busclock) {
        bus.busclock = bus_clock;
        bus.i2ccfg.clock_speed = bus_clock;
        if (bus_clock <= I2CBus::DEFAULT_CLOCK_HZ) {
            bus.i2ccfg.duty_cycle = mcu::i2c::DutyCycle::STANDARD;
        }
        hal.console->printf("I2C%u clock %ukHz\n", unsigned(bus.bus), unsigned(bus_clock / 1000));
    }
}

I2CDevice::~I2CDevice() {}

// Allows twice the time the bits need plus 1 ms, but no less than the device's own limit. At
// 100000 Hz a byte takes 80 us, so 50 bytes take 4 ms and the result is 1 + 2 * 4 = 9 ms, which
// replaces a limit of 4. A clock of 0 counts as 1 Hz, and the result is capped at the 32-bit
// maximum.
uint32_t I2CDevice::transfer_timeout_ms(uint32_t bus_clock, uint32_t len, uint32_t device_timeout_ms)
{
    const uint64_t per_byte = 8000000u / (bus_clock > 0 ? bus_clock : 1u);
    const uint64_t ms = 1 + 2 * (per_byte * len / 1000);
    return ms > device_timeout_ms ? uint32_t(ms < 0xFFFFFFFFu ? ms : 0xFFFFFFFFu) : device_timeout_ms;
}

bool I2CDevice::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    if (!_bus.semaphore.check_owner()) {
        hal.console->printf("I2C: not owner of 0x%x for addr 0x%02x\n", unsigned(get_bus_id()), unsigned(_address));
        return false;
    }
    // Set on each transfer because devices on one bus share the configuration and the last user
    // may have chosen the other mode. The semaphore check above must come first.
    _bus.i2ccfg.op_mode = _use_smbus ? mcu::i2c::OpMode::SMBUS_HOST : mcu::i2c::OpMode::I2C;
    if (!_split_transfers) {
        return _transfer(send, send_len, recv, recv_len);
    }
    // In split mode a failed send skips the receive, and both lengths at zero succeed without
    // touching the bus. The peripheral's lock is dropped between the halves; the caller's
    // semaphore keeps other users of this bus out.
    if (send_len > 0 && !_transfer(send, send_len, nullptr, 0)) {
        return false;
    }
    if (recv_len == 0) {
        return true;
    }
    return _transfer(nullptr, 0, recv, recv_len);
}

bool I2CDevice::_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    const mcu::i2c::Bus peripheral = _bus.def().peripheral;
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    // Lock order: bus semaphore (the caller's), the peripheral, then the DMA streams.
    mcu::i2c::acquire_bus(peripheral);
    const uint8_t *tx = send_len > 0 ? send : nullptr;
    uint8_t *rx = recv_len > 0 ? recv : nullptr;
    if (!_bus.bouncebuffer_setup(tx, send_len, rx, recv_len)) {
        mcu::i2c::release_bus(peripheral);
        return false;
    }
    bool ok = false;
    // The retry count comes on top of the first attempt, so the default of 2 allows three.
    for (uint8_t attempt = 0; attempt <= _retries; attempt++) {
        const uint32_t timeout_us =
            transfer_timeout_ms(_bus.busclock, send_len + recv_len, _timeout_ms) * 1000u;
        _bus.dma_handle.lock();
        mcu::i2c::start(peripheral, _bus.i2ccfg);
        zk::sys_lock();
        pd.i2c_count++;
        zk::sys_unlock();
        const mcu::i2c::Result r =
            send_len > 0 ? mcu::i2c::master_transmit(peripheral, _address, tx, send_len, rx, recv_len, timeout_us)
                         : mcu::i2c::master_receive(peripheral, _address, rx, recv_len, timeout_us);
        mcu::i2c::soft_stop(peripheral);
        _bus.dma_handle.unlock();

        if ((mcu::i2c::errors(peripheral) & mcu::i2c::ERROR_ISR_LIMIT) != 0) {
            INTERNAL_ERROR(ZV_InternalError::error_t::i2c_isr);
            // Too many interrupts end the transfer at once, with no further attempt and ok still
            // false.
            break;
        }
        pd.i2c_isr_count += mcu::i2c::interrupt_count(peripheral);
        if (r == mcu::i2c::Result::OK) {
            ok = true;
            break;
        }
        // The peripheral is stopped but still locked here, so its pads can be driven by hand. This
        // also runs after the last attempt, which leaves the line freed for the next transfer.
        if (r == mcu::i2c::Result::TIMEOUT && !I2CBus::read_sda(_bus.bus)) {
            I2CBus::clear_bus(_bus.bus);
        }
    }
    // Runs on failure too, so that each successful setup is matched by a finish before the
    // peripheral is released.
    _bus.bouncebuffer_finish(tx, rx, recv_len);
    mcu::i2c::release_bus(peripheral);
    return ok;
}

ZV_HAL::Device::PeriodicHandle I2CDevice::register_periodic_callback(uint32_t period_usec, PeriodicCb cb)
{
    return _bus.register_periodic_callback(period_usec, cb, this);
}

// Timers belong to the bus, so the handle must come from a device on this same bus.
bool I2CDevice::adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec)
{
    return _bus.adjust_timer(h, period_usec);
}

// Each argument must equal its position: get_device picks by position, while the bus finds its
// pads and DMA streams by the argument.
I2CDeviceManager::I2CDeviceManager() : _buses{I2CBus(0), I2CBus(1)} {}

ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> I2CDeviceManager::get_device(uint8_t bus, uint8_t address, uint32_t bus_clock,
                                                               bool use_smbus, uint32_t timeout_ms)
{
    if (bus >= hwdef::I2C_BUS_COUNT) {
        // An unknown bus gives an empty pointer that the caller must test. A non-empty one does
        // not show that a device answers, since construction makes no transfer.
        return nullptr;
    }
    return ZV_HAL::OwnPtr<ZV_HAL::I2CDevice>(new I2CDevice(_buses[bus], address, bus_clock, use_smbus, timeout_ms));
}

} // namespace ChibiOS
