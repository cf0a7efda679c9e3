/*
 * Declares the HMC5843 driver, which keeps a fixed gain factor and measured per-axis factors apart
 * because they are applied at different stages.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_HMC5843 : public ZV_Compass_Backend {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x1E;
    static constexpr uint8_t DEVTYPE = 7;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

    const Vector3f &self_test_scaling() const { return _scaling; }

private:
    // probe_driver in the base class calls the private constructor and init().
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_HMC5843(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    bool configure();
    bool check_id();
    bool self_test();
    // Raw counts in sensor axis order; false on a bus error or an overflowed axis.
    bool read_raw(int16_t raw[3]);
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _instance = 0;
    // Set at the end of configure(); read() does nothing before that.
    bool _initialised = false;
    float _gain_scale = 1.0f;
    // Neutral until self_test() stores measured ratios; a factor above 1 means the axis read lower
    // than expected.
    Vector3f _scaling{1.0f, 1.0f, 1.0f};
};
