// How fast an idle board runs in lock-step: the six service threads and a main loop that
// sleeps a millisecond per pass, in kernel seconds per host second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/hal/ZV_HAL.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace {

constexpr uint64_t KERNEL_SECONDS = 20;

struct IdleCallbacks : ZV_HAL::HAL::Callbacks {
    void setup() override {}
    void loop() override { hal.scheduler->delay(1); }
};

void board_main(void *arg)
{
    hal.run(0, nullptr, static_cast<IdleCallbacks *>(arg));
}

void BM_IdleBoardLockstep(benchmark::State &state)
{
    std::string error;
    if (!mcu::sim::init("", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    static IdleCallbacks callbacks;
    for (auto _ : state) {
        zk::host::Config config;
        config.mode = zk::host::Mode::LOCKSTEP;
        config.duration_us = KERNEL_SECONDS * 1000000u;
        const uint64_t switches_before = zk::host::context_switch_count();
        const auto t0 = std::chrono::steady_clock::now();
        zk::host::run(config, board_main, &callbacks, 7168, ChibiOS::PRIO_MAIN);
        const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["kernel_s_per_host_s"] = double(KERNEL_SECONDS) / host_s;
        state.counters["switches_per_kernel_s"] =
            double(zk::host::context_switch_count() - switches_before) / double(KERNEL_SECONDS);
    }
}

// The board runs once per process: set-up may only happen once.
BENCHMARK(BM_IdleBoardLockstep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
