/*
 * Polls the pack in two alternating halves: one timer pass reads the cell block and derives the
 * pack voltage, the next reads current, capacity, temperature and serial number. Health is worked
 * out after each pass from the times of the last good readings.
 */
#include "sensors/battery/ZV_BattMonitor_SMBus_SUI.h"

#include "core/hal/system.h"

void ZV_BattMonitor_SMBus_SUI::init()
{
    // The base class creates _dev, so the retry count can be set only after this call.
    ZV_BattMonitor_SMBus::init();
    if (_dev) {
        _dev->set_retries(2);
    }
}

void ZV_BattMonitor_SMBus_SUI::read_cell_voltages()
{
    uint8_t block[8];
    // Anything but the full eight bytes, two per cell, is dropped and the old cells stay.
    if (read_block(CELL_BLOCK, block, sizeof(block)) != sizeof(block)) {
        return;
    }
    uint32_t sum_mv = 0;
    const uint8_t block_cells = _cell_count < 4 ? _cell_count : 4;
    for (uint8_t i = 0; i < block_cells; i++) {
        const uint16_t mv = uint16_t(block[2 * i] | (block[2 * i + 1] << 8));
        _work.cells[i] = mv;
        sum_mv += mv;
    }
    uint32_t total_mv = sum_mv;
    if (_cell_count > 4) {
        const uint8_t missing = uint8_t(_cell_count - 4);
        uint16_t pack_mv;
        uint32_t rest_mv;
        if (read_word(VOLTAGE, pack_mv)) {
            // The comparison prevents an unsigned underflow. Four cells adding up to 16000 mV in a
            // 24100 mV pack leave 8100 mV, or 4050 mV for each of two missing cells.
            rest_mv = (pack_mv > sum_mv ? pack_mv : sum_mv) - sum_mv;
        } else {
            // Each missing cell is taken as the average of the four.
            rest_mv = sum_mv / 4U * missing;
        }
        for (uint8_t i = 4; i < _cell_count; i++) {
            _work.cells[i] = uint16_t(rest_mv / missing);
        }
        total_mv += rest_mv;
    }
    const uint32_t now = ZV_HAL::micros();
    _work.voltage = float(total_mv) * 0.001f;
    _work.has_cell_voltages = true;
    _work.last_time_micros = now;
    _last_cell_update_us = now;
    _last_volt_or_current_us = now;
}

void ZV_BattMonitor_SMBus_SUI::read_current_and_rest()
{
    uint8_t buf[4];
    if (read_bare(CURRENT_32, buf, sizeof(buf))) {
        const int32_t ma = int32_t(uint32_t(buf[0]) | (uint32_t(buf[1]) << 8) | (uint32_t(buf[2]) << 16) |
                                   (uint32_t(buf[3]) << 24));
        _work.current_amps = float(ma) * -0.001f;
        _last_volt_or_current_us = ZV_HAL::micros();
    }
    // The full capacity must come before read_remaining_capacity(), which does nothing without it.
    read_full_charge_capacity();
    read_temp();
    read_serial_number();
    read_remaining_capacity();
}

void ZV_BattMonitor_SMBus_SUI::timer()
{
    if (_phase_cells) {
        read_cell_voltages();
    } else {
        read_current_and_rest();
    }
    _phase_cells = !_phase_cells;
    const uint32_t now = ZV_HAL::micros();
    // A current reading alone does not make the pack healthy: a cell block must have arrived, and
    // 0 means none has.
    _work.healthy = _last_cell_update_us != 0 && now - _last_cell_update_us <= STALE_MS * 1000U &&
                    now - _last_volt_or_current_us <= STALE_MS * 1000U;
}
