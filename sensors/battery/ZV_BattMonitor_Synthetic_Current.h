#pragma once

#include "sensors/battery/ZV_BattMonitor_Analog.h"

// Measured voltage; current estimated from the throttle output and the voltage sag.
class ZV_BattMonitor_Synthetic_Current : public ZV_BattMonitor_Analog {
public:
    ZV_BattMonitor_Synthetic_Current(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                     ZV_BattMonitor_Params &params);

    static const ZV_Param::GroupInfo var_info[];

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }

private:
    ZV_Float _max_voltage;
};
