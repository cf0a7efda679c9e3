/*
 * Sets up the notch filter bank of each gyro and keeps it tuned. set_fixed_centre() prepares the
 * source count and centre frequency that init_filter() then builds the bank from. Afterwards
 * update_params() compares the settings with the last ones applied and either restarts the bank or
 * just moves its centre frequencies.
 */
#include "sensors/imu/ZV_InertialSensor_HarmonicNotch.h"

#include "core/math/scalar.h"

uint32_t ZV_InertialSensor_HarmonicNotch::filter_count(uint8_t num_imus) const
{
    // Wide arithmetic: a 32-bit harmonics mask over two IMUs is far beyond 8 bits.
    uint32_t count = uint32_t(__builtin_popcount(params.harmonics())) * num_dynamic_notches *
                     params.composite_notches();
    // Two harmonics, one source and three composite notches make 6 filters, or 12 over two IMUs.
    // While num_dynamic_notches is still 0 the result is 0.
    if (params.has_option(ZV_InertialSensor_NotchParams::Options::EnableOnAllIMUs)) {
        count *= num_imus;
    }
    return count;
}

void ZV_InertialSensor_HarmonicNotch::set_fixed_centre()
{
    for (float &f : calculated_notch_freq_hz) {
        f = params.center_freq_hz();
    }
    num_calculated_notch_frequencies = 1;
    num_dynamic_notches = 1;
}

void ZV_InertialSensor_HarmonicNotch::init_filter(uint8_t instance, float sample_rate_hz)
{
    // The last_ fields are not filled here. They start at 0, so the first update_params() with a
    // nonzero bandwidth restarts the bank and records them.
    filter[instance].allocate_filters(num_dynamic_notches, params.harmonics(), params.composite_notches());
    filter[instance].init(sample_rate_hz, calculated_notch_freq_hz[0], params.bandwidth_hz(),
                          params.attenuation_dB());
}

void ZV_InertialSensor_HarmonicNotch::reinit(uint8_t instance, float gyro_rate_hz, float centre_hz)
{
    filter[instance].init(gyro_rate_hz, centre_hz, params.bandwidth_hz(), params.attenuation_dB());
    last_center_freq_hz[instance] = centre_hz;
    last_bandwidth_hz[instance] = params.bandwidth_hz();
    last_attenuation_dB[instance] = params.attenuation_dB();
}

void ZV_InertialSensor_HarmonicNotch::update_params(uint8_t instance, bool converging, float gyro_rate_hz)
{
    const float centre = calculated_notch_freq_hz[0];
    if (!is_equal(params.bandwidth_hz(), last_bandwidth_hz[instance]) ||
        !is_equal(params.attenuation_dB(), last_attenuation_dB[instance])) {
        reinit(instance, gyro_rate_hz, centre);
        return;
    }
    // A fixed notch is left running unless its centre moved, but it is restarted on every call
    // while converging.
    if (params.tracking_mode() == ZV_InertialSensor_NotchParams::TrackingMode::Fixed) {
        if (!is_equal(centre, last_center_freq_hz[instance]) || converging) {
            reinit(instance, gyro_rate_hz, centre);
        }
        return;
    }
    if (converging) {
        reinit(instance, gyro_rate_hz, centre);
        return;
    }
    // update() is not given the gyro rate, so a changed rate reaches the bank only through
    // reinit().
    if (num_calculated_notch_frequencies > 1) {
        filter[instance].update(num_calculated_notch_frequencies, calculated_notch_freq_hz);
    } else {
        filter[instance].update(centre);
    }
    last_center_freq_hz[instance] = centre;
}
