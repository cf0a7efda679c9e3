/*
 * Fixes the byte layout that logging and replay share. ZV_DAL keeps most of these structures as
 * its current snapshot, with a second copy of what was last written to detect changes, and in
 * replay copies a payload back only when its length matches exactly. Field order and width are
 * therefore the log format: a change here makes earlier logs unreadable or misread. Sensors of one
 * kind share a message id, so their records carry an instance number, while the header records
 * hold what is common to them.
 */
#pragma once

#include <stdint.h>

/*
 * The replay records: what the navigation filter saw, one record per snapshot. The record is
 * the snapshot itself, so a log read back into these structures gives the filter the same
 * inputs. Payloads only (the logger adds its header); the trailing _end byte is not logged:
 * it marks a record whose last write failed and must be repeated.
 */
namespace ZV_DAL_Log {

// These values are stored in logs, so they must stay as they are. The list is not in numeric order
// (148 follows 154) and an enum accepts duplicates silently, so check every entry before adding
// one.
enum : uint8_t {
    LOG_RFRH_MSG = 129,
    LOG_RFRF_MSG = 130,
    LOG_REV3_MSG = 134,
    LOG_RSO3_MSG = 135,
    LOG_RFRN_MSG = 138,
    LOG_RISH_MSG = 139,
    LOG_RISI_MSG = 140,
    LOG_RBRH_MSG = 141,
    LOG_RBRI_MSG = 142,
    LOG_RGPH_MSG = 145,
    LOG_RGPI_MSG = 146,
    LOG_RGPJ_MSG = 147,
    LOG_RMGH_MSG = 153,
    LOG_RMGI_MSG = 154,
    LOG_RASH_MSG = 148,
    LOG_RASI_MSG = 149,
    LOG_RRNH_MSG = 143,
    LOG_RRNI_MSG = 144,
};

// Packing removes padding, which payload_size() relies on when it drops just the last byte:
// log_RFRH is 8 + 4 + 1 = 13 bytes, where natural alignment would make it 16. Members may be
// misaligned, so copy them by value and take no pointers to them.
#define ZV_DAL_RECORD struct __attribute__((packed))

ZV_DAL_RECORD log_RFRH {
    uint64_t time_us;
    uint32_t time_flying_ms;
    uint8_t _end;
};

// The low-time mask has bit (type x 4 + core): EKF3 is type 1, so its core 2 has bit 6, and a core
// above 3 would not fit in the byte.
ZV_DAL_RECORD log_RFRF {
    uint8_t frame_types;
    uint8_t core_slow;
    uint8_t _end;
};

// state_bitmask combines ZV_DAL::StateMask bits, for example 1 + 64 = 65 when armed with a
// take-off expected.
ZV_DAL_RECORD log_RFRN {
    int32_t lat;
    int32_t lng;
    int32_t alt;
    float EAS2TAS;
    uint32_t available_memory;
    float ahrs_trim_x;
    float ahrs_trim_y;
    float ahrs_trim_z;
    uint8_t vehicle_class;
    uint8_t ekf_type;
    uint8_t state_bitmask;
    uint8_t _end;
};

// Holds the number of a ZV_DAL::Event, so those numbers are part of the log format too.
ZV_DAL_RECORD log_REV3 {
    uint8_t event;
    uint8_t _end;
};

ZV_DAL_RECORD log_RSO3 {
    int32_t lat;
    int32_t lng;
    int32_t alt;
    uint8_t _end;
};

ZV_DAL_RECORD log_RISH {
    uint16_t loop_rate_hz;
    uint8_t primary_gyro;
    uint8_t primary_accel;
    float loop_delta_t;
    uint8_t accel_count;
    uint8_t gyro_count;
    uint8_t _end;
};

ZV_DAL_RECORD log_RISI {
    float delta_velocity_x;
    float delta_velocity_y;
    float delta_velocity_z;
    float delta_angle_x;
    float delta_angle_y;
    float delta_angle_z;
    float delta_velocity_dt;
    float delta_angle_dt;
    uint8_t flags;
    uint8_t instance;
    uint8_t _end;
};

ZV_DAL_RECORD log_RBRH {
    uint8_t primary;
    uint8_t num_instances;
    uint8_t _end;
};

ZV_DAL_RECORD log_RBRI {
    uint32_t last_update_ms;
    float altitude;
    uint8_t healthy;
    uint8_t instance;
    uint8_t _end;
};

ZV_DAL_RECORD log_RGPH {
    uint8_t num_sensors;
    uint8_t primary_sensor;
    uint8_t _end;
};

// The flags here qualify values in log_RGPJ, such as its vertical velocity, so the two records of
// an instance must be read together.
ZV_DAL_RECORD log_RGPI {
    float antenna_offset_x;
    float antenna_offset_y;
    float antenna_offset_z;
    float lag_sec;
    uint8_t flags;
    uint8_t status;
    uint8_t num_sats;
    uint8_t instance;
    uint8_t _end;
};

ZV_DAL_RECORD log_RGPJ {
    uint32_t last_message_time_ms;
    float velocity_x;
    float velocity_y;
    float velocity_z;
    float speed_accuracy;
    float yaw_deg;
    float yaw_accuracy_deg;
    uint32_t yaw_deg_time_ms;
    int32_t lat;
    int32_t lng;
    int32_t alt;
    float horizontal_accuracy;
    float vertical_accuracy;
    uint16_t hdop;
    uint8_t instance;
    uint8_t _end;
};

ZV_DAL_RECORD log_RMGH {
    float declination;
    uint8_t available;
    uint8_t count;
    uint8_t auto_declination_enabled;
    uint8_t num_enabled;
    uint8_t learn_offsets_enabled;
    uint8_t consistent;
    uint8_t first_usable;
    uint8_t _end;
};

// The 32-bit microsecond time wraps after about 71.6 minutes, so compare such times by unsigned
// difference.
ZV_DAL_RECORD log_RMGI {
    uint32_t last_update_usec;
    float offsets_x;
    float offsets_y;
    float offsets_z;
    float field_x;
    float field_y;
    float field_z;
    uint8_t use_for_yaw;
    uint8_t healthy;
    uint8_t have_scale_factor;
    uint8_t instance;
    uint8_t _end;
};

ZV_DAL_RECORD log_RASH {
    uint8_t primary;
    uint8_t num_sensors;
    uint8_t _end;
};

ZV_DAL_RECORD log_RASI {
    float airspeed;
    uint32_t last_update_ms;
    uint8_t healthy;
    uint8_t use;
    uint8_t instance;
    uint8_t _end;
};

// Signed 16-bit centimetres reach 327.67 m at most.
ZV_DAL_RECORD log_RRNH {
    int16_t ground_clearance_cm;
    int16_t max_distance_cm;
    uint8_t num_sensors;
    uint8_t _end;
};

ZV_DAL_RECORD log_RRNI {
    float pos_offset_x;
    float pos_offset_y;
    float pos_offset_z;
    uint16_t distance_cm;
    uint8_t orientation;
    uint8_t status;
    uint8_t instance;
    uint8_t _end;
};

#undef ZV_DAL_RECORD

// Logged length of a record: the payload without the retry byte.
template <typename R>
constexpr uint16_t payload_size() { return uint16_t(sizeof(R) - 1); }

// The 3 stands for the logger's header, so each total is the full message length: RGPJ has 13
// four-byte fields, a two-byte one and an instance byte, 55 + 3 = 58. Swapping two fields of equal
// size passes these checks yet still changes the format.
static_assert(payload_size<log_RFRH>() + 3 == 15, "RFRH");
static_assert(payload_size<log_RFRF>() + 3 == 5, "RFRF");
static_assert(payload_size<log_RFRN>() + 3 == 38, "RFRN");
static_assert(payload_size<log_REV3>() + 3 == 4, "REV3");
static_assert(payload_size<log_RSO3>() + 3 == 15, "RSO3");
static_assert(payload_size<log_RISH>() + 3 == 13, "RISH");
static_assert(payload_size<log_RISI>() + 3 == 37, "RISI");
static_assert(payload_size<log_RBRH>() + 3 == 5, "RBRH");
static_assert(payload_size<log_RBRI>() + 3 == 13, "RBRI");
static_assert(payload_size<log_RGPH>() + 3 == 5, "RGPH");
static_assert(payload_size<log_RGPI>() + 3 == 23, "RGPI");
static_assert(payload_size<log_RGPJ>() + 3 == 58, "RGPJ");
static_assert(payload_size<log_RMGH>() + 3 == 14, "RMGH");
static_assert(payload_size<log_RMGI>() + 3 == 35, "RMGI");
static_assert(payload_size<log_RASH>() + 3 == 5, "RASH");
static_assert(payload_size<log_RASI>() + 3 == 14, "RASI");
static_assert(payload_size<log_RRNH>() + 3 == 8, "RRNH");
static_assert(payload_size<log_RRNI>() + 3 == 20, "RRNI");

} // namespace ZV_DAL_Log
