/*
 * Polls a pack that reports its own cell count, and prefers the sum of the cells to the pack
 * voltage register. Current, capacity and temperature follow only while the voltage is fresh.
 */
#include "sensors/battery/ZV_BattMonitor_SMBus_NeoDesign.h"

#include "core/hal/system.h"

void ZV_BattMonitor_SMBus_NeoDesign::timer()
{
    uint16_t data;
    if (_cell_count == 0 && read_word(CELL_COUNT, data)) {
        // The limit keeps the loop below within the cell array. A count of 0 is asked for again on
        // the next pass.
        _cell_count = data > MAX_CELLS ? MAX_CELLS : uint8_t(data);
    }
    bool all_cells = _cell_count > 0;
    uint32_t sum_mv = 0;
    for (uint8_t i = 0; i < _cell_count; i++) {
        if (read_word(uint8_t(CELL_BASE + i), data)) {
            _work.cells[i] = data;
            _work.has_cell_voltages = true;
            sum_mv += data;
        } else {
            all_cells = false;
        }
    }
    // A partial sum would read low, so one failed cell sends the voltage to the register instead.
    // Cells of 4100, 4095 and 4105 mV give 12.3 V.
    if (all_cells) {
        _work.voltage = float(sum_mv) * 0.001f;
        _work.last_time_micros = ZV_HAL::micros();
        _work.healthy = true;
    } else if (read_word(VOLTAGE, data)) {
        _work.voltage = float(data) * 0.001f;
        _work.last_time_micros = ZV_HAL::micros();
        _work.healthy = true;
    }
    if (check_stale_voltage()) {
        return;
    }
    if (read_word(CURRENT, data)) {
        _work.current_amps = -(float(int16_t(data)) * 0.001f);
    }
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
}
