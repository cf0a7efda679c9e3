// Lock-step kernel runs in which a test body is the board's main thread.
#pragma once

#include <stdint.h>

#include <functional>

#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"

namespace board_main {

// Thread entry for a std::function<void()> passed as the argument.
inline void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Runs body as the main thread at the main loop's priority on a stack of stack_bytes; the run
// ends when body returns or after duration_us of kernel time (0: no limit). Returns the
// kernel's stop code.
inline int run(const std::function<void()> &body, uint32_t stack_bytes, uint64_t duration_us = 0)
{
    std::function<void()> main = [&] {
        set_main_thread_to_self();
        body();
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = duration_us;
    return zk::host::run(config, call_function, &main, stack_bytes, ChibiOS::PRIO_MAIN);
}

// A thread running fn, which must outlive it.
inline zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio, uint32_t stack_bytes)
{
    return zk::thread_create(name, stack_bytes, prio, call_function, &fn);
}

} // namespace board_main
