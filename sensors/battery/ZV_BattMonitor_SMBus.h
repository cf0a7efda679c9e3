#pragma once

#include "core/hal/I2CDevice.h"
#include "core/hal/Semaphores.h"
#include "core/hal/ZV_HAL.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"

/*
 * A smart battery on an I2C bus. The bus-thread timer works on its own copy of the readings
 * and publishes it under the backend semaphore; read() in the main thread takes it from
 * there, so the two threads never share the slot state.
 */
class ZV_BattMonitor_SMBus : public ZV_BattMonitor_Backend {
public:
    enum Register : uint8_t {
        TEMP = 0x08,
        VOLTAGE = 0x09,
        CURRENT = 0x0A,
        REMAINING_CAPACITY = 0x0F,
        FULL_CHARGE_CAPACITY = 0x10,
        CYCLE_COUNT = 0x17,
        SPECIFICATION_INFO = 0x1A,
        SERIAL = 0x1C,
        MANUFACTURE_NAME = 0x20,
        CELL_1 = 0x3F,
    };
    static constexpr uint32_t TIMER_PERIOD_US = 100000;
    static constexpr uint32_t STALE_MS = 5000;

    ZV_BattMonitor_SMBus(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                         ZV_BattMonitor_Params &params, uint8_t default_bus);

    static const ZV_Param::GroupInfo var_info[];

    void init() override;
    void read() override;
    bool has_current() const override { return true; }
    bool has_cell_voltages() const override { return _has_cell_voltages; }
    bool has_temperature() const override { return _has_temperature; }
    bool get_cycle_count(uint16_t &cycles) const override;
    bool reset_remaining(float percentage) override { return false; }

    // CRC-8 (polynomial 0x07) of an SMBus read: address, command, address with read bit, data.
    static uint8_t get_PEC(uint8_t address, uint8_t cmd, const uint8_t *data, uint8_t len);

protected:
    // The readings the bus thread gathers.
    struct Readings {
        float voltage;
        float current_amps;
        float consumed_mah;
        float temperature;
        uint32_t temperature_time_ms;
        uint32_t last_time_micros;
        uint16_t cells[ZV_BattMonitor::MAX_CELLS];
        int32_t serial_number;
        int32_t full_charge_capacity;
        uint16_t cycle_count;
        bool has_cycle_count;
        bool has_temperature;
        bool has_cell_voltages;
        bool healthy;
    };

    virtual void timer() = 0;
    virtual void read_temp();

    bool read_word(uint8_t cmd, uint16_t &data) const;
    // Length of the block read into data (at most max_len bytes), 0 on failure.
    uint8_t read_block(uint8_t cmd, uint8_t *data, uint8_t max_len) const;
    bool read_bare(uint8_t cmd, uint8_t *data, uint8_t len) const;

    void read_full_charge_capacity();
    void read_remaining_capacity();
    void read_serial_number();
    void read_cycle_count();
    void set_temperature_raw(uint16_t raw_deci_kelvin);
    void keep_recent_temperature();
    // The battery is unhealthy when the voltage is older than STALE_MS.
    bool check_stale_voltage();

    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> _dev;
    Readings _work{};
    bool _pec_supported = false;
    float _capacity_scaler = 1.0f;
    uint32_t _timer_period_us = TIMER_PERIOD_US;

    ZV_Int8 _bus;
    ZV_Int8 _address;
    float _bus_default;

private:
    void timer_pass();

    HAL_Semaphore _sem;
    Readings _interim{};
    bool _has_cell_voltages = false;
    bool _has_temperature = false;
    bool _has_cycle_count = false;
    uint16_t _cycle_count = 0;
};
