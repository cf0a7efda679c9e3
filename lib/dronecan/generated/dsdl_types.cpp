// Written by tools/dronecan_codegen.py from lib/dronecan/types.def; do not edit.
#include "lib/dronecan/generated/dsdl_types.h"

#include <string.h>

#include "lib/dronecan/bit_codec.h"

namespace dsdl {

namespace {

void encode_into(const uavcan_protocol_NodeStatus &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_NodeStatus &msg, bool tao);
void encode_into(const uavcan_protocol_SoftwareVersion &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_SoftwareVersion &msg, bool tao);
void encode_into(const uavcan_protocol_HardwareVersion &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_HardwareVersion &msg, bool tao);
void encode_into(const uavcan_protocol_GetNodeInfo_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_GetNodeInfo_Request &msg, bool tao);
void encode_into(const uavcan_protocol_GetNodeInfo_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_GetNodeInfo_Response &msg, bool tao);
void encode_into(const uavcan_protocol_RestartNode_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_RestartNode_Request &msg, bool tao);
void encode_into(const uavcan_protocol_RestartNode_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_RestartNode_Response &msg, bool tao);
void encode_into(const uavcan_protocol_dynamic_node_id_Allocation &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_dynamic_node_id_Allocation &msg, bool tao);
void encode_into(const uavcan_protocol_param_Empty &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_Empty &msg, bool tao);
void encode_into(const uavcan_protocol_param_Value &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_Value &msg, bool tao);
void encode_into(const uavcan_protocol_param_NumericValue &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_NumericValue &msg, bool tao);
void encode_into(const uavcan_protocol_param_GetSet_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_GetSet_Request &msg, bool tao);
void encode_into(const uavcan_protocol_param_GetSet_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_GetSet_Response &msg, bool tao);
void encode_into(const uavcan_protocol_param_ExecuteOpcode_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_ExecuteOpcode_Request &msg, bool tao);
void encode_into(const uavcan_protocol_param_ExecuteOpcode_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_ExecuteOpcode_Response &msg, bool tao);
void encode_into(const uavcan_protocol_debug_LogLevel &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_debug_LogLevel &msg, bool tao);
void encode_into(const uavcan_protocol_debug_LogMessage &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_debug_LogMessage &msg, bool tao);
void encode_into(const dronecan_protocol_Stats &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_protocol_Stats &msg, bool tao);
void encode_into(const dronecan_protocol_CanStats &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_protocol_CanStats &msg, bool tao);
void encode_into(const uavcan_equipment_esc_RawCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_esc_RawCommand &msg, bool tao);
void encode_into(const uavcan_equipment_esc_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_esc_Status &msg, bool tao);
void encode_into(const uavcan_equipment_actuator_Command &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_Command &msg, bool tao);
void encode_into(const uavcan_equipment_actuator_ArrayCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_ArrayCommand &msg, bool tao);
void encode_into(const uavcan_equipment_actuator_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_Status &msg, bool tao);
void encode_into(const uavcan_equipment_hardpoint_Command &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_hardpoint_Command &msg, bool tao);
void encode_into(const uavcan_equipment_indication_RGB565 &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_RGB565 &msg, bool tao);
void encode_into(const uavcan_equipment_indication_SingleLightCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_SingleLightCommand &msg, bool tao);
void encode_into(const uavcan_equipment_indication_LightsCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_LightsCommand &msg, bool tao);
void encode_into(const uavcan_equipment_indication_BeepCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_BeepCommand &msg, bool tao);
void encode_into(const uavcan_equipment_safety_ArmingStatus &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_safety_ArmingStatus &msg, bool tao);
void encode_into(const uavcan_Timestamp &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_Timestamp &msg, bool tao);
void encode_into(const uavcan_equipment_gnss_ECEFPositionVelocity &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_ECEFPositionVelocity &msg, bool tao);
void encode_into(const uavcan_equipment_gnss_Fix2 &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_Fix2 &msg, bool tao);
void encode_into(const uavcan_equipment_gnss_Auxiliary &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_Auxiliary &msg, bool tao);
void encode_into(const uavcan_equipment_gnss_RTCMStream &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_RTCMStream &msg, bool tao);
void encode_into(const uavcan_equipment_ahrs_MagneticFieldStrength &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_ahrs_MagneticFieldStrength &msg, bool tao);
void encode_into(const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, bool tao);
void encode_into(const uavcan_equipment_air_data_StaticPressure &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_StaticPressure &msg, bool tao);
void encode_into(const uavcan_equipment_air_data_StaticTemperature &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_StaticTemperature &msg, bool tao);
void encode_into(const uavcan_equipment_air_data_RawAirData &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_RawAirData &msg, bool tao);
void encode_into(const uavcan_equipment_power_BatteryInfo &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_power_BatteryInfo &msg, bool tao);
void encode_into(const uavcan_CoarseOrientation &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_CoarseOrientation &msg, bool tao);
void encode_into(const uavcan_equipment_range_sensor_Measurement &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_range_sensor_Measurement &msg, bool tao);
void encode_into(const dronecan_sensors_rc_RCInput &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_sensors_rc_RCInput &msg, bool tao);
void encode_into(const zavik_indication_SafetyState &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_SafetyState &msg, bool tao);
void encode_into(const zavik_indication_Button &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_Button &msg, bool tao);
void encode_into(const zavik_indication_NotifyState &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_NotifyState &msg, bool tao);
void encode_into(const zavik_gnss_Heading &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_Heading &msg, bool tao);
void encode_into(const zavik_gnss_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_Status &msg, bool tao);
void encode_into(const zavik_gnss_MovingBaselineData &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_MovingBaselineData &msg, bool tao);
void encode_into(const zavik_gnss_RelPosHeading &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_RelPosHeading &msg, bool tao);
void encode_into(const zavik_equipment_power_BatteryInfoAux &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_equipment_power_BatteryInfoAux &msg, bool tao);
void encode_into(const zavik_equipment_trafficmonitor_TrafficReport &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_equipment_trafficmonitor_TrafficReport &msg, bool tao);
void encode_into(const mppt_Stream &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_Stream &msg, bool tao);
void encode_into(const mppt_OutputEnable_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_OutputEnable_Request &msg, bool tao);
void encode_into(const mppt_OutputEnable_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao);
bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_OutputEnable_Response &msg, bool tao);

void encode_into(const uavcan_protocol_NodeStatus &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 32, uint64_t(msg.uptime_sec));
    bit += 32;
    encode_scalar(buffer, bit, 2, saturate_unsigned(msg.health, 2));
    bit += 2;
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.mode, 3));
    bit += 3;
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.sub_mode, 3));
    bit += 3;
    encode_scalar(buffer, bit, 16, uint64_t(msg.vendor_specific_status_code));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_NodeStatus &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.uptime_sec = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 2, false, v)) {
            return false;
        }
        bit += 2;
        msg.health = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.mode = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.sub_mode = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.vendor_specific_status_code = uint16_t(v);
    }
    return true;
}

void encode_into(const uavcan_protocol_SoftwareVersion &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.major));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(msg.minor));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(msg.optional_field_flags));
    bit += 8;
    encode_scalar(buffer, bit, 32, uint64_t(msg.vcs_commit));
    bit += 32;
    encode_scalar(buffer, bit, 64, uint64_t(msg.image_crc));
    bit += 64;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_SoftwareVersion &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.major = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.minor = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.optional_field_flags = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.vcs_commit = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 64, false, v)) {
            return false;
        }
        bit += 64;
        msg.image_crc = uint64_t(v);
    }
    return true;
}

