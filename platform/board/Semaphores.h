#pragma once

#include "core/hal/Semaphores.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// Recursive mutex with priority inheritance.
class Semaphore : public ZV_HAL::Semaphore {
public:
    Semaphore() {}

    // 0 waits for ever. Any other timeout polls every 200 us, so a waiter lends no priority
    // to the owner while it sleeps between tries.
    bool take(uint32_t timeout_ms) override;
    bool take_nonblocking() override;
    void take_blocking() override;
    bool give() override;
    // The calling thread holds it.
    bool check_owner() const;

    zk::Mutex &mutex() { return _mtx; }

private:
    zk::Mutex _mtx;
};

// A counting semaphore whose count never passes 1: signals while it is free are lost.
class BinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    // initial_state true: free, the first wait returns at once.
    explicit BinarySemaphore(bool initial_state = false);

    // 0 only tests; longer waits go in slices of at most 60 ms.
    bool wait(uint32_t timeout_us) override;
    bool wait_blocking() override;
    void signal() override;
    // From interrupt context: no switch until the handler returns.
    void signal_ISR() override;

private:
    zk::Semaphore _sem;
};

} // namespace ChibiOS
