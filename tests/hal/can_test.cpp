/*
 * Checks the arithmetic of CAN frames and the default send and receive paths of an interface.
 * Tables of values go through the length conversions, the constructor and the arbitration compare.
 * The interface test uses a fake that leaves send and receive to the base class, so its queue and
 * the FrameSink show where a frame ended up: a plain send reaches the callback, a forwarded one
 * the receive queue. The sink keeps its ids from step to step, so the later checks depend on the
 * earlier calls.
 */
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/hal/CANIface.h"
#include "tests/hal/support/test_hal.h"

namespace {

using ZV_HAL::CANFrame;
using ZV_HAL::CANIface;

TEST(CANFrame, DataLengthCodes)
{
    // Above 8 a code stands for a range of lengths and the conversion rounds up: 9 and 12 both
    // give code 9, and 13 is the first to need code 10. Lengths past 64 stay at code 15.
    const struct {
        uint8_t len, dlc;
    } to_dlc[] = {{0, 0}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {16, 10}, {17, 11}, {20, 11}, {21, 12}, {24, 12},
                  {25, 13}, {32, 13}, {33, 14}, {48, 14}, {49, 15}, {64, 15}, {255, 15}};
    for (const auto &r : to_dlc) {
        EXPECT_EQ(r.dlc, CANFrame::dataLengthToDlc(r.len)) << int(r.len);
    }
    // The way back gives the largest length of a code, so 9 bytes become code 9 and return as 12.
    // Codes above 15 are held at 64.
    const struct {
        uint8_t dlc, len;
    } to_len[] = {{0, 0}, {8, 8}, {9, 12}, {10, 16}, {11, 20}, {12, 24}, {13, 32}, {14, 48}, {15, 64}, {200, 64}};
    for (const auto &r : to_len) {
        EXPECT_EQ(r.len, CANFrame::dlcToDataLength(r.dlc)) << int(r.dlc);
    }
}

TEST(CANFrame, ConstructionCopiesOnlyValidLengths)
{
    const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The flag bits live in the id itself, so they must survive construction. Bytes after the
    // third have to be zero, not leftovers.
    const CANFrame three(0x123 | CANFrame::FlagEFF, data, 3);
    EXPECT_EQ(0x123 | CANFrame::FlagEFF, three.id);
    EXPECT_EQ(3, three.dlc);
    EXPECT_EQ(0, memcmp(three.data, "\x01\x02\x03\0\0\0\0\0", 8));

    // A length of 9 is refused outright instead of being cut to 8, so it leaves the same empty
    // frame as a length of 0.
    for (const uint8_t bad_len : {uint8_t(0), uint8_t(9)}) {
        const CANFrame f(0x10, data, bad_len);
        EXPECT_EQ(0, f.dlc);
        EXPECT_EQ(0, memcmp(f.data, "\0\0\0\0\0\0\0\0", 8));
    }
    const CANFrame null_data(0x10, nullptr, 4);
    EXPECT_EQ(0, null_data.dlc);
}

TEST(CANFrame, PriorityFollowsBusArbitration)
{
    // An extended id competes with its top 11 bits first, hence the shift by 18. In the 0x124 row
    // the extended id has 0x123 on top and wins, although its lower 18 bits are all set.
    const uint32_t EFF = CANFrame::FlagEFF, RTR = CANFrame::FlagRTR;
    const struct {
        uint32_t a, b;
        bool a_wins;
    } rows[] = {
        {0x100, 0x101, true},                        // lower standard id
        {0x101, 0x100, false},
        {0x100 | EFF, 0x101 | EFF, true},            // lower extended id
        {0x100, 0x100 | RTR, true},                  // data frame beats remote request
        {0x100 | RTR, 0x100, false},
        {0x100 | RTR, 0x100 | RTR, false},           // equal
        {0x123, (0x123U << 18) | EFF, true},         // standard wins a tie of the top 11 bits
        {(0x123U << 18) | EFF, 0x123, false},
        {0x124, (0x123U << 18) | 0x3FFFF | EFF, false},
        {(0x122U << 18) | 0x3FFFF | EFF, 0x123, true},
    };
    for (const auto &r : rows) {
        // Neither frame carries data, so the id and its flags decide. Equal ids must give false,
        // or two frames could each claim to beat the other.
        const CANFrame a(r.a, nullptr, 0), b(r.b, nullptr, 0);
        EXPECT_EQ(r.a_wins, a.priorityHigherThan(b)) << std::hex << r.a << " vs " << r.b;
    }
}

// An interface whose receive queue is a vector.
class FakeIface : public CANIface {
public:
    std::vector<CanRxItem> queued;
    bool init(const uint32_t bitrate, const OperatingMode mode) override { return true; }
    bool select(bool &, bool &, const CANFrame *const, uint64_t) override { return true; }
    bool set_event_handle(ZV_HAL::BinarySemaphore *) override { return true; }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics(void) const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    // The base class hands looped back frames to this method; storing them lets the test inspect
    // timestamp, flags and frame.
    bool add_to_rx_queue(const CanRxItem &item) override
    {
        queued.push_back(item);
        return true;
    }
};

struct FrameSink {
    std::vector<uint32_t> ids;
    void on_frame(uint8_t iface, const CANFrame &frame) { ids.push_back(frame.id); }
};

TEST(CANIface, ForwardedFramesLoopBackToReceivers)
{
    test_hal::reset();
    // The loopback stamps the frame with the current time, so the clock needs a value that can be
    // recognised.
    test_hal::state().now_us = 1234;
    FakeIface iface;
    FrameSink sink;
    const CANFrame frame(0x55, nullptr, 0);

    // Without a callback nothing happens.
    EXPECT_EQ(1, iface.send(frame, 0, 0));
    EXPECT_TRUE(iface.queued.empty());

    ASSERT_TRUE(iface.register_frame_callback(CANIface::FrameCb::bind<FrameSink, &FrameSink::on_frame>(&sink)));
    EXPECT_EQ(1, iface.send(frame, 0, 0));
    EXPECT_EQ(std::vector<uint32_t>{0x55}, sink.ids);

    // The forwarded frame goes into the receive queue and skips the callback, which is why the
    // sink still holds one id afterwards.
    EXPECT_EQ(1, iface.send(frame, 0, CANIface::IsForwardedFrame));
    ASSERT_EQ(1U, iface.queued.size());
    EXPECT_EQ(1234U, iface.queued[0].timestamp_us);
    EXPECT_EQ(CANIface::IsForwardedFrame, iface.queued[0].flags);
    EXPECT_EQ(frame, iface.queued[0].frame);
    EXPECT_EQ(1U, sink.ids.size());

    // Received frames go to the callback unless they came from a ground station.
    CANFrame rx(0x66, nullptr, 0);
    uint64_t ts = 0;
    CANIface::CanIOFlags flags = 0;
    // The frame passed in is what the callback sees, so 0x66 is recorded here. The second call,
    // with the forwarded flag set, adds nothing.
    iface.receive(rx, ts, flags);
    flags = CANIface::IsForwardedFrame;
    iface.receive(rx, ts, flags);
    EXPECT_EQ((std::vector<uint32_t>{0x55, 0x66}), sink.ids);
}

} // namespace
