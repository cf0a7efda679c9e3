/*
 * The board's I2C devices on its two buses. A transfer takes the bus semaphore (by the
 * caller), the peripheral's lock, and the bus's DMA streams afresh for each attempt; a
 * timeout with SDA held low clocks the bus free by hand before the next attempt.
 */
#pragma once

#include <stdint.h>

#include "core/hal/I2CDevice.h"
#include "platform/board/Device_bus.h"
#include "platform/board/hwdef.h"
#include "platform/mcu/i2c.h"

namespace ChibiOS {

class I2CBus : public DeviceBus {
public:
    static constexpr uint32_t DEFAULT_CLOCK_HZ = 100000;

    explicit I2CBus(uint8_t bus_index);

    const hwdef::I2CBusDef &def() const { return hwdef::i2c_buses[bus]; }

    // Clocks a stuck target free: ten pulses on SCL when the pad exists.
    static void clear_bus(uint8_t bus_index);
    // SDA's level; a bus without the pad reads low.
    static bool read_sda(uint8_t bus_index);

    const uint8_t bus;  // bus index
    mcu::i2c::Config i2ccfg;
    uint32_t busclock = DEFAULT_CLOCK_HZ;

private:
    void dma_allocate(Shared_DMA *ctx) {}
    void dma_deallocate(Shared_DMA *ctx) {}
};

class I2CDevice : public ZV_HAL::I2CDevice {
public:
    static constexpr uint8_t DEFAULT_RETRIES = 2;

    I2CDevice(I2CBus &bus, uint8_t address, uint32_t bus_clock, bool use_smbus, uint32_t timeout_ms);
    ~I2CDevice() override;

    void set_address(uint8_t address) override { _address = address; }
    void set_retries(uint8_t retries) override { _retries = retries; }
    bool set_speed(Speed speed) override { return true; }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override;
    bool read_registers_multiple(uint8_t first_reg, uint8_t *recv, uint32_t recv_len, uint8_t times) override
    {
        return false;
    }
    void set_split_transfers(bool set) override { _split_transfers = set; }
    ZV_HAL::Semaphore *get_semaphore() override { return &_bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) override;

    const char *name() const { return _name; }
    uint8_t address() const { return _address; }
    uint8_t retries() const { return _retries; }

    // The time limit of one attempt in ms.
    static uint32_t transfer_timeout_ms(uint32_t bus_clock, uint32_t len, uint32_t device_timeout_ms);

private:
    bool _transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len);

    I2CBus &_bus;
    uint8_t _address;
    uint8_t _retries = DEFAULT_RETRIES;
    bool _use_smbus;
    uint32_t _timeout_ms;
    bool _split_transfers = false;
    char _name[16];
};

class I2CDeviceManager : public ZV_HAL::I2CDeviceManager {
public:
    I2CDeviceManager();

    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock = 400000,
                                                 bool use_smbus = false, uint32_t timeout_ms = 4) override;
    uint32_t get_bus_mask(void) const override { return hwdef::I2C_BUS_MASK; }
    uint32_t get_bus_mask_external(void) const override { return hwdef::I2C_BUS_MASK_EXTERNAL; }
    uint32_t get_bus_mask_internal(void) const override { return hwdef::I2C_BUS_MASK_INTERNAL; }

    I2CBus &bus(uint8_t bus_index) { return _buses[bus_index]; }

private:
    I2CBus _buses[hwdef::I2C_BUS_COUNT];
};

} // namespace ChibiOS
