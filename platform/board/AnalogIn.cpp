/*
 * Turns the converter's DMA stream into per-pin readings in two averaging stages. The DMA callback
 * adds each block of samples to one running sum per channel; the timer tick takes and clears those
 * sums under the system lock and hands each mean to the sources on that pin. A source accumulates
 * these means under its own semaphore until its average is read, which empties the accumulator.
 * init() must allocate the sums before conversions start, and the tick does nothing until they
 * exist.
 */
#include "platform/board/AnalogIn.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "platform/board/malloc.h"

namespace ChibiOS {

namespace {

constexpr uint8_t NO_PIN = 255;
constexpr uint8_t SUM_COUNT_LIMIT = 254;
constexpr float RATIOMETRIC_MIN_SUPPLY = 3.0f;
constexpr float RATIOMETRIC_REFERENCE = 5.0f;
// Set in the power flags when they changed while armed.
constexpr uint16_t POWER_FLAG_CHANGED = 32;

const hwdef::ADCPinDef *adc_pin(int16_t pin)
{
    for (const hwdef::ADCPinDef &d : hwdef::adc_pins) {
        if (d.analog_pin == pin) {
            return &d;
        }
    }
    return nullptr;
}

} // namespace

AnalogSource::AnalogSource(int16_t pin) : _pin(pin) {}

float AnalogSource::_pin_scaler() const
{
    const hwdef::ADCPinDef *d = adc_pin(_pin);
    return d != nullptr ? d->scaling : hwdef::ADC_DEFAULT_SCALING;
}

float AnalogSource::read_average()
{
    WITH_SEMAPHORE(_semaphore);
    // With nothing new since the last read the previous mean is returned again, which also avoids
    // dividing by zero.
    if (_sum_count == 0) {
        return _value;
    }
    _value = _sum_value / _sum_count;
    _value_ratiometric = _sum_ratiometric / _sum_count;
    _sum_value = 0.0f;
    _sum_ratiometric = 0.0f;
    _sum_count = 0;
    return _value;
}

float AnalogSource::read_latest()
{
    return _latest_value;
}

float AnalogSource::voltage_average()
{
    return _pin_scaler() * read_average();
}

float AnalogSource::voltage_latest()
{
    return _pin_scaler() * read_latest();
}

float AnalogSource::voltage_average_ratiometric()
{
    // Called for its side effect: read_average() refreshes _value_ratiometric along with the plain
    // mean.
    voltage_average();
    return _pin_scaler() * _value_ratiometric;
}

bool AnalogSource::set_pin(uint8_t pin)
{
    if (pin == NO_PIN) {
        return false;
    }
    if (_pin == pin) {
        return true;
    }
    if (adc_pin(pin) == nullptr && pin != hwdef::ANALOG_SERVO_VRSSI_PIN) {
        return false;
    }
    WITH_SEMAPHORE(_semaphore);
    _pin = pin;
    // Drops what the old pin gathered, so that the next average does not mix two inputs.
    _sum_value = 0.0f;
    _sum_ratiometric = 0.0f;
    _sum_count = 0;
    _latest_value = 0.0f;
    _value = 0.0f;
    _value_ratiometric = 0.0f;
    return true;
}

void AnalogSource::_add_value(float v, float vcc5V)
{
    WITH_SEMAPHORE(_semaphore);
    _latest_value = v;
    _sum_value += v;
    // Scales to a 5 V supply: 2400 counts at 4.8 V become 2500. Below 3 V, which includes the
    // initial 0, the value goes in unscaled.
    if (vcc5V < RATIOMETRIC_MIN_SUPPLY) {
        _sum_ratiometric += v;
    } else {
        _sum_ratiometric += v * RATIOMETRIC_REFERENCE / vcc5V;
    }
    _sum_count++;
    // Halving the sums and the count together keeps the mean and stops the 8-bit count from
    // wrapping: 254000 over 254 becomes 127000 over 127, still 1000. Later values then weigh more
    // than older ones.
    if (_sum_count == SUM_COUNT_LIMIT) {
        _sum_value /= 2;
        _sum_ratiometric /= 2;
        _sum_count /= 2;
    }
}

void AnalogIn::init()
{
    _samples = static_cast<uint16_t *>(malloc_dma(sizeof(uint16_t) * ADC_DMA_BUF_DEPTH * hwdef::ADC_CHANNEL_COUNT));
    _sample_sum = static_cast<uint32_t *>(ChibiOS::calloc(hwdef::ADC_CHANNEL_COUNT, sizeof(uint32_t)));
    if (_samples == nullptr || _sample_sum == nullptr) {
        ZV_HAL::panic("Failed to allocate ADC DMA buffer");
    }
    for (uint8_t i = 0; i < hwdef::ADC_CHANNEL_COUNT; i++) {
        _channel_list[i] = hwdef::adc_pins[i].channel;
        mcu::gpio::set_mode(hwdef::adc_pins[i].line, mcu::gpio::MODE_ANALOG);
    }
    _group.channels = _channel_list;
    _group.num_channels = hwdef::ADC_CHANNEL_COUNT;
    _group.sample_time = mcu::adc::SAMPLE_480;
    _group.callback = adccallback;
    _group.arg = this;
    mcu::adc::start();
    mcu::adc::start_conversion(_group, _samples, ADC_DMA_BUF_DEPTH);
}

void AnalogIn::adccallback(void *arg, const uint16_t *buffer, size_t rows)
{
    AnalogIn *self = static_cast<AnalogIn *>(arg);
    for (size_t row = 0; row < rows; row++) {
        for (uint8_t i = 0; i < hwdef::ADC_CHANNEL_COUNT; i++) {
            // Samples are interleaved by row: with four channels, row 2 of channel 3 is at index
            // 11.
            self->_sample_sum[i] += buffer[row * hwdef::ADC_CHANNEL_COUNT + i];
        }
    }
    self->_sample_count += uint32_t(rows);
}

ZV_HAL::AnalogSource *AnalogIn::channel(int16_t pin)
{
    WITH_SEMAPHORE(_semaphore);
    // Each call uses up a slot, even for a pin that already has a source, and slots are not given
    // back.
    for (AnalogSource *&slot : _channels) {
        if (slot == nullptr) {
            slot = new AnalogSource(pin);
            return slot;
        }
    }
    hal.console->printf("Out of analog channels\n");
    return nullptr;
}

// The board has no supply-status inputs.
void AnalogIn::update_power_flags()
{
    uint16_t flags = 0;
    if (_power_flags != 0 && hal.util->get_soft_armed()) {
        flags |= POWER_FLAG_CHANGED;
    }
    _power_flags = flags;
    _accumulated_power_flags |= flags;
}

void AnalogIn::_timer_tick(void)
{
    const uint64_t now = ZV_HAL::micros64();
    if (_sample_sum == nullptr || now - _last_run_us < TICK_INTERVAL_US) {
        return;
    }
    _last_run_us = now;

    update_power_flags();

    uint32_t average[hwdef::ADC_CHANNEL_COUNT];
    {
        // The DMA callback must not add a block between reading and clearing, or sums and count
        // would no longer match.
        const zk::syssts_t sts = zk::sys_get_status_and_lock();
        for (uint8_t i = 0; i < hwdef::ADC_CHANNEL_COUNT; i++) {
            average[i] = _sample_count != 0 ? _sample_sum[i] / _sample_count : 0;
            _sample_sum[i] = 0;
        }
        _sample_count = 0;
        zk::sys_restore_status(sts);
    }

    for (uint8_t i = 0; i < hwdef::ADC_CHANNEL_COUNT; i++) {
        for (AnalogSource *c : _channels) {
            if (c == nullptr) {
                continue;
            }
            if (c->pin() == hwdef::adc_pins[i].analog_pin) {
                c->_add_value(float(average[i]), _board_voltage);
            } else if (c->pin() == hwdef::ANALOG_SERVO_VRSSI_PIN) {
                // Divided by the default scaling because _pin_scaler() multiplies by it again for
                // a pin without a table entry. The zero supply keeps the ratiometric value
                // unscaled.
                c->_add_value(_rssi_voltage / hwdef::ADC_DEFAULT_SCALING, 0.0f);
            }
        }
    }
}

} // namespace ChibiOS
