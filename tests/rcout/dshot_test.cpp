// DShot frames as the ESCs read them: values, checksums and the burst buffer's slots.
#include <gtest/gtest.h>

#include "platform/board/RCOutput_DShot.h"

using namespace ChibiOS::dshot;

// A frame is the 11-bit value, the telemetry bit and a 4-bit checksum. The largest value, 2047
// with telemetry, gives 0xFFF and checksum 0xF; 2048 no longer fits and must give an all-zero
// frame.
TEST(DShotFrame, ValueTelemetryBitAndChecksumHandComputed)
{
    struct Case {
        uint16_t value;
        bool telem;
        uint16_t frame;
    };
    // 1048 << 1 = 0x830: checksum 0x0 ^ 0x3 ^ 0x8 = 0xB. Command 10 with the telemetry bit:
    // 0x015, checksum 5 ^ 1 ^ 0 = 4.
    const Case cases[] = {
        {0, false, 0x0000}, {48, false, 0x0606}, {1048, false, 0x830B},
        {10, true, 0x0154}, {2047, true, 0xFFFF}, {2048, false, 0x0000},
    };
    for (const Case &c : cases) {
        const uint16_t f = create_frame(c.value, c.telem);
        EXPECT_EQ(f, c.frame) << "value " << c.value;
        // The checksum worked out again from the finished frame must match its own low four bits.
        EXPECT_EQ(frame_checksum(f), f & 0xF) << "value " << c.value;
    }
}

TEST(DShotFrame, ThrottleFromWidth)
{
    struct Case {
        uint16_t width;
        bool reversible;
        uint16_t value;
    };
    // One microsecond is two steps from a base of 48: 1500 gives 48 + 1000 = 1048, and 2000 would
    // give 2048 but is held at 2047. Reversible outputs stop at 1500: above it the range ends at
    // 1047, and below it values climb from 1049 at 1499 to 2047 at 1000.
    const Case cases[] = {
        {900, false, 0},     {1000, false, 0},   {1001, false, 50},  {1500, false, 1048},
        {2000, false, 2047}, {2500, false, 2047}, {1500, true, 0},   {1499, true, 1049},
        {1501, true, 50},    {1000, true, 2047},  {2000, true, 1047},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(throttle_value(c.width, c.reversible), c.value)
            << "width " << c.width << (c.reversible ? " reversible" : "");
    }
}

TEST(DShotFrame, BufferSlotsCarryTheBitsMostSignificantFirstInterleaved)
{
    uint32_t buffer[BUFFER_WORDS];
    for (uint32_t &w : buffer) {
        // The filler value shows which words fill_buffer() wrote and which it left alone.
        w = 0xDEAD;
    }
    const BitTiming timing = bit_timing(ZV_HAL::RCOutput::DSHOT_ESC_BLHELI);
    constexpr uint32_t MUL = 3;
    fill_buffer(buffer, 2, 0x830B, MUL, timing);
    EXPECT_EQ(buffer[2], 0u);
    for (uint8_t i = 0; i < FRAME_BITS; i++) {
        const bool bit = (0x830B & (0x8000 >> i)) != 0;
        // Each slot holds four words, one per channel, and slot 0 is a low lead-in, so bit i sits
        // in slot i + 1. For 0x830B the first bit is 1, giving 6 * 3 = 18 in word 6; the second is
        // 0, giving 9 in word 10.
        EXPECT_EQ(buffer[(i + 1) * 4 + 2], (bit ? 6u : 3u) * MUL) << "bit " << int(i);
    }
    EXPECT_EQ(buffer[17 * 4 + 2], 0u);
    EXPECT_EQ(buffer[18 * 4 + 2], 0u);
    // The other channels' words are left alone.
    EXPECT_EQ(buffer[1 * 4 + 1], 0xDEADu);
    // The slower ESC kinds take eleven ticks a bit.
    const BitTiming slow = bit_timing(ZV_HAL::RCOutput::DSHOT_ESC_BLHELI_S);
    EXPECT_EQ(slow.period, 11);
    EXPECT_EQ(slow.one, 8);
    EXPECT_EQ(slow.zero, 4);
}

TEST(DShotCommandQueue, HoldsNineCommandsInOrder)
{
    CommandQueue q;
    for (uint8_t i = 0; i < CommandQueue::CAPACITY; i++) {
        EXPECT_TRUE(q.push({i, 0, 10}));
    }
    // A full queue refuses the command and keeps what it holds. After one pop the same push
    // succeeds, and 99 must still come out last, behind the older entries.
    EXPECT_FALSE(q.push({99, 0, 10}));
    q.pop();
    EXPECT_TRUE(q.push({99, 0, 10}));
    for (uint8_t i = 1; i < CommandQueue::CAPACITY; i++) {
        ASSERT_NE(q.front(), nullptr);
        EXPECT_EQ(q.front()->command, i);
        q.pop();
    }
    EXPECT_EQ(q.front()->command, 99);
    q.pop();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
}