void encode_into(const uavcan_protocol_HardwareVersion &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.major));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(msg.minor));
    bit += 8;
    {
        for (uint32_t i_4 = 0; i_4 < 16; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.unique_id[i_4]));
            bit += 8;
        }
    }
    {
        const uint32_t len_4 = msg.certificate_of_authenticity.len;
        const uint32_t n_4 = len_4 > 255 ? 255 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 8, n_4);
            bit += 8;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.certificate_of_authenticity.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_HardwareVersion &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.major = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.minor = uint8_t(v);
    }
    for (uint32_t i_4 = 0; i_4 < 16; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v)) {
                return false;
            }
            bit += 8;
            msg.unique_id[i_4] = uint8_t(v);
        }
    }
    if (tao) {
        msg.certificate_of_authenticity.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.certificate_of_authenticity.len >= 255) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.certificate_of_authenticity.data[msg.certificate_of_authenticity.len] = uint8_t(v);
            }
            msg.certificate_of_authenticity.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v) || v > 255) {
                return false;
            }
            bit += 8;
            msg.certificate_of_authenticity.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.certificate_of_authenticity.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.certificate_of_authenticity.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_protocol_GetNodeInfo_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)msg;
    (void)buffer;
    (void)bit;
    (void)tao;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_GetNodeInfo_Request &msg, bool tao)
{
    (void)transfer;
    (void)bit;
    (void)msg;
    (void)tao;
    return true;
}

void encode_into(const uavcan_protocol_GetNodeInfo_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.status, buffer, bit, false);
    encode_into(msg.software_version, buffer, bit, false);
    encode_into(msg.hardware_version, buffer, bit, false);
    {
        const uint32_t len_4 = msg.name.len;
        const uint32_t n_4 = len_4 > 80 ? 80 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 7, n_4);
            bit += 7;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.name.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_GetNodeInfo_Response &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.status, false)) {
        return false;
    }
    if (!decode_from(transfer, bit, msg.software_version, false)) {
        return false;
    }
    if (!decode_from(transfer, bit, msg.hardware_version, false)) {
        return false;
    }
    if (tao) {
        msg.name.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.name.len >= 80) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[msg.name.len] = uint8_t(v);
            }
            msg.name.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 7, false, v) || v > 80) {
                return false;
            }
            bit += 7;
            msg.name.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.name.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_protocol_RestartNode_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 40, saturate_unsigned(msg.magic_number, 40));
    bit += 40;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_RestartNode_Request &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 40, false, v)) {
            return false;
        }
        bit += 40;
        msg.magic_number = uint64_t(v);
    }
    return true;
}

void encode_into(const uavcan_protocol_RestartNode_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 1, msg.ok ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_RestartNode_Response &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.ok = v != 0;
    }
    return true;
}

void encode_into(const uavcan_protocol_dynamic_node_id_Allocation &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.node_id, 7));
    bit += 7;
    encode_scalar(buffer, bit, 1, msg.first_part_of_unique_id ? 1u : 0u);
    bit += 1;
    {
        const uint32_t len_4 = msg.unique_id.len;
        const uint32_t n_4 = len_4 > 16 ? 16 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.unique_id.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_dynamic_node_id_Allocation &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.node_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.first_part_of_unique_id = v != 0;
    }
    if (tao) {
        msg.unique_id.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.unique_id.len >= 16) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.unique_id.data[msg.unique_id.len] = uint8_t(v);
            }
            msg.unique_id.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 16) {
                return false;
            }
            bit += 5;
            msg.unique_id.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.unique_id.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.unique_id.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_protocol_param_Empty &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)msg;
    (void)buffer;
    (void)bit;
    (void)tao;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_Empty &msg, bool tao)
{
    (void)transfer;
    (void)bit;
    (void)msg;
    (void)tao;
    return true;
}

void encode_into(const uavcan_protocol_param_Value &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 3, msg.union_tag);
    bit += 3;
    switch (msg.union_tag) {
    case 0: {
        encode_into(msg.empty, buffer, bit, tao);
        break;
    }
    case 1: {
        encode_scalar(buffer, bit, 64, uint64_t(int64_t(msg.integer_value)));
        bit += 64;
        break;
    }
    case 2: {
        encode_scalar(buffer, bit, 32, float_bits(msg.real_value));
        bit += 32;
        break;
    }
    case 3: {
        encode_scalar(buffer, bit, 8, uint64_t(msg.boolean_value));
        bit += 8;
        break;
    }
    case 4: {
        {
            const uint32_t len_8 = msg.string_value.len;
            const uint32_t n_8 = len_8 > 128 ? 128 : len_8;
            if (!(tao)) {
                encode_scalar(buffer, bit, 8, n_8);
                bit += 8;
            }
            for (uint32_t i_8 = 0; i_8 < n_8; i_8++) {
                encode_scalar(buffer, bit, 8, uint64_t(msg.string_value.data[i_8]));
                bit += 8;
            }
        }
        break;
    }
    default:
        break;
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_Value &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v) || v >= 5) {
            return false;
        }
        bit += 3;
        msg.union_tag = uint8_t(v);
    }
    switch (msg.union_tag) {
    case 0: {
        if (!decode_from(transfer, bit, msg.empty, tao)) {
            return false;
        }
        break;
    }
    case 1: {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 64, true, v)) {
                return false;
            }
            bit += 64;
            msg.integer_value = int64_t(v);
        }
        break;
    }
    case 2: {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 32, false, v)) {
                return false;
            }
            bit += 32;
            msg.real_value = float_from_bits(uint32_t(v));
        }
        break;
    }
    case 3: {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v)) {
                return false;
            }
            bit += 8;
            msg.boolean_value = uint8_t(v);
        }
        break;
    }
    case 4: {
        if (tao) {
            msg.string_value.len = 0;
            while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
                if (msg.string_value.len >= 128) {
                    return false;
                }
                {
                    uint64_t v;
                    if (!decode_scalar(transfer, bit, 8, false, v)) {
                        return false;
                    }
                    bit += 8;
                    msg.string_value.data[msg.string_value.len] = uint8_t(v);
                }
                msg.string_value.len++;
            }
        } else {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v) || v > 128) {
                    return false;
                }
                bit += 8;
                msg.string_value.len = uint8_t(v);
            }
            for (uint32_t i_8 = 0; i_8 < msg.string_value.len; i_8++) {
                {
                    uint64_t v;
                    if (!decode_scalar(transfer, bit, 8, false, v)) {
                        return false;
                    }
                    bit += 8;
                    msg.string_value.data[i_8] = uint8_t(v);
                }
            }
        }
        break;
    }
    default:
        return false;
    }
    return true;
}

