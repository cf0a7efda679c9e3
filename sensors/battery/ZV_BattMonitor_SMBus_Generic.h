/*
 * Declares the generic pack driver, whose private state carries the checksum decision and the cell
 * count from one timer pass to the next. Derived packs can reuse its timer() and change only the
 * capacity scaler or read_temp().
 */
#pragma once

#include "sensors/battery/ZV_BattMonitor_SMBus.h"

// A Smart Battery pack: packet error checking by the protocol version the pack reports, up to 12 cells.
class ZV_BattMonitor_SMBus_Generic : public ZV_BattMonitor_SMBus {
public:
    static constexpr uint32_t CELL_COUNT_SETTLE_US = 15000000;

    ZV_BattMonitor_SMBus_Generic(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                 ZV_BattMonitor_Params &params)
        : ZV_BattMonitor_SMBus(mon, mon_state, params, 1)
    {
    }

    uint8_t cell_count() const { return _cell_count; }
    bool cell_count_fixed() const { return _cell_count_fixed; }

protected:
    void timer() override;

private:
    bool check_pec_support();
    void update_cell_count(uint32_t now_us);
    void read_cells(uint32_t now_ms);

    bool _pec_confirmed = false;
    bool _cell_count_fixed = false;
    uint8_t _cell_count = 0;
    uint32_t _cell_count_check_start_us = 0;
    // Kept per cell, so one silent cell goes stale without affecting the others.
    uint32_t _cell_update_ms[ZV_BattMonitor::MAX_CELLS] = {};
};
