/*
 * Drives the LED chip with single register transfers, while the base class handles probing and
 * timing.
 */
#include "platform/notify/ToshibaLED_I2C.h"

ToshibaLED_I2C::ToshibaLED_I2C(uint8_t bus) : RGBLedI2C(bus, ADDRESS, 10, 0, 255, 128, 17) {}

bool ToshibaLED_I2C::probe_chip()
{
    const uint8_t off[] = {REG_PWM0, _led_off, _led_off, _led_off};
    return _dev->write_register(REG_ENABLE, ENABLE_ALL) && _dev->transfer(off, sizeof(off), nullptr, 0);
}

bool ToshibaLED_I2C::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    // Four bits per channel remain: 255 becomes 15, 128 becomes 8 and 17 becomes 1.
    const uint8_t pwm[] = {REG_PWM0, uint8_t(b >> 4), uint8_t(g >> 4), uint8_t(r >> 4)};
    return _dev->transfer(pwm, sizeof(pwm), nullptr, 0);
}