void encode_into(const uavcan_protocol_param_NumericValue &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 2, msg.union_tag);
    bit += 2;
    switch (msg.union_tag) {
    case 0: {
        encode_into(msg.empty, buffer, bit, tao);
        break;
    }
    case 1: {
        encode_scalar(buffer, bit, 64, uint64_t(int64_t(msg.integer_value)));
        bit += 64;
        break;
    }
    case 2: {
        encode_scalar(buffer, bit, 32, float_bits(msg.real_value));
        bit += 32;
        break;
    }
    default:
        break;
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_NumericValue &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 2, false, v) || v >= 3) {
            return false;
        }
        bit += 2;
        msg.union_tag = uint8_t(v);
    }
    switch (msg.union_tag) {
    case 0: {
        if (!decode_from(transfer, bit, msg.empty, tao)) {
            return false;
        }
        break;
    }
    case 1: {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 64, true, v)) {
                return false;
            }
            bit += 64;
            msg.integer_value = int64_t(v);
        }
        break;
    }
    case 2: {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 32, false, v)) {
                return false;
            }
            bit += 32;
            msg.real_value = float_from_bits(uint32_t(v));
        }
        break;
    }
    default:
        return false;
    }
    return true;
}

void encode_into(const uavcan_protocol_param_GetSet_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 13, saturate_unsigned(msg.index, 13));
    bit += 13;
    encode_into(msg.value, buffer, bit, false);
    {
        const uint32_t len_4 = msg.name.len;
        const uint32_t n_4 = len_4 > 92 ? 92 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 7, n_4);
            bit += 7;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.name.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_GetSet_Request &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 13, false, v)) {
            return false;
        }
        bit += 13;
        msg.index = uint16_t(v);
    }
    if (!decode_from(transfer, bit, msg.value, false)) {
        return false;
    }
    if (tao) {
        msg.name.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.name.len >= 92) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[msg.name.len] = uint8_t(v);
            }
            msg.name.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 7, false, v) || v > 92) {
                return false;
            }
            bit += 7;
            msg.name.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.name.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_protocol_param_GetSet_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 5, 0);
    bit += 5;
    encode_into(msg.value, buffer, bit, false);
    encode_scalar(buffer, bit, 5, 0);
    bit += 5;
    encode_into(msg.default_value, buffer, bit, false);
    encode_scalar(buffer, bit, 6, 0);
    bit += 6;
    encode_into(msg.max_value, buffer, bit, false);
    encode_scalar(buffer, bit, 6, 0);
    bit += 6;
    encode_into(msg.min_value, buffer, bit, false);
    {
        const uint32_t len_4 = msg.name.len;
        const uint32_t n_4 = len_4 > 92 ? 92 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 7, n_4);
            bit += 7;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.name.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_GetSet_Response &msg, bool tao)
{
    (void)tao;
    bit += 5;
    if (!decode_from(transfer, bit, msg.value, false)) {
        return false;
    }
    bit += 5;
    if (!decode_from(transfer, bit, msg.default_value, false)) {
        return false;
    }
    bit += 6;
    if (!decode_from(transfer, bit, msg.max_value, false)) {
        return false;
    }
    bit += 6;
    if (!decode_from(transfer, bit, msg.min_value, false)) {
        return false;
    }
    if (tao) {
        msg.name.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.name.len >= 92) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[msg.name.len] = uint8_t(v);
            }
            msg.name.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 7, false, v) || v > 92) {
                return false;
            }
            bit += 7;
            msg.name.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.name.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.name.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_protocol_param_ExecuteOpcode_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.opcode));
    bit += 8;
    encode_scalar(buffer, bit, 48, uint64_t(saturate_signed(msg.argument, 48)));
    bit += 48;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_ExecuteOpcode_Request &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.opcode = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 48, true, v)) {
            return false;
        }
        bit += 48;
        msg.argument = int64_t(v);
    }
    return true;
}

void encode_into(const uavcan_protocol_param_ExecuteOpcode_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 48, uint64_t(saturate_signed(msg.argument, 48)));
    bit += 48;
    encode_scalar(buffer, bit, 1, msg.ok ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_param_ExecuteOpcode_Response &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 48, true, v)) {
            return false;
        }
        bit += 48;
        msg.argument = int64_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.ok = v != 0;
    }
    return true;
}

void encode_into(const uavcan_protocol_debug_LogLevel &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.value, 3));
    bit += 3;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_debug_LogLevel &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.value = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_protocol_debug_LogMessage &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.level, buffer, bit, false);
    {
        const uint32_t len_4 = msg.source.len;
        const uint32_t n_4 = len_4 > 31 ? 31 : len_4;
        if (!(false)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.source.data[i_4]));
            bit += 8;
        }
    }
    {
        const uint32_t len_4 = msg.text.len;
        const uint32_t n_4 = len_4 > 90 ? 90 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 7, n_4);
            bit += 7;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.text.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_protocol_debug_LogMessage &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.level, false)) {
        return false;
    }
    if (false) {
        msg.source.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.source.len >= 31) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.source.data[msg.source.len] = uint8_t(v);
            }
            msg.source.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 31) {
                return false;
            }
            bit += 5;
            msg.source.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.source.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.source.data[i_4] = uint8_t(v);
            }
        }
    }
    if (tao) {
        msg.text.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.text.len >= 90) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.text.data[msg.text.len] = uint8_t(v);
            }
            msg.text.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 7, false, v) || v > 90) {
                return false;
            }
            bit += 7;
            msg.text.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.text.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.text.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const dronecan_protocol_Stats &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 32, uint64_t(msg.tx_frames));
    bit += 32;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_errors));
    bit += 16;
    encode_scalar(buffer, bit, 32, uint64_t(msg.rx_frames));
    bit += 32;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_oom));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_internal));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_missed_start));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_wrong_toggle));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_short_frame));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_error_bad_crc));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_ignored_wrong_address));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_ignored_not_wanted));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_ignored_unexpected_tid));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_protocol_Stats &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.tx_frames = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_errors = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.rx_frames = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_oom = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_internal = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_missed_start = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_wrong_toggle = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_short_frame = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_error_bad_crc = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_ignored_wrong_address = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_ignored_not_wanted = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_ignored_unexpected_tid = uint16_t(v);
    }
    return true;
}

