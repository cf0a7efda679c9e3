/*
 * Forwards semaphore objects to board objects built in their own storage, and gives scoped locking
 * that takes in the constructor and releases in the destructor.
 */
#include "core/hal/Semaphores.h"

#include "core/hal/system.h"

HAL_Semaphore::HAL_Semaphore() : _impl(ZV_HAL::construct_semaphore(_storage, sizeof(_storage))) {}

HAL_Semaphore::~HAL_Semaphore()
{
    // The object lives inside _storage, so it is destroyed in place; delete would try to free
    // memory that is no heap block.
    _impl->~Semaphore();
}

HAL_BinarySemaphore::HAL_BinarySemaphore(bool initial_state)
    : ZV_HAL::BinarySemaphore(initial_state),
      _impl(ZV_HAL::construct_binary_semaphore(_storage, sizeof(_storage), initial_state))
{
}

HAL_BinarySemaphore::~HAL_BinarySemaphore()
{
    _impl->~BinarySemaphore();
}

WithSemaphore::WithSemaphore(ZV_HAL::Semaphore *mtx, uint32_t line) : WithSemaphore(*mtx, line) {}

WithSemaphore::WithSemaphore(ZV_HAL::Semaphore &mtx, uint32_t line) : _mtx(mtx)
{
    const bool in_main = ZV_HAL::in_main_thread();
    if (in_main) {
        ZV_HAL::set_persistent_sem_line(uint16_t(line));
    }
    _mtx.take_blocking();
    // Cleared once the lock is held, so a recorded line means the main thread is still waiting.
    if (in_main) {
        ZV_HAL::set_persistent_sem_line(0);
    }
}

WithSemaphore::~WithSemaphore()
{
    _mtx.give();
}
