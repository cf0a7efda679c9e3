/*
 * Holds the parameter table shared by the battery slots and loads its defaults when a slot's
 * parameters are constructed. Each row ties a name suffix and a stored key to one member and its
 * default value.
 */
#include "sensors/battery/ZV_BattMonitor_Params.h"

// Keys are stored with the values: never renumber them (2..6 and 20 belong to the old layout).
const ZV_Param::GroupInfo ZV_BattMonitor_Params::var_info[] = {
    ZV_GROUPINFO("_MONITOR", 1, ZV_BattMonitor_Params, _type, 0),
    ZV_GROUPINFO("_CAPACITY", 7, ZV_BattMonitor_Params, _pack_capacity, 3300),
    ZV_GROUPINFO("_SERIAL_NUM", 8, ZV_BattMonitor_Params, _serial_number, -1),
    ZV_GROUPINFO("_LOW_TIMER", 9, ZV_BattMonitor_Params, _low_voltage_timeout, 10),
    ZV_GROUPINFO("_FS_VOLTSRC", 10, ZV_BattMonitor_Params, _failsafe_voltage_source, 0),
    ZV_GROUPINFO("_LOW_VOLT", 11, ZV_BattMonitor_Params, _low_voltage, 0),
    ZV_GROUPINFO("_LOW_MAH", 12, ZV_BattMonitor_Params, _low_capacity, 0),
    ZV_GROUPINFO("_CRT_VOLT", 13, ZV_BattMonitor_Params, _critical_voltage, 0),
    ZV_GROUPINFO("_CRT_MAH", 14, ZV_BattMonitor_Params, _critical_capacity, 0),
    ZV_GROUPINFO("_FS_LOW_ACT", 15, ZV_BattMonitor_Params, _failsafe_low_action, 0),
    ZV_GROUPINFO("_FS_CRT_ACT", 16, ZV_BattMonitor_Params, _failsafe_critical_action, 0),
    ZV_GROUPINFO("_ARM_VOLT", 17, ZV_BattMonitor_Params, _arming_minimum_voltage, 0),
    ZV_GROUPINFO("_ARM_MAH", 18, ZV_BattMonitor_Params, _arming_minimum_capacity, 0),
    ZV_GROUPINFO("_OPTIONS", 21, ZV_BattMonitor_Params, _options, 0),
    ZV_GROUPEND,
};

ZV_BattMonitor_Params::ZV_BattMonitor_Params()
{
    // Fills the members with the table's defaults, such as 3300 for _pack_capacity. A backend
    // built on this object may overwrite them afterwards: the SMBus constructor sets the capacity
    // to 0 and the serial number to -1.
    ZV_Param::setup_object_defaults(this, var_info);
}
