#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

namespace ZV_HAL {

// Recursive mutex.
class Semaphore {
public:
    Semaphore() {}
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    // 0 waits for ever; true when held.
    virtual bool take(uint32_t timeout_ms) = 0;
    virtual bool take_nonblocking() = 0;
    virtual void take_blocking() { take(0); }
    virtual bool give() = 0;
    virtual ~Semaphore() {}
};

// Wake-up signal between threads, or from an interrupt to a thread.
class BinarySemaphore {
public:
    BinarySemaphore(bool initial_state = false) {}
    BinarySemaphore(const BinarySemaphore &) = delete;
    BinarySemaphore &operator=(const BinarySemaphore &) = delete;

    virtual bool wait(uint32_t timeout_us) = 0;
    virtual bool wait_blocking() = 0;
    virtual bool wait_nonblocking() { return wait(0); }
    virtual void signal() = 0;
    virtual void signal_ISR() = 0;
    virtual ~BinarySemaphore() {}
};

/*
 * The board's own lock objects are built into storage reserved here, so that system code
 * can hold a semaphore by value without knowing the board's classes and without a heap.
 * The board implements these two hooks (and checks at compile time that its objects fit).
 */
static constexpr size_t SEMAPHORE_STORAGE_BYTES = 64;
Semaphore *construct_semaphore(void *storage, size_t size);
BinarySemaphore *construct_binary_semaphore(void *storage, size_t size, bool initial_state);

} // namespace ZV_HAL

// The semaphore system code embeds in its objects.
class HAL_Semaphore final : public ZV_HAL::Semaphore {
public:
    HAL_Semaphore();
    ~HAL_Semaphore() override;

    bool take(uint32_t timeout_ms) override { return _impl->take(timeout_ms); }
    bool take_nonblocking() override { return _impl->take_nonblocking(); }
    void take_blocking() override { _impl->take_blocking(); }
    bool give() override { return _impl->give(); }

    // The board's object behind it.
    ZV_HAL::Semaphore *impl() const { return _impl; }

private:
    alignas(8) uint8_t _storage[ZV_HAL::SEMAPHORE_STORAGE_BYTES];
    ZV_HAL::Semaphore *_impl;
};

class HAL_BinarySemaphore final : public ZV_HAL::BinarySemaphore {
public:
    explicit HAL_BinarySemaphore(bool initial_state = false);
    ~HAL_BinarySemaphore() override;

    bool wait(uint32_t timeout_us) override { return _impl->wait(timeout_us); }
    bool wait_blocking() override { return _impl->wait_blocking(); }
    bool wait_nonblocking() override { return _impl->wait_nonblocking(); }
    void signal() override { _impl->signal(); }
    void signal_ISR() override { _impl->signal_ISR(); }

    ZV_HAL::BinarySemaphore *impl() const { return _impl; }

private:
    alignas(8) uint8_t _storage[ZV_HAL::SEMAPHORE_STORAGE_BYTES];
    ZV_HAL::BinarySemaphore *_impl;
};

/*
 * Holds a semaphore for the lifetime of a scope. From the main thread the caller's line is
 * kept in the persistent record while it waits, so a stall can be traced to the lock.
 */
class WithSemaphore {
public:
    WithSemaphore(ZV_HAL::Semaphore *mtx, uint32_t line);
    WithSemaphore(ZV_HAL::Semaphore &mtx, uint32_t line);
    ~WithSemaphore();

    WithSemaphore(const WithSemaphore &) = delete;
    WithSemaphore &operator=(const WithSemaphore &) = delete;

private:
    ZV_HAL::Semaphore &_mtx;
};

#define ZV_JOIN_INNER(a, b) a##b
#define ZV_JOIN(a, b) ZV_JOIN_INNER(a, b)
#define WITH_SEMAPHORE(sem) WithSemaphore ZV_JOIN(_getsem, __COUNTER__)(sem, __LINE__)
