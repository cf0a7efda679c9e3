#pragma once

#include <stdint.h>

#include "core/hal/I2CDevice.h"
#include "core/hal/OwnPtr.h"
#include "platform/notify/RGBLed.h"

/*
 * An RGB LED chip on an I2C bus. The main thread only stores the colour and marks it
 * pending; the bus thread writes it from a 50 Hz callback. A colour may reach the chip one
 * period late, never half written in a way that shows.
 */
class RGBLedI2C : public RGBLed {
public:
    static constexpr uint32_t BUS_CLOCK_HZ = 400000;
    static constexpr uint32_t WRITE_PERIOD_US = 20000;

    bool init() override;

protected:
    RGBLedI2C(uint8_t bus, uint8_t address, uint8_t init_retries, uint8_t led_off, uint8_t led_bright,
              uint8_t led_medium, uint8_t led_dim);

    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;

    // Under the device's semaphore with the probe's retries: identity and set-up.
    virtual bool probe_chip() = 0;
    // In the bus thread.
    virtual bool write_colour(uint8_t r, uint8_t g, uint8_t b) = 0;

    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> _dev;

private:
    void timer();

    const uint8_t _bus;
    const uint8_t _address;
    const uint8_t _init_retries;

    struct {
        uint8_t r, g, b;
    } _colour{};
    volatile bool _pending = false;
};
