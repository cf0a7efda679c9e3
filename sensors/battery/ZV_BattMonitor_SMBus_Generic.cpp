/*
 * Polls a Smart Battery pack. The timer first settles whether packets carry a checksum, as the
 * other reads depend on that, then reads voltage and cells, and goes on to current, capacity and
 * the rest while the voltage is fresh. The cell count grows with the cells that answer and is
 * fixed once the pack has stayed healthy for the settle time.
 */
#include "sensors/battery/ZV_BattMonitor_SMBus_Generic.h"

#include <string.h>

#include "core/hal/system.h"

namespace {
constexpr uint8_t MANUFACTURER_NAME_MAX = 33;
const char MAXELL_NAME[] = "Hitachi maxell";
} // namespace

bool ZV_BattMonitor_SMBus_Generic::check_pec_support()
{
    uint16_t info;
    // The two reads below run without a PEC, since support is still unknown. An early return
    // leaves _pec_confirmed false, so the next timer pass tries again.
    _pec_supported = false;
    if (!read_word(SPECIFICATION_INFO, info)) {
        return false;
    }
    // The version sits in bits 4 to 7: 0x0031 gives 3, which is above 2 and leads to the name
    // check.
    const uint8_t version = uint8_t((info & 0xF0) >> 4);
    if (version > 2) {
        char name[MANUFACTURER_NAME_MAX + 1] = {};
        const uint8_t len = read_block(MANUFACTURE_NAME, reinterpret_cast<uint8_t *>(name), MANUFACTURER_NAME_MAX);
        if (len == 0) {
            return false;
        }
        _pec_supported = strcmp(name, MAXELL_NAME) != 0;
    }
    _pec_confirmed = true;
    return true;
}

void ZV_BattMonitor_SMBus_Generic::update_cell_count(uint32_t now_us)
{
    if (_cell_count_fixed) {
        return;
    }
    if (!_work.healthy) {
        // An unhealthy spell restarts the settle time from zero.
        _cell_count_check_start_us = 0;
        return;
    }
    if (_cell_count_check_start_us == 0) {
        _cell_count_check_start_us = now_us;
    } else if (now_us - _cell_count_check_start_us > CELL_COUNT_SETTLE_US) {
        _cell_count_fixed = true;
    }
}

void ZV_BattMonitor_SMBus_Generic::read_cells(uint32_t now_ms)
{
    const uint8_t cells = _cell_count_fixed ? _cell_count : ZV_BattMonitor::MAX_CELLS;
    for (uint8_t i = 0; i < cells; i++) {
        uint16_t mv;
        // Cell registers run downwards: cell 0 is at 0x3F, cell 3 at 0x3C. A failed or empty
        // reading keeps the old value until it is older than STALE_MS.
        if (read_word(uint8_t(CELL_1 - i), mv) && mv != 0 && mv != ZV_BattMonitor::CELL_UNKNOWN) {
            _work.cells[i] = mv;
            _cell_update_ms[i] = now_ms;
            _work.has_cell_voltages = true;
            if (i + 1 > _cell_count) {
                _cell_count = uint8_t(i + 1);
            }
        } else if (now_ms - _cell_update_ms[i] > STALE_MS) {
            _work.cells[i] = ZV_BattMonitor::CELL_UNKNOWN;
        }
    }
}

void ZV_BattMonitor_SMBus_Generic::timer()
{
    if (!_pec_confirmed && !check_pec_support()) {
        return;
    }
    uint16_t data;
    if (read_word(VOLTAGE, data)) {
        _work.voltage = float(data) * 0.001f;
        _work.last_time_micros = ZV_HAL::micros();
        _work.healthy = true;
    }
    update_cell_count(ZV_HAL::micros());
    read_cells(ZV_HAL::millis());
    if (check_stale_voltage()) {
        return;
    }
    if (read_word(CURRENT, data)) {
        // The cast restores the sign: 0xFC18 is -1000 mA, which becomes +1.0 A of discharge.
        _work.current_amps = -(float(int16_t(data)) * 0.001f);
    }
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
    read_serial_number();
    read_cycle_count();
}
