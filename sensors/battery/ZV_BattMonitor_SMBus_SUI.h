#pragma once

#include "sensors/battery/ZV_BattMonitor_SMBus.h"

// Packs that give four cells in one block and the current as a 32-bit value; a six-cell pack
// shares the rest of its voltage between the two cells it does not report.
class ZV_BattMonitor_SMBus_SUI : public ZV_BattMonitor_SMBus {
public:
    static constexpr uint8_t CELL_BLOCK = 0x28;
    static constexpr uint8_t CURRENT_32 = 0x2A;
    static constexpr uint32_t SUI_TIMER_PERIOD_US = 50000;

    ZV_BattMonitor_SMBus_SUI(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                             ZV_BattMonitor_Params &params, uint8_t cell_count)
        : ZV_BattMonitor_SMBus(mon, mon_state, params, 0), _cell_count(cell_count)
    {
        _timer_period_us = SUI_TIMER_PERIOD_US;
    }

    void init() override;

protected:
    void timer() override;

private:
    void read_cell_voltages();
    void read_current_and_rest();

    const uint8_t _cell_count;
    bool _phase_cells = true;
    uint32_t _last_cell_update_us = 0;
    uint32_t _last_volt_or_current_us = 0;
};
