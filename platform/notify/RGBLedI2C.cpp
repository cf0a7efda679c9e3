/*
 * Separates choosing a colour from the bus traffic: hw_set_rgb stores it and raises _pending, and
 * a periodic device callback writes it to the chip. init must find and set up the chip before that
 * callback is registered.
 */
#include "platform/notify/RGBLedI2C.h"

#include "core/hal/ZV_HAL.h"

RGBLedI2C::RGBLedI2C(uint8_t bus, uint8_t address, uint8_t init_retries, uint8_t led_off, uint8_t led_bright,
                     uint8_t led_medium, uint8_t led_dim)
    : RGBLed(led_off, led_bright, led_medium, led_dim), _bus(bus), _address(address), _init_retries(init_retries)
{
}

bool RGBLedI2C::init()
{
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    _dev = hal.i2c_mgr->get_device(_bus, _address, BUS_CLOCK_HZ);
    if (!_dev) {
        return false;
    }
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(_init_retries);
        if (!probe_chip()) {
            return false;
        }
        // The larger retry count serves only the probe; colour writes have the timer to repeat
        // them.
        _dev->set_retries(1);
    }
    _dev->register_periodic_callback(WRITE_PERIOD_US, FUNCTOR_BIND_MEMBER(&RGBLedI2C::timer, void));
    return true;
}

bool RGBLedI2C::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    _colour.r = r;
    _colour.g = g;
    _colour.b = b;
    __atomic_store_n(&_pending, true, __ATOMIC_RELEASE);
    // True means stored, not written, so RGBLed will not offer this colour again and retries rest
    // with the timer.
    return true;
}

void RGBLedI2C::timer()
{
    // The flag is cleared before the colour is read, so one stored during the write raises it
    // again and goes out next period.
    if (!__atomic_exchange_n(&_pending, false, __ATOMIC_ACQUIRE)) {
        return;
    }
    // A write the chip did not take is tried again next period, unless a newer colour came.
    if (!write_colour(_colour.r, _colour.g, _colour.b)) {
        bool expected = false;
        __atomic_compare_exchange_n(&_pending, &expected, true, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}
