/*
 * What the simulated barometers share: the static pressure and air temperature the world
 * sets, a pressure bias and seeded noise, and the faults a test can switch on. The chips
 * turn this into their own raw words at their output data rate.
 */
#pragma once

#include <stdint.h>

#include <random>

#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

class BaroChipModel : public ChipModel {
public:
    enum class Fault : uint8_t {
        NONE,
        // Nobody home: every register reads 0xFF.
        ABSENT,
        // Answers, but its readings never change.
        STUCK,
    };

    BaroChipModel() {}

    void set_conditions(float pressure_pa, float temperature_c)
    {
        _pressure_pa = pressure_pa;
        _temperature_c = temperature_c;
    }
    float pressure() const { return _pressure_pa; }
    float temperature() const { return _temperature_c; }
    void set_pressure_bias(float bias_pa) { _bias_pa = bias_pa; }
    void set_noise(float sd_pa, uint32_t seed)
    {
        _noise_sd_pa = sd_pa;
        _rng.seed(seed);
    }
    void set_fault(Fault fault) { _fault = fault; }
    uint32_t samples_made() const { return _samples_made; }

protected:
    // The pressure of the next sample: the world's, biased, with noise.
    float sample_pressure() { return _pressure_pa + _bias_pa + _noise_sd_pa * _normal(_rng); }
    bool absent() const { return _fault == Fault::ABSENT; }
    bool stuck() const { return _fault == Fault::STUCK; }

    uint32_t _samples_made = 0;

private:
    float _pressure_pa = 101325.0f;
    float _temperature_c = 20.0f;
    float _bias_pa = 0.0f;
    float _noise_sd_pa = 0.0f;
    Fault _fault = Fault::NONE;
    std::mt19937 _rng{1};
    std::normal_distribution<float> _normal{0.0f, 1.0f};
};

} // namespace chips
} // namespace zavik
