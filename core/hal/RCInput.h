#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

#define RC_INPUT_MIN_PULSEWIDTH 400
#define RC_INPUT_MAX_PULSEWIDTH 2100

class ZV_HAL::RCInput {
public:
    virtual ~RCInput() {}

    virtual void init() = 0;
    virtual void teardown() {}
    // True once per new frame of input.
    virtual bool new_input(void) = 0;
    virtual uint8_t num_channels() = 0;
    virtual uint16_t read(uint8_t ch) = 0;
    virtual uint8_t read(uint16_t *periods, uint8_t len) = 0;
    virtual int16_t get_rssi(void) = 0;
    virtual int16_t get_rx_link_quality(void) = 0;
    // Name of the detected protocol, or null.
    virtual const char *protocol() const = 0;
    virtual bool rc_bind(int dsmMode) = 0;
    virtual void pulse_input_enable(bool enable) = 0;
};