void encode_into(const dronecan_protocol_CanStats &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.interface));
    bit += 8;
    encode_scalar(buffer, bit, 32, uint64_t(msg.tx_requests));
    bit += 32;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_rejected));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_overflow));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_success));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_timedout));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tx_abort));
    bit += 16;
    encode_scalar(buffer, bit, 32, uint64_t(msg.rx_received));
    bit += 32;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_overflow));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.rx_errors));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.busoff_errors));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_protocol_CanStats &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.interface = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.tx_requests = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_rejected = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_overflow = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_success = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_timedout = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tx_abort = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.rx_received = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_overflow = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.rx_errors = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.busoff_errors = uint16_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_esc_RawCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        const uint32_t len_4 = msg.cmd.len;
        const uint32_t n_4 = len_4 > 20 ? 20 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 14, uint64_t(saturate_signed(msg.cmd.data[i_4], 14)));
            bit += 14;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_esc_RawCommand &msg, bool tao)
{
    (void)tao;
    if (tao) {
        msg.cmd.len = 0;
        while (bit + 14 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.cmd.len >= 20) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 14, true, v)) {
                    return false;
                }
                bit += 14;
                msg.cmd.data[msg.cmd.len] = int16_t(v);
            }
            msg.cmd.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 20) {
                return false;
            }
            bit += 5;
            msg.cmd.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.cmd.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 14, true, v)) {
                    return false;
                }
                bit += 14;
                msg.cmd.data[i_4] = int16_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_esc_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 32, uint64_t(msg.error_count));
    bit += 32;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.voltage, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.current, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 18, uint64_t(saturate_signed(msg.rpm, 18)));
    bit += 18;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.power_rating_pct, 7));
    bit += 7;
    encode_scalar(buffer, bit, 5, saturate_unsigned(msg.esc_index, 5));
    bit += 5;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_esc_Status &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.error_count = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.voltage = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.current = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 18, true, v)) {
            return false;
        }
        bit += 18;
        msg.rpm = int32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.power_rating_pct = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 5, false, v)) {
            return false;
        }
        bit += 5;
        msg.esc_index = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_actuator_Command &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.actuator_id));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(msg.command_type));
    bit += 8;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.command_value, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_Command &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.actuator_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.command_type = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.command_value = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const uavcan_equipment_actuator_ArrayCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        const uint32_t len_4 = msg.commands.len;
        const uint32_t n_4 = len_4 > 15 ? 15 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 4, n_4);
            bit += 4;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_into(msg.commands.data[i_4], buffer, bit, false);
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_ArrayCommand &msg, bool tao)
{
    (void)tao;
    if (tao) {
        msg.commands.len = 0;
        while (bit + 32 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.commands.len >= 15) {
                return false;
            }
            if (!decode_from(transfer, bit, msg.commands.data[msg.commands.len], false)) {
                return false;
            }
            msg.commands.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 4, false, v) || v > 15) {
                return false;
            }
            bit += 4;
            msg.commands.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.commands.len; i_4++) {
            if (!decode_from(transfer, bit, msg.commands.data[i_4], false)) {
                return false;
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_actuator_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.actuator_id));
    bit += 8;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.position, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.force, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.speed, true));
    bit += 16;
    encode_scalar(buffer, bit, 1, 0);
    bit += 1;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.power_rating_pct, 7));
    bit += 7;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_actuator_Status &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.actuator_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.position = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.force = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.speed = float_from_float16(uint16_t(v));
    }
    bit += 1;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.power_rating_pct = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_hardpoint_Command &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.hardpoint_id));
    bit += 8;
    encode_scalar(buffer, bit, 16, uint64_t(msg.command));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_hardpoint_Command &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.hardpoint_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.command = uint16_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_indication_RGB565 &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 5, saturate_unsigned(msg.red, 5));
    bit += 5;
    encode_scalar(buffer, bit, 6, saturate_unsigned(msg.green, 6));
    bit += 6;
    encode_scalar(buffer, bit, 5, saturate_unsigned(msg.blue, 5));
    bit += 5;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_RGB565 &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 5, false, v)) {
            return false;
        }
        bit += 5;
        msg.red = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 6, false, v)) {
            return false;
        }
        bit += 6;
        msg.green = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 5, false, v)) {
            return false;
        }
        bit += 5;
        msg.blue = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_indication_SingleLightCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.light_id));
    bit += 8;
    encode_into(msg.color, buffer, bit, tao);
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_SingleLightCommand &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.light_id = uint8_t(v);
    }
    if (!decode_from(transfer, bit, msg.color, tao)) {
        return false;
    }
    return true;
}

void encode_into(const uavcan_equipment_indication_LightsCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        const uint32_t len_4 = msg.commands.len;
        const uint32_t n_4 = len_4 > 20 ? 20 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_into(msg.commands.data[i_4], buffer, bit, false);
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_LightsCommand &msg, bool tao)
{
    (void)tao;
    if (tao) {
        msg.commands.len = 0;
        while (bit + 24 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.commands.len >= 20) {
                return false;
            }
            if (!decode_from(transfer, bit, msg.commands.data[msg.commands.len], false)) {
                return false;
            }
            msg.commands.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 20) {
                return false;
            }
            bit += 5;
            msg.commands.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.commands.len; i_4++) {
            if (!decode_from(transfer, bit, msg.commands.data[i_4], false)) {
                return false;
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_indication_BeepCommand &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.frequency, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.duration, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_indication_BeepCommand &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.frequency = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.duration = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const uavcan_equipment_safety_ArmingStatus &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.status));
    bit += 8;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_safety_ArmingStatus &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.status = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_Timestamp &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 56, uint64_t(msg.usec));
    bit += 56;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_Timestamp &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 56, false, v)) {
            return false;
        }
        bit += 56;
        msg.usec = uint64_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_gnss_ECEFPositionVelocity &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 32, float_bits(msg.velocity_xyz[i_4]));
            bit += 32;
        }
    }
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 36, uint64_t(saturate_signed(msg.position_xyz_mm[i_4], 36)));
            bit += 36;
        }
    }
    encode_scalar(buffer, bit, 6, 0);
    bit += 6;
    {
        const uint32_t len_4 = msg.covariance.len;
        const uint32_t n_4 = len_4 > 36 ? 36 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 6, n_4);
            bit += 6;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.covariance.data[i_4], true));
            bit += 16;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_ECEFPositionVelocity &msg, bool tao)
{
    (void)tao;
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 32, false, v)) {
                return false;
            }
            bit += 32;
            msg.velocity_xyz[i_4] = float_from_bits(uint32_t(v));
        }
    }
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 36, true, v)) {
                return false;
            }
            bit += 36;
            msg.position_xyz_mm[i_4] = int64_t(v);
        }
    }
    bit += 6;
    if (tao) {
        msg.covariance.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.covariance.len >= 36) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[msg.covariance.len] = float_from_float16(uint16_t(v));
            }
            msg.covariance.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 6, false, v) || v > 36) {
                return false;
            }
            bit += 6;
            msg.covariance.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.covariance.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_gnss_Fix2 &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.timestamp, buffer, bit, false);
    encode_into(msg.gnss_timestamp, buffer, bit, false);
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.gnss_time_standard, 3));
    bit += 3;
    encode_scalar(buffer, bit, 13, 0);
    bit += 13;
    encode_scalar(buffer, bit, 8, uint64_t(msg.num_leap_seconds));
    bit += 8;
    encode_scalar(buffer, bit, 37, uint64_t(saturate_signed(msg.longitude_deg_1e8, 37)));
    bit += 37;
    encode_scalar(buffer, bit, 37, uint64_t(saturate_signed(msg.latitude_deg_1e8, 37)));
    bit += 37;
    encode_scalar(buffer, bit, 27, uint64_t(saturate_signed(msg.height_ellipsoid_mm, 27)));
    bit += 27;
    encode_scalar(buffer, bit, 27, uint64_t(saturate_signed(msg.height_msl_mm, 27)));
    bit += 27;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 32, float_bits(msg.ned_velocity[i_4]));
            bit += 32;
        }
    }
    encode_scalar(buffer, bit, 6, saturate_unsigned(msg.sats_used, 6));
    bit += 6;
    encode_scalar(buffer, bit, 2, saturate_unsigned(msg.status, 2));
    bit += 2;
    encode_scalar(buffer, bit, 4, saturate_unsigned(msg.mode, 4));
    bit += 4;
    encode_scalar(buffer, bit, 6, saturate_unsigned(msg.sub_mode, 6));
    bit += 6;
    {
        const uint32_t len_4 = msg.covariance.len;
        const uint32_t n_4 = len_4 > 36 ? 36 : len_4;
        if (!(false)) {
            encode_scalar(buffer, bit, 6, n_4);
            bit += 6;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.covariance.data[i_4], true));
            bit += 16;
        }
    }
    encode_scalar(buffer, bit, 16, float16_from_float(msg.pdop, true));
    bit += 16;
    {
        const uint32_t len_4 = msg.ecef_position_velocity.len;
        const uint32_t n_4 = len_4 > 1 ? 1 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 1, n_4);
            bit += 1;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_into(msg.ecef_position_velocity.data[i_4], buffer, bit, false);
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_Fix2 &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.timestamp, false)) {
        return false;
    }
    if (!decode_from(transfer, bit, msg.gnss_timestamp, false)) {
        return false;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.gnss_time_standard = uint8_t(v);
    }
    bit += 13;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.num_leap_seconds = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 37, true, v)) {
            return false;
        }
        bit += 37;
        msg.longitude_deg_1e8 = int64_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 37, true, v)) {
            return false;
        }
        bit += 37;
        msg.latitude_deg_1e8 = int64_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 27, true, v)) {
            return false;
        }
        bit += 27;
        msg.height_ellipsoid_mm = int32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 27, true, v)) {
            return false;
        }
        bit += 27;
        msg.height_msl_mm = int32_t(v);
    }
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 32, false, v)) {
                return false;
            }
            bit += 32;
            msg.ned_velocity[i_4] = float_from_bits(uint32_t(v));
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 6, false, v)) {
            return false;
        }
        bit += 6;
        msg.sats_used = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 2, false, v)) {
            return false;
        }
        bit += 2;
        msg.status = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 4, false, v)) {
            return false;
        }
        bit += 4;
        msg.mode = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 6, false, v)) {
            return false;
        }
        bit += 6;
        msg.sub_mode = uint8_t(v);
    }
    if (false) {
        msg.covariance.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.covariance.len >= 36) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[msg.covariance.len] = float_from_float16(uint16_t(v));
            }
            msg.covariance.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 6, false, v) || v > 36) {
                return false;
            }
            bit += 6;
            msg.covariance.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.covariance.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.pdop = float_from_float16(uint16_t(v));
    }
    if (tao) {
        msg.ecef_position_velocity.len = 0;
        while (bit + 216 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.ecef_position_velocity.len >= 1) {
                return false;
            }
            if (!decode_from(transfer, bit, msg.ecef_position_velocity.data[msg.ecef_position_velocity.len], false)) {
                return false;
            }
            msg.ecef_position_velocity.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 1, false, v) || v > 1) {
                return false;
            }
            bit += 1;
            msg.ecef_position_velocity.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.ecef_position_velocity.len; i_4++) {
            if (!decode_from(transfer, bit, msg.ecef_position_velocity.data[i_4], false)) {
                return false;
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_gnss_Auxiliary &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.gdop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.pdop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.hdop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.vdop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.tdop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.ndop, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.edop, true));
    bit += 16;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.sats_visible, 7));
    bit += 7;
    encode_scalar(buffer, bit, 6, saturate_unsigned(msg.sats_used, 6));
    bit += 6;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_Auxiliary &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.gdop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.pdop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.hdop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.vdop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tdop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.ndop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.edop = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.sats_visible = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 6, false, v)) {
            return false;
        }
        bit += 6;
        msg.sats_used = uint8_t(v);
    }
    return true;
}

