// A full parameter download of the test tree, as a ground station sees it: kernel time from
// the list request to the last PARAM_VALUE, on the USB link and on a 57,600 bit/s telemetry
// port. The benchmark's time is that kernel time; host_us is what simulating it cost.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/gcs/support/world.h"

namespace {

struct Figures {
    uint64_t kernel_us;
    uint64_t host_us;
    uint32_t params;
};

// One download in a process of its own: the vehicle and its links are static objects.
bool measure(uint8_t link, Figures &out)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Figures f{};
        run_world([link, &f](World &w) {
            ScriptedPeer &peer = link == 0 ? w.gcs_peer : w.vehicle_peer;
            w.run_for(1100);
            const uint16_t total = uint16_t(parameter_names().size());
            const mavlink_param_request_list_t list{2, 1};
            const uint64_t start = w.now_us();
            const auto host_start = std::chrono::steady_clock::now();
            peer.send(mavlink_msg_param_request_list_encode_status, list);
            for (int i = 0; i < 3000; i++) {
                w.run_for(20);
                const auto values = peer.of(MAVLINK_MSG_ID_PARAM_VALUE);
                if (!values.empty() && mavlink_msg_param_value_get_param_index(&values.back()->msg) == total - 1) {
                    f.kernel_us = values.back()->at_us - start;
                    f.params = total;
                    break;
                }
            }
            f.host_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - host_start)
                                     .count());
        });
        const bool ok = write(fds[1], &f, sizeof(f)) == ssize_t(sizeof(f));
        _exit(ok && f.params != 0 ? 0 : 1);
    }
    close(fds[1]);
    const bool got = read(fds[0], &out, sizeof(out)) == ssize_t(sizeof(out));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ParameterDownload(benchmark::State &state)
{
    Figures f{};
    for (auto _ : state) {
        if (!measure(uint8_t(state.range(0)), f)) {
            state.SkipWithError("the download did not finish");
            return;
        }
        state.SetIterationTime(double(f.kernel_us) / 1e6);
    }
    state.counters["kernel_us"] = double(f.kernel_us);
    state.counters["host_us"] = double(f.host_us);
    state.counters["params"] = f.params;
    state.counters["kernel_us_per_param"] = double(f.kernel_us) / f.params;
}

} // namespace

BENCHMARK(BM_ParameterDownload)->ArgName("link")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
