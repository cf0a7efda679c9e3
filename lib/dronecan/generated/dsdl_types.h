// Written by tools/dronecan_codegen.py from lib/dronecan/types.def; do not edit.
#pragma once

#include <stdint.h>

#include "lib/dronecan/transport.h"

namespace dsdl {

struct uavcan_protocol_NodeStatus {
    static constexpr uint16_t ID = 341;
    static constexpr uint64_t SIGNATURE = 0x0F0868D0C1A7C6F1ULL;
    static constexpr uint16_t MAX_SIZE = 7;
    static constexpr uint16_t MAX_BROADCASTING_PERIOD_MS = 1000;
    static constexpr uint16_t MIN_BROADCASTING_PERIOD_MS = 2;
    static constexpr uint16_t OFFLINE_TIMEOUT_MS = 3000;
    static constexpr uint8_t HEALTH_OK = 0;
    static constexpr uint8_t HEALTH_WARNING = 1;
    static constexpr uint8_t HEALTH_ERROR = 2;
    static constexpr uint8_t HEALTH_CRITICAL = 3;
    static constexpr uint8_t MODE_OPERATIONAL = 0;
    static constexpr uint8_t MODE_INITIALIZATION = 1;
    static constexpr uint8_t MODE_MAINTENANCE = 2;
    static constexpr uint8_t MODE_SOFTWARE_UPDATE = 3;
    static constexpr uint8_t MODE_OFFLINE = 7;
    uint32_t uptime_sec;
    uint8_t health;
    uint8_t mode;
    uint8_t sub_mode;
    uint16_t vendor_specific_status_code;
};
uint32_t encode(const uavcan_protocol_NodeStatus &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_NodeStatus &msg);

struct uavcan_protocol_SoftwareVersion {
    static constexpr uint64_t SIGNATURE = 0xDD46FD376527FEA1ULL;
    static constexpr uint16_t MAX_SIZE = 15;
    static constexpr uint8_t OPTIONAL_FIELD_FLAG_VCS_COMMIT = 1;
    static constexpr uint8_t OPTIONAL_FIELD_FLAG_IMAGE_CRC = 2;
    uint8_t major;
    uint8_t minor;
    uint8_t optional_field_flags;
    uint32_t vcs_commit;
    uint64_t image_crc;
};
uint32_t encode(const uavcan_protocol_SoftwareVersion &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_SoftwareVersion &msg);

struct uavcan_protocol_HardwareVersion {
    static constexpr uint64_t SIGNATURE = 0x0AD5C4C933F4A0C4ULL;
    static constexpr uint16_t MAX_SIZE = 274;
    uint8_t major;
    uint8_t minor;
    uint8_t unique_id[16];
    struct {
        uint8_t len;
        uint8_t data[255];
    } certificate_of_authenticity;
};
uint32_t encode(const uavcan_protocol_HardwareVersion &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_HardwareVersion &msg);

struct uavcan_protocol_GetNodeInfo_Request {
    static constexpr uint16_t ID = 1;
    static constexpr uint64_t SIGNATURE = 0xEE468A8121C46A9EULL;
    static constexpr uint16_t MAX_SIZE = 0;
};
uint32_t encode(const uavcan_protocol_GetNodeInfo_Request &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_GetNodeInfo_Request &msg);

struct uavcan_protocol_GetNodeInfo_Response {
    static constexpr uint16_t ID = 1;
    static constexpr uint64_t SIGNATURE = 0xEE468A8121C46A9EULL;
    static constexpr uint16_t MAX_SIZE = 377;
    uavcan_protocol_NodeStatus status;
    uavcan_protocol_SoftwareVersion software_version;
    uavcan_protocol_HardwareVersion hardware_version;
    struct {
        uint8_t len;
        uint8_t data[80];
    } name;
};
uint32_t encode(const uavcan_protocol_GetNodeInfo_Response &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_GetNodeInfo_Response &msg);

struct uavcan_protocol_RestartNode_Request {
    static constexpr uint16_t ID = 5;
    static constexpr uint64_t SIGNATURE = 0x569E05394A3017F0ULL;
    static constexpr uint16_t MAX_SIZE = 5;
    static constexpr uint64_t MAGIC_NUMBER = 0xACCE551B1E;
    uint64_t magic_number;
};
uint32_t encode(const uavcan_protocol_RestartNode_Request &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_RestartNode_Request &msg);

struct uavcan_protocol_RestartNode_Response {
    static constexpr uint16_t ID = 5;
    static constexpr uint64_t SIGNATURE = 0x569E05394A3017F0ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    bool ok;
};
uint32_t encode(const uavcan_protocol_RestartNode_Response &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_RestartNode_Response &msg);

struct uavcan_protocol_dynamic_node_id_Allocation {
    static constexpr uint16_t ID = 1;
    static constexpr uint64_t SIGNATURE = 0x0B2A812620A11D40ULL;
    static constexpr uint16_t MAX_SIZE = 18;
    static constexpr uint16_t MAX_REQUEST_PERIOD_MS = 1000;
    static constexpr uint16_t MIN_REQUEST_PERIOD_MS = 600;
    static constexpr uint16_t MAX_FOLLOWUP_DELAY_MS = 400;
    static constexpr uint16_t MIN_FOLLOWUP_DELAY_MS = 0;
    static constexpr uint16_t FOLLOWUP_TIMEOUT_MS = 500;
    static constexpr uint8_t MAX_LENGTH_OF_UNIQUE_ID_IN_REQUEST = 6;
    static constexpr uint8_t ANY_NODE_ID = 0;
    uint8_t node_id;
    bool first_part_of_unique_id;
    struct {
        uint8_t len;
        uint8_t data[16];
    } unique_id;
};
uint32_t encode(const uavcan_protocol_dynamic_node_id_Allocation &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_dynamic_node_id_Allocation &msg);

struct uavcan_protocol_param_Empty {
    static constexpr uint64_t SIGNATURE = 0x6C4D0E8EF37361DFULL;
    static constexpr uint16_t MAX_SIZE = 0;
};
uint32_t encode(const uavcan_protocol_param_Empty &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_Empty &msg);

struct uavcan_protocol_param_Value {
    static constexpr uint64_t SIGNATURE = 0x29F14BF484727267ULL;
    static constexpr uint16_t MAX_SIZE = 130;
    uint8_t union_tag;
    uavcan_protocol_param_Empty empty;
    int64_t integer_value;
    float real_value;
    uint8_t boolean_value;
    struct {
        uint8_t len;
        uint8_t data[128];
    } string_value;
};
uint32_t encode(const uavcan_protocol_param_Value &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_Value &msg);

struct uavcan_protocol_param_NumericValue {
    static constexpr uint64_t SIGNATURE = 0x0DA6D6FEA22E3587ULL;
    static constexpr uint16_t MAX_SIZE = 9;
    uint8_t union_tag;
    uavcan_protocol_param_Empty empty;
    int64_t integer_value;
    float real_value;
};
uint32_t encode(const uavcan_protocol_param_NumericValue &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_NumericValue &msg);

struct uavcan_protocol_param_GetSet_Request {
    static constexpr uint16_t ID = 11;
    static constexpr uint64_t SIGNATURE = 0xA7B622F939D1A4D5ULL;
    static constexpr uint16_t MAX_SIZE = 224;
    uint16_t index;
    uavcan_protocol_param_Value value;
    struct {
        uint8_t len;
        uint8_t data[92];
    } name;
};
uint32_t encode(const uavcan_protocol_param_GetSet_Request &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_GetSet_Request &msg);

struct uavcan_protocol_param_GetSet_Response {
    static constexpr uint16_t ID = 11;
    static constexpr uint64_t SIGNATURE = 0xA7B622F939D1A4D5ULL;
    static constexpr uint16_t MAX_SIZE = 371;
    uavcan_protocol_param_Value value;
    uavcan_protocol_param_Value default_value;
    uavcan_protocol_param_NumericValue max_value;
    uavcan_protocol_param_NumericValue min_value;
    struct {
        uint8_t len;
        uint8_t data[92];
    } name;
};
uint32_t encode(const uavcan_protocol_param_GetSet_Response &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_GetSet_Response &msg);

struct uavcan_protocol_param_ExecuteOpcode_Request {
    static constexpr uint16_t ID = 10;
    static constexpr uint64_t SIGNATURE = 0x3B131AC5EB69D2CDULL;
    static constexpr uint16_t MAX_SIZE = 7;
    static constexpr uint8_t OPCODE_SAVE = 0;
    static constexpr uint8_t OPCODE_ERASE = 1;
    uint8_t opcode;
    int64_t argument;
};
uint32_t encode(const uavcan_protocol_param_ExecuteOpcode_Request &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_ExecuteOpcode_Request &msg);

struct uavcan_protocol_param_ExecuteOpcode_Response {
    static constexpr uint16_t ID = 10;
    static constexpr uint64_t SIGNATURE = 0x3B131AC5EB69D2CDULL;
    static constexpr uint16_t MAX_SIZE = 7;
    int64_t argument;
    bool ok;
};
uint32_t encode(const uavcan_protocol_param_ExecuteOpcode_Response &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_ExecuteOpcode_Response &msg);

struct uavcan_protocol_debug_LogLevel {
    static constexpr uint64_t SIGNATURE = 0x711BF141AF572346ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    static constexpr uint8_t DEBUG = 0;
    static constexpr uint8_t INFO = 1;
    static constexpr uint8_t WARNING = 2;
    static constexpr uint8_t ERROR = 3;
    uint8_t value;
};
uint32_t encode(const uavcan_protocol_debug_LogLevel &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_debug_LogLevel &msg);

struct uavcan_protocol_debug_LogMessage {
    static constexpr uint16_t ID = 16383;
    static constexpr uint64_t SIGNATURE = 0xD654A48E0C049D75ULL;
    static constexpr uint16_t MAX_SIZE = 123;
    uavcan_protocol_debug_LogLevel level;
    struct {
        uint8_t len;
        uint8_t data[31];
    } source;
    struct {
        uint8_t len;
        uint8_t data[90];
    } text;
};
uint32_t encode(const uavcan_protocol_debug_LogMessage &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_protocol_debug_LogMessage &msg);

struct dronecan_protocol_Stats {
    static constexpr uint16_t ID = 342;
    static constexpr uint64_t SIGNATURE = 0x763AE3B8A986F8D1ULL;
    static constexpr uint16_t MAX_SIZE = 28;
    uint32_t tx_frames;
    uint16_t tx_errors;
    uint32_t rx_frames;
    uint16_t rx_error_oom;
    uint16_t rx_error_internal;
    uint16_t rx_error_missed_start;
    uint16_t rx_error_wrong_toggle;
    uint16_t rx_error_short_frame;
    uint16_t rx_error_bad_crc;
    uint16_t rx_ignored_wrong_address;
    uint16_t rx_ignored_not_wanted;
    uint16_t rx_ignored_unexpected_tid;
};
uint32_t encode(const dronecan_protocol_Stats &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, dronecan_protocol_Stats &msg);

struct dronecan_protocol_CanStats {
    static constexpr uint16_t ID = 343;
    static constexpr uint64_t SIGNATURE = 0xCE080CAE3CA33C75ULL;
    static constexpr uint16_t MAX_SIZE = 25;
    uint8_t interface;
    uint32_t tx_requests;
    uint16_t tx_rejected;
    uint16_t tx_overflow;
    uint16_t tx_success;
    uint16_t tx_timedout;
    uint16_t tx_abort;
    uint32_t rx_received;
    uint16_t rx_overflow;
    uint16_t rx_errors;
    uint16_t busoff_errors;
};
uint32_t encode(const dronecan_protocol_CanStats &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, dronecan_protocol_CanStats &msg);

struct uavcan_equipment_esc_RawCommand {
    static constexpr uint16_t ID = 1030;
    static constexpr uint64_t SIGNATURE = 0x217F5C87D7EC951DULL;
    static constexpr uint16_t MAX_SIZE = 36;
    struct {
        uint8_t len;
        int16_t data[20];
    } cmd;
};
uint32_t encode(const uavcan_equipment_esc_RawCommand &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_esc_RawCommand &msg);

struct uavcan_equipment_esc_Status {
    static constexpr uint16_t ID = 1034;
    static constexpr uint64_t SIGNATURE = 0xA9AF28AEA2FBB254ULL;
    static constexpr uint16_t MAX_SIZE = 14;
    uint32_t error_count;
    float voltage;
    float current;
    float temperature;
    int32_t rpm;
    uint8_t power_rating_pct;
    uint8_t esc_index;
};
uint32_t encode(const uavcan_equipment_esc_Status &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_esc_Status &msg);

struct uavcan_equipment_actuator_Command {
    static constexpr uint64_t SIGNATURE = 0x8D9A6A920C1D616CULL;
    static constexpr uint16_t MAX_SIZE = 4;
    static constexpr uint8_t COMMAND_TYPE_UNITLESS = 0;
    static constexpr uint8_t COMMAND_TYPE_POSITION = 1;
    static constexpr uint8_t COMMAND_TYPE_FORCE = 2;
    static constexpr uint8_t COMMAND_TYPE_SPEED = 3;
    static constexpr uint8_t COMMAND_TYPE_PWM = 4;
    uint8_t actuator_id;
    uint8_t command_type;
    float command_value;
};
uint32_t encode(const uavcan_equipment_actuator_Command &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_Command &msg);

struct uavcan_equipment_actuator_ArrayCommand {
    static constexpr uint16_t ID = 1010;
    static constexpr uint64_t SIGNATURE = 0xD8A7486238EC3AF3ULL;
    static constexpr uint16_t MAX_SIZE = 61;
    struct {
        uint8_t len;
        uavcan_equipment_actuator_Command data[15];
    } commands;
};
uint32_t encode(const uavcan_equipment_actuator_ArrayCommand &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_ArrayCommand &msg);

struct uavcan_equipment_actuator_Status {
    static constexpr uint16_t ID = 1011;
    static constexpr uint64_t SIGNATURE = 0x5E9BBA44FAF1EA04ULL;
    static constexpr uint16_t MAX_SIZE = 8;
    static constexpr uint8_t POWER_RATING_PCT_UNKNOWN = 127;
    uint8_t actuator_id;
    float position;
    float force;
    float speed;
    uint8_t power_rating_pct;
};
uint32_t encode(const uavcan_equipment_actuator_Status &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_Status &msg);

struct uavcan_equipment_hardpoint_Command {
    static constexpr uint16_t ID = 1070;
    static constexpr uint64_t SIGNATURE = 0xA1A036268B0C3455ULL;
    static constexpr uint16_t MAX_SIZE = 3;
    uint8_t hardpoint_id;
    uint16_t command;
};
uint32_t encode(const uavcan_equipment_hardpoint_Command &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_hardpoint_Command &msg);

struct uavcan_equipment_indication_RGB565 {
    static constexpr uint64_t SIGNATURE = 0x58A7CEF41951EC34ULL;
    static constexpr uint16_t MAX_SIZE = 2;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};
uint32_t encode(const uavcan_equipment_indication_RGB565 &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_RGB565 &msg);

struct uavcan_equipment_indication_SingleLightCommand {
    static constexpr uint64_t SIGNATURE = 0xE894B8B589807007ULL;
    static constexpr uint16_t MAX_SIZE = 3;
    static constexpr uint8_t LIGHT_ID_ANTI_COLLISION = 246;
    static constexpr uint8_t LIGHT_ID_RIGHT_OF_WAY = 247;
    static constexpr uint8_t LIGHT_ID_STROBE = 248;
    static constexpr uint8_t LIGHT_ID_WING = 249;
    static constexpr uint8_t LIGHT_ID_LOGO = 250;
    static constexpr uint8_t LIGHT_ID_TAXI = 251;
    static constexpr uint8_t LIGHT_ID_TURN_OFF = 252;
    static constexpr uint8_t LIGHT_ID_TAKE_OFF = 253;
    static constexpr uint8_t LIGHT_ID_LANDING = 254;
    static constexpr uint8_t LIGHT_ID_FORMATION = 255;
    uint8_t light_id;
    uavcan_equipment_indication_RGB565 color;
};
uint32_t encode(const uavcan_equipment_indication_SingleLightCommand &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_SingleLightCommand &msg);

struct uavcan_equipment_indication_LightsCommand {
    static constexpr uint16_t ID = 1081;
    static constexpr uint64_t SIGNATURE = 0x2031D93C8BDD1EC4ULL;
    static constexpr uint16_t MAX_SIZE = 61;
    struct {
        uint8_t len;
        uavcan_equipment_indication_SingleLightCommand data[20];
    } commands;
};
uint32_t encode(const uavcan_equipment_indication_LightsCommand &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_LightsCommand &msg);

struct uavcan_equipment_indication_BeepCommand {
    static constexpr uint16_t ID = 1080;
    static constexpr uint64_t SIGNATURE = 0xBE9EA9FEC2B15D52ULL;
    static constexpr uint16_t MAX_SIZE = 4;
    float frequency;
    float duration;
};
uint32_t encode(const uavcan_equipment_indication_BeepCommand &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_BeepCommand &msg);

struct uavcan_equipment_safety_ArmingStatus {
    static constexpr uint16_t ID = 1100;
    static constexpr uint64_t SIGNATURE = 0x8700F375556A8003ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    static constexpr uint8_t STATUS_DISARMED = 0;
    static constexpr uint8_t STATUS_FULLY_ARMED = 255;
    uint8_t status;
};
uint32_t encode(const uavcan_equipment_safety_ArmingStatus &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_safety_ArmingStatus &msg);

struct uavcan_Timestamp {
    static constexpr uint64_t SIGNATURE = 0x05BD0B5C81087E0DULL;
    static constexpr uint16_t MAX_SIZE = 7;
    static constexpr uint64_t UNKNOWN = 0;
    uint64_t usec;
};
uint32_t encode(const uavcan_Timestamp &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_Timestamp &msg);

struct uavcan_equipment_gnss_ECEFPositionVelocity {
    static constexpr uint64_t SIGNATURE = 0x24A5DA4ABEE3A248ULL;
    static constexpr uint16_t MAX_SIZE = 99;
    float velocity_xyz[3];
    int64_t position_xyz_mm[3];
    struct {
        uint8_t len;
        float data[36];
    } covariance;
};
uint32_t encode(const uavcan_equipment_gnss_ECEFPositionVelocity &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_ECEFPositionVelocity &msg);

struct uavcan_equipment_gnss_Fix2 {
    static constexpr uint16_t ID = 1063;
    static constexpr uint64_t SIGNATURE = 0xCA41E7000F37435FULL;
    static constexpr uint16_t MAX_SIZE = 222;
    static constexpr uint8_t GNSS_TIME_STANDARD_NONE = 0;
    static constexpr uint8_t GNSS_TIME_STANDARD_TAI = 1;
    static constexpr uint8_t GNSS_TIME_STANDARD_UTC = 2;
    static constexpr uint8_t GNSS_TIME_STANDARD_GPS = 3;
    static constexpr uint8_t NUM_LEAP_SECONDS_UNKNOWN = 0;
    static constexpr uint8_t STATUS_NO_FIX = 0;
    static constexpr uint8_t STATUS_TIME_ONLY = 1;
    static constexpr uint8_t STATUS_2D_FIX = 2;
    static constexpr uint8_t STATUS_3D_FIX = 3;
    static constexpr uint8_t MODE_SINGLE = 0;
    static constexpr uint8_t MODE_DGPS = 1;
    static constexpr uint8_t MODE_RTK = 2;
    static constexpr uint8_t MODE_PPP = 3;
    static constexpr uint8_t SUB_MODE_DGPS_OTHER = 0;
    static constexpr uint8_t SUB_MODE_DGPS_SBAS = 1;
    static constexpr uint8_t SUB_MODE_RTK_FLOAT = 0;
    static constexpr uint8_t SUB_MODE_RTK_FIXED = 1;
    uavcan_Timestamp timestamp;
    uavcan_Timestamp gnss_timestamp;
    uint8_t gnss_time_standard;
    uint8_t num_leap_seconds;
    int64_t longitude_deg_1e8;
    int64_t latitude_deg_1e8;
    int32_t height_ellipsoid_mm;
    int32_t height_msl_mm;
    float ned_velocity[3];
    uint8_t sats_used;
    uint8_t status;
    uint8_t mode;
    uint8_t sub_mode;
    struct {
        uint8_t len;
        float data[36];
    } covariance;
    float pdop;
    struct {
        uint8_t len;
        uavcan_equipment_gnss_ECEFPositionVelocity data[1];
    } ecef_position_velocity;
};
uint32_t encode(const uavcan_equipment_gnss_Fix2 &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_Fix2 &msg);

struct uavcan_equipment_gnss_Auxiliary {
    static constexpr uint16_t ID = 1061;
    static constexpr uint64_t SIGNATURE = 0x9BE8BDC4C3DBBFD2ULL;
    static constexpr uint16_t MAX_SIZE = 16;
    float gdop;
    float pdop;
    float hdop;
    float vdop;
    float tdop;
    float ndop;
    float edop;
    uint8_t sats_visible;
    uint8_t sats_used;
};
uint32_t encode(const uavcan_equipment_gnss_Auxiliary &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_Auxiliary &msg);

struct uavcan_equipment_gnss_RTCMStream {
    static constexpr uint16_t ID = 1062;
    static constexpr uint64_t SIGNATURE = 0x1F56030ECB171501ULL;
    static constexpr uint16_t MAX_SIZE = 130;
    static constexpr uint8_t PROTOCOL_ID_UNKNOWN = 0;
    static constexpr uint8_t PROTOCOL_ID_RTCM2 = 2;
    static constexpr uint8_t PROTOCOL_ID_RTCM3 = 3;
    uint8_t protocol_id;
    struct {
        uint8_t len;
        uint8_t data[128];
    } data;
};
uint32_t encode(const uavcan_equipment_gnss_RTCMStream &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_RTCMStream &msg);

struct uavcan_equipment_ahrs_MagneticFieldStrength {
    static constexpr uint16_t ID = 1001;
    static constexpr uint64_t SIGNATURE = 0xE2A7D4A9460BC2F2ULL;
    static constexpr uint16_t MAX_SIZE = 25;
    float magnetic_field_ga[3];
    struct {
        uint8_t len;
        float data[9];
    } magnetic_field_covariance;
};
uint32_t encode(const uavcan_equipment_ahrs_MagneticFieldStrength &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_ahrs_MagneticFieldStrength &msg);

struct uavcan_equipment_ahrs_MagneticFieldStrength2 {
    static constexpr uint16_t ID = 1002;
    static constexpr uint64_t SIGNATURE = 0xB6AC0C442430297EULL;
    static constexpr uint16_t MAX_SIZE = 26;
    uint8_t sensor_id;
    float magnetic_field_ga[3];
    struct {
        uint8_t len;
        float data[9];
    } magnetic_field_covariance;
};
uint32_t encode(const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_ahrs_MagneticFieldStrength2 &msg);

struct uavcan_equipment_air_data_StaticPressure {
    static constexpr uint16_t ID = 1028;
    static constexpr uint64_t SIGNATURE = 0xCDC7C43412BDC89AULL;
    static constexpr uint16_t MAX_SIZE = 6;
    float static_pressure;
    float static_pressure_variance;
};
uint32_t encode(const uavcan_equipment_air_data_StaticPressure &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_StaticPressure &msg);

struct uavcan_equipment_air_data_StaticTemperature {
    static constexpr uint16_t ID = 1029;
    static constexpr uint64_t SIGNATURE = 0x49272A6477D96271ULL;
    static constexpr uint16_t MAX_SIZE = 4;
    float static_temperature;
    float static_temperature_variance;
};
uint32_t encode(const uavcan_equipment_air_data_StaticTemperature &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_StaticTemperature &msg);

struct uavcan_equipment_air_data_RawAirData {
    static constexpr uint16_t ID = 1027;
    static constexpr uint64_t SIGNATURE = 0xC77DF38BA122F5DAULL;
    static constexpr uint16_t MAX_SIZE = 50;
    static constexpr uint8_t FLAG_HEATER_AVAILABLE = 1;
    static constexpr uint8_t FLAG_HEATER_WORKING = 2;
    static constexpr uint8_t FLAG_HEATER_OVERCURRENT = 4;
    static constexpr uint8_t FLAG_HEATER_OPENCIRCUIT = 8;
    uint8_t flags;
    float static_pressure;
    float differential_pressure;
    float static_pressure_sensor_temperature;
    float differential_pressure_sensor_temperature;
    float static_air_temperature;
    float pitot_temperature;
    struct {
        uint8_t len;
        float data[16];
    } covariance;
};
uint32_t encode(const uavcan_equipment_air_data_RawAirData &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_RawAirData &msg);

struct uavcan_equipment_power_BatteryInfo {
    static constexpr uint16_t ID = 1092;
    static constexpr uint64_t SIGNATURE = 0x249C26548A711966ULL;
    static constexpr uint16_t MAX_SIZE = 55;
    static constexpr uint16_t STATUS_FLAG_IN_USE = 1;
    static constexpr uint16_t STATUS_FLAG_CHARGING = 2;
    static constexpr uint16_t STATUS_FLAG_CHARGED = 4;
    static constexpr uint16_t STATUS_FLAG_TEMP_HOT = 8;
    static constexpr uint16_t STATUS_FLAG_TEMP_COLD = 16;
    static constexpr uint16_t STATUS_FLAG_OVERLOAD = 32;
    static constexpr uint16_t STATUS_FLAG_BAD_BATTERY = 64;
    static constexpr uint16_t STATUS_FLAG_NEED_SERVICE = 128;
    static constexpr uint16_t STATUS_FLAG_BMS_ERROR = 256;
    static constexpr uint16_t STATUS_FLAG_RESERVED_A = 512;
    static constexpr uint16_t STATUS_FLAG_RESERVED_B = 1024;
    static constexpr uint8_t STATE_OF_HEALTH_UNKNOWN = 127;
    static constexpr uint8_t STATE_OF_CHARGE_UNKNOWN = 127;
    float temperature;
    float voltage;
    float current;
    float average_power_10sec;
    float remaining_capacity_wh;
    float full_charge_capacity_wh;
    float hours_to_full_charge;
    uint16_t status_flags;
    uint8_t state_of_health_pct;
    uint8_t state_of_charge_pct;
    uint8_t state_of_charge_pct_stdev;
    uint8_t battery_id;
    uint32_t model_instance_id;
    struct {
        uint8_t len;
        uint8_t data[31];
    } model_name;
};
uint32_t encode(const uavcan_equipment_power_BatteryInfo &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_power_BatteryInfo &msg);

struct uavcan_CoarseOrientation {
    static constexpr uint64_t SIGNATURE = 0x271BA10B0DAC9E52ULL;
    static constexpr uint16_t MAX_SIZE = 2;
    static constexpr float ANGLE_MULTIPLIER = 4.7746482927568605f;
    int8_t fixed_axis_roll_pitch_yaw[3];
    bool orientation_defined;
};
uint32_t encode(const uavcan_CoarseOrientation &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_CoarseOrientation &msg);

struct uavcan_equipment_range_sensor_Measurement {
    static constexpr uint16_t ID = 1050;
    static constexpr uint64_t SIGNATURE = 0x68FFFE70FC771952ULL;
    static constexpr uint16_t MAX_SIZE = 15;
    static constexpr uint8_t SENSOR_TYPE_UNDEFINED = 0;
    static constexpr uint8_t SENSOR_TYPE_SONAR = 1;
    static constexpr uint8_t SENSOR_TYPE_LIDAR = 2;
    static constexpr uint8_t SENSOR_TYPE_RADAR = 3;
    static constexpr uint8_t READING_TYPE_UNDEFINED = 0;
    static constexpr uint8_t READING_TYPE_VALID_RANGE = 1;
    static constexpr uint8_t READING_TYPE_TOO_CLOSE = 2;
    static constexpr uint8_t READING_TYPE_TOO_FAR = 3;
    uavcan_Timestamp timestamp;
    uint8_t sensor_id;
    uavcan_CoarseOrientation beam_orientation_in_body_frame;
    float field_of_view;
    uint8_t sensor_type;
    uint8_t reading_type;
    float range;
};
uint32_t encode(const uavcan_equipment_range_sensor_Measurement &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, uavcan_equipment_range_sensor_Measurement &msg);

struct dronecan_sensors_rc_RCInput {
    static constexpr uint16_t ID = 1140;
    static constexpr uint64_t SIGNATURE = 0x771555E596AAB4CFULL;
    static constexpr uint16_t MAX_SIZE = 53;
    static constexpr uint8_t STATUS_QUALITY_VALID = 1;
    static constexpr uint8_t STATUS_FAILSAFE = 2;
    static constexpr uint8_t STATUS_QUALITY_TYPE = 28;
    static constexpr uint8_t QUALITY_TYPE_RSSI = 0;
    static constexpr uint8_t QUALITY_TYPE_LQ_ACTIVE_ANTENNA = 4;
    static constexpr uint8_t QUALITY_TYPE_RSSI_DBM = 8;
    static constexpr uint8_t QUALITY_TYPE_SNR = 12;
    static constexpr uint8_t QUALITY_TYPE_TX_POWER = 16;
    uint16_t status;
    uint8_t quality;
    uint8_t id;
    struct {
        uint8_t len;
        uint16_t data[32];
    } rcin;
};
uint32_t encode(const dronecan_sensors_rc_RCInput &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, dronecan_sensors_rc_RCInput &msg);

struct zavik_indication_SafetyState {
    static constexpr uint16_t ID = 20000;
    static constexpr uint64_t SIGNATURE = 0xE965701A95A1A6A1ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    static constexpr uint8_t STATUS_SAFETY_ON = 0;
    static constexpr uint8_t STATUS_SAFETY_OFF = 255;
    uint8_t safety_status;
};
uint32_t encode(const zavik_indication_SafetyState &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_indication_SafetyState &msg);

struct zavik_indication_Button {
    static constexpr uint16_t ID = 20001;
    static constexpr uint64_t SIGNATURE = 0x0645A46EFBA7466EULL;
    static constexpr uint16_t MAX_SIZE = 2;
    static constexpr uint8_t BUTTON_SAFETY = 1;
    uint8_t button_id;
    uint8_t hold_time;
};
uint32_t encode(const zavik_indication_Button &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_indication_Button &msg);

struct zavik_indication_NotifyState {
    static constexpr uint16_t ID = 20007;
    static constexpr uint64_t SIGNATURE = 0x631F2A9C1651FDECULL;
    static constexpr uint16_t MAX_SIZE = 265;
    uint8_t aux_kind;
    struct {
        uint8_t len;
        uint8_t data[255];
    } aux_bytes;
    uint64_t state_bits;
};
uint32_t encode(const zavik_indication_NotifyState &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_indication_NotifyState &msg);

struct zavik_gnss_Heading {
    static constexpr uint16_t ID = 20002;
    static constexpr uint64_t SIGNATURE = 0x315CAE39ECED3412ULL;
    static constexpr uint16_t MAX_SIZE = 5;
    bool heading_valid;
    bool heading_accuracy_valid;
    float heading_rad;
    float heading_accuracy_rad;
};
uint32_t encode(const zavik_gnss_Heading &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_gnss_Heading &msg);

struct zavik_gnss_Status {
    static constexpr uint16_t ID = 20003;
    static constexpr uint64_t SIGNATURE = 0xBA3CB4ABBB007F69ULL;
    static constexpr uint16_t MAX_SIZE = 7;
    static constexpr uint32_t STATUS_LOGGING = 1;
    static constexpr uint32_t STATUS_ARMABLE = 2;
    uint32_t error_codes;
    bool healthy;
    uint32_t status;
};
uint32_t encode(const zavik_gnss_Status &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_gnss_Status &msg);

struct zavik_gnss_MovingBaselineData {
    static constexpr uint16_t ID = 20005;
    static constexpr uint64_t SIGNATURE = 0x09F323748C32133AULL;
    static constexpr uint16_t MAX_SIZE = 302;
    struct {
        uint16_t len;
        uint8_t data[300];
    } data;
};
uint32_t encode(const zavik_gnss_MovingBaselineData &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_gnss_MovingBaselineData &msg);

struct zavik_gnss_RelPosHeading {
    static constexpr uint16_t ID = 20006;
    static constexpr uint64_t SIGNATURE = 0xA1727AF295F94478ULL;
    static constexpr uint16_t MAX_SIZE = 20;
    uavcan_Timestamp timestamp;
    bool reported_heading_acc_available;
    float reported_heading_deg;
    float reported_heading_acc_deg;
    float relative_distance_m;
    float relative_down_pos_m;
};
uint32_t encode(const zavik_gnss_RelPosHeading &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_gnss_RelPosHeading &msg);

struct zavik_equipment_power_BatteryInfoAux {
    static constexpr uint16_t ID = 20004;
    static constexpr uint64_t SIGNATURE = 0x7D7F49FC75484882ULL;
    static constexpr uint16_t MAX_SIZE = 528;
    uavcan_Timestamp timestamp;
    struct {
        uint8_t len;
        float data[255];
    } voltage_cell;
    uint16_t cycle_count;
    uint16_t over_discharge_count;
    float max_current;
    float nominal_voltage;
    bool is_powering_off;
    uint8_t battery_id;
};
uint32_t encode(const zavik_equipment_power_BatteryInfoAux &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_equipment_power_BatteryInfoAux &msg);

struct zavik_equipment_trafficmonitor_TrafficReport {
    static constexpr uint16_t ID = 20790;
    static constexpr uint64_t SIGNATURE = 0x68E45DB60B6981F8ULL;
    static constexpr uint16_t MAX_SIZE = 47;
    uavcan_Timestamp timestamp;
    uint32_t icao_address;
    uint16_t tslc;
    int32_t latitude_deg_1e7;
    int32_t longitude_deg_1e7;
    float alt_m;
    float heading;
    float velocity[3];
    uint16_t squawk;
    uint8_t callsign[9];
    uint8_t source;
    uint8_t traffic_type;
    uint8_t alt_type;
    bool lat_lon_valid;
    bool heading_valid;
    bool velocity_valid;
    bool callsign_valid;
    bool ident_valid;
    bool simulated_report;
    bool vertical_velocity_valid;
    bool baro_valid;
};
uint32_t encode(const zavik_equipment_trafficmonitor_TrafficReport &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, zavik_equipment_trafficmonitor_TrafficReport &msg);

struct mppt_Stream {
    static constexpr uint16_t ID = 20009;
    static constexpr uint64_t SIGNATURE = 0xDD7096B255FB6358ULL;
    static constexpr uint16_t MAX_SIZE = 14;
    static constexpr uint8_t OV_FAULT = 1;
    static constexpr uint8_t UV_FAULT = 2;
    static constexpr uint8_t OC_FAULT = 4;
    static constexpr uint8_t OT_FAULT = 8;
    uint8_t fault_flags;
    int8_t temperature;
    float input_voltage;
    float input_current;
    float input_power;
    float output_voltage;
    float output_current;
    float output_power;
};
uint32_t encode(const mppt_Stream &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, mppt_Stream &msg);

struct mppt_OutputEnable_Request {
    static constexpr uint16_t ID = 240;
    static constexpr uint64_t SIGNATURE = 0xEA251F2A6DD1D8A5ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    bool enable;
    bool disable;
};
uint32_t encode(const mppt_OutputEnable_Request &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, mppt_OutputEnable_Request &msg);

struct mppt_OutputEnable_Response {
    static constexpr uint16_t ID = 240;
    static constexpr uint64_t SIGNATURE = 0xEA251F2A6DD1D8A5ULL;
    static constexpr uint16_t MAX_SIZE = 1;
    bool enabled;
};
uint32_t encode(const mppt_OutputEnable_Response &msg, uint8_t *buffer, bool tao = true);
// True when the payload does not decode to this type.
bool decode(const CanardRxTransfer *transfer, mppt_OutputEnable_Response &msg);

} // namespace dsdl