void encode_into(const uavcan_equipment_gnss_RTCMStream &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.protocol_id));
    bit += 8;
    {
        const uint32_t len_4 = msg.data.len;
        const uint32_t n_4 = len_4 > 128 ? 128 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 8, n_4);
            bit += 8;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.data.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_gnss_RTCMStream &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.protocol_id = uint8_t(v);
    }
    if (tao) {
        msg.data.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.data.len >= 128) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.data.data[msg.data.len] = uint8_t(v);
            }
            msg.data.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v) || v > 128) {
                return false;
            }
            bit += 8;
            msg.data.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.data.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.data.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_ahrs_MagneticFieldStrength &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.magnetic_field_ga[i_4], true));
            bit += 16;
        }
    }
    {
        const uint32_t len_4 = msg.magnetic_field_covariance.len;
        const uint32_t n_4 = len_4 > 9 ? 9 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 4, n_4);
            bit += 4;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.magnetic_field_covariance.data[i_4], true));
            bit += 16;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_ahrs_MagneticFieldStrength &msg, bool tao)
{
    (void)tao;
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 16, false, v)) {
                return false;
            }
            bit += 16;
            msg.magnetic_field_ga[i_4] = float_from_float16(uint16_t(v));
        }
    }
    if (tao) {
        msg.magnetic_field_covariance.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.magnetic_field_covariance.len >= 9) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.magnetic_field_covariance.data[msg.magnetic_field_covariance.len] = float_from_float16(uint16_t(v));
            }
            msg.magnetic_field_covariance.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 4, false, v) || v > 9) {
                return false;
            }
            bit += 4;
            msg.magnetic_field_covariance.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.magnetic_field_covariance.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.magnetic_field_covariance.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.sensor_id));
    bit += 8;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.magnetic_field_ga[i_4], true));
            bit += 16;
        }
    }
    {
        const uint32_t len_4 = msg.magnetic_field_covariance.len;
        const uint32_t n_4 = len_4 > 9 ? 9 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 4, n_4);
            bit += 4;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.magnetic_field_covariance.data[i_4], true));
            bit += 16;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.sensor_id = uint8_t(v);
    }
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 16, false, v)) {
                return false;
            }
            bit += 16;
            msg.magnetic_field_ga[i_4] = float_from_float16(uint16_t(v));
        }
    }
    if (tao) {
        msg.magnetic_field_covariance.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.magnetic_field_covariance.len >= 9) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.magnetic_field_covariance.data[msg.magnetic_field_covariance.len] = float_from_float16(uint16_t(v));
            }
            msg.magnetic_field_covariance.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 4, false, v) || v > 9) {
                return false;
            }
            bit += 4;
            msg.magnetic_field_covariance.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.magnetic_field_covariance.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.magnetic_field_covariance.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_air_data_StaticPressure &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 32, float_bits(msg.static_pressure));
    bit += 32;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.static_pressure_variance, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_StaticPressure &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.static_pressure = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.static_pressure_variance = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const uavcan_equipment_air_data_StaticTemperature &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.static_temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.static_temperature_variance, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_StaticTemperature &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.static_temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.static_temperature_variance = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const uavcan_equipment_air_data_RawAirData &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.flags));
    bit += 8;
    encode_scalar(buffer, bit, 32, float_bits(msg.static_pressure));
    bit += 32;
    encode_scalar(buffer, bit, 32, float_bits(msg.differential_pressure));
    bit += 32;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.static_pressure_sensor_temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.differential_pressure_sensor_temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.static_air_temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.pitot_temperature, true));
    bit += 16;
    {
        const uint32_t len_4 = msg.covariance.len;
        const uint32_t n_4 = len_4 > 16 ? 16 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.covariance.data[i_4], true));
            bit += 16;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_air_data_RawAirData &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.flags = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.static_pressure = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.differential_pressure = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.static_pressure_sensor_temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.differential_pressure_sensor_temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.static_air_temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.pitot_temperature = float_from_float16(uint16_t(v));
    }
    if (tao) {
        msg.covariance.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.covariance.len >= 16) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[msg.covariance.len] = float_from_float16(uint16_t(v));
            }
            msg.covariance.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 16) {
                return false;
            }
            bit += 5;
            msg.covariance.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.covariance.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.covariance.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    return true;
}

