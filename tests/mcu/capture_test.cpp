// Input capture on the simulated chip: the world's level runs come back as the counter values
// of their falling and rising edges, one interrupt per pulse, in order, with the counter's
// 16-bit wrap.
#include <gtest/gtest.h>

#include <vector>

#include "platform/mcu/capture.h"
#include "platform/mcu/sim/capture_sim.h"
#include "tests/mcu/mcu_test_support.h"

namespace {

constexpr uint8_t TIM = 3;
constexpr uint8_t CH = 1;

struct Pulse {
    uint16_t falling;
    uint16_t rising;
};

void record(void *arg, uint16_t falling, uint16_t rising, bool overcapture)
{
    static_cast<std::vector<Pulse> *>(arg)->push_back({falling, rising});
}

TEST(Capture, PulsesComeBackAsEdgeCounts)
{
    mcu_test::StateDir dir;
    mcu_test::power_up(dir.path);
    std::vector<Pulse> got;
    mcu_test::run([&] {
        mcu::capture::Config config;
        ASSERT_TRUE(mcu::capture::start(TIM, CH, config, record, &got));
        mcu::sim::set_capture_input_idle(TIM, CH, true);
        // High 1000 us, low 300, high 1200, low 300, then high: two pulses.
        const mcu::sim::LevelRun runs[] = {
            {true, 1000000}, {false, 300000}, {true, 1200000}, {false, 300000}, {true, 70000000}};
        const uint64_t t0 = zk::now_us64();
        mcu::sim::drive_capture_input(TIM, CH, runs, 5);
        zk::sleep_us(5000);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(uint16_t(got[0].rising - got[0].falling), 300);
        EXPECT_EQ(uint16_t(got[1].falling - got[0].rising), 1200);
        EXPECT_EQ(uint16_t(got[1].rising - got[1].falling), 300);
        EXPECT_EQ(got[0].falling, uint16_t(t0 + 1000));
        // After a quiet line longer than the 16-bit count, the next pulse is still exact.
        const mcu::sim::LevelRun pulse[] = {{false, 500000}, {true, 1000000}};
        zk::sleep_us(70000);
        mcu::sim::drive_capture_input(TIM, CH, pulse, 2);
        zk::sleep_us(5000);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(uint16_t(got[2].rising - got[2].falling), 500);
        // Stopped, nothing is captured; the line still moves on.
        mcu::capture::stop(TIM, CH);
        mcu::sim::drive_capture_input(TIM, CH, pulse, 2);
        zk::sleep_us(5000);
        EXPECT_EQ(got.size(), 3u);
        EXPECT_EQ(mcu::sim::capture_input_queued_ns(TIM, CH), 0u);
    });
    EXPECT_FALSE(mcu::capture::start(15, 0, mcu::capture::Config(), record, &got)) << "no timer 15";
    EXPECT_FALSE(mcu::capture::start(TIM, 4, mcu::capture::Config(), record, &got)) << "four channels";
}

} // namespace
