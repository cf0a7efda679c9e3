// Lock-step kernel runs for the frame's tests: the body runs as the board's main thread, and
// tasks use up kernel time on purpose.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/frame/ZV_Scheduler.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"
#include "tests/board/support/main_thread.h"
#include "tests/hal/support/hal_doubles.h"

namespace frame_test {

using board_main::call_function;

// Runs body as the main thread at the main loop's priority; the run ends when it returns or
// after duration_us of kernel time (0: no limit). Returns the kernel's stop code.
inline int run(std::function<void()> body, uint64_t duration_us = 0)
{
    return board_main::run(body, 64 * 1024, duration_us);
}

// Runs body in a child process (for what happens once per process: the board's reset cause,
// the vehicle object); its failures fail the calling test.
inline void in_child(const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed (messages above)";
}

// The storage image in RAM, so that a start-up needs no flash erase (which takes modelled time).
using RamStorage = test_hal::RamStorage;

inline void install_ram_storage()
{
    static RamStorage ram_storage;
    ZV_HAL::get_HAL_mutable().storage = &ram_storage;
}

inline uint64_t now_us()
{
    return zk::now_us64();
}

// A task that takes consume_us of kernel time and notes the tick of each run.
struct Probe {
    explicit Probe(std::string n = "", uint32_t consume = 0) : name(std::move(n)), consume_us(consume) {}

    std::string name;
    uint32_t consume_us = 0;
    std::vector<uint32_t> run_ticks;
    // Time left of its budget when it started.
    uint16_t available_at_start = 0;
    std::vector<std::string> *order = nullptr;

    void run()
    {
        ZV_Scheduler *s = ZV::scheduler();
        run_ticks.push_back(s != nullptr ? s->ticks32() : 0);
        available_at_start = s != nullptr ? s->time_available_usec() : 0;
        if (order != nullptr) {
            order->push_back(name);
        }
        if (consume_us != 0) {
            zk::host::consume_us(consume_us);
        }
    }

    ZV_Scheduler::Task task(float rate_hz, uint16_t budget_us, uint8_t priority)
    {
        return ZV_Scheduler::Task{FUNCTOR_BIND(this, &Probe::run, void), name.c_str(), rate_hz, budget_us, priority};
    }
};

} // namespace frame_test
