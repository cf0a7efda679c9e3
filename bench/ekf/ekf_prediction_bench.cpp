// Host time of one prediction step of one filter lane (strapdown and covariance prediction)
// at the smallest and the largest state-index limit, and the memory a lane takes.

#include <benchmark/benchmark.h>

#include "estimation/ekf/EKFGSF_yaw.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"

namespace {

void prediction_step(benchmark::State &state, bool all_states)
{
    VodUVA3 frontend;
    VodUVA3_core core(&frontend);
    core.setOnGround(false);
    core.setInhibits(!all_states, !all_states, !all_states, !all_states);
    core.states().quat.from_euler(0.1f, -0.05f, 1.0f);
    core.CovarianceInit();
    VodUVA3_core::imu_elements imu{};
    imu.delAng = Vector3f(0.001f, -0.002f, 0.003f);
    imu.delVel = Vector3f(0.01f, 0.0f, -0.1176f);
    imu.delAngDT = imu.delVelDT = 0.012f;
    for (auto _ : state) {
        core.setDelayedImu(imu);
        core.UpdateStrapdownEquationsNED();
        core.CovariancePrediction(nullptr);
        benchmark::DoNotOptimize(core.covariance()[6][6]);
    }
    state.counters["state_limit"] = core.getStateIndexLim();
}

void BM_PredictionStep_Limit9(benchmark::State &state) { prediction_step(state, false); }
void BM_PredictionStep_Limit23(benchmark::State &state) { prediction_step(state, true); }
BENCHMARK(BM_PredictionStep_Limit9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredictionStep_Limit23)->Unit(benchmark::kMicrosecond);

// Bytes per lane: the lane object, its yaw estimator and its buffers at the longest delay
// the defaults allow with a 220 ms GPS lag (IMU and output histories of 19, observation
// buffers of 7). The shared scratch matrices are counted once, apart.
void BM_LaneMemory(benchmark::State &state)
{
    const size_t imu = 19 * (sizeof(VodUVA3_core::imu_elements) + sizeof(VodUVA3_core::output_elements));
    const size_t obs = 7 * (sizeof(VodUVA3_core::gps_elements) + sizeof(VodUVA3_core::mag_elements) +
                            sizeof(VodUVA3_core::baro_elements));
    const size_t lane = sizeof(VodUVA3_core) + sizeof(EKFGSF_yaw) + imu + obs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lane);
    }
    state.counters["lane_bytes"] = double(lane);
    state.counters["core_object_bytes"] = double(sizeof(VodUVA3_core));
    state.counters["shared_scratch_bytes"] = double(3 * sizeof(NavEKF_core_common::Matrix24) + 28 * sizeof(float));
}
BENCHMARK(BM_LaneMemory)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
