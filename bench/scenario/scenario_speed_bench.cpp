// Lock-step speed of the whole firmware with the world around it: kernel seconds per host
// second, from power-on with the vehicle circling. The vehicle is one static object per
// process, so the figure comes from one run.
#include <benchmark/benchmark.h>

#include "tests/scenario/support/unit_scenario.h"

namespace {

constexpr double KERNEL_SECONDS = 30;

void BM_FirmwareWithWorld(benchmark::State &state)
{
    for (auto _ : state) {
        zavik::world::Scenario s(scenario::unit_settings("circle:300,100,20", KERNEL_SECONDS));
        const int code = scenario::run_unit(s);
        if (code != 0) {
            state.SkipWithError("the run did not reach its end");
        }
        state.counters["kernel_s_per_host_s"] = s.speed();
        state.counters["world_steps"] = double(s.world().steps());
    }
}

} // namespace

BENCHMARK(BM_FirmwareWithWorld)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
