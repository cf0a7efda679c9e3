#pragma once

#include "sensors/battery/ZV_BattMonitor_Backend.h"

// Packs in parallel: the average voltage and the summed current of other slots.
class ZV_BattMonitor_Sum : public ZV_BattMonitor_Backend {
public:
    ZV_BattMonitor_Sum(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                       ZV_BattMonitor_Params &params, uint8_t instance);

    static const ZV_Param::GroupInfo var_info[];

    void read() override;
    bool has_current() const override { return _has_current; }
    bool has_consumed_energy() const override { return _has_current; }

private:
    ZV_Int16 _sum_mask;
    uint8_t _instance;
    bool _has_current = false;
};
