// A kernel run for a test: the body is the main thread, spawned threads are lambdas, and a
// log of short notes shows the order things happened in.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <ostream>
#include <string>

#include "platform/kernel/host/host_kernel.h"

namespace kt {

using Body = std::function<void()>;

class Session {
public:
    zk::host::Config cfg;
    std::string log;

    void note(const std::string &s)
    {
        if (!log.empty())
            log += ' ';
        log += s;
    }
    // A note stamped with the kernel time in µs.
    void note_at(const std::string &s) { note(s + "@" + std::to_string(zk::now_us64())); }

    zk::Thread *spawn(const char *name, zk::prio_t prio, Body body, size_t stack = 2048)
    {
        _bodies.push_back(std::move(body));
        return zk::thread_create(name, stack, prio, &call, &_bodies.back());
    }

    // Runs body as the main thread; the run stops when it returns unless keep_running.
    int run(Body body, zk::prio_t prio = 100, bool keep_running = false)
    {
        _main = std::move(body);
        _keep_running = keep_running;
        return zk::host::run(cfg, &call_main, this, 4096, prio);
    }

private:
    static void call(void *p) { (*static_cast<Body *>(p))(); }
    static void call_main(void *p)
    {
        Session *s = static_cast<Session *>(p);
        s->_main();
        if (!s->_keep_running)
            zk::host::stop(0);
    }

    Body _main;
    bool _keep_running = false;
    std::deque<Body> _bodies;
};

// One scripted run of a table: its name, the main thread's body and the notes it leaves.
struct Case {
    const char *name;
    void (*body)(Session &s);
    const char *expected;
};

// Shown by name in test output.
inline void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The case's name as the test's.
inline std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// Runs the case's body as the main thread of s: the run ends cleanly with the case's notes.
inline void expect_notes(Session &s, const Case &c)
{
    EXPECT_EQ(s.run([&] { c.body(s); }), 0);
    EXPECT_EQ(s.log, c.expected);
}

// Uses n bytes of the calling thread's stack.
__attribute__((noinline)) inline void use_stack(size_t n)
{
    volatile uint8_t *buf = static_cast<volatile uint8_t *>(__builtin_alloca(n));
    for (size_t i = 0; i < n; i++)
        buf[i] = uint8_t(i);
}

} // namespace kt
