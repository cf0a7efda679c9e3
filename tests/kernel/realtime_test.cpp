// Real-time mode: kernel time follows the host clock, scaled by the speed-up.
#include <gtest/gtest.h>

#include <time.h>

#include "tests/kernel/kernel_session.h"

namespace {

// Measures one kernel sleep in real-time mode on two clocks, the kernel's own and the host's
// monotonic one in milliseconds. The main thread leaves both figures in captured locals, which are
// checked after the run has returned.
double host_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

TEST(RealTime, SleepTakesItsTimeOnTheHostClock)
{
    struct Row {
        double speedup;
        uint32_t sleep_us;
        double host_ms;
    };
    for (const Row &r : {Row{1.0, 20000, 20.0}, Row{10.0, 100000, 10.0}}) {
        kt::Session s;
        s.cfg.mode = zk::host::Mode::REALTIME;
        s.cfg.speedup = r.speedup;
        double elapsed = 0;
        uint64_t kernel_elapsed = 0;
        s.run([&] {
            double t0 = host_ms();
            // The kernel readings sit inside the host ones, so the host interval covers the whole
            // sleep: 100000 µs at speed-up 10 is 10 ms there.
            uint64_t k0 = zk::now_us64();
            zk::sleep_us(r.sleep_us);
            kernel_elapsed = zk::now_us64() - k0;
            elapsed = host_ms() - t0;
        });
        // Loose: a loaded machine may oversleep, never undersleep.
        EXPECT_GE(kernel_elapsed, r.sleep_us) << r.speedup;
        EXPECT_GE(elapsed, r.host_ms * 0.95) << r.speedup;
        EXPECT_LT(elapsed, r.host_ms + 200.0) << r.speedup;
    }
}

} // namespace
