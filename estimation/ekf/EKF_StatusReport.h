#pragma once

#include <stdint.h>

// What a ground station is told of a filter lane's health (EKF_STATUS_REPORT): the status
// flags and the innovation test ratios as normalised standard deviations (1 is the gate).
struct EKF_StatusReport {
    uint16_t flags;
    float velocity_variance;
    float pos_horiz_variance;
    float pos_vert_variance;
    float compass_variance;
    float terrain_alt_variance;
    float airspeed_variance;
};
