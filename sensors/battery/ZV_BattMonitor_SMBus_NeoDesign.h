/*
 * Declares a pack driver with a fixed checksum setting and its own registers for cells.
 */
#pragma once

#include "sensors/battery/ZV_BattMonitor_SMBus.h"

// Packet error checking always; the cell count comes from the pack.
class ZV_BattMonitor_SMBus_NeoDesign : public ZV_BattMonitor_SMBus {
public:
    static constexpr uint8_t CELL_COUNT = 0x5C;
    static constexpr uint8_t CELL_BASE = 0x30;
    static constexpr uint8_t MAX_CELLS = 10;

    ZV_BattMonitor_SMBus_NeoDesign(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                   ZV_BattMonitor_Params &params)
        : ZV_BattMonitor_SMBus(mon, mon_state, params, 0)
    {
        // Set before the timer starts, so even the first word read is checked.
        _pec_supported = true;
    }

protected:
    void timer() override;

private:
    // Stays 0 until the pack answers; no cells are read before that.
    uint8_t _cell_count = 0;
};
