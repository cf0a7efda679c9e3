// The inertial sensors' log records, as the vehicle's record table lays them out (the logger's
// header bytes, then the fields).
#pragma once

#include <stdint.h>

namespace ins_log {

constexpr uint8_t HEAD1 = 0xA3;
constexpr uint8_t HEAD2 = 0x95;
constexpr uint8_t ACC_MSG = 161;
constexpr uint8_t GYR_MSG = 162;
constexpr uint8_t ISBH_MSG = 164;
constexpr uint8_t ISBD_MSG = 165;

// ACC and GYR.
struct __attribute__((packed)) log_raw_sample {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t instance;
    uint64_t sample_us;
    float x, y, z;
};

struct __attribute__((packed)) log_ISBH {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint16_t seqno;
    uint8_t sensor_type;
    uint8_t instance;
    uint16_t multiplier;
    uint16_t sample_count;
    uint64_t sample_us;
    float sample_rate_hz;
};

struct __attribute__((packed)) log_ISBD {
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint16_t isb_seqno;
    uint16_t seqno;
    int16_t x[32];
    int16_t y[32];
    int16_t z[32];
};

static_assert(sizeof(log_raw_sample) == 32, "ACC/GYR record length");
static_assert(sizeof(log_ISBH) == 31, "ISBH record length");
static_assert(sizeof(log_ISBD) == 207, "ISBD record length");

} // namespace ins_log
