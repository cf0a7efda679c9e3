/*
 * Does the work that SMBus packs share: opening the bus device, reading and checking registers,
 * and turning raw values into readings. A periodic callback runs the pack's own timer(), which
 * fills _work; the result is copied to _interim under the semaphore, and read() carries it into
 * the slot state and the parameters. A new reading has to take the same path to keep the two
 * threads apart.
 */
#include "sensors/battery/ZV_BattMonitor_SMBus.h"

#include <string.h>

#include "core/hal/system.h"

namespace {
constexpr uint32_t BUS_CLOCK_HZ = 100000;
constexpr uint32_t BUS_TIMEOUT_MS = 20;
constexpr uint8_t MAX_BLOCK = 40;
constexpr float KELVIN_TO_C = 273.15f;
} // namespace

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_BattMonitor_SMBus::var_info[] = {
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("_I2C_BUS", 1, ZV_BattMonitor_SMBus, _bus, _bus_default),
    ZV_GROUPINFO("_I2C_ADDR", 2, ZV_BattMonitor_SMBus, _address, 11),
    ZV_GROUPEND,
};

ZV_BattMonitor_SMBus::ZV_BattMonitor_SMBus(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                           ZV_BattMonitor_Params &params, uint8_t default_bus)
    : ZV_BattMonitor_Backend(mon, mon_state, params), _bus_default(float(default_bus))
{
    // The table takes the bus default from _bus_default, so that member must be set before this
    // call; the initialiser list sees to it.
    ZV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
    // The pack tells its own; nothing is saved.
    _params._serial_number.set(-1);
    _params._pack_capacity.set(0);
    _work.serial_number = -1;
    for (uint16_t &c : _work.cells) {
        c = ZV_BattMonitor::CELL_UNKNOWN;
    }
    // Without this copy, a read() before the first timer pass would find serial number 0 instead
    // of -1 and publish it as a real one.
    _interim = _work;
}

void ZV_BattMonitor_SMBus::init()
{
    if (hal.i2c_mgr == nullptr) {
        return;
    }
    _dev = hal.i2c_mgr->get_device(uint8_t(_bus.get()), uint8_t(_address.get()), BUS_CLOCK_HZ, true, BUS_TIMEOUT_MS);
    // The period is taken once, here, so a derived class must change _timer_period_us before
    // init() runs.
    if (_dev) {
        _dev->register_periodic_callback(_timer_period_us, FUNCTOR_BIND_MEMBER(&ZV_BattMonitor_SMBus::timer_pass, void));
    }
}

void ZV_BattMonitor_SMBus::timer_pass()
{
    // The slow bus transfers run outside the semaphore, so the main thread waits at most for the
    // copy below.
    timer();
    WITH_SEMAPHORE(_sem);
    _interim = _work;
}

void ZV_BattMonitor_SMBus::read()
{
    Readings r;
    {
        WITH_SEMAPHORE(_sem);
        r = _interim;
    }
    _state.voltage = r.voltage;
    _state.current_amps = r.current_amps;
    _state.consumed_mah = r.consumed_mah;
    _state.temperature = r.temperature;
    _state.temperature_time = r.temperature_time_ms;
    _state.last_time_micros = r.last_time_micros;
    _state.healthy = r.healthy;
    memcpy(_state.cell_voltages.cells, r.cells, sizeof(r.cells));
    _has_cell_voltages = r.has_cell_voltages;
    _has_temperature = r.has_temperature;
    _has_cycle_count = r.has_cycle_count;
    _cycle_count = r.cycle_count;

    // -1 means the serial number has not been read yet. The comparison keeps set_and_notify() from
    // being called again for an unchanged value.
    if (r.serial_number != -1 && _params._serial_number.get() != r.serial_number) {
        _params._serial_number.set_and_notify(r.serial_number);
    }
    if (r.full_charge_capacity > 0 && _params._pack_capacity.get() != r.full_charge_capacity) {
        _params._pack_capacity.set_and_notify(r.full_charge_capacity);
    }
}

bool ZV_BattMonitor_SMBus::get_cycle_count(uint16_t &cycles) const
{
    cycles = _cycle_count;
    return _has_cycle_count;
}

