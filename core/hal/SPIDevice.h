#pragma once

#include <stdint.h>

#include "core/hal/Device.h"
#include "core/hal/OwnPtr.h"

class ZV_HAL::SPIDevice : public ZV_HAL::Device {
public:
    SPIDevice() : Device(BUS_TYPE_SPI) {}

    // Sends and receives len bytes at once.
    virtual bool transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len) = 0;
    // Clock pulses with chip select released (card wake-up).
    virtual bool clock_pulse(uint32_t len) = 0;
    virtual void set_slowdown(uint8_t slowdown) = 0;
};

class ZV_HAL::SPIDeviceManager {
public:
    virtual ~SPIDeviceManager() {}

    // The device of that name in the board's table, or null.
    virtual ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> get_device(const char *name) = 0;
    virtual uint8_t get_count() { return 0; }
    virtual const char *get_device_name(uint8_t idx) { return nullptr; }
    virtual void set_register_rw_callback(const char *name, ZV_HAL::Device::RegisterRWCb cb) = 0;
};
