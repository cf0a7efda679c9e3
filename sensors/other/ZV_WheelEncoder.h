/*
 * Stand-alone interface for wheel encoders whose queries return fixed values: no sensors, nothing
 * enabled or healthy, and zero distance. Callers must test the pointer from ZV::wheelencoder() for
 * null before using it.
 */
#pragma once

#include <stdint.h>

// Wheel encoders. No object is built in this system: ZV::wheelencoder() is null.
class ZV_WheelEncoder {
public:
    static constexpr uint8_t WHEELENCODER_MAX_INSTANCES = 2;

    ZV_WheelEncoder() {}
    ZV_WheelEncoder(const ZV_WheelEncoder &) = delete;
    ZV_WheelEncoder &operator=(const ZV_WheelEncoder &) = delete;

    static ZV_WheelEncoder *get_singleton() { return nullptr; }

    uint8_t num_sensors() const { return 0; }
    bool enabled(uint8_t instance) const { return false; }
    bool healthy(uint8_t instance) const { return false; }
    float get_distance(uint8_t instance) const { return 0.0f; }
};

namespace ZV {
ZV_WheelEncoder *wheelencoder();
}
