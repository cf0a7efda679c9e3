/*
 * Wraps the kernel's mutex and counting semaphore behind the hardware layer's lock and signal
 * interfaces. Timed calls are cut into short sleeps or slices here instead of one long kernel
 * wait. The two construct functions at the end build these objects inside storage the caller
 * supplies, so they take nothing from the heap, and the static_asserts keep size and alignment
 * within what that storage offers.
 */
#include "platform/board/Semaphores.h"

#include <new>

namespace ChibiOS {

static constexpr uint32_t TAKE_RETRY_US = 200;
static constexpr uint32_t WAIT_SLICE_US = 60000;

bool Semaphore::take(uint32_t timeout_ms)
{
    if (timeout_ms == 0) {
        _mtx.lock();
        return true;
    }
    if (_mtx.try_lock()) {
        return true;
    }
    const uint64_t start = zk::now_us64();
    // Widened before multiplying: in 32 bits, timeouts above 4294967 ms would wrap to short ones.
    const uint64_t timeout_us = uint64_t(timeout_ms) * 1000u;
    do {
        zk::sleep_us(TAKE_RETRY_US);
        if (_mtx.try_lock()) {
            return true;
        }
    } while (zk::now_us64() - start < timeout_us);
    return false;
}

bool Semaphore::take_nonblocking()
{
    return _mtx.try_lock();
}

void Semaphore::take_blocking()
{
    _mtx.lock();
}

bool Semaphore::give()
{
    _mtx.unlock();
    return true;
}

bool Semaphore::check_owner() const
{
    return _mtx.get_owner() == zk::self();
}

BinarySemaphore::BinarySemaphore(bool initial_state)
    : ZV_HAL::BinarySemaphore(initial_state), _sem(initial_state ? 1 : 0)
{
}

bool BinarySemaphore::wait(uint32_t timeout_us)
{
    if (timeout_us == 0) {
        return _sem.wait(zk::TIME_IMMEDIATE) == zk::MSG_OK;
    }
    uint32_t left = timeout_us;
    while (left > 0) {
        // A timeout of 150000 us runs as slices of 60000, 60000 and 30000.
        const uint32_t slice = left < WAIT_SLICE_US ? left : WAIT_SLICE_US;
        if (_sem.wait(slice) == zk::MSG_OK) {
            return true;
        }
        left -= slice;
    }
    return false;
}

bool BinarySemaphore::wait_blocking()
{
    return _sem.wait(zk::TIME_INFINITE) == zk::MSG_OK;
}

void BinarySemaphore::signal()
{
    // Test and signal share one locked section, otherwise two signallers could both see 0 and
    // raise the count to 2.
    zk::sys_lock();
    if (_sem.get_count() < 1) {
        _sem.signal_i();
    }
    zk::reschedule_s();
    zk::sys_unlock();
}

void BinarySemaphore::signal_ISR()
{
    zk::sys_lock_from_isr();
    if (_sem.get_count() < 1) {
        _sem.signal_i();
    }
    zk::sys_unlock_from_isr();
}

} // namespace ChibiOS

// System code holds its semaphores by value; the board's objects are built into that space.
static_assert(sizeof(ChibiOS::Semaphore) <= ZV_HAL::SEMAPHORE_STORAGE_BYTES, "semaphore does not fit");
static_assert(sizeof(ChibiOS::BinarySemaphore) <= ZV_HAL::SEMAPHORE_STORAGE_BYTES, "semaphore does not fit");
static_assert(alignof(ChibiOS::Semaphore) <= 8 && alignof(ChibiOS::BinarySemaphore) <= 8, "alignment");

ZV_HAL::Semaphore *ZV_HAL::construct_semaphore(void *storage, size_t size)
{
    // The storage needs SEMAPHORE_STORAGE_BYTES and 8-byte alignment, and must outlive the object.
    return new (storage) ChibiOS::Semaphore();
}

ZV_HAL::BinarySemaphore *ZV_HAL::construct_binary_semaphore(void *storage, size_t size, bool initial_state)
{
    return new (storage) ChibiOS::BinarySemaphore(initial_state);
}
