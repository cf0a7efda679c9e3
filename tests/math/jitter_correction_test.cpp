#include <gtest/gtest.h>

#include <random>

#include "core/math/JitterCorrection.h"

namespace {

// The sender's clock runs 7 s behind ours.
constexpr uint64_t CLOCK_OFFSET_US = 7000000;
constexpr uint64_t START_US = 20000000;

struct Link {
    JitterCorrection jc{500, 100};
    // A packet sent at local time send_us arriving delay_us later; returns the estimate.
    int64_t send(uint64_t send_us, uint64_t delay_us)
    {
        return int64_t(jc.correct_offboard_timestamp_usec(send_us - CLOCK_OFFSET_US, send_us + delay_us));
    }
};

} // namespace

TEST(JitterCorrection, DelayedPacketsArePlacedAtTheirSendingTime)
{
    Link link;
    const uint64_t t0 = START_US;
    // A prompt packet sets the minimum delay...
    EXPECT_EQ(link.send(t0, 0), int64_t(t0));
    // ...one delayed a further 20 ms lands 20 ms before its arrival.
    const uint64_t t1 = t0 + 10000;
    EXPECT_EQ(link.send(t1, 20000), int64_t(t1));
    // An extra 600 ms is more than the maximum lag: 500 ms before arrival.
    const uint64_t t2 = t1 + 10000;
    EXPECT_EQ(link.send(t2, 600000), int64_t(t2 + 600000 - 500000));
}

TEST(JitterCorrection, ConvergesOnAFixedOffsetWithJitter)
{
    Link link;
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> jitter(2000, 12000);
    uint64_t t = START_US;
    int64_t worst = 0;
    for (int i = 0; i < 1000; i++, t += 20000) {
        const uint32_t delay = jitter(rng);
        const int64_t err = link.send(t, delay) - int64_t(t);
        if (i >= 100) {
            // After one window the estimate is the sending time plus the smallest delay seen.
            worst = std::max(worst, err);
            EXPECT_GE(err, 0) << i;
        }
        // Never later than the arrival.
        EXPECT_LE(err, int64_t(delay));
    }
    EXPECT_LT(worst, 2500);
}

TEST(JitterCorrection, BurstsOfLagAreAbsorbedAndALastingLagIsRelearnt)
{
    Link link;
    uint64_t t = START_US;
    for (int i = 0; i < 300; i++, t += 20000) {
        // Every 25th packet is held back 150 ms.
        const uint64_t delay = (i % 25 == 24) ? 150000 : 3000;
        // Every packet, held back or not, is placed at its sending time plus the usual delay.
        EXPECT_EQ(link.send(t, delay), int64_t(t + 3000)) << i;
    }
    // The link slows for good: within two windows the offset follows, so the estimates stop
    // lagging far behind arrival.
    const uint64_t extra = 80000;
    int64_t last_err = 0;
    for (int i = 0; i < 250; i++, t += 20000) {
        last_err = int64_t(t + 3000 + extra) - link.send(t, 3000 + extra);
    }
    EXPECT_EQ(last_err, 0);
    EXPECT_EQ(link.jc.link_offset_usec(), int64_t(CLOCK_OFFSET_US + 3000 + extra));
}
