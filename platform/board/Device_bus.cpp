/*
 * Runs the periodic work of all devices on a bus in one thread and lends them DMA-capable memory.
 * The first registration starts the thread; each registration pushes a node onto a lock-free list.
 * The thread walks that list, runs what is due with the bus semaphore held, and sleeps until the
 * next deadline within fixed bounds. Transfers bracket their DMA with the bounce buffer setup and
 * finish calls.
 */
#include "platform/board/Device_bus.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "platform/board/malloc.h"

namespace ChibiOS {

DeviceBus::DeviceBus(ZV_HAL::Scheduler::priority_base thread_class, uint8_t dma_stream1, uint8_t dma_stream2,
                     Shared_DMA::dma_allocate_fn_t allocate, Shared_DMA::dma_deallocate_fn_t deallocate)
    : dma_handle(dma_stream1, dma_stream2, allocate, deallocate), _thread_class(thread_class)
{
}

ZV_HAL::Device::PeriodicHandle DeviceBus::register_periodic_callback(uint32_t period_usec,
                                                                     ZV_HAL::Device::PeriodicCb cb,
                                                                     ZV_HAL::Device *hal_device)
{
    // Test and set under the lock, so that of two devices registering at once only one creates the
    // thread.
    const zk::syssts_t sts = zk::sys_get_status_and_lock();
    const bool start_thread = !_thread_started;
    _thread_started = true;
    zk::sys_restore_status(sts);

    if (start_thread) {
        _hal_device = hal_device;
        const bool i2c = hal_device->bus_type() == ZV_HAL::Device::BUS_TYPE_I2C;
        ZV_HAL::Util::snprintf(_thread_name, sizeof(_thread_name), "%s%u", i2c ? "I2C" : "SPI", unsigned(hal_device->bus_num()));
        if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&DeviceBus::bus_thread, void), _thread_name,
                                          THREAD_STACK, _thread_class, 0)) {
            ZV_HAL::panic("Failed to create bus thread %s", _thread_name);
        }
    }

    void *mem = ChibiOS::malloc(sizeof(callback_info));
    if (mem == nullptr) {
        return nullptr;
    }
    callback_info *node = new (mem) callback_info;
    node->cb = cb;
    node->period_usec = period_usec;
    node->next_usec = ZV_HAL::micros64() + period_usec;
    // The bus thread may be walking the list: the node goes in only once it is whole.
    callback_info *head = __atomic_load_n(&_callbacks, __ATOMIC_ACQUIRE);
    do {
        // A failed exchange reloads head with the current first node, so the link is set again on
        // each try.
        node->next = head;
    } while (!__atomic_compare_exchange_n(&_callbacks, &head, node, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
    return node;
}

bool DeviceBus::adjust_timer(ZV_HAL::Device::PeriodicHandle h, uint32_t period_usec)
{
    // next_usec has no lock of its own; confining changes to the bus thread keeps them from racing
    // with run_due_callbacks().
    if (_thread_ctx == nullptr || zk::self() != _thread_ctx || h == nullptr) {
        return false;
    }
    callback_info *node = static_cast<callback_info *>(h);
    node->period_usec = period_usec;
    node->next_usec = ZV_HAL::micros64() + period_usec;
    return true;
}

uint32_t DeviceBus::run_due_callbacks()
{
    callback_info *const head = __atomic_load_n(&_callbacks, __ATOMIC_ACQUIRE);
    uint64_t now = ZV_HAL::micros64();
    for (callback_info *ci = head; ci != nullptr; ci = ci->next) {
        if (now < ci->next_usec) {
            continue;
        }
        // Missed periods are skipped, not made up. A zero period runs on every pass.
        if (ci->period_usec == 0) {
            ci->next_usec = now;
        } else {
            // Moves the deadline past now while keeping its phase: due at 1000 with period 400 and
            // now 1900 gives 3 periods, so 2200. This comes before the callback runs, so that a
            // deadline set there by adjust_timer() is not overwritten.
            const uint64_t missed = (now - ci->next_usec) / ci->period_usec + 1;
            ci->next_usec += missed * ci->period_usec;
        }
        // Taken for each callback separately, so other users of the bus can get in between two of
        // them.
        semaphore.take_blocking();
        ci->cb();
        semaphore.give();
    }

    now = ZV_HAL::micros64();
    uint64_t next_needed = now + MAX_SLEEP_US;
    for (callback_info *ci = head; ci != nullptr; ci = ci->next) {
        // An overdue callback counts as due now; otherwise the unsigned subtraction below would
        // wrap.
        const uint64_t due = ci->next_usec > now ? ci->next_usec : now;
        if (due < next_needed) {
            next_needed = due;
        }
    }
    const uint64_t delay = next_needed - now;
    if (delay >= MAX_SLEEP_US) {
        return MAX_SLEEP_US;
    }
    return delay < MIN_SLEEP_US ? MIN_SLEEP_US : uint32_t(delay);
}

void DeviceBus::bus_thread()
{
    _thread_ctx = zk::self();
    for (;;) {
        // The longest sleep, 50000 us, still fits the 16-bit argument.
        hal.scheduler->delay_microseconds(uint16_t(run_due_callbacks()));
    }
}

bool DeviceBus::bouncebuffer_setup(const uint8_t *&buf_tx, uint32_t tx_len, uint8_t *&buf_rx, uint32_t rx_len)
{
    if (_bounce_buffer_rx == nullptr) {
        bouncebuffer_init(&_bounce_buffer_rx, BOUNCE_START_BYTES, false);
        bouncebuffer_init(&_bounce_buffer_tx, BOUNCE_START_BYTES, false);
    }
    if (rx_len > 0 && !bouncebuffer_setup_read(_bounce_buffer_rx, &buf_rx, rx_len)) {
        return false;
    }
    if (tx_len > 0 && !bouncebuffer_setup_write(_bounce_buffer_tx, &buf_tx, tx_len)) {
        // The receive side is already set up; it is released here because a failed setup is not
        // followed by a finish.
        if (rx_len > 0) {
            bouncebuffer_abort(_bounce_buffer_rx);
        }
        return false;
    }
    return true;
}

void DeviceBus::bouncebuffer_finish(const uint8_t *buf_tx, uint8_t *buf_rx, uint32_t rx_len)
{
    if (buf_rx != nullptr) {
        bouncebuffer_finish_read(_bounce_buffer_rx, buf_rx, rx_len);
    }
    if (buf_tx != nullptr) {
        bouncebuffer_finish_write(_bounce_buffer_tx, buf_tx);
    }
}

uint8_t *DeviceBus::scratch(uint32_t n)
{
    if (n > SCRATCH_MAX_BYTES) {
        return nullptr;
    }
    // The buffer only grows: after a request for 200 bytes, one for 100 reuses it. Growing frees
    // the old block first, so earlier pointers and contents are lost. After a failed allocation
    // the size is 0, and the next nonzero request tries again.
    if (n > _scratch_size) {
        ChibiOS::free(_scratch);
        _scratch = static_cast<uint8_t *>(malloc_dma(n));
        _scratch_size = _scratch != nullptr ? n : 0;
    }
    return _scratch;
}

} // namespace ChibiOS
