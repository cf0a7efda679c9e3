/*
 * The board's SPI devices: a fixed table of named chips on three buses. Each bus is created
 * on first use; its peripheral is restarted at every acquisition with the acquiring device's
 * clock and mode, and chip selects are driven on their pads directly.
 */
#pragma once

#include <stdint.h>

#include "core/hal/SPIDevice.h"
#include "platform/board/Device_bus.h"
#include "platform/board/hwdef.h"
#include "platform/mcu/spi.h"

namespace ChibiOS {

// What lives in the device table beside the constant data, so that a device object made
// later for the same entry starts with it.
struct SPIDeviceEntry {
    const hwdef::SPIDeviceDef *def;
    ZV_HAL::Device::BankSelectCb bank_select;
    ZV_HAL::Device::RegisterRWCb register_rw;
};

class SPIBus : public DeviceBus {
public:
    explicit SPIBus(uint8_t bus_index);

    const hwdef::SPIBusDef &def() const { return hwdef::spi_buses[bus]; }

    // Both with the stop mutex held by the caller (stop_mutex).
    void start_peripheral();
    void stop_peripheral();

    const uint8_t bus;  // bus index
    SPIBus *next = nullptr;
    zk::Mutex stop_mutex;
    mcu::spi::Config spicfg;
    uint8_t spi_mode = 0;
    bool spi_started = false;

private:
    void dma_allocate(Shared_DMA *ctx) {}
    void dma_deallocate(Shared_DMA *ctx);

    uint32_t _sck_mode;
};

class SPIDevice : public ZV_HAL::SPIDevice {
public:
    // Limit of a transfer's wait: 32 us a byte and 20 ms more.
    static constexpr uint32_t TIMEOUT_US_PER_BYTE = 32;
    static constexpr uint32_t TIMEOUT_BASE_US = 20000;

    SPIDevice(SPIBus &bus, SPIDeviceEntry &entry);
    ~SPIDevice() override;

    bool set_speed(Speed speed) override;
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override;
    bool transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len) override;
    ZV_HAL::Semaphore *get_semaphore() override { return &_bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) override;
    bool setup_bankselect_callback(BankSelectCb bank_select) override;
    void deregister_bankselect_callback() override;
    bool set_chip_select(bool set) override { return acquire_bus(set, false); }
    bool clock_pulse(uint32_t len) override;
    void set_slowdown(uint8_t slowdown) override;

    // For the SD-card glue.
    mcu::spi::Bus get_driver() const { return _bus.def().peripheral; }
    bool acquire_bus(bool set, bool skip_cs);

    const char *name() const { return _name; }
    bool acquired() const { return _cs_forced; }
    uint16_t freq_flag() const { return _freq_flag; }

    // Prescaler field of control word 1 for a clock of at most freq on a bus number.
    static uint16_t derive_freq_flag_bus(uint8_t bus_number, uint32_t freq);
    // Time limit of a transfer of len bytes.
    static uint32_t transfer_timeout_us(uint32_t len);

private:
    bool do_transfer(const uint8_t *send, uint8_t *recv, uint32_t len);
    bool clock_bytes(uint32_t len);
    uint16_t derive_freq_flag(uint32_t freq) const;

    SPIBus &_bus;
    SPIDeviceEntry &_entry;
    bool _cs_forced = false;
    uint16_t _freq_flag_low;
    uint16_t _freq_flag_high;
    uint16_t _freq_flag;
    char _name[24];
};

class SPIDeviceManager : public ZV_HAL::SPIDeviceManager {
public:
    SPIDeviceManager();

    ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> get_device(const char *name) override;
    void set_register_rw_callback(const char *name, ZV_HAL::Device::RegisterRWCb cb) override;

    // The bus of a bus index, once a device on it was made.
    SPIBus *bus(uint8_t bus_index) const;

private:
    SPIDeviceEntry *entry(const char *name);

    SPIDeviceEntry _device_table[hwdef::SPI_DEVICE_COUNT];
    SPIBus *_buses = nullptr;
    zk::Mutex _lock;
};

} // namespace ChibiOS
