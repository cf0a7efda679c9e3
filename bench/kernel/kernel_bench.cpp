// Lock-step kernel speed: context switches per host second, and kernel seconds per host
// second for a system shaped like the board's (1 kHz service threads, sensor interrupts
// feeding a bus thread, a 400 Hz main loop).
#include <benchmark/benchmark.h>

#include "platform/kernel/host/host_kernel.h"

namespace {

using namespace zk;

// The thread entry below is a lambda without captures, so the benchmark's state reaches it through
// this global.
benchmark::State *bench_state;
Semaphore ping;

void ping_partner(void *)
{
    for (;;)
        ping.wait();
}

void BM_ContextSwitch(benchmark::State &state)
{
    bench_state = &state;
    host::Config cfg;
    host::run(cfg, [](void *) {
        ping = Semaphore(0);
        // Priority 150 outranks the main thread's 100, so the partner runs as soon as it is
        // signalled and gives way again when it waits.
        thread_create("partner", 1024, 150, &ping_partner, nullptr);
        // Each signal switches to the partner and back.
        for (auto _ : *bench_state)
            ping.signal();
        // The partner never returns, so the run has to be stopped explicitly.
        host::stop(0);
    }, nullptr, 4096, 100);
    state.counters["switches_per_s"] =
        benchmark::Counter(double(host::context_switch_count()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextSwitch);

struct Periodic {
    const char *name;
    prio_t prio;
    uint32_t period_us;
};

const Periodic SERVICES[] = {
    {"monitor", 183, 100000}, {"timer", 181, 1000}, {"rcin", 177, 1000},
    {"io", 58, 1000},         {"storage", 59, 1000},
};

// A binary semaphore merges signals that arrive before the bus thread wakes, while the counting
// one below keeps a pass owed for each signal.
BinarySemaphore imu_ready;
Semaphore sample_ready;
host::Event imu_event[2];
uint64_t wakes;

void periodic_thread(void *arg)
{
    const Periodic *p = static_cast<const Periodic *>(arg);
    for (;;) {
        sleep_us(p->period_us);
        now_us64();
        wakes++;
    }
}

// The argument is the IMU's index, not an address. The handler re-arms its own event, every 625 us
// (1600 Hz) for index 0 and every 1000 us (1 kHz) for index 1.
void imu_interrupt(void *arg)
{
    uintptr_t n = reinterpret_cast<uintptr_t>(arg);
    imu_ready.signal_i();
    host::schedule(imu_event[n], now_us64() + (n == 0 ? 625 : 1000), &imu_interrupt, arg);
}

void bus_thread(void *)
{
    unsigned samples = 0;
    for (;;) {
        imu_ready.wait();
        now_us64();
        host::consume_us(5);
        wakes++;
        // The two interrupts give 2600 wakes a second, so every fourth makes about 650 main loop
        // passes.
        if (++samples % 4 == 0)
            sample_ready.signal();
    }
}

void main_loop(void *)
{
    // The semaphores are globals that outlive a run, so they are reset before any thread or
    // interrupt can use them.
    imu_ready.reset(true);
    sample_ready = Semaphore(0);
    for (const Periodic &p : SERVICES)
        thread_create(p.name, 1520, p.prio, &periodic_thread, const_cast<Periodic *>(&p));
    thread_create("SPI1", 1520, 181, &bus_thread, nullptr);
    host::schedule(imu_event[0], 100, &imu_interrupt, reinterpret_cast<void *>(0));
    host::schedule(imu_event[1], 150, &imu_interrupt, reinterpret_cast<void *>(1));
    for (;;) {
        sample_ready.wait();
        now_us64();
        host::consume_us(50);
        wakes++;
    }
}

void BM_IdleishSystem(benchmark::State &state)
{
    host::Config cfg;
    // Nothing in the main loop ends the run; this limit of one kernel second does. Iterations
    // therefore equal kernel seconds, and wakes, summed over all of them, is divided by their
    // number.
    cfg.duration_us = 1000000;
    wakes = 0;
    for (auto _ : state)
        host::run(cfg, &main_loop, nullptr, 4096, 180);
    state.counters["kernel_s_per_host_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["wakes_per_kernel_s"] = double(wakes) / double(state.iterations());
    state.counters["switches_per_kernel_s"] = double(host::context_switch_count());
}
BENCHMARK(BM_IdleishSystem)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
