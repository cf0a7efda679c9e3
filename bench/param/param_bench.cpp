/*
 * Measures the parameter system on a synthetic tree: lookup by name, a walk over all parameters,
 * and flash erases caused by saving. The benchmarks share one set of static tables, which build()
 * fills on its first call and leaves alone afterwards. The save benchmark also swaps in a
 * simulated board for its run and removes it at the end.
 */
#include <stdio.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "tests/param/support/param_test_hal.h"

namespace {

// A tree about the size of the vehicle's: 20 groups of 40 members, a fifth of them vectors.
constexpr int GROUPS = 20;
constexpr int MEMBERS = 40;

struct Group {
    ZV_Float f[MEMBERS];
    ZV_Vector3f v[MEMBERS / 5];
};

Group groups[GROUPS];
ZV_Int16 format_version;
// One entry for each of the 40 floats and 8 vectors, plus the end marker: 49.
ZV_Param::GroupInfo table[MEMBERS + MEMBERS / 5 + 1];
char names[MEMBERS + MEMBERS / 5][8];
char prefixes[GROUPS][8];
ZV_Param::Info root[GROUPS + 2];
std::vector<std::string> all_names;

// Names and tables live at namespace scope because the entries keep pointers to them. A non-empty
// all_names marks the work as done.
void build()
{
    if (!all_names.empty()) {
        return;
    }
    // Offsets are taken from the first group, and since all groups have the same layout one table
    // serves all 20.
    const uint8_t *base = reinterpret_cast<const uint8_t *>(&groups[0]);
    int n = 0;
    for (int i = 0; i < MEMBERS; i++, n++) {
        snprintf(names[n], sizeof(names[n]), "F%02d", i);
        table[n] = ZV_Param::GroupInfo{names[n], uint32_t(reinterpret_cast<const uint8_t *>(&groups[0].f[i]) - base),
                                       ZV_Param::ParamDefault(1.0f), 0, uint8_t(n + 1), ZV_PARAM_FLOAT};
    }
    for (int i = 0; i < MEMBERS / 5; i++, n++) {
        snprintf(names[n], sizeof(names[n]), "V%02d", i);
        // n runs on from the float loop, so the vectors get numbers 41 to 48 and clash with no
        // float.
        table[n] = ZV_Param::GroupInfo{names[n], uint32_t(reinterpret_cast<const uint8_t *>(&groups[0].v[i]) - base),
                                       ZV_Param::ParamDefault(0.0f), 0, uint8_t(n + 1), ZV_PARAM_VECTOR3F};
    }
    table[n] = ZV_GROUPEND;
    root[0] = ZV_Param::Info{"FORMAT_VERSION", &format_version, ZV_Param::ParamDefault(0.0f), 0, 0, ZV_PARAM_INT16};
    for (int g = 0; g < GROUPS; g++) {
        snprintf(prefixes[g], sizeof(prefixes[g]), "GRP%02d_", g);
        // Groups take the numbers 10 to 29, clear of the 0 used by FORMAT_VERSION.
        root[g + 1] = ZV_Param::Info{prefixes[g], &groups[g], ZV_Param::ParamDefault(table), 0, uint16_t(10 + g),
                                     ZV_PARAM_GROUP};
    }
    root[GROUPS + 1] = ZV_ROOT_END;
    static ZV_Param loader(root);
    ZV_Param::ParamToken token{};
    zv_var_type type;
    for (ZV_Param *ap = ZV_Param::first(&token, &type); ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
        char name[ZV_MAX_NAME_SIZE + 1];
        ap->copy_name_token(token, name, sizeof(name), true);
        all_names.push_back(name);
    }
}

void BM_FindByName(benchmark::State &state)
{
    build();
    std::mt19937 rng(1);
    zv_var_type type;
    for (auto _ : state) {
        // The random draw is timed together with the lookup.
        benchmark::DoNotOptimize(ZV_Param::find(all_names[rng() % all_names.size()].c_str(), &type));
    }
    state.counters["parameters"] = double(all_names.size());
}
BENCHMARK(BM_FindByName)->Unit(benchmark::kMicrosecond);

void BM_FullIteration(benchmark::State &state)
{
    build();
    for (auto _ : state) {
        ZV_Param::ParamToken token{};
        zv_var_type type;
        unsigned n = 0;
        for (ZV_Param *ap = ZV_Param::first(&token, &type); ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
            n++;
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FullIteration)->Unit(benchmark::kMicrosecond);

// 10,000 saves of random parameters to the flash image, one line written per save.
void BM_FlashErasesPer10000Saves(benchmark::State &state)
{
    build();
    double erases = 0;
    for (auto _ : state) {
        param_test::Board board;
        param_test::use_board(&board);
        ZV_Param::setup();
        ZV_Param::load_all();
        std::mt19937 rng(2);
        // Read after setup() and load_all(), so erases made by those two are left out of the
        // figure.
        const uint64_t before = board.flash.erases;
        for (int i = 0; i < 10000; i++) {
            Group &g = groups[rng() % GROUPS];
            g.f[rng() % MEMBERS].set_and_save(float(rng() % 1000));
            // The I/O step and the drain follow each save, so one save is dealt with before the
            // next is made.
            param_test::run_io();
            board.drain();
        }
        erases = double(board.flash.erases - before);
        // The board is local to this pass, so it is unhooked before it is destroyed.
        param_test::use_board(nullptr);
    }
    state.counters["erases_per_10000_saves"] = erases;
}
// One pass already holds 10,000 saves, and the result is the erase counter rather than the time.
BENCHMARK(BM_FlashErasesPer10000Saves)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