// Every generated structure, for code that handles them all alike.
#define DSDL_FOR_EACH_TYPE(X) \
    X(uavcan_protocol_NodeStatus) \
    X(uavcan_protocol_SoftwareVersion) \
    X(uavcan_protocol_HardwareVersion) \
    X(uavcan_protocol_GetNodeInfo_Request) \
    X(uavcan_protocol_GetNodeInfo_Response) \
    X(uavcan_protocol_RestartNode_Request) \
    X(uavcan_protocol_RestartNode_Response) \
    X(uavcan_protocol_dynamic_node_id_Allocation) \
    X(uavcan_protocol_param_Empty) \
    X(uavcan_protocol_param_Value) \
    X(uavcan_protocol_param_NumericValue) \
    X(uavcan_protocol_param_GetSet_Request) \
    X(uavcan_protocol_param_GetSet_Response) \
    X(uavcan_protocol_param_ExecuteOpcode_Request) \
    X(uavcan_protocol_param_ExecuteOpcode_Response) \
    X(uavcan_protocol_debug_LogLevel) \
    X(uavcan_protocol_debug_LogMessage) \
    X(dronecan_protocol_Stats) \
    X(dronecan_protocol_CanStats) \
    X(uavcan_equipment_esc_RawCommand) \
    X(uavcan_equipment_esc_Status) \
    X(uavcan_equipment_actuator_Command) \
    X(uavcan_equipment_actuator_ArrayCommand) \
    X(uavcan_equipment_actuator_Status) \
    X(uavcan_equipment_hardpoint_Command) \
    X(uavcan_equipment_indication_RGB565) \
    X(uavcan_equipment_indication_SingleLightCommand) \
    X(uavcan_equipment_indication_LightsCommand) \
    X(uavcan_equipment_indication_BeepCommand) \
    X(uavcan_equipment_safety_ArmingStatus) \
    X(uavcan_Timestamp) \
    X(uavcan_equipment_gnss_ECEFPositionVelocity) \
    X(uavcan_equipment_gnss_Fix2) \
    X(uavcan_equipment_gnss_Auxiliary) \
    X(uavcan_equipment_gnss_RTCMStream) \
    X(uavcan_equipment_ahrs_MagneticFieldStrength) \
    X(uavcan_equipment_ahrs_MagneticFieldStrength2) \
    X(uavcan_equipment_air_data_StaticPressure) \
    X(uavcan_equipment_air_data_StaticTemperature) \
    X(uavcan_equipment_air_data_RawAirData) \
    X(uavcan_equipment_power_BatteryInfo) \
    X(uavcan_CoarseOrientation) \
    X(uavcan_equipment_range_sensor_Measurement) \
    X(dronecan_sensors_rc_RCInput) \
    X(zavik_indication_SafetyState) \
    X(zavik_indication_Button) \
    X(zavik_indication_NotifyState) \
    X(zavik_gnss_Heading) \
    X(zavik_gnss_Status) \
    X(zavik_gnss_MovingBaselineData) \
    X(zavik_gnss_RelPosHeading) \
    X(zavik_equipment_power_BatteryInfoAux) \
    X(zavik_equipment_trafficmonitor_TrafficReport) \
    X(mppt_Stream) \
    X(mppt_OutputEnable_Request) \
    X(mppt_OutputEnable_Response) \
    /* end */
