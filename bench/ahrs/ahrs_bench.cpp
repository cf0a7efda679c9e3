// Microseconds of host time per AHRS update: the direction-cosine step with compass and GPS
// corrections, the trig values and the published estimate.

#include <benchmark/benchmark.h>

#include "estimation/ahrs/ZV_AHRS.h"
#include "tests/ahrs/ahrs_sim.h"
#include "tests/hal/support/test_hal.h"

namespace {

void BM_AhrsUpdate(benchmark::State &state)
{
    test_hal::reset();
    ahrs_test::SimSensors sim;
    sim.fix = 3;
    sim.location = Location(475000000, 82500000, 43000, Location::AltFrame::ABSOLUTE);
    sim.set_attitude_deg(5, -3, 40);
    sim.body_rate = Vector3f(0.0f, 0.0f, 0.5f);
    ZV_AHRS ahrs;
    ahrs.set_sensors(&sim);
    ahrs.init();
    sim.sample();
    ahrs.reset();
    uint32_t steps = 0;
    for (auto _ : state) {
        sim.step();
        if (++steps % 10 == 0) {
            sim.fix_ms = ZV_HAL::millis();
        }
        ahrs.update(true);
        benchmark::DoNotOptimize(ahrs.get_yaw());
    }
}
// The figure includes the synthetic world's step, a small part of it.
BENCHMARK(BM_AhrsUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
