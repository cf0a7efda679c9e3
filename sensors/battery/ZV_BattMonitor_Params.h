/*
 * Gives each battery slot its common settings as parameter objects and answers questions about the
 * option bits. The static table describes the members for storage, and the constructor uses it to
 * load defaults, so a new setting needs both a member and a table row.
 */
#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

// The parameters every battery slot has, whatever its backend.
class ZV_BattMonitor_Params {
public:
    static const ZV_Param::GroupInfo var_info[];

    // Element keys of the layout before the backend groups, kept free in this table.
    static constexpr uint8_t OLD_VOLT_PIN_IDX = 2;
    static constexpr uint8_t OLD_CURR_PIN_IDX = 3;
    static constexpr uint8_t OLD_VOLT_MULT_IDX = 4;
    static constexpr uint8_t OLD_AMP_PERVLT_IDX = 5;
    static constexpr uint8_t OLD_AMP_OFFSET_IDX = 6;
    static constexpr uint8_t OLD_I2C_BUS_IDX = 20;

    // Each option is a separate bit of _options, so values can be added together and a new option
    // needs an unused bit.
    enum class Options : int32_t {
        Ignore_UAVCAN_SoC = 1 << 0,
        MPPT_Use_Input_Value = 1 << 1,
        MPPT_Power_Off_At_Disarm = 1 << 2,
        MPPT_Power_On_At_Arm = 1 << 3,
        MPPT_Power_Off_At_Boot = 1 << 4,
        MPPT_Power_On_At_Boot = 1 << 5,
        GCS_Resting_Voltage = 1 << 6,
        AllowSplitAuxInfo = 1 << 7,
    };

    ZV_BattMonitor_Params();
    ZV_BattMonitor_Params(const ZV_BattMonitor_Params &) = delete;
    ZV_BattMonitor_Params &operator=(const ZV_BattMonitor_Params &) = delete;

    // With _options at 65 (1 + 64), this is true for Ignore_UAVCAN_SoC and GCS_Resting_Voltage and
    // false for the rest.
    bool option_is_set(Options option) const { return (_options.get() & int32_t(option)) != 0; }

    ZV_Int8 _type;
    ZV_Int32 _pack_capacity;
    ZV_Int32 _serial_number;
    ZV_Int8 _low_voltage_timeout;
    ZV_Int8 _failsafe_voltage_source;
    ZV_Float _low_voltage;
    ZV_Float _low_capacity;
    ZV_Float _critical_voltage;
    ZV_Float _critical_capacity;
    ZV_Int8 _failsafe_low_action;
    ZV_Int8 _failsafe_critical_action;
    ZV_Float _arming_minimum_voltage;
    ZV_Int32 _arming_minimum_capacity;
    ZV_Int32 _options;
};
