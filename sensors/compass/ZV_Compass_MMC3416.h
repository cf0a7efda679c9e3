/*
 * Declares the MMC3416 driver together with the state that its measuring cycle carries between
 * ticks.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_MMC3416 : public ZV_Compass_Backend {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x30;
    static constexpr uint8_t DEVTYPE = 12;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

private:
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_MMC3416(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _instance = 0;
    /* WAIT1 and WAIT3 wait for the refill before the set and reset pulses, WAIT2 and WAIT4 for the
       measurements after them, and WAIT5 for the single measurements. */
    enum class State : uint8_t { REFILL1, MEASURE_WAIT1, MEASURE_WAIT2, MEASURE_WAIT3, MEASURE_WAIT4, MEASURE_WAIT5 };
    bool step();
    bool read_sample(uint16_t data[3]);

    State _state = State::REFILL1;
    uint32_t _refill_start_ms = 0;
    uint32_t _last_sample_ms = 0;
    /* Raw reading after the set pulse, held until the reset reading arrives. */
    uint16_t _data0[3] = {};
    /* Sensor offset in milligauss, meaningful only once _have_offset is true. */
    Vector3f _offset;
    bool _have_offset = false;
    uint16_t _measure_count = 0;
};
