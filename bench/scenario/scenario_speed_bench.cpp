// Lock-step speed of the whole firmware with the world around it: kernel seconds per host
// second, from power-on with the vehicle circling, at the main loop rate the build names
// (SCHED_LOOP_RATE). The vehicle is one static object per process, so the figure comes from
// one run, and each loop rate is a program of its own.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/scenario/support/unit_scenario.h"

namespace {

constexpr double KERNEL_SECONDS = 30;
#ifndef LOOP_RATE_HZ
#define LOOP_RATE_HZ 50
#endif

void BM_FirmwareWithWorld(benchmark::State &state)
{
    for (auto _ : state) {
        zavik::world::ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", KERNEL_SECONDS);
        settings.defaults = "SCHED_LOOP_RATE " + std::to_string(LOOP_RATE_HZ) + "\n";
        zavik::world::Scenario s(settings);
        const int code = scenario::run_unit(s);
        if (code != 0) {
            state.SkipWithError("the run did not reach its end");
        }
        state.counters["kernel_s_per_host_s"] = s.speed();
        state.counters["loop_rate_hz"] = LOOP_RATE_HZ;
        state.counters["world_steps"] = double(s.world().steps());
    }
}

} // namespace

BENCHMARK(BM_FirmwareWithWorld)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
