/*
 * Fixes the byte layout of the records that describe the filter lanes in the log. Each one starts
 * with the packet header, a time in microseconds and the core number, so that records from several
 * lanes can share a log and still be told apart. The structs are packed and their sizes are
 * asserted, which makes the compiler reject a change that alters a record's length. Reordering
 * fields of equal size passes the asserts and still changes the meaning of the bytes.
 */
#pragma once

#include <stdint.h>

#include "core/common/LogPacketHeader.h"

// The navigation filter's binary log records, header included, as the logger takes them.
namespace VodUVA3_Log {

// One byte per identifier. A reader picks the layout by this number, so reusing or renumbering one
// changes how existing logs are read. XKV1 and XKV2 are two identifiers for the one struct XKV.
enum : uint8_t {
    LOG_XKF1_MSG = 44,
    LOG_XKF2_MSG = 45,
    LOG_XKF3_MSG = 46,
    LOG_XKF4_MSG = 47,
    LOG_XKF5_MSG = 48,
    LOG_XKFS_MSG = 51,
    LOG_XKQ_MSG = 52,
    LOG_XKT_MSG = 53,
    LOG_XKV1_MSG = 55,
    LOG_XKV2_MSG = 56,
    LOG_XKY0_MSG = 57,
    LOG_XKY1_MSG = 58,
};

// Without packing, the compiler would pad after the 3-byte header to align time_us. Members can
// therefore sit at unaligned addresses, so copy them by value instead of passing pointers to them.
struct __attribute__((packed)) XKF1 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t roll, pitch;
    // Unsigned, unlike roll and pitch, so a heading has to be wrapped to a non-negative value
    // before it is stored.
    uint16_t yaw;
    float velN, velE, velD, posD_dot, posN, posE, posD;
    int16_t gyrX, gyrY, gyrZ;
    int32_t originHgt;
};
// Header 3, time 8, core 1, angles 6, seven floats 28, gyro 6 and origin height 4 add up to 56.
static_assert(sizeof(XKF1) == 56, "XKF1 is 56 bytes");

struct __attribute__((packed)) XKF2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t accBiasX, accBiasY, accBiasZ;
    int16_t windN, windE;
    int16_t magN, magE, magD;
    int16_t magX, magY, magZ;
    float innovDragX, innovDragY, innovSideslip;
};
static_assert(sizeof(XKF2) == 46, "XKF2 is 46 bytes");

struct __attribute__((packed)) XKF3 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    // The 16-bit fields hold whole numbers up to 32767 in size, so a writer has to scale and limit
    // its floats first.
    int16_t innovVN, innovVE, innovVD;
    int16_t innovPN, innovPE, innovPD;
    int16_t innovMX, innovMY, innovMZ;
    int16_t innovYaw;
    int16_t innovVT;
    float rerr;
    float errorScore;
};
static_assert(sizeof(XKF3) == 42, "XKF3 is 42 bytes");

struct __attribute__((packed)) XKF4 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t sqrtvarV, sqrtvarP, sqrtvarH, sqrtvarM, sqrtvarVT;
    float tiltErr;
    float offsetNorth, offsetEast;
    uint16_t faults;
    uint8_t timeouts;
    uint32_t solution;
    uint16_t gps;
    int8_t primary;
};
static_assert(sizeof(XKF4) == 44, "XKF4 is 44 bytes");

struct __attribute__((packed)) XKF5 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint8_t normInnov;
    int16_t FIX, FIY, AFI, HAGL, offset, RI;
    uint16_t meaRng, errHAGL;
    float angErr, velErr, posErr;
};
static_assert(sizeof(XKF5) == 41, "XKF5 is 41 bytes");

struct __attribute__((packed)) XKFS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint8_t mag_index, baro_index, gps_index, airspeed_index, source_set;
};
static_assert(sizeof(XKFS) == 17, "XKFS is 17 bytes");

struct __attribute__((packed)) XKQ {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float q1, q2, q3, q4;
};
static_assert(sizeof(XKQ) == 28, "XKQ is 28 bytes");

struct __attribute__((packed)) XKT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint32_t timing_count;
    float dtIMUavg_min, dtIMUavg_max;
    float dtEKFavg_min, dtEKFavg_max;
    float delAngDT_min, delAngDT_max;
    float delVelDT_min, delVelDT_max;
};
static_assert(sizeof(XKT) == 48, "XKT is 48 bytes");

struct __attribute__((packed)) XKV {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    // Twelve floats per record, so the XKV1 and XKV2 pair carries 24 values, as many as the filter
    // has states.
    float v[12];
};
static_assert(sizeof(XKV) == 60, "XKV1 and XKV2 are 60 bytes");

// The yaw estimator's bank: composite and per-model yaw (degrees 0..360) and weights.
struct __attribute__((packed)) XKY0 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float yaw_composite;
    float yaw_composite_variance;
    // Five entries, as in weight here and in ivn and ive of XKY1. A bank of another size changes
    // both records and trips their asserts.
    float yaw[5];
    float weight[5];
};
static_assert(sizeof(XKY0) == 60, "XKY0 is 60 bytes");

// Per-model north and east velocity innovations.
struct __attribute__((packed)) XKY1 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float ivn[5];
    float ive[5];
};
static_assert(sizeof(XKY1) == 52, "XKY1 is 52 bytes");

} // namespace VodUVA3_Log
