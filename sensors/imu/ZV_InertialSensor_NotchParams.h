#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * The parameter group of one harmonic notch on the gyros (INS_HNTCH_ and INS_HNTC2_).
 */
class ZV_InertialSensor_NotchParams {
public:
    enum class Options : uint16_t {
        DoubleNotch = 1U << 0,
        EnableOnAllIMUs = 1U << 3,
        TripleNotch = 1U << 4,
    };

    // Frequency sources of MODE; this unit only ever runs on the fixed centre.
    enum class TrackingMode : uint8_t {
        Fixed = 0,
        Throttle = 1,
    };

    ZV_InertialSensor_NotchParams();
    ZV_InertialSensor_NotchParams(const ZV_InertialSensor_NotchParams &) = delete;
    ZV_InertialSensor_NotchParams &operator=(const ZV_InertialSensor_NotchParams &) = delete;

    // Carries a harmonics mask stored in the earlier 8-bit form over to 32 bits.
    void init();

    bool enabled() const { return _enable.get() != 0; }
    float center_freq_hz() const { return _center_freq_hz.get(); }
    float bandwidth_hz() const { return _bandwidth_hz.get(); }
    float attenuation_dB() const { return _attenuation_dB.get(); }
    uint32_t harmonics() const { return uint32_t(_harmonics.get()); }
    float reference() const { return _reference.get(); }
    TrackingMode tracking_mode() const { return TrackingMode(_tracking_mode.get()); }
    bool has_option(Options option) const { return (uint16_t(_options.get()) & uint16_t(option)) != 0; }
    float freq_min_ratio() const { return _freq_min_ratio.get(); }

    // Notches per harmonic: 2 double, 3 triple, else 1.
    uint8_t composite_notches() const;

    void set_enabled(bool enabled) { _enable.set(enabled ? 1 : 0); }
    void set_center_freq_hz(float hz) { _center_freq_hz.set(hz); }
    void set_bandwidth_hz(float hz) { _bandwidth_hz.set(hz); }
    void set_attenuation_dB(float dB) { _attenuation_dB.set(dB); }
    void set_harmonics(uint32_t mask) { _harmonics.set(int32_t(mask)); }
    void set_tracking_mode(TrackingMode mode) { _tracking_mode.set(int8_t(mode)); }
    void set_options(uint16_t options) { _options.set(int16_t(options)); }

    static const ZV_Param::GroupInfo var_info[];

private:
    ZV_Int8 _enable;
    ZV_Float _center_freq_hz;
    ZV_Float _bandwidth_hz;
    ZV_Float _attenuation_dB;
    ZV_Int32 _harmonics;
    ZV_Float _reference;
    ZV_Int8 _tracking_mode;
    ZV_Int16 _options;
    ZV_Float _freq_min_ratio;
};
