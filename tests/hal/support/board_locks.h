#pragma once

// The lock constructors of a test hardware record (a board with a kernel brings its own), over
// test_hal::board_hooks. Included by exactly one source of each test program.

#include "tests/hal/support/hal_doubles.h"

namespace ZV_HAL {

Semaphore *construct_semaphore(void *storage, size_t)
{
    return test_hal::board_hooks.make_lock(storage);
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t, bool initial_state)
{
    return test_hal::construct_flag(storage, initial_state);
}

} // namespace ZV_HAL
