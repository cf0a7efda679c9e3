/*
 * Defines the interface for reading optical flow frames and pushing gyro rates and biases; the two
 * push calls give no result, while read reports by its bool whether it succeeded.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

class ZV_HAL::OpticalFlow {
public:
    struct Data_Frame {
        float pixel_flow_x_integral;
        float pixel_flow_y_integral;
        float gyro_x_integral;
        float gyro_y_integral;
        uint32_t delta_time;
        uint8_t quality;
    };

    virtual ~OpticalFlow() {}
    virtual void init() = 0;
    virtual bool read(Data_Frame &frame) = 0;
    virtual void push_gyro(float gyro_x, float gyro_y, float dt) = 0;
    virtual void push_gyro_bias(float gyro_x_bias, float gyro_y_bias) = 0;
};
