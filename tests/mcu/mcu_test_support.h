// Shared by the chip model's tests: a state folder per test and lock-step kernel runs.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace mcu_test {

struct StateDir {
    std::string path;
    StateDir()
    {
        char name[] = "/tmp/zv-mcu-XXXXXX";
        path = mkdtemp(name);
    }
    ~StateDir() { std::filesystem::remove_all(path); }
};

// Powers the chip up; a failure fails the test.
inline void power_up(const std::string &dir)
{
    std::string error;
    ASSERT_TRUE(mcu::sim::init(dir, error)) << error;
}

inline void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Runs body as the main thread in lock-step; the run ends when body returns, when something
// stops it, or after duration_us of kernel time. Returns the stop code.
inline int run(std::function<void()> body, uint64_t duration_us = 0)
{
    std::function<void()> main = [&] {
        body();
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = duration_us;
    return zk::host::run(config, call_function, &main, 64 * 1024, 100);
}

// Starts a thread running fn; fn must outlive it.
inline zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio = 90)
{
    return zk::thread_create(name, 64 * 1024, prio, call_function, &fn);
}

// A loopback port nobody listens on right now.
inline uint16_t free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace mcu_test
