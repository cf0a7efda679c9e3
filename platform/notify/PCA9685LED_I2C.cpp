/*
 * Wakes the PWM driver and sends each colour as one 13-byte write, the start register and then
 * four bytes for each of three outputs.
 */
#include "platform/notify/PCA9685LED_I2C.h"

PCA9685LED_I2C::PCA9685LED_I2C() : RGBLedI2C(BUS, ADDRESS, 5, 255, 0, 127, 79) {}

bool PCA9685LED_I2C::probe_chip()
{
    uint8_t mode1;
    if (!_dev->read_registers(REG_MODE1, &mode1, 1)) {
        return false;
    }
    // Awake, with auto-increment for the one-write colour update.
    mode1 = uint8_t((mode1 & ~(MODE1_SLEEP | MODE1_AI)) | MODE1_AI);
    return _dev->write_register(REG_MODE1, mode1);
}

bool PCA9685LED_I2C::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    uint8_t msg[13] = {REG_LED0_ON_L};
    const uint8_t values[] = {b, g, r};
    for (uint8_t i = 0; i < 3; i++) {
        // The on count stays 0 and the off count carries the value: 255 gives 4080, sent as 0xF0
        // then 0x0F.
        const uint16_t off = uint16_t(values[i] * COUNTS_PER_STEP);
        uint8_t *led = &msg[1 + 4 * i];
        led[0] = 0;
        led[1] = 0;
        led[2] = uint8_t(off & 0xFF);
        led[3] = uint8_t(off >> 8);
    }
    return _dev->transfer(msg, sizeof(msg), nullptr, 0);
}
