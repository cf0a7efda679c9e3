// RTCMv3 framing: frames are found in a byte stream, bad ones are skipped without losing a
// frame that starts inside them.
#include <gtest/gtest.h>

#include <vector>

#include "sensors/gps/RTCM3_Parser.h"
#include "tests/gps/support/rtcm_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Every frame the parser hands out, as a base's reader would take them.
std::vector<Bytes> frames_in(const Bytes &stream)
{
    RTCM3_Parser parser;
    std::vector<Bytes> found;
    for (uint8_t b : stream) {
        if (parser.read(b)) {
            const uint8_t *data = nullptr;
            const uint16_t len = parser.get_len(data);
            found.emplace_back(data, data + len);
        }
    }
    return found;
}

} // namespace

TEST(RTCM3Parser, FindsFramesAndSkipsBadOnes)
{
    const Bytes a = rtcm_frame(20, 0x10);
    const Bytes b = rtcm_frame(6, 0x40);
    const Bytes big = rtcm_frame(714, 0x00);

    // A frame with a bad CRC whose payload holds a complete good frame.
    Bytes bad_with_inner = cat({{0xD3, 0x00, 30}, {1, 2, 3}, b, Bytes(30 - 3 - b.size(), 0x11), {0, 0, 0}});

    // Longer than the buffer: never completed, and the frame after it is still found.
    Bytes oversized = {0xD3, 0x03, 0x20};
    oversized.resize(3 + 800 + 3, 0x22);

    Bytes corrupt = a;
    corrupt[10] ^= 0xFF;

    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Bytes> expected;
    };
    const Case cases[] = {
        {"one frame", a, {a}},
        {"noise before and between", cat({{0x00, 0x55, 0xAA}, a, {0x01, 0x02}, b}), {a, b}},
        {"back to back", cat({a, b, a}), {a, b, a}},
        {"corrupt payload is dropped", cat({corrupt, b}), {b}},
        {"frame inside a bad frame survives", bad_with_inner, {b}},
        {"zero length resynchronises", cat({{0xD3, 0x00, 0x00}, b}), {b}},
        {"largest payload that fits", big, {big}},
        {"oversized frame", cat({oversized, b}), {b}},
        {"cut short then good frames", cat({Bytes(a.begin(), a.begin() + 12), b, b}), {b, b}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(frames_in(c.stream), c.expected) << c.name;
    }
}

TEST(RTCM3Parser, HandedOutFrameStaysUntilClearedOrNextByte)
{
    const Bytes a = rtcm_frame(8, 0x30);
    RTCM3_Parser parser;
    const uint8_t *data = nullptr;
    for (uint8_t byte : a) {
        parser.read(byte);
    }
    EXPECT_EQ(parser.get_len(data), a.size());
    EXPECT_EQ(Bytes(data, data + a.size()), a);

    parser.clear_packet();
    EXPECT_EQ(parser.get_len(data), 0u);

    for (uint8_t byte : a) {
        parser.read(byte);
    }
    parser.read(0xD3);
    EXPECT_EQ(parser.get_len(data), 0u) << "the next byte drops the frame handed out";
}
