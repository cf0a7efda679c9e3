// Lock-step kernel runs for the board's tests: the body runs as the board's main thread.
#pragma once

#include <functional>

#include "tests/board/support/main_thread.h"

namespace board_test {

// Runs body as the main thread at the main loop's priority; the run ends when it returns.
inline int run(std::function<void()> body, uint64_t duration_us = 0)
{
    return board_main::run(body, 16 * 1024, duration_us);
}

// A thread running fn, which must outlive it.
inline zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return board_main::spawn(name, fn, prio, 8 * 1024);
}

inline uint64_t now_us()
{
    return zk::now_us64();
}

} // namespace board_test
