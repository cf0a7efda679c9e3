/*
 * Times three pieces of the core math: bearing and distance between two locations, a vector turned
 * by a quaternion, and a vector turned by a fixed rotation. Inputs are built before each timed
 * loop, and DoNotOptimize keeps the compiler from dropping results that nothing else reads.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/math/Location.h"
#include "core/math/quaternion.h"

// The tracking geometry computes one bearing and one distance per pass.
static void BM_LocationBearingAndDistance(benchmark::State &state)
{
    std::vector<Location> targets;
    for (int i = 0; i < 64; i++) {
        targets.emplace_back(473977000 + i * 1234, 85456000 - i * 4321, 50000, Location::AltFrame::ABSOLUTE);
    }
    const Location own(473970000, 85450000, 40000, Location::AltFrame::ABSOLUTE);
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index, so 63 is followed by 0; it must stay one less than the number
        // of targets, a power of two.
        const Location &t = targets[i++ & 63];
        benchmark::DoNotOptimize(own.get_bearing(t));
        benchmark::DoNotOptimize(own.get_distance(t));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LocationBearingAndDistance);

static void BM_QuaternionRotateVector(benchmark::State &state)
{
    Quaternion q;
    q.from_euler(0.1f, -0.4f, 2.0f);
    Vector3f v(1.0f, 2.0f, 3.0f);
    for (auto _ : state) {
        // Each result is the next input, so the passes form a chain.
        v = q * v;
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QuaternionRotateVector);

static void BM_VectorFixedRotation(benchmark::State &state)
{
    Vector3f v(1.0f, 2.0f, 3.0f);
    for (auto _ : state) {
        v.rotate(ROTATION_ROLL_90_YAW_45);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_VectorFixedRotation);

BENCHMARK_MAIN();
