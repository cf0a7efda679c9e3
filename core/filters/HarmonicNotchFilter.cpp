/*
 * Runs each sample through a chain of notches placed on the chosen harmonics of one or more centre
 * frequencies. allocate_filters sizes the bank, init then derives the attenuation and quality its
 * notches share, and update moves them to new centres. An update counts the enabled notches again
 * from zero and fills the bank from index 0, and apply runs just that front part in series. Until
 * init has succeeded, samples come back unchanged.
 */
#include "core/filters/HarmonicNotchFilter.h"

#include <new>

#include "core/math/scalar.h"

// Notches are kept below this fraction of the sample rate, where the biquad is well behaved.
static constexpr float NOTCH_MAX_FRACTION = 0.48f;

static uint8_t count_bits(uint32_t v)
{
    uint8_t n = 0;
    // Each pass clears the lowest set bit, so 0b1011 takes three passes and gives 3.
    for (; v != 0; v &= v - 1) {
        n++;
    }
    return n;
}

template <typename T>
HarmonicNotchFilter<T>::~HarmonicNotchFilter()
{
    delete[] _filters;
}

template <typename T>
void HarmonicNotchFilter<T>::allocate_filters(uint8_t num_sources, uint32_t harmonics, uint8_t composite_notches)
{
    delete[] _filters;
    _filters = nullptr;
    _num_filters = 0;
    _num_enabled_filters = 0;
    _composite_notches = composite_notches < HNF_MAX_COMPOSITE ? composite_notches : HNF_MAX_COMPOSITE;
    _harmonics = harmonics;
    // Bits above the sixteenth are masked off because the update loops do not look at them.
    // Harmonics 0b11 with two notches each and one source need 1 * 2 * 2 = 4 notches.
    _num_harmonics = count_bits(harmonics & ((1U << HNF_MAX_HARMONICS) - 1));
    const uint32_t count = uint32_t(num_sources) * _composite_notches * _num_harmonics;
    if (count == 0 || count > UINT16_MAX) {
        return;
    }
    _filters = new (std::nothrow) NotchFilter<T>[count];
    if (_filters == nullptr) {
        // The caller reports it to the ground station; the bank then passes samples through.
        _failed_allocation_bytes = count * uint32_t(sizeof(NotchFilter<T>));
        _num_filters = 0;
        return;
    }
    _num_filters = uint16_t(count);
}

template <typename T>
bool HarmonicNotchFilter<T>::expand_filter_count(uint16_t total)
{
    if (total <= _num_filters) {
        return true;
    }
    if (_alloc_has_failed) {
        return false;
    }
    NotchFilter<T> *filters = new (std::nothrow) NotchFilter<T>[total];
    if (filters == nullptr) {
        _alloc_has_failed = true;
        return false;
    }
    // The notches are copied with their history and centre, so those already running carry on
    // without a jump when the bank grows.
    for (uint16_t i = 0; i < _num_filters; i++) {
        filters[i] = _filters[i];
    }
    delete[] _filters;
    _filters = filters;
    _num_filters = total;
    return true;
}

template <typename T>
void HarmonicNotchFilter<T>::init(float sample_freq_hz, float center_freq_hz, float bandwidth_hz, float attenuation_dB)
{
    if (_filters == nullptr || isnan(sample_freq_hz) || is_zero(sample_freq_hz)) {
        return;
    }
    _sample_freq_hz = sample_freq_hz;
    // When the two bounds contradict each other the upper one wins: a notch must stay below
    // Nyquist whatever the bandwidth.
    float centre = fmaxf(center_freq_hz, 0.52f * bandwidth_hz);
    centre = fminf(centre, NOTCH_MAX_FRACTION * sample_freq_hz);
    // Sets how far the outer composite notches sit from the harmonic, as a fraction of it.
    // Bandwidth 40 at centre 80 gives 40 / 2560 = 0.0156, so the pair lands on 78.75 and 81.25 Hz.
    _notch_spread = bandwidth_hz / (32.0f * centre);
    NotchFilter<T>::calculate_A_and_Q(centre, bandwidth_hz / float(_composite_notches), attenuation_dB, _A, _Q);
    _initialised = true;
    update(centre);
}

template <typename T>
void HarmonicNotchFilter<T>::add_notch(float freq_hz)
{
    // A refused frequency takes no slot, which keeps the enabled notches contiguous for apply. At
    // a 1000 Hz sample rate the bound is 480 Hz: with centre 200, harmonics 1 and 2 are placed and
    // the third, at 600, is left out.
    if (_num_enabled_filters < _num_filters && freq_hz < NOTCH_MAX_FRACTION * _sample_freq_hz) {
        _filters[_num_enabled_filters++].init_with_A_and_Q(_sample_freq_hz, freq_hz, _A, _Q);
    }
}

template <typename T>
void HarmonicNotchFilter<T>::add_harmonic(float harmonic_freq_hz)
{
    if (_composite_notches == 1 || _composite_notches == 3) {
        add_notch(harmonic_freq_hz);
    }
    if (_composite_notches == 2 || _composite_notches == 3) {
        add_notch(harmonic_freq_hz * (1.0f - _notch_spread));
        add_notch(harmonic_freq_hz * (1.0f + _notch_spread));
    }
}

template <typename T>
void HarmonicNotchFilter<T>::update(float center_freq_hz)
{
    if (!_initialised) {
        return;
    }
    const float centre = constrain_float(center_freq_hz, 0.0f, NOTCH_MAX_FRACTION * _sample_freq_hz);
    _num_enabled_filters = 0;
    for (uint8_t n = 0; n < HNF_MAX_HARMONICS && _num_enabled_filters < _num_filters; n++) {
        if (_harmonics & (1U << n)) {
            add_harmonic(centre * float(n + 1));
        }
    }
}

template <typename T>
void HarmonicNotchFilter<T>::update(uint8_t num_centers, const float center_freq_hz[])
{
    if (!_initialised) {
        return;
    }
    const uint32_t wanted = uint32_t(_num_harmonics) * _composite_notches * num_centers;
    if (wanted > _num_filters) {
        expand_filter_count(uint16_t(wanted > UINT16_MAX ? UINT16_MAX : wanted));
    }
    _num_enabled_filters = 0;
    // Harmonics form the outer loop, so if the bank could not grow, the lowest harmonic of every
    // source is served before any higher one.
    for (uint8_t n = 0; n < HNF_MAX_HARMONICS; n++) {
        if ((_harmonics & (1U << n)) == 0) {
            continue;
        }
        for (uint8_t i = 0; i < num_centers && _num_enabled_filters < _num_filters; i++) {
            const float freq = constrain_float(center_freq_hz[i] * float(n + 1), 0.0f,
                                               NOTCH_MAX_FRACTION * _sample_freq_hz);
            add_harmonic(freq);
        }
    }
}

template <typename T>
T HarmonicNotchFilter<T>::apply(const T &sample)
{
    if (!_initialised) {
        return sample;
    }
    T output = sample;
    for (uint16_t i = 0; i < _num_enabled_filters; i++) {
        output = _filters[i].apply(output);
    }
    return output;
}

template <typename T>
void HarmonicNotchFilter<T>::reset()
{
    if (!_initialised) {
        return;
    }
    // Covers the whole bank, not just the enabled part, so a notch enabled later does not start
    // from stale history.
    for (uint16_t i = 0; i < _num_filters; i++) {
        _filters[i].reset();
    }
}

template class HarmonicNotchFilter<float>;
template class HarmonicNotchFilter<Vector3f>;
