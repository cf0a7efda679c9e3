// A kernel run for a test: the body is the main thread, spawned threads are lambdas, and a
// log of short notes shows the order things happened in.
#pragma once

#include <deque>
#include <functional>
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

} // namespace kt
