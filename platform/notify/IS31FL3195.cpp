/*
 * Identifies, resets and wakes the LED driver, then shows each colour by writing three outputs and
 * an update register.
 */
#include "platform/notify/IS31FL3195.h"

#include "core/hal/ZV_HAL.h"

IS31FL3195::IS31FL3195(uint8_t bus) : RGBLedI2C(bus, ADDRESS, 10, 0, 255, 170, 85) {}

bool IS31FL3195::probe_chip()
{
    uint8_t id;
    // The expected identity is 0x54 shifted left by one, 0xA8.
    if (!_dev->read_registers(REG_PRODUCT_ID, &id, 1) || id != uint8_t(ADDRESS << 1)) {
        return false;
    }
    if (!_dev->write_register(REG_RESET, KEY)) {
        return false;
    }
    hal.scheduler->delay_microseconds(100);
    uint8_t shutdown;
    if (!_dev->read_registers(REG_SHUTDOWN, &shutdown, 1) || shutdown != SHUTDOWN_RESET) {
        return false;
    }
    return _dev->write_register(REG_SHUTDOWN, SHUTDOWN_NORMAL);
}

bool IS31FL3195::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    // The chain stops at the first failed write, so the update key is sent only after all three
    // outputs were taken.
    return _dev->write_register(REG_OUT1, r) && _dev->write_register(REG_OUT2, g) &&
           _dev->write_register(REG_OUT3, b) && _dev->write_register(REG_COLOUR_UPDATE, KEY);
}
