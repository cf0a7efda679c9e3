#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"

/*
 * SBUS output of the servo widths on the first serial port with protocol 15, at
 * SERVO_SBUS_RATE frames per second.
 */
class ZV_SBusOut {
public:
    static constexpr uint8_t FRAME_BYTES = 25;
    static constexpr uint8_t NUM_CHANNELS = 16;
    static constexpr int16_t DEFAULT_RATE_HZ = 50;
    static constexpr uint32_t MIN_INTERVAL_US = 3700;

    ZV_SBusOut();
    ZV_SBusOut(const ZV_SBusOut &) = delete;
    ZV_SBusOut &operator=(const ZV_SBusOut &) = delete;

    // Sends a frame of the servo channels' widths once the interval has passed.
    void update();

    // Frame spacing for a rate; a rate of 0 or below counts as the default.
    static uint32_t frame_interval_us(int16_t rate_hz);
    // Packs 16 widths into a frame.
    static void format_frame(const uint16_t pwm[NUM_CHANNELS], uint8_t frame[FRAME_BYTES]);
    // The 11-bit value of a width.
    static uint16_t sbus_value(uint16_t pwm);

    static const ZV_Param::GroupInfo var_info[];

protected:
    ZV_HAL::UARTDriver *_port = nullptr;
    bool _initialised = false;
    uint32_t _interval_us = 0;
    uint32_t _last_frame_us = 0;
    ZV_Int16 _rate;

    void init();
};
