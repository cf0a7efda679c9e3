// Host time of one full filter update (intake, prediction, heading, velocity, position and
// height fusion, output predictor) with one and with two lanes on a resting unit that uses
// GPS and compass, at main-loop rates (SCHED_LOOP_RATE) 50 and 400 Hz, and its share of the
// loop period.

#include <benchmark/benchmark.h>

#include <chrono>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"

namespace {

constexpr float G = 9.80665f;

void full_update(benchmark::State &state, uint16_t rate_hz, uint8_t lanes)
{
    ekf_test::DalFeeder feeder;
    feeder.loop_rate_hz = rate_hz;
    feeder.two_imus = lanes == 2;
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
    double update_us = 0.0;
    uint64_t updates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        ekf.UpdateFilter();
        update_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        updates++;
    }
    const double period_us = 1e6 / rate_hz;
    state.counters["lanes"] = ekf.activeCores();
    state.counters["aiding_mode"] = ekf.core(0)->aidingMode();
    state.counters["loop_period_us"] = period_us;
    state.counters["loop_share_pct"] = updates > 0 ? 100.0 * update_us / double(updates) / period_us : 0.0;
}

void BM_FullUpdate_50Hz(benchmark::State &state) { full_update(state, 50, uint8_t(state.range(0))); }
void BM_FullUpdate_400Hz(benchmark::State &state) { full_update(state, 400, uint8_t(state.range(0))); }
BENCHMARK(BM_FullUpdate_50Hz)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullUpdate_400Hz)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