void encode_into(const uavcan_equipment_power_BatteryInfo &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.temperature, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.voltage, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.current, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.average_power_10sec, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.remaining_capacity_wh, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.full_charge_capacity_wh, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.hours_to_full_charge, true));
    bit += 16;
    encode_scalar(buffer, bit, 11, saturate_unsigned(msg.status_flags, 11));
    bit += 11;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.state_of_health_pct, 7));
    bit += 7;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.state_of_charge_pct, 7));
    bit += 7;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.state_of_charge_pct_stdev, 7));
    bit += 7;
    encode_scalar(buffer, bit, 8, uint64_t(msg.battery_id));
    bit += 8;
    encode_scalar(buffer, bit, 32, uint64_t(msg.model_instance_id));
    bit += 32;
    {
        const uint32_t len_4 = msg.model_name.len;
        const uint32_t n_4 = len_4 > 31 ? 31 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 5, n_4);
            bit += 5;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.model_name.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_power_BatteryInfo &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.temperature = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.voltage = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.current = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.average_power_10sec = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.remaining_capacity_wh = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.full_charge_capacity_wh = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.hours_to_full_charge = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 11, false, v)) {
            return false;
        }
        bit += 11;
        msg.status_flags = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.state_of_health_pct = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.state_of_charge_pct = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.state_of_charge_pct_stdev = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.battery_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.model_instance_id = uint32_t(v);
    }
    if (tao) {
        msg.model_name.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.model_name.len >= 31) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.model_name.data[msg.model_name.len] = uint8_t(v);
            }
            msg.model_name.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, false, v) || v > 31) {
                return false;
            }
            bit += 5;
            msg.model_name.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.model_name.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.model_name.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const uavcan_CoarseOrientation &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 5, uint64_t(saturate_signed(msg.fixed_axis_roll_pitch_yaw[i_4], 5)));
            bit += 5;
        }
    }
    encode_scalar(buffer, bit, 1, msg.orientation_defined ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_CoarseOrientation &msg, bool tao)
{
    (void)tao;
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 5, true, v)) {
                return false;
            }
            bit += 5;
            msg.fixed_axis_roll_pitch_yaw[i_4] = int8_t(v);
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.orientation_defined = v != 0;
    }
    return true;
}

void encode_into(const uavcan_equipment_range_sensor_Measurement &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.timestamp, buffer, bit, false);
    encode_scalar(buffer, bit, 8, uint64_t(msg.sensor_id));
    bit += 8;
    encode_into(msg.beam_orientation_in_body_frame, buffer, bit, false);
    encode_scalar(buffer, bit, 16, float16_from_float(msg.field_of_view, true));
    bit += 16;
    encode_scalar(buffer, bit, 5, saturate_unsigned(msg.sensor_type, 5));
    bit += 5;
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.reading_type, 3));
    bit += 3;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.range, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, uavcan_equipment_range_sensor_Measurement &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.timestamp, false)) {
        return false;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.sensor_id = uint8_t(v);
    }
    if (!decode_from(transfer, bit, msg.beam_orientation_in_body_frame, false)) {
        return false;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.field_of_view = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 5, false, v)) {
            return false;
        }
        bit += 5;
        msg.sensor_type = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.reading_type = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.range = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const dronecan_sensors_rc_RCInput &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 16, uint64_t(msg.status));
    bit += 16;
    encode_scalar(buffer, bit, 8, uint64_t(msg.quality));
    bit += 8;
    encode_scalar(buffer, bit, 4, saturate_unsigned(msg.id, 4));
    bit += 4;
    {
        const uint32_t len_4 = msg.rcin.len;
        const uint32_t n_4 = len_4 > 32 ? 32 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 6, n_4);
            bit += 6;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 12, saturate_unsigned(msg.rcin.data[i_4], 12));
            bit += 12;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, dronecan_sensors_rc_RCInput &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.status = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.quality = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 4, false, v)) {
            return false;
        }
        bit += 4;
        msg.id = uint8_t(v);
    }
    if (tao) {
        msg.rcin.len = 0;
        while (bit + 12 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.rcin.len >= 32) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 12, false, v)) {
                    return false;
                }
                bit += 12;
                msg.rcin.data[msg.rcin.len] = uint16_t(v);
            }
            msg.rcin.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 6, false, v) || v > 32) {
                return false;
            }
            bit += 6;
            msg.rcin.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.rcin.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 12, false, v)) {
                    return false;
                }
                bit += 12;
                msg.rcin.data[i_4] = uint16_t(v);
            }
        }
    }
    return true;
}

void encode_into(const zavik_indication_SafetyState &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.safety_status));
    bit += 8;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_SafetyState &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.safety_status = uint8_t(v);
    }
    return true;
}

void encode_into(const zavik_indication_Button &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.button_id));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(msg.hold_time));
    bit += 8;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_Button &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.button_id = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.hold_time = uint8_t(v);
    }
    return true;
}

void encode_into(const zavik_indication_NotifyState &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.aux_kind));
    bit += 8;
    {
        const uint32_t len_4 = msg.aux_bytes.len;
        const uint32_t n_4 = len_4 > 255 ? 255 : len_4;
        if (!(false)) {
            encode_scalar(buffer, bit, 8, n_4);
            bit += 8;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.aux_bytes.data[i_4]));
            bit += 8;
        }
    }
    encode_scalar(buffer, bit, 64, uint64_t(msg.state_bits));
    bit += 64;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_indication_NotifyState &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.aux_kind = uint8_t(v);
    }
    if (false) {
        msg.aux_bytes.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.aux_bytes.len >= 255) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.aux_bytes.data[msg.aux_bytes.len] = uint8_t(v);
            }
            msg.aux_bytes.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v) || v > 255) {
                return false;
            }
            bit += 8;
            msg.aux_bytes.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.aux_bytes.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.aux_bytes.data[i_4] = uint8_t(v);
            }
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 64, false, v)) {
            return false;
        }
        bit += 64;
        msg.state_bits = uint64_t(v);
    }
    return true;
}

void encode_into(const zavik_gnss_Heading &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 1, msg.heading_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.heading_accuracy_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.heading_rad, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.heading_accuracy_rad, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_Heading &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.heading_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.heading_accuracy_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.heading_rad = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.heading_accuracy_rad = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const zavik_gnss_Status &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 32, uint64_t(msg.error_codes));
    bit += 32;
    encode_scalar(buffer, bit, 1, msg.healthy ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 23, saturate_unsigned(msg.status, 23));
    bit += 23;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_Status &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.error_codes = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.healthy = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 23, false, v)) {
            return false;
        }
        bit += 23;
        msg.status = uint32_t(v);
    }
    return true;
}

