/*
 * Object creation takes zero-filled memory from the board's heaps and gives null, not an
 * exception, when they are full.
 *
 * Interrupt handlers may not take the heap locks, and on the host the same process runs code
 * that is not the firmware (simulated peripherals in interrupt context, test harnesses) and
 * counts on allocation succeeding: those requests, and requests the heaps cannot serve, go to
 * the C library's allocator. On the chip that allocator is the board's own, so the fallback
 * changes nothing there.
 */
#include <new>
#include <stdlib.h>

#include "platform/board/malloc.h"

namespace {

void *zeroed_block(size_t size)
{
    if (size == 0) {
        size = 1;
    }
    void *p = nullptr;
    if (!zk::is_isr_context()) {
        p = ChibiOS::malloc(size);
    }
    if (p == nullptr) {
        p = ::calloc(1, size);
    }
    return p;
}

} // namespace

void *operator new(size_t size)
{
    return zeroed_block(size);
}

void *operator new[](size_t size)
{
    return zeroed_block(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return zeroed_block(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return zeroed_block(size);
}

void operator delete(void *p) noexcept
{
    ChibiOS::free(p);
}

void operator delete[](void *p) noexcept
{
    ChibiOS::free(p);
}

void operator delete(void *p, size_t) noexcept
{
    ChibiOS::free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    ChibiOS::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    ChibiOS::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    ChibiOS::free(p);
}
