// Host time to take one navigation solution (NAV-PVT with its NAV-DOP) from the port into the
// solution record: the front end's update with the u-blox driver's parsing.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/param/ZV_Param.h"
#include "sensors/gps/ZV_GPS.h"
#include "tests/gps/support/memory_port.h"
#include "tests/gps/support/ubx_frames.h"
#include "tests/hal/support/test_hal.h"

namespace {

void set(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *p = ZV_Param::find(name, &type);
    if (p != nullptr) {
        p->set_float(value, type);
    }
}

void BM_ParseNavigationSolution(benchmark::State &bench)
{
    test_hal::reset();
    test_hal::state().now_us = 10000000;
    gps_test::MemoryPort port;
    ZV_GPS gps;
    const ZV_Param::Info root[] = {ZV_ROOT_GROUP("GPS", 125, gps, ZV_GPS), ZV_ROOT_END};
    ZV_Param loader(root);
    set("GPS_AUTO_CONFIG", 0);
    gps.init(&port, nullptr);
    while (gps.get_backend(0) == nullptr) {
        port.feed(gps_test::nav_dop(1, 100, 100));
        test_hal::state().now_us += 100000;
        gps.update();
    }

    // One epoch's bytes each, made beforehand so that only the taking in is timed.
    struct Epoch {
        std::vector<uint8_t> bytes;
        int32_t lat;
    };
    std::vector<Epoch> epochs(1000);
    gps_test::PvtFields f;
    for (Epoch &e : epochs) {
        f.itow_ms += 200;
        f.lat += 1;
        e.bytes = gps_test::nav_pvt(f);
        const std::vector<uint8_t> dop = gps_test::nav_dop(f.itow_ms, 90, 120);
        e.bytes.insert(e.bytes.end(), dop.begin(), dop.end());
        e.lat = f.lat;
    }

    int64_t solutions = 0;
    size_t next = 0;
    for (auto _ : bench) {
        const Epoch &e = epochs[next];
        next = (next + 1) % epochs.size();
        port.feed(e.bytes);
        test_hal::state().now_us += 200000;
        gps.update();
        solutions += gps.get_state(0).location.lat == e.lat ? 1 : 0;
    }
    if (solutions != int64_t(bench.iterations())) {
        bench.SkipWithError("a solution was not taken in");
    }
    // Seconds per solution, printed with its prefix (us).
    bench.counters["per_solution"] =
        benchmark::Counter(double(solutions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseNavigationSolution);

} // namespace

BENCHMARK_MAIN();
