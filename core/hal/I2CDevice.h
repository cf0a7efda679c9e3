#pragma once

#include <stdint.h>

#include "core/hal/Device.h"
#include "core/hal/OwnPtr.h"

class ZV_HAL::I2CDevice : public ZV_HAL::Device {
public:
    I2CDevice() : Device(BUS_TYPE_I2C) {}

    // Reads the same registers times times in one transaction.
    virtual bool read_registers_multiple(uint8_t first_reg, uint8_t *recv, uint32_t recv_len, uint8_t times) = 0;
    virtual void set_split_transfers(bool set) = 0;
};

class ZV_HAL::I2CDeviceManager {
public:
    virtual ~I2CDeviceManager() {}

    virtual ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock = 400000,
                                                         bool use_smbus = false, uint32_t timeout_ms = 4) = 0;
    // The device at address on the first named bus that exists.
    virtual ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> get_device(const char *const names[], uint8_t num_names,
                                                         uint8_t address)
    {
        return nullptr;
    }
    // Masks of bus numbers.
    virtual uint32_t get_bus_mask(void) const = 0;
    virtual uint32_t get_bus_mask_external(void) const = 0;
    virtual uint32_t get_bus_mask_internal(void) const = 0;
};
