// The controllers' gains are parameters: the parameter system names the board's services,
// which these tests never reach. Each is here only to link.
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "core/hal/HAL.h"
#include "core/hal/Semaphores.h"
#include "core/hal/system.h"

namespace {

// The service pointers are all null: code may link against hal, but a test must not reach a
// service through it.
class EmptyHAL : public ZV_HAL::HAL {
public:
    EmptyHAL()
        : HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

const EmptyHAL empty_hal;

// Grants every request at once and excludes nobody, which is enough only while a single thread
// uses it.
class NoSemaphore : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

class NoBinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    bool wait(uint32_t) override { return true; }
    bool wait_blocking() override { return true; }
    void signal() override {}
    void signal_ISR() override {}
};

} // namespace

const ZV_HAL::HAL &hal = empty_hal;

namespace ZV_HAL {

// Builds the object in the caller's storage, so nothing is allocated and the caller keeps the
// memory. Storage that is too small gives null; its alignment is not checked.
Semaphore *construct_semaphore(void *storage, size_t size)
{
    return size >= sizeof(NoSemaphore) ? new (storage) NoSemaphore() : nullptr;
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t size, bool)
{
    return size >= sizeof(NoBinarySemaphore) ? new (storage) NoBinarySemaphore() : nullptr;
}

// Prints the format string as plain text and ignores the further arguments, so a %d appears as
// written. It does not return.
void panic(const char *errormsg, ...)
{
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}

bool in_main_thread()
{
    return true;
}

void set_persistent_sem_line(uint16_t)
{
}

} // namespace ZV_HAL
