// Host time of one full filter update (intake, prediction, heading, velocity, position and
// height fusion, output predictor) of one lane on a resting unit that uses GPS and compass,
// at main-loop rates 50 and 400 Hz, and its share of the loop period.

#include <benchmark/benchmark.h>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"

namespace {

constexpr float G = 9.80665f;

void full_update(benchmark::State &state, uint16_t rate_hz)
{
    ekf_test::DalFeeder feeder;
    feeder.loop_rate_hz = rate_hz;
    ekf_test::DalFeeder::Gps gps;
    VodUVA3 ekf;
    Matrix3f body_to_ned;
    body_to_ned.from_euler(0.05f, -0.03f, 0.5f);
    const float dt = 1.0f / rate_hz;
    double t = 0.0;
    bool started = false;
    auto frame = [&]() {
        t += dt;
        const uint64_t us = uint64_t(llround(t * 1e6));
        feeder.frame(us, Vector3f(), body_to_ned.mul_transpose(Vector3f(0.0f, 0.0f, -G)) * dt, dt);
        feeder.compass(us, body_to_ned, Vector3f(200.0f, 30.0f, 400.0f), atan2f(30.0f, 200.0f));
        feeder.gps(uint32_t(llround(floor(t * 5.0) * 200.0)), gps);
    };
    // Started and using GPS before the timing begins.
    while (t < 60.0) {
        frame();
        if (!started) {
            started = ekf.InitialiseFilter();
        } else {
            ekf.UpdateFilter();
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        frame();
        state.ResumeTiming();
        ekf.UpdateFilter();
    }
    state.counters["aiding_mode"] = ekf.core(0)->aidingMode();
    state.counters["loop_period_us"] = 1e6 / rate_hz;
}

void BM_FullUpdate_50Hz(benchmark::State &state) { full_update(state, 50); }
void BM_FullUpdate_400Hz(benchmark::State &state) { full_update(state, 400); }
BENCHMARK(BM_FullUpdate_50Hz)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullUpdate_400Hz)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
