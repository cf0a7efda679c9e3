/*
 * Adapts the generic pack driver to another capacity unit.
 */
#pragma once

#include "sensors/battery/ZV_BattMonitor_SMBus_Generic.h"

// Reports its capacities in units of 2 mAh.
class ZV_BattMonitor_SMBus_Maxell : public ZV_BattMonitor_SMBus_Generic {
public:
    ZV_BattMonitor_SMBus_Maxell(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                ZV_BattMonitor_Params &params)
        : ZV_BattMonitor_SMBus_Generic(mon, mon_state, params)
    {
        // Applies to both full and remaining capacity, so consumed mAh stays consistent: a raw
        // 2200 counts as 4400 mAh.
        _capacity_scaler = 2.0f;
    }
};
