/*
 * Checks two sample buffers: one that hands out samples by timestamp, and one that is a ring read
 * by slot index, as used for IMU data. Both need init before they hold anything, and the tests
 * also cover use without storage. Timestamps are small literals, so each expected age can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include "core/frame/ZV_InternalError.h"
#include "estimation/ekf/EKF_Buffer.h"

namespace {

struct Sample {
    uint32_t time_ms;
    float value;
};

class RingBufferTest : public ::testing::Test {
protected:
    EKF_obs_buffer_t<Sample> buf;

    void SetUp() override { ASSERT_TRUE(buf.init(4)); }
    void push(uint32_t t) { buf.push(Sample{t, float(t)}); }
};

// Recall returns the newest sample not newer than the time and less than 100 ms old, drops
// everything older and keeps the newer ones.
TEST_F(RingBufferTest, RecallTakesNewestInWindowAndDropsOlder)
{
    // At 1100 the sample from 1050 is 50 ms old and wins; 1200 lies in the future and stays. The
    // returned sample leaves the buffer too, hence a count of 1.
    push(1000);
    push(1050);
    push(1200);
    Sample out{};
    ASSERT_TRUE(buf.recall(out, 1100));
    EXPECT_EQ(out.time_ms, 1050u);
    EXPECT_EQ(buf.get_count(), 1u);
    ASSERT_TRUE(buf.recall(out, 1200));
    EXPECT_EQ(out.time_ms, 1200u);
    EXPECT_EQ(buf.get_count(), 0u);
}

TEST_F(RingBufferTest, SampleOutsideWindowIsDroppedUnreturned)
{
    push(1100);
    Sample out{0, -1.0f};
    // The sample is 110 ms old here, and a failed recall leaves the caller's time at 0.
    EXPECT_FALSE(buf.recall(out, 1210));
    EXPECT_EQ(out.time_ms, 0u);
    EXPECT_EQ(buf.get_count(), 0u);
}

TEST_F(RingBufferTest, FullBufferKeepsTheNewest)
{
    // Five pushes into four slots: 50 displaces 10.
    for (uint32_t t = 1; t <= 5; t++) {
        push(t * 10);
    }
    EXPECT_EQ(buf.get_count(), 4u);
    Sample out{};
    ASSERT_TRUE(buf.recall(out, 20));
    EXPECT_EQ(out.time_ms, 20u);
    EXPECT_EQ(buf.get_count(), 3u);  // 30, 40, 50 stay
}

// Stamps taken just after the millisecond clock wrapped still order correctly.
TEST_F(RingBufferTest, RecallAcrossClockWrap)
{
    // This stamp is 16 ms before the wrap, so 21 ms old at time 5, while 0x10 is still 11 ms
    // ahead. A plain comparison would order them the other way.
    buf.push(Sample{0xFFFFFFF0u, 1.0f});
    buf.push(Sample{0x00000010u, 2.0f});
    Sample out{};
    ASSERT_TRUE(buf.recall(out, 0x00000005u));
    EXPECT_EQ(out.value, 1.0f);
    EXPECT_EQ(buf.get_count(), 1u);
}

TEST(RingBufferEdges, UnallocatedAndZeroSizeBuffersStayEmpty)
{
    EKF_obs_buffer_t<Sample> none;
    none.push(Sample{1, 1.0f});
    Sample out{};
    EXPECT_FALSE(none.recall(out, 1));
    EXPECT_FALSE(none.init(0));
    none.push(Sample{1, 1.0f});
    EXPECT_FALSE(none.recall(out, 1));
}

TEST(ImuBuffer, FilledFlagSetsWhenYoungestReachesLastSlot)
{
    EKF_IMU_buffer_t<Sample> buf;
    ASSERT_TRUE(buf.init(4));
    // The first push lands in slot 1, so three pushes reach the last slot, 3; the fourth wraps
    // into slot 0 and makes slot 1 the oldest.
    for (uint32_t i = 1; i <= 3; i++) {
        EXPECT_FALSE(buf.is_filled());
        buf.push_youngest_element(Sample{i, float(i)});
    }
    EXPECT_TRUE(buf.is_filled());
    EXPECT_EQ(buf.get_youngest_index(), 3u);
    EXPECT_EQ(buf.get_oldest_index(), 0u);
    Sample oldest{};
    buf.get_oldest_element(oldest);
    EXPECT_EQ(oldest.time_ms, 0u);  // slot 0 was never written
    buf.push_youngest_element(Sample{4, 4.0f});
    buf.get_oldest_element(oldest);
    EXPECT_EQ(oldest.time_ms, 1u);
    EXPECT_EQ(buf[buf.get_youngest_index()].time_ms, 4u);

    // Reset zeroes the samples but leaves the filled flag set.
    buf.reset();
    EXPECT_TRUE(buf.is_filled());
    EXPECT_EQ(buf[2].time_ms, 0u);
}

// A caller's bad index reads slot 0 and is recorded; storage-less use is recorded too.
TEST(ImuBuffer, BadUseIsRecordedNotOutOfBounds)
{
    EKF_IMU_buffer_t<Sample> buf;
    const uint32_t before = ZV::internalerror().count();
    Sample s{7, 7.0f};
    buf.push_youngest_element(s);
    // The 7 in s must be overwritten with zero, not left standing.
    buf.get_oldest_element(s);
    EXPECT_EQ(s.time_ms, 0u);
    EXPECT_EQ(buf.get(0), nullptr);
    ASSERT_TRUE(buf.init(3));
    EXPECT_EQ(buf.get(3), buf.get(0));
    EXPECT_EQ(ZV::internalerror().count(), before + 3);
    EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::flow_of_ctrl), 0u);
}

} // namespace