void encode_into(const zavik_gnss_MovingBaselineData &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    {
        const uint32_t len_4 = msg.data.len;
        const uint32_t n_4 = len_4 > 300 ? 300 : len_4;
        if (!(tao)) {
            encode_scalar(buffer, bit, 9, n_4);
            bit += 9;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.data.data[i_4]));
            bit += 8;
        }
    }
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_MovingBaselineData &msg, bool tao)
{
    (void)tao;
    if (tao) {
        msg.data.len = 0;
        while (bit + 8 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.data.len >= 300) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.data.data[msg.data.len] = uint8_t(v);
            }
            msg.data.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 9, false, v) || v > 300) {
                return false;
            }
            bit += 9;
            msg.data.len = uint16_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.data.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 8, false, v)) {
                    return false;
                }
                bit += 8;
                msg.data.data[i_4] = uint8_t(v);
            }
        }
    }
    return true;
}

void encode_into(const zavik_gnss_RelPosHeading &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.timestamp, buffer, bit, false);
    encode_scalar(buffer, bit, 1, msg.reported_heading_acc_available ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 32, float_bits(msg.reported_heading_deg));
    bit += 32;
    encode_scalar(buffer, bit, 32, float_bits(msg.reported_heading_acc_deg));
    bit += 32;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.relative_distance_m, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.relative_down_pos_m, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_gnss_RelPosHeading &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.timestamp, false)) {
        return false;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.reported_heading_acc_available = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.reported_heading_deg = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.reported_heading_acc_deg = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.relative_distance_m = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.relative_down_pos_m = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const zavik_equipment_power_BatteryInfoAux &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.timestamp, buffer, bit, false);
    {
        const uint32_t len_4 = msg.voltage_cell.len;
        const uint32_t n_4 = len_4 > 255 ? 255 : len_4;
        if (!(false)) {
            encode_scalar(buffer, bit, 8, n_4);
            bit += 8;
        }
        for (uint32_t i_4 = 0; i_4 < n_4; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.voltage_cell.data[i_4], true));
            bit += 16;
        }
    }
    encode_scalar(buffer, bit, 16, uint64_t(msg.cycle_count));
    bit += 16;
    encode_scalar(buffer, bit, 16, uint64_t(msg.over_discharge_count));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.max_current, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.nominal_voltage, true));
    bit += 16;
    encode_scalar(buffer, bit, 1, msg.is_powering_off ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 8, uint64_t(msg.battery_id));
    bit += 8;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_equipment_power_BatteryInfoAux &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.timestamp, false)) {
        return false;
    }
    if (false) {
        msg.voltage_cell.len = 0;
        while (bit + 16 <= uint32_t(transfer->payload_len) * 8u) {
            if (msg.voltage_cell.len >= 255) {
                return false;
            }
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.voltage_cell.data[msg.voltage_cell.len] = float_from_float16(uint16_t(v));
            }
            msg.voltage_cell.len++;
        }
    } else {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v) || v > 255) {
                return false;
            }
            bit += 8;
            msg.voltage_cell.len = uint8_t(v);
        }
        for (uint32_t i_4 = 0; i_4 < msg.voltage_cell.len; i_4++) {
            {
                uint64_t v;
                if (!decode_scalar(transfer, bit, 16, false, v)) {
                    return false;
                }
                bit += 16;
                msg.voltage_cell.data[i_4] = float_from_float16(uint16_t(v));
            }
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.cycle_count = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.over_discharge_count = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.max_current = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.nominal_voltage = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.is_powering_off = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.battery_id = uint8_t(v);
    }
    return true;
}

void encode_into(const zavik_equipment_trafficmonitor_TrafficReport &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_into(msg.timestamp, buffer, bit, false);
    encode_scalar(buffer, bit, 32, uint64_t(msg.icao_address));
    bit += 32;
    encode_scalar(buffer, bit, 16, uint64_t(msg.tslc));
    bit += 16;
    encode_scalar(buffer, bit, 32, uint64_t(int64_t(msg.latitude_deg_1e7)));
    bit += 32;
    encode_scalar(buffer, bit, 32, uint64_t(int64_t(msg.longitude_deg_1e7)));
    bit += 32;
    encode_scalar(buffer, bit, 32, float_bits(msg.alt_m));
    bit += 32;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.heading, true));
    bit += 16;
    {
        for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
            encode_scalar(buffer, bit, 16, float16_from_float(msg.velocity[i_4], true));
            bit += 16;
        }
    }
    encode_scalar(buffer, bit, 16, uint64_t(msg.squawk));
    bit += 16;
    {
        for (uint32_t i_4 = 0; i_4 < 9; i_4++) {
            encode_scalar(buffer, bit, 8, uint64_t(msg.callsign[i_4]));
            bit += 8;
        }
    }
    encode_scalar(buffer, bit, 3, saturate_unsigned(msg.source, 3));
    bit += 3;
    encode_scalar(buffer, bit, 5, saturate_unsigned(msg.traffic_type, 5));
    bit += 5;
    encode_scalar(buffer, bit, 7, saturate_unsigned(msg.alt_type, 7));
    bit += 7;
    encode_scalar(buffer, bit, 1, msg.lat_lon_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.heading_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.velocity_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.callsign_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.ident_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.simulated_report ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.vertical_velocity_valid ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.baro_valid ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, zavik_equipment_trafficmonitor_TrafficReport &msg, bool tao)
{
    (void)tao;
    if (!decode_from(transfer, bit, msg.timestamp, false)) {
        return false;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.icao_address = uint32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.tslc = uint16_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, true, v)) {
            return false;
        }
        bit += 32;
        msg.latitude_deg_1e7 = int32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, true, v)) {
            return false;
        }
        bit += 32;
        msg.longitude_deg_1e7 = int32_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 32, false, v)) {
            return false;
        }
        bit += 32;
        msg.alt_m = float_from_bits(uint32_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.heading = float_from_float16(uint16_t(v));
    }
    for (uint32_t i_4 = 0; i_4 < 3; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 16, false, v)) {
                return false;
            }
            bit += 16;
            msg.velocity[i_4] = float_from_float16(uint16_t(v));
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.squawk = uint16_t(v);
    }
    for (uint32_t i_4 = 0; i_4 < 9; i_4++) {
        {
            uint64_t v;
            if (!decode_scalar(transfer, bit, 8, false, v)) {
                return false;
            }
            bit += 8;
            msg.callsign[i_4] = uint8_t(v);
        }
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 3, false, v)) {
            return false;
        }
        bit += 3;
        msg.source = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 5, false, v)) {
            return false;
        }
        bit += 5;
        msg.traffic_type = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 7, false, v)) {
            return false;
        }
        bit += 7;
        msg.alt_type = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.lat_lon_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.heading_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.velocity_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.callsign_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.ident_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.simulated_report = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.vertical_velocity_valid = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.baro_valid = v != 0;
    }
    return true;
}

void encode_into(const mppt_Stream &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 8, uint64_t(msg.fault_flags));
    bit += 8;
    encode_scalar(buffer, bit, 8, uint64_t(int64_t(msg.temperature)));
    bit += 8;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.input_voltage, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.input_current, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.input_power, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.output_voltage, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.output_current, true));
    bit += 16;
    encode_scalar(buffer, bit, 16, float16_from_float(msg.output_power, true));
    bit += 16;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_Stream &msg, bool tao)
{
    (void)tao;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, false, v)) {
            return false;
        }
        bit += 8;
        msg.fault_flags = uint8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 8, true, v)) {
            return false;
        }
        bit += 8;
        msg.temperature = int8_t(v);
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.input_voltage = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.input_current = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.input_power = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.output_voltage = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.output_current = float_from_float16(uint16_t(v));
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 16, false, v)) {
            return false;
        }
        bit += 16;
        msg.output_power = float_from_float16(uint16_t(v));
    }
    return true;
}

