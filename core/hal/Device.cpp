/*
 * Builds register reads and writes on the board's transfer(), selecting a bank first where asked
 * and reporting successes to a callback. It also keeps a table of expected register values. A
 * driver calls setup_checked_registers() first, then writes registers as checked, then calls
 * check_next_register() regularly. The counter and the next index in _checked spread the table
 * over many calls, one register at a time.
 */
#include "core/hal/Device.h"

#include <new>

#include "core/hal/ZV_HAL.h"

ZV_HAL::Device::~Device()
{
    delete[] _checked.regs;
}

bool ZV_HAL::Device::read_registers(uint8_t first_reg, uint8_t *recv, uint32_t recv_len)
{
    // The flag goes only onto the bus; the callback gets the plain register number.
    const uint8_t reg = first_reg | _read_flag;
    const bool result = transfer(&reg, 1, recv, recv_len);
    if (_register_rw_callback && result) {
        _register_rw_callback(first_reg, recv, recv_len, false);
    }
    return result;
}

bool ZV_HAL::Device::write_register(uint8_t reg, uint8_t val, bool checked)
{
    // Recorded before the transfer, so even if this write fails, a later check finds the mismatch
    // and writes the value again.
    if (checked) {
        set_checked_register(0, reg, val);
    }
    const uint8_t buf[2] = {reg, val};
    const bool result = transfer(buf, sizeof(buf), nullptr, 0);
    if (_register_rw_callback && result) {
        _register_rw_callback(reg, &val, 1, true);
    }
    return result;
}

bool ZV_HAL::Device::transfer_bank(uint8_t bank, const uint8_t *send, uint32_t send_len, uint8_t *recv,
                                   uint32_t recv_len)
{
    // With no bank callback set, the bank number is ignored and the transfer goes ahead.
    if (_bank_select && !_bank_select(bank)) {
        return false;
    }
    return transfer(send, send_len, recv, recv_len);
}

bool ZV_HAL::Device::read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *recv, uint32_t recv_len)
{
    const uint8_t reg = first_reg | _read_flag;
    const bool result = transfer_bank(bank, &reg, 1, recv, recv_len);
    if (_register_rw_callback && result) {
        _register_rw_callback(first_reg, recv, recv_len, false);
    }
    return result;
}

bool ZV_HAL::Device::write_bank_register(uint8_t bank, uint8_t reg, uint8_t val, bool checked)
{
    if (checked) {
        set_checked_register(bank, reg, val);
    }
    const uint8_t buf[2] = {reg, val};
    const bool result = transfer_bank(bank, buf, sizeof(buf), nullptr, 0);
    if (_register_rw_callback && result) {
        _register_rw_callback(reg, &val, 1, true);
    }
    return result;
}

bool ZV_HAL::Device::setup_checked_registers(uint8_t nregs, uint8_t frequency)
{
    // A second setup forgets every recorded value. The counts are cleared along with the pointer,
    // so if the allocation below fails, check_next_register() sees an empty table and does not
    // touch regs.
    if (_checked.regs != nullptr) {
        delete[] _checked.regs;
        _checked.regs = nullptr;
        _checked.n_allocated = 0;
        _checked.n_set = 0;
        _checked.next = 0;
    }
    _checked.regs = new (std::nothrow) checkreg[nregs];
    if (_checked.regs == nullptr) {
        return false;
    }
    _checked.n_allocated = nregs;
    _checked.frequency = frequency;
    _checked.counter = 0;
    return true;
}

void ZV_HAL::Device::set_checked_register(uint8_t bank, uint8_t reg, uint8_t val)
{
    // Without a table the value is dropped silently, so setup has to come before the checked
    // writes.
    if (_checked.regs == nullptr) {
        return;
    }
    // Bank and register together form the key. Writing the same one again updates its expected
    // value instead of using up another slot.
    for (uint8_t i = 0; i < _checked.n_set; i++) {
        checkreg &r = _checked.regs[i];
        if (r.regnum == reg && r.bank == bank) {
            r.value = val;
            return;
        }
    }
    if (_checked.n_set == _checked.n_allocated) {
        hal.console->printf("Not enough checked registers for reg 0x%02x on device 0x%x\n", unsigned(reg),
                            unsigned(get_bus_id()));
        return;
    }
    _checked.regs[_checked.n_set++] = checkreg{bank, reg, val};
}

bool ZV_HAL::Device::check_next_register(void)
{
    // Also keeps the modulo at the end from dividing by zero.
    if (_checked.n_set == 0) {
        return true;
    }
    // With a frequency of 10, nine calls return true without any bus traffic and the tenth does a
    // check. 0 and 1 both check on every call.
    if (++_checked.counter < _checked.frequency) {
        return true;
    }
    _checked.counter = 0;

    const checkreg &reg = _checked.regs[_checked.next];
    if (_bank_select && !_bank_select(reg.bank)) {
        _checked.last_reg_fail = reg;
        return false;
    }
    uint8_t v = 0;
    const bool first_ok = read_registers(reg.regnum, &v, 1);
    if (!first_ok || v != reg.value) {
        // One retry before repairing: a single bad read is not a reset chip.
        uint8_t v2 = 0;
        if (!read_registers(reg.regnum, &v2, 1) || v2 != reg.value) {
            // The bank is still selected from above, so the plain write reaches the right
            // register. It is left unchecked because the table already holds this value.
            write_register(reg.regnum, reg.value);
            _checked.last_reg_fail = reg;
            // A failed read has no value to report.
            _checked.last_reg_fail.value = first_ok ? v : 0;
            return false;
        }
    }
    // Reached only after a match, so a repaired register is checked again before its neighbours.
    // With 3 registers set, index 2 wraps to 0.
    _checked.next = uint8_t((_checked.next + 1) % _checked.n_set);
    return true;
}

bool ZV_HAL::Device::check_next_register(struct checkreg &fail)
{
    if (check_next_register()) {
        return true;
    }
    // fail is written only on this path and keeps its old contents when the check passes.
    fail = _checked.last_reg_fail;
    return false;
}
