/*
 * Pure interfaces through which drivers read analog inputs. An AnalogIn hands out an AnalogSource
 * for a channel number, and that source then gives averaged or latest readings, plain or in volts,
 * and takes requests to change its pin.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

class ZV_HAL::AnalogSource {
public:
    virtual ~AnalogSource() {}
    virtual float read_average() = 0;
    virtual float read_latest() = 0;
    virtual bool set_pin(uint8_t p) = 0;
    // Volts.
    virtual float voltage_average() = 0;
    virtual float voltage_latest() = 0;
    virtual float voltage_average_ratiometric() = 0;
};

class ZV_HAL::AnalogIn {
public:
    virtual ~AnalogIn() {}
    virtual void init() = 0;
    virtual ZV_HAL::AnalogSource *channel(int16_t n) = 0;
    // Volts.
    virtual float board_voltage(void) = 0;
    virtual float servorail_voltage(void) = 0;
    virtual uint16_t power_status_flags(void) = 0;
    virtual uint16_t accumulated_power_status_flags(void) const = 0;
};