void encode_into(const mppt_OutputEnable_Request &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 6, 0);
    bit += 6;
    encode_scalar(buffer, bit, 1, msg.enable ? 1u : 0u);
    bit += 1;
    encode_scalar(buffer, bit, 1, msg.disable ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_OutputEnable_Request &msg, bool tao)
{
    (void)tao;
    bit += 6;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.enable = v != 0;
    }
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.disable = v != 0;
    }
    return true;
}

void encode_into(const mppt_OutputEnable_Response &msg, uint8_t *buffer, uint32_t &bit, bool tao)
{
    (void)tao;
    encode_scalar(buffer, bit, 7, 0);
    bit += 7;
    encode_scalar(buffer, bit, 1, msg.enabled ? 1u : 0u);
    bit += 1;
}

bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, mppt_OutputEnable_Response &msg, bool tao)
{
    (void)tao;
    bit += 7;
    {
        uint64_t v;
        if (!decode_scalar(transfer, bit, 1, false, v)) {
            return false;
        }
        bit += 1;
        msg.enabled = v != 0;
    }
    return true;
}

} // namespace

uint32_t encode(const uavcan_protocol_NodeStatus &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_NodeStatus::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_NodeStatus &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_SoftwareVersion &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_SoftwareVersion::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_SoftwareVersion &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_HardwareVersion &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_HardwareVersion::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_HardwareVersion &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_GetNodeInfo_Request &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_GetNodeInfo_Request::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_GetNodeInfo_Request &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_GetNodeInfo_Response &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_GetNodeInfo_Response::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_GetNodeInfo_Response &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_RestartNode_Request &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_RestartNode_Request::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_RestartNode_Request &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_RestartNode_Response &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_RestartNode_Response::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_RestartNode_Response &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_dynamic_node_id_Allocation &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_dynamic_node_id_Allocation::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_dynamic_node_id_Allocation &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_Empty &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_Empty::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_Empty &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_Value &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_Value::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_Value &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_NumericValue &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_NumericValue::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_NumericValue &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_GetSet_Request &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_GetSet_Request::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_GetSet_Request &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_GetSet_Response &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_GetSet_Response::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_GetSet_Response &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_ExecuteOpcode_Request &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_ExecuteOpcode_Request::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_ExecuteOpcode_Request &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_param_ExecuteOpcode_Response &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_param_ExecuteOpcode_Response::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_param_ExecuteOpcode_Response &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_debug_LogLevel &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_debug_LogLevel::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_debug_LogLevel &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_protocol_debug_LogMessage &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_protocol_debug_LogMessage::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_protocol_debug_LogMessage &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const dronecan_protocol_Stats &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, dronecan_protocol_Stats::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, dronecan_protocol_Stats &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const dronecan_protocol_CanStats &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, dronecan_protocol_CanStats::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, dronecan_protocol_CanStats &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_esc_RawCommand &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_esc_RawCommand::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_esc_RawCommand &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_esc_Status &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_esc_Status::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_esc_Status &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_actuator_Command &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_actuator_Command::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_Command &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_actuator_ArrayCommand &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_actuator_ArrayCommand::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_ArrayCommand &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_actuator_Status &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_actuator_Status::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_actuator_Status &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_hardpoint_Command &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_hardpoint_Command::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_hardpoint_Command &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_indication_RGB565 &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_indication_RGB565::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_RGB565 &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_indication_SingleLightCommand &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_indication_SingleLightCommand::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_SingleLightCommand &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_indication_LightsCommand &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_indication_LightsCommand::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_LightsCommand &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_indication_BeepCommand &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_indication_BeepCommand::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_indication_BeepCommand &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_safety_ArmingStatus &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_safety_ArmingStatus::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_safety_ArmingStatus &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_Timestamp &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_Timestamp::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_Timestamp &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_gnss_ECEFPositionVelocity &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_gnss_ECEFPositionVelocity::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_ECEFPositionVelocity &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_gnss_Fix2 &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_gnss_Fix2::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_Fix2 &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_gnss_Auxiliary &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_gnss_Auxiliary::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_Auxiliary &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_gnss_RTCMStream &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_gnss_RTCMStream::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_gnss_RTCMStream &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_ahrs_MagneticFieldStrength &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_ahrs_MagneticFieldStrength::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_ahrs_MagneticFieldStrength &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_ahrs_MagneticFieldStrength2 &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_ahrs_MagneticFieldStrength2::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_ahrs_MagneticFieldStrength2 &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_air_data_StaticPressure &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_air_data_StaticPressure::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_StaticPressure &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_air_data_StaticTemperature &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_air_data_StaticTemperature::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_StaticTemperature &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_air_data_RawAirData &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_air_data_RawAirData::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_air_data_RawAirData &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_power_BatteryInfo &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_power_BatteryInfo::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_power_BatteryInfo &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_CoarseOrientation &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_CoarseOrientation::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_CoarseOrientation &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const uavcan_equipment_range_sensor_Measurement &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, uavcan_equipment_range_sensor_Measurement::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, uavcan_equipment_range_sensor_Measurement &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const dronecan_sensors_rc_RCInput &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, dronecan_sensors_rc_RCInput::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, dronecan_sensors_rc_RCInput &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_indication_SafetyState &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_indication_SafetyState::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_indication_SafetyState &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_indication_Button &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_indication_Button::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_indication_Button &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_indication_NotifyState &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_indication_NotifyState::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_indication_NotifyState &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_gnss_Heading &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_gnss_Heading::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_gnss_Heading &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_gnss_Status &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_gnss_Status::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_gnss_Status &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_gnss_MovingBaselineData &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_gnss_MovingBaselineData::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_gnss_MovingBaselineData &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_gnss_RelPosHeading &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_gnss_RelPosHeading::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_gnss_RelPosHeading &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_equipment_power_BatteryInfoAux &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_equipment_power_BatteryInfoAux::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_equipment_power_BatteryInfoAux &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const zavik_equipment_trafficmonitor_TrafficReport &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, zavik_equipment_trafficmonitor_TrafficReport::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, zavik_equipment_trafficmonitor_TrafficReport &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const mppt_Stream &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, mppt_Stream::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, mppt_Stream &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const mppt_OutputEnable_Request &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, mppt_OutputEnable_Request::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, mppt_OutputEnable_Request &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

uint32_t encode(const mppt_OutputEnable_Response &msg, uint8_t *buffer, bool tao)
{
    memset(buffer, 0, mppt_OutputEnable_Response::MAX_SIZE);
    uint32_t bit = 0;
    encode_into(msg, buffer, bit, tao);
    return (bit + 7) / 8;
}

bool decode(const CanardRxTransfer *transfer, mppt_OutputEnable_Response &msg)
{
    memset(&msg, 0, sizeof(msg));
    uint32_t bit = 0;
    if (!decode_from(transfer, bit, msg, true)) {
        return true;
    }
    return (bit + 7) / 8 != transfer->payload_len;
}

} // namespace dsdl
