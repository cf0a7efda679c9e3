// Sustained logging on the card with every log bit set (and the IMU batch sampler on), the
// unit tracking a circling vehicle in AUTO: log bytes per kernel second, the records dropped,
// and the host CPU time the logging costs per kernel second, as the difference to the same
// run without a logger backend. That cost includes the card's model and its SPI bus, which
// the logger's writes drive. The vehicle is one static object, so each run is a child process.
#include <benchmark/benchmark.h>

#include <math.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "link/logger/ZV_Logger_Backend.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint32_t WARM_UP_MS = 15000;
constexpr uint32_t WINDOW_MS = 60000;
constexpr uint32_t REPORT_MS = 200;

struct Figures {
    bool ok = false;
    double kernel_s = 0;
    double cpu_s = 0;
    double log_bytes = 0;
    double dropped = 0;
};

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void circle(VehicleWorld &w, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += REPORT_MS) {
        const float a = float(w.now_us() % 60000000u) * 1e-6f * 2.0f * float(M_PI) / 60.0f;
        w.report_position(w.target, 300.0f * cosf(a), 300.0f * sinf(a), 100.0f);
        if (t % 1000 == 0) {
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            w.send_heartbeat(w.target, MAV_TYPE_FIXED_WING);
            w.gcs.clear();
        }
        w.sleep_ms(REPORT_MS);
    }
}

// The log's size so far and the records its backend dropped.
void log_state(VehicleWorld &w, double &bytes, double &dropped)
{
    ZV_Logger &logger = w.vehicle().logger;
    uint32_t size = 0, utc = 0;
    if (logger.get_num_logs() != 0) {
        logger.get_log_info(logger.get_num_logs(), size, utc);
    }
    bytes = size;
    dropped = logger.backend(0) != nullptr ? logger.backend(0)->num_dropped() : 0;
}

Figures measure(const char *defaults)
{
    int fds[2];
    Figures f;
    if (pipe(fds) != 0) {
        return f;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Figures out;
        const int code = run_vehicle_world(
            [&](VehicleWorld &w) {
                if (!w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000)) {
                    return;
                }
                circle(w, WARM_UP_MS);
                double bytes0, dropped0;
                log_state(w, bytes0, dropped0);
                const uint64_t t0 = w.now_us();
                const double cpu0 = cpu_seconds();
                circle(w, WINDOW_MS);
                log_state(w, out.log_bytes, out.dropped);
                out.cpu_s = cpu_seconds() - cpu0;
                out.kernel_s = double(w.now_us() - t0) * 1e-6;
                out.log_bytes -= bytes0;
                out.dropped -= dropped0;
                out.ok = true;
            },
            defaults, uint64_t(WARM_UP_MS + WINDOW_MS + 60000) * 1000u);
        out.ok = out.ok && code == 0;
        const ssize_t n = write(fds[1], &out, sizeof(out));
        _exit(n == ssize_t(sizeof(out)) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &f, sizeof(f)) != ssize_t(sizeof(f))) {
            f.ok = false;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return f;
}

void BM_LoggingEveryBit(benchmark::State &state)
{
    for (auto _ : state) {
        const Figures logged = measure("LOG_BITMASK -1\nINS_LOG_BAT_MASK 1\n");
        const Figures quiet = measure("LOG_BACKEND_TYPE 0\n");
        if (!logged.ok || !quiet.ok) {
            state.SkipWithError("a run did not reach its end");
            return;
        }
        const double cpu_logged = logged.cpu_s / logged.kernel_s;
        const double cpu_quiet = quiet.cpu_s / quiet.kernel_s;
        state.counters["log_bytes_per_kernel_s"] = logged.log_bytes / logged.kernel_s;
        state.counters["dropped_per_kernel_s"] = logged.dropped / logged.kernel_s;
        state.counters["logging_host_cpu_ms_per_kernel_s"] = (cpu_logged - cpu_quiet) * 1e3;
        state.counters["host_cpu_ms_per_kernel_s_logging"] = cpu_logged * 1e3;
        state.counters["host_cpu_ms_per_kernel_s_no_logger"] = cpu_quiet * 1e3;
        printf("logging every bit: %.0f log bytes per kernel second, %.1f records dropped per kernel second; "
               "host CPU %.2f ms per kernel second (%.2f with the logger, %.2f without)\n",
               logged.log_bytes / logged.kernel_s, logged.dropped / logged.kernel_s, (cpu_logged - cpu_quiet) * 1e3,
               cpu_logged * 1e3, cpu_quiet * 1e3);
    }
}

} // namespace

BENCHMARK(BM_LoggingEveryBit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
