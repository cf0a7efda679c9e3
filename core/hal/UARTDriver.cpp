/*
 * Puts key checks in front of the board's port operations. The public calls test the write key,
 * the read key or both, and only then reach the underscore methods that do the work. A stored key
 * of 0 means unlocked, so the ordinary calls pass until lock_port sets a key.
 */
#include "core/hal/UARTDriver.h"

#include "core/hal/system.h"

void ZV_HAL::UARTDriver::printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void ZV_HAL::UARTDriver::vprintf(const char *fmt, va_list ap)
{
    BetterStream::vprintf(fmt, ap);
}

void ZV_HAL::UARTDriver::begin(uint32_t baud)
{
    begin(baud, 0, 0);
}

void ZV_HAL::UARTDriver::begin(uint32_t baud, uint16_t rxSpace, uint16_t txSpace)
{
    if (_lock_write_key != 0) {
        return;
    }
    _begin(baud, rxSpace, txSpace);
}

void ZV_HAL::UARTDriver::begin_locked(uint32_t baud, uint16_t rxSpace, uint16_t txSpace, uint32_t write_key)
{
    // On an unlocked port any key is accepted; on a locked one only the holder may restart it.
    if (_lock_write_key != 0 && write_key != _lock_write_key) {
        return;
    }
    _begin(baud, rxSpace, txSpace);
}

bool ZV_HAL::UARTDriver::lock_port(uint32_t write_key, uint32_t read_key)
{
    // With 5 held for writing, a write key of 5 keeps the lock, 0 releases it and 9 is refused.
    // Both keys are checked before either is stored, so a refusal changes nothing.
    if (_lock_write_key != 0 && write_key != _lock_write_key && write_key != 0) {
        return false;
    }
    if (_lock_read_key != 0 && read_key != _lock_read_key && read_key != 0) {
        return false;
    }
    _lock_write_key = write_key;
    _lock_read_key = read_key;
    return true;
}

size_t ZV_HAL::UARTDriver::write(const uint8_t *buffer, size_t size)
{
    if (_lock_write_key != 0) {
        return 0;
    }
    return _write(buffer, size);
}

size_t ZV_HAL::UARTDriver::write(uint8_t c)
{
    return write(&c, 1);
}

size_t ZV_HAL::UARTDriver::write_locked(const uint8_t *buffer, size_t size, uint32_t key)
{
    if (_lock_write_key != 0 && key != _lock_write_key) {
        return 0;
    }
    return _write(buffer, size);
}

ssize_t ZV_HAL::UARTDriver::read(uint8_t *buffer, uint16_t count)
{
    // Key 0 never equals a held key, so this reads only while the port is not read-locked.
    return read_locked(buffer, count, 0);
}

bool ZV_HAL::UARTDriver::read(uint8_t &b)
{
    // A count of 0 and a negative error both become false, and b is then not to be used.
    return read(&b, 1) > 0;
}

ssize_t ZV_HAL::UARTDriver::read_locked(uint8_t *buf, size_t count, uint32_t key)
{
    if (_lock_read_key != 0 && key != _lock_read_key) {
        return 0;
    }
    // The back end reads at most 65,535 bytes at a time; a larger count is not wrapped.
    return _read(buf, count > UINT16_MAX ? UINT16_MAX : uint16_t(count));
}

uint32_t ZV_HAL::UARTDriver::available()
{
    if (_lock_read_key != 0) {
        return 0;
    }
    return _available();
}

bool ZV_HAL::UARTDriver::discard_input()
{
    if (_lock_read_key != 0) {
        return false;
    }
    return _discard_input();
}

void ZV_HAL::UARTDriver::end()
{
    // Either lock is enough to block this, since closing the port would affect both directions.
    if (_lock_read_key != 0 || _lock_write_key != 0) {
        return;
    }
    _end();
}

void ZV_HAL::UARTDriver::flush()
{
    if (_lock_read_key != 0 || _lock_write_key != 0) {
        return;
    }
    _flush();
}

uint64_t ZV_HAL::UARTDriver::receive_time_constraint_us(uint16_t nbytes)
{
    // This default ignores nbytes and returns the current time, the latest moment at which the
    // bytes can have arrived; a driver that records arrival times overrides it.
    return ZV_HAL::micros64();
}
