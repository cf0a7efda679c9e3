/*
 * Declares the BMM150 driver, whose compensation functions are static and take the trim as an
 * argument, so they can be run on known numbers without a device.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_BMM150 : public ZV_Compass_Backend {
public:
    // First and last address are both possible, which makes four addresses.
    static constexpr uint8_t I2C_ADDR_FIRST = 0x10;
    static constexpr uint8_t I2C_ADDR_LAST = 0x13;
    static constexpr uint8_t DEVTYPE = 5;

    // Factory trim of the chip, read once at start.
    struct Trim {
        int8_t dig_x1;
        int8_t dig_y1;
        int8_t dig_x2;
        int8_t dig_y2;
        uint16_t dig_z1;
        int16_t dig_z2;
        int16_t dig_z3;
        int16_t dig_z4;
        uint8_t dig_xy1;
        int8_t dig_xy2;
        uint16_t dig_xyz1;
    };

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

    // The chip's integer compensation (raw values already shifted to 13 and 15 bits).
    static int16_t compensate_xy(const Trim &trim, int16_t xy, uint16_t rhall, int8_t txy1, int8_t txy2);
    static int16_t compensate_z(const Trim &trim, int16_t z, uint16_t rhall);
    static Trim parse_trim(const uint8_t raw[21]);

private:
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_BMM150(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    bool load_trim();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    // Filled by load_trim() before init() registers the callback, so timer() reads it without a
    // lock.
    Trim _trim{};
    uint8_t _instance = 0;
    // Time of the last good sample or of the last restart; timer() measures its timeout from here.
    uint32_t _last_read_ms = 0;
};
