/*
 * Fixes the byte layout of the binary records that the AHRS hands to the logger as whole blocks.
 * Each packed record begins with the same three-byte header and a microsecond time stamp, and its
 * size is checked at compile time because a reader finds the fields by offset alone. The DCM
 * record has no struct here and is described by text strings instead.
 */
#pragma once

#include <stdint.h>

// The AHRS's binary log records, header included, as the logger takes them.
namespace ZV_AHRS_Log {

static constexpr uint8_t HEAD_BYTE1 = 0xA3;
static constexpr uint8_t HEAD_BYTE2 = 0x95;

enum : uint8_t {
    LOG_AHR2_MSG = 68,
    LOG_ATTITUDE_MSG = 70,
    LOG_ORGN_MSG = 71,
    LOG_POS_MSG = 72,
};

// Logger event written when home is first set.
static constexpr uint8_t EVENT_SET_HOME = 25;

// Type column of ORGN.
enum : uint8_t {
    ORGN_EKF_ORIGIN = 0,
    ORGN_AHRS_HOME = 1,
};

// The two sync bytes fill themselves in, but msgid has no default: whoever builds a record must
// set it to the id matching the struct.
struct __attribute__((packed)) Header {
    uint8_t head1 = HEAD_BYTE1;
    uint8_t head2 = HEAD_BYTE2;
    uint8_t msgid;
};

struct __attribute__((packed)) ATT {
    Header hdr;
    uint64_t time_us;
    int16_t control_roll;
    int16_t roll;
    int16_t control_pitch;
    int16_t pitch;
    uint16_t control_yaw;
    uint16_t yaw;
    uint16_t error_rp;
    uint16_t error_yaw;
    uint8_t active;
};
// 3 header + 8 time + 8 fields of 2 + 1 = 28. Without packing, alignment padding would shift the
// fields after the header.
static_assert(sizeof(ATT) == 28, "ATT is 28 bytes");

struct __attribute__((packed)) AHR2 {
    Header hdr;
    uint64_t time_us;
    int16_t roll;
    int16_t pitch;
    uint16_t yaw;
    float alt;
    int32_t lat;
    int32_t lng;
    float q1, q2, q3, q4;
};
static_assert(sizeof(AHR2) == 45, "AHR2 is 45 bytes");

struct __attribute__((packed)) ORGN {
    Header hdr;
    uint64_t time_us;
    uint8_t origin_type;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude;
};
static_assert(sizeof(ORGN) == 24, "ORGN is 24 bytes");

struct __attribute__((packed)) POS {
    Header hdr;
    uint64_t time_us;
    int32_t lat;
    int32_t lng;
    float alt;
    float rel_home_alt;
    float rel_origin_alt;
};
static_assert(sizeof(POS) == 31, "POS is 31 bytes");

// The run-time record of the direction-cosine estimator.
static constexpr const char *DCM_NAME = "DCM";
static constexpr const char *DCM_LABELS = "TimeUS,Roll,Pitch,Yaw";
// Units, multipliers and format hold one character per label, in label order, so a new column
// means extending all four strings together.
static constexpr const char *DCM_UNITS = "sddd";
static constexpr const char *DCM_MULTIPLIERS = "F000";
static constexpr const char *DCM_FORMAT = "Qfff";

} // namespace ZV_AHRS_Log
