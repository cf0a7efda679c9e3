/*
 * Analog input: the first converter samples the board's four channels for ever by DMA; the
 * timer thread averages them every 10 ms into the sources that battery monitors and other
 * users create per pin.
 */
#pragma once

#include <stdint.h>

#include "core/hal/AnalogIn.h"
#include "platform/board/Semaphores.h"
#include "platform/board/hwdef.h"
#include "platform/mcu/adc.h"

namespace ChibiOS {

class AnalogSource : public ZV_HAL::AnalogSource {
public:
    explicit AnalogSource(int16_t pin);

    float read_average() override;
    float read_latest() override;
    bool set_pin(uint8_t p) override;
    float voltage_average() override;
    float voltage_latest() override;
    float voltage_average_ratiometric() override;

    int16_t pin() const { return _pin; }
    uint8_t sample_count() const { return _sum_count; }

    // A new value in raw counts; supply is the board voltage the ratiometric sum scales by.
    void _add_value(float v, float vcc5V);

private:
    float _pin_scaler() const;

    int16_t _pin;
    float _value = 0.0f;
    float _value_ratiometric = 0.0f;
    float _latest_value = 0.0f;
    uint8_t _sum_count = 0;
    float _sum_value = 0.0f;
    float _sum_ratiometric = 0.0f;
    Semaphore _semaphore;
};

class AnalogIn : public ZV_HAL::AnalogIn {
public:
    static constexpr uint8_t ANALOG_MAX_CHANNELS = 16;
    static constexpr uint8_t ADC_DMA_BUF_DEPTH = 8;
    static constexpr uint32_t TICK_INTERVAL_US = 10000;

    void init() override;
    ZV_HAL::AnalogSource *channel(int16_t pin) override;
    float board_voltage(void) override { return _board_voltage; }
    float servorail_voltage(void) override { return _servorail_voltage; }
    uint16_t power_status_flags(void) override { return _power_flags; }
    uint16_t accumulated_power_status_flags(void) const override { return _accumulated_power_flags; }

    // The timer thread, every 1 ms.
    void _timer_tick(void);

private:
    static void adccallback(void *arg, const uint16_t *buffer, size_t rows);
    void update_power_flags();

    AnalogSource *_channels[ANALOG_MAX_CHANNELS] = {};
    float _board_voltage = 0.0f;
    float _servorail_voltage = 0.0f;
    float _rssi_voltage = 0.0f;
    uint16_t _power_flags = 0;
    uint16_t _accumulated_power_flags = 0;
    uint64_t _last_run_us = 0;
    uint8_t _channel_list[hwdef::ADC_CHANNEL_COUNT] = {};
    mcu::adc::Group _group;
    uint16_t *_samples = nullptr;
    uint32_t *_sample_sum = nullptr;
    uint32_t _sample_count = 0;
    Semaphore _semaphore;
};

} // namespace ChibiOS
