// Lock-step kernel runs for the board's tests: the body runs as the board's main thread.
#pragma once

#include <functional>

#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"

namespace board_test {

inline void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Runs body as the main thread at the main loop's priority; the run ends when it returns.
inline int run(std::function<void()> body, uint64_t duration_us = 0)
{
    std::function<void()> main = [&] {
        set_main_thread_to_self();
        body();
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = duration_us;
    return zk::host::run(config, call_function, &main, 16 * 1024, ChibiOS::PRIO_MAIN);
}

// A thread running fn, which must outlive it.
inline zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return zk::thread_create(name, 8 * 1024, prio, call_function, &fn);
}

inline uint64_t now_us()
{
    return zk::now_us64();
}

} // namespace board_test
