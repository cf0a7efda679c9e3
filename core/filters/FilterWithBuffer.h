#pragma once

#include <stdint.h>
#include <string.h>

// A filter that keeps its last FILTER_SIZE samples in a ring.
template <typename T, uint8_t FILTER_SIZE>
class FilterWithBuffer {
public:
    FilterWithBuffer() { reset(); }
    virtual ~FilterWithBuffer() {}

    // Stores the sample; returns it.
    virtual T apply(T sample)
    {
        samples[sample_index++] = sample;
        if (sample_index >= FILTER_SIZE) {
            sample_index = 0;
        }
        return sample;
    }

    virtual void reset()
    {
        for (uint8_t i = 0; i < FILTER_SIZE; i++) {
            samples[i] = T(0);
        }
        sample_index = 0;
    }

    uint8_t get_filter_size() const { return FILTER_SIZE; }

protected:
    T samples[FILTER_SIZE];
    // Where the next sample goes; also the oldest stored sample.
    uint8_t sample_index;
};
