/*
 * Resets and identifies the LED driver, enables it and sets its clock and LED map, then sends it
 * only the colour registers that changed.
 */
#include "platform/notify/LP5562.h"

#include "core/hal/ZV_HAL.h"

LP5562::LP5562(uint8_t bus) : RGBLedI2C(bus, ADDRESS, 10, 0, 255, 170, 85) {}

bool LP5562::probe_chip()
{
    if (!_dev->write_register(REG_RESET, RESET_VALUE)) {
        return false;
    }
    hal.scheduler->delay_microseconds(100);
    // The current registers come out of reset at a known value: that is the identity check.
    uint8_t current[3];
    if (!_dev->read_registers(REG_B_CURRENT, current, sizeof(current))) {
        return false;
    }
    for (uint8_t c : current) {
        if (c != CURRENT_RESET) {
            return false;
        }
    }
    if (!_dev->write_register(REG_ENABLE, ENABLE_CHIP_EN)) {
        return false;
    }
    hal.scheduler->delay_microseconds(500);
    return _dev->write_register(REG_CONFIG, CONFIG_INTERNAL_CLOCK) && _dev->write_register(REG_LED_MAP, LED_MAP_DIRECT);
}

// Remembers the value only after the chip took it, so a failed register still differs on the next
// attempt and is written again.
bool LP5562::write_changed(uint8_t reg, uint8_t value, uint8_t &last)
{
    if (value == last) {
        return true;
    }
    if (!_dev->write_register(reg, value)) {
        return false;
    }
    last = value;
    return true;
}

bool LP5562::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    // Three separate calls rather than one && chain: a failed blue write does not keep green and
    // red from being sent, and a retry repeats only what failed.
    const bool blue = write_changed(REG_B_PWM, b, _last_b);
    const bool green = write_changed(REG_G_PWM, g, _last_g);
    const bool red = write_changed(REG_R_PWM, r, _last_r);
    return blue && green && red;
}