uint8_t ZV_BattMonitor_SMBus::get_PEC(uint8_t address, uint8_t cmd, const uint8_t *data, uint8_t len)
{
    // The checksum covers the address bytes as sent on the bus: for address 11 these are 0x16 for
    // the write and 0x17 for the read.
    const uint8_t head[3] = {uint8_t(address << 1), cmd, uint8_t((address << 1) | 1)};
    uint8_t crc = 0;
    auto add = [&crc](uint8_t byte) {
        crc ^= byte;
        for (uint8_t b = 0; b < 8; b++) {
            // The top bit leaves first; when it is set, the polynomial is folded into the shifted
            // value.
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    };
    for (uint8_t byte : head) {
        add(byte);
    }
    for (uint8_t i = 0; i < len; i++) {
        add(data[i]);
    }
    return crc;
}

bool ZV_BattMonitor_SMBus::read_bare(uint8_t cmd, uint8_t *data, uint8_t len) const
{
    return _dev && _dev->transfer(&cmd, 1, data, len);
}

bool ZV_BattMonitor_SMBus::read_word(uint8_t cmd, uint16_t &data) const
{
    uint8_t buf[3];
    // With error checking the pack sends one more byte, the PEC, after the two data bytes.
    const uint8_t len = _pec_supported ? 3 : 2;
    if (!read_bare(cmd, buf, len)) {
        return false;
    }
    if (_pec_supported && get_PEC(uint8_t(_address.get()), cmd, buf, 2) != buf[2]) {
        return false;
    }
    // The low byte comes first: 0x10, 0x27 gives 0x2710, or 10000. On failure data is left
    // untouched, which callers may rely on.
    data = uint16_t(buf[0] | (buf[1] << 8));
    return true;
}

uint8_t ZV_BattMonitor_SMBus::read_block(uint8_t cmd, uint8_t *data, uint8_t max_len) const
{
    uint8_t length;
    // The first transfer fetches the length byte alone. A length of 0, or one too big for the
    // caller or for buf, is rejected before it sizes the next read.
    if (!read_bare(cmd, &length, 1) || length == 0 || length > max_len || length > MAX_BLOCK) {
        return 0;
    }
    uint8_t buf[MAX_BLOCK + 2];
    // The second transfer repeats the length byte, then brings the data and, if used, the PEC;
    // hence the two bytes buf has beyond MAX_BLOCK.
    const uint8_t total = uint8_t(length + 1 + (_pec_supported ? 1 : 0));
    if (!read_bare(cmd, buf, total)) {
        return 0;
    }
    // The length may have changed between the two reads.
    if (buf[0] != length) {
        return 0;
    }
    if (_pec_supported && get_PEC(uint8_t(_address.get()), cmd, buf, uint8_t(length + 1)) != buf[length + 1]) {
        return 0;
    }
    memcpy(data, &buf[1], length);
    return length;
}

void ZV_BattMonitor_SMBus::read_full_charge_capacity()
{
    uint16_t data;
    // Read until a non-zero value arrives, then kept for good.
    if (_work.full_charge_capacity == 0 && read_word(FULL_CHARGE_CAPACITY, data)) {
        _work.full_charge_capacity = int32_t(float(data) * _capacity_scaler);
    }
}

void ZV_BattMonitor_SMBus::read_remaining_capacity()
{
    const int32_t capacity = _work.full_charge_capacity;
    uint16_t data;
    if (capacity > 0 && read_word(REMAINING_CAPACITY, data)) {
        // Needs the full capacity first. With a scaler of 2, a full value of 5000 mAh and a raw
        // 2000 give 5000 - 4000 = 1000 mAh consumed; a negative result is held at 0.
        const float consumed = float(capacity) - float(data) * _capacity_scaler;
        _work.consumed_mah = consumed > 0.0f ? consumed : 0.0f;
    }
}

void ZV_BattMonitor_SMBus::set_temperature_raw(uint16_t raw)
{
    // The raw value is in tenths of a kelvin: 2982 becomes 298.2 - 273.15 = 25.05 degrees C.
    _work.temperature = float(raw) * 0.1f - KELVIN_TO_C;
    _work.temperature_time_ms = ZV_HAL::millis();
    _work.has_temperature = true;
}

void ZV_BattMonitor_SMBus::keep_recent_temperature()
{
    // Can drop the flag but not raise it; after that, a new reading through set_temperature_raw()
    // is needed.
    _work.has_temperature = _work.has_temperature && ZV_HAL::millis() - _work.temperature_time_ms <= STALE_MS;
}

void ZV_BattMonitor_SMBus::read_temp()
{
    uint16_t data;
    if (read_word(TEMP, data)) {
        set_temperature_raw(data);
    } else {
        keep_recent_temperature();
    }
}

void ZV_BattMonitor_SMBus::read_serial_number()
{
    uint16_t data;
    if (_work.serial_number == -1 && read_word(SERIAL, data)) {
        _work.serial_number = data;
    }
}

void ZV_BattMonitor_SMBus::read_cycle_count()
{
    uint16_t data;
    if (!_work.has_cycle_count && read_word(CYCLE_COUNT, data)) {
        _work.cycle_count = data;
        _work.has_cycle_count = true;
    }
}

bool ZV_BattMonitor_SMBus::check_stale_voltage()
{
    // The unsigned difference stays right when the microsecond counter wraps.
    if (ZV_HAL::micros() - _work.last_time_micros > STALE_MS * 1000U) {
        _work.healthy = false;
        return true;
    }
    return false;
}
