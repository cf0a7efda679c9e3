// The bxCAN driver on the simulated controller: bit timing, mailboxes, the receive queue,
// filters and error handling, against a simulated node on the bus.
#include <gtest/gtest.h>

#include <vector>

#include "core/common/ExpandingString.h"
#include "platform/board/Semaphores.h"
#include "platform/can/CANIface.h"
#include "platform/mcu/can.h"
#include "tests/can/can_test_support.h"

using ChibiOS::CANIface;
using mcu::sim::CanTestNode;
using mcu::sim::CanWireFrame;
using namespace can_test;

// Puts the bxCAN driver on a simulated bus and compares what a second node hears, what the driver
// queues and what its counters say. Bit timing is checked alone, as plain arithmetic; the other
// tests power up the chip, build a Bench and call init inside a board_test::run lambda. Frames
// leave through send and the mailboxes and come in through the receive queue, with zk::sleep_us
// giving the bus time to move them. Deadlines are absolute times in microseconds on the
// zk::now_us64 clock.
TEST(CANIfaceTimings, TableOfBitRates)
{
    struct Row {
        uint32_t bitrate;
        bool ok;
        uint16_t prescaler;
        uint8_t bs1, bs2;
    };
    // Register values: one less than prescaler, BS1 and BS2.
    const Row rows[] = {
        {1000000, true, 5, 4, 0},   // 7 quanta, sample point 857 permille
        {500000, true, 5, 10, 1},   // 14 quanta
        {250000, true, 11, 10, 1},
        {125000, true, 20, 12, 1},  // 16 quanta
        {0, false, 0, 0, 0},
        {1000001, false, 0, 0, 0},
        {10, false, 0, 0, 0},       // prescaler past 1024
    };
    for (const Row &r : rows) {
        CANIface::Timings t;
        ASSERT_EQ(CANIface::computeTimings(r.bitrate, t), r.ok) << r.bitrate;
        if (r.ok) {
            EXPECT_EQ(t.prescaler, r.prescaler) << r.bitrate;
            EXPECT_EQ(t.bs1, r.bs1) << r.bitrate;
            EXPECT_EQ(t.bs2, r.bs2) << r.bitrate;
            EXPECT_EQ(t.sjw, 0) << r.bitrate;
            // Rebuilds the rate from a 42 MHz clock. The 3 is the fixed sync quantum plus the one
            // that each of BS1 and BS2 leaves out: for 500000 that is 42000000 / (6 * 14).
            EXPECT_EQ(42000000u / ((t.prescaler + 1u) * (3u + t.bs1 + t.bs2)), r.bitrate);
        }
    }
}

namespace {

// The node's callback captures this and appends to heard, so the destructor detaches it before the
// members go, and a Bench must stay at one address while attached.
struct Bench {
    CANIface iface{0};
    CanTestNode node;
    std::vector<CanWireFrame> heard;

    Bench()
    {
        node.on_receive([this](const CanWireFrame &f) { heard.push_back(f); });
        node.attach();
    }
    ~Bench() { node.detach(); }
};

// False stands for every result but 1, so loops that drain the queue end on it; f and flags count
// only after true.
bool receive(CANIface &iface, ZV_HAL::CANFrame &f, uint16_t &flags)
{
    uint64_t ts;
    return iface.receive(f, ts, flags) == 1;
}

} // namespace

TEST(CANIface, FramesBothWaysWithLoopbackAndTheSimulatedNode)
{
    power_up();
    Bench b;
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        EXPECT_TRUE(b.iface.is_initialized());
        EXPECT_EQ(b.iface.send(hal_frame(0x1234567, 8), zk::now_us64() + 100000, ZV_HAL::CANIface::Loopback), 1);
        EXPECT_EQ(b.iface.send(hal_frame(0x123, 3, false), zk::now_us64() + 100000, 0), 1);
        b.node.send(ext_frame(0x00ABCDE, 5));
        CanWireFrame std_frame;
        std_frame.id = 0x7F0;
        std_frame.dlc = 2;
        std_frame.data[0] = 0x55;
        b.node.send(std_frame);
        zk::sleep_us(2000);

        ASSERT_EQ(b.heard.size(), 2u);
        EXPECT_TRUE(b.heard[0].extended);
        // This order would hold even if both frames waited together: the leading 11 bits of the
        // extended identifier are 0x1234567 >> 18 = 0x48, which wins arbitration against 0x123.
        EXPECT_EQ(b.heard[0].id, 0x1234567u);
        EXPECT_EQ(b.heard[0].data[7], 8);
        EXPECT_FALSE(b.heard[1].extended);
        EXPECT_EQ(b.heard[1].id, 0x123u);
        EXPECT_EQ(b.heard[1].dlc, 3);

        // The loopback copy and both frames of the node, all through filter bank 0.
        std::vector<ZV_HAL::CANFrame> got;
        std::vector<uint16_t> flags;
        ZV_HAL::CANFrame f;
        uint16_t fl;
        while (receive(b.iface, f, fl)) {
            got.push_back(f);
            flags.push_back(fl);
        }
        ASSERT_EQ(got.size(), 3u);
        int loopbacks = 0;
        for (size_t i = 0; i < got.size(); i++) {
            // Only the first send asked for a loopback copy, so one of the three received frames
            // carries the flag.
            loopbacks += flags[i] == ZV_HAL::CANIface::Loopback;
            if (got[i].id == (0x00ABCDEu | ZV_HAL::CANFrame::FlagEFF)) {
                EXPECT_EQ(got[i].dlc, 5);
                EXPECT_EQ(got[i].data[4], 0xA4);
            }
        }
        EXPECT_EQ(loopbacks, 1);
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const ZV_HAL::CANFrame &g) { return g.id == 0x7F0u; }));
        const ZV_HAL::CANIface::bus_stats_t *s = b.iface.get_statistics();
        EXPECT_EQ(s->tx_requests, 2u);
        EXPECT_EQ(s->tx_success, 2u);
        EXPECT_EQ(s->rx_received, 3u);
    });
}

TEST(CANIface, RefusedFramesAndFullMailboxes)
{
    power_up();
    Bench b;
    b.node.set_acknowledges(false);  // nothing leaves the mailboxes
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        ZV_HAL::CANFrame nine = hal_frame(1, 8);
        nine.dlc = 9;
        // Malformed frames give -1 and stay out of tx_requests, while the full-mailbox case
        // further down gives 0 and is counted.
        EXPECT_EQ(b.iface.send(nine, zk::now_us64() + 100000, 0), -1);
        ZV_HAL::CANFrame error = hal_frame(1, 8);
        error.id |= ZV_HAL::CANFrame::FlagERR;
        EXPECT_EQ(b.iface.send(error, zk::now_us64() + 100000, 0), -1);
        EXPECT_EQ(b.iface.get_statistics()->tx_requests, 0u);

        // send itself takes lower-ranked frames while a mailbox is free: 11 and 12 go in behind
        // 10. These three fill the controller.
        for (uint32_t id = 10; id < 13; id++) {
            EXPECT_EQ(b.iface.send(hal_frame(id, 8), zk::now_us64() + 100000, 0), 1);
        }
        EXPECT_EQ(b.iface.send(hal_frame(5, 8), zk::now_us64() + 100000, 0), 0);
        EXPECT_EQ(b.iface.get_statistics()->tx_overflow, 1u);
        EXPECT_EQ(b.iface.get_statistics()->tx_requests, 4u);
        EXPECT_FALSE(b.iface.canAcceptNewTxFrame(hal_frame(1, 8)));
    });
}

TEST(CANIface, NoPriorityInversionDeadlinesAndAbortOnError)
{
    power_up();
    Bench b;
    b.node.set_acknowledges(false);
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        // Both deadlines come from this one reading, so the pauses below add up against it: the
        // first 1 ms ends before t0 + 5000, a further 6 ms ends past it.
        const uint64_t t0 = zk::now_us64();
        EXPECT_EQ(b.iface.send(hal_frame(100, 8), t0 + 5000, 0), 1);
        EXPECT_EQ(b.iface.send(hal_frame(200, 8), t0 + 5000, ZV_HAL::CANIface::AbortOnError), 1);
        // With a mailbox free, only a frame that outranks both pending ones may go.
        EXPECT_TRUE(b.iface.canAcceptNewTxFrame(hal_frame(50, 8)));
        EXPECT_FALSE(b.iface.canAcceptNewTxFrame(hal_frame(150, 8)));

        // The missing acknowledgement is an error: the flagged frame is aborted at once.
        zk::sleep_us(1000);
        bool read = false, write = true;
        const ZV_HAL::CANFrame next = hal_frame(300, 8);
        // A deadline of 0 keeps this call from waiting. The two flags are both request and answer,
        // so write is set again before the second call.
        b.iface.select(read, write, &next, 0);
        EXPECT_EQ(b.iface.get_statistics()->tx_abort, 1u);
        EXPECT_NE(b.iface.get_statistics()->esr & mcu::can::ESR_LEC_MASK, 0u);

        // The other one goes when its deadline has passed.
        zk::sleep_us(6000);
        write = true;
        b.iface.select(read, write, &next, 0);
        EXPECT_EQ(b.iface.get_statistics()->tx_timedout, 1u);
        EXPECT_EQ(b.iface.getErrorCount(), 2u);
        zk::sleep_us(1000);
        // 999 ranks below both earlier identifiers, so it is accepted only once neither of those
        // frames is pending.
        EXPECT_TRUE(b.iface.canAcceptNewTxFrame(hal_frame(999, 8)));
        EXPECT_EQ(b.iface.get_statistics()->tx_success, 0u);
    });
}

TEST(CANIface, TheQueueHolds128FramesAndCountsThe129th)
{
    power_up();
    Bench b;
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        for (uint32_t i = 0; i < 129; i++) {
            b.node.send(ext_frame(0x1000 + i, 8));
        }
        // At 1 Mbit/s an extended frame with 8 bytes takes about 160 bit times at most, so 200 us
        // each lets all 129 arrive. Nothing reads the queue meanwhile, which is what makes it
        // overflow.
        zk::sleep_us(129 * 200);
        const ZV_HAL::CANIface::bus_stats_t *s = b.iface.get_statistics();
        EXPECT_EQ(s->rx_received, 128u);
        EXPECT_EQ(s->rx_overflow, 1u);
        ZV_HAL::CANFrame f;
        uint16_t fl;
        uint32_t n = 0;
        while (receive(b.iface, f, fl)) {
            n++;
        }
        EXPECT_EQ(n, 128u);

        // A thread may add to the queue beside the interrupts.
        ZV_HAL::CANIface::CanRxItem item = {};
        item.frame = hal_frame(7, 1);
        EXPECT_TRUE(b.iface.add_to_rx_queue(item));
        b.iface.clear_rx();
        EXPECT_FALSE(receive(b.iface, f, fl));
    });
}

TEST(CANIface, SelectWaitsForAFrameOrTheDeadline)
{
    power_up();
    Bench b;
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        ChibiOS::BinarySemaphore sem;
        ASSERT_TRUE(b.iface.set_event_handle(&sem));
        bool read = false, write = false;
        EXPECT_FALSE(b.iface.select(read, write, nullptr, 0));

        const uint64_t t0 = zk::now_us64();
        read = true;
        // A timeout is still a true result; the caller learns that no frame came from read having
        // been cleared.
        EXPECT_TRUE(b.iface.select(read, write, nullptr, t0 + 3000));
        EXPECT_FALSE(read);
        EXPECT_GE(zk::now_us64(), t0 + 3000);

        b.node.send(ext_frame(0x42, 4));
        const uint64_t t1 = zk::now_us64();
        read = true;
        EXPECT_TRUE(b.iface.select(read, write, nullptr, t1 + 50000));
        EXPECT_TRUE(read);
        EXPECT_LT(zk::now_us64(), t1 + 1000);  // woken by the receive interrupt
    });
}

TEST(CANIface, ControllerFiltersSendFramesToTheirFifo)
{
    power_up();
    Bench b;
    board_test::run([&] {
        using namespace mcu::can;
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        // Bank 0: extended identifiers with bit 8 set, to FIFO 1; nothing else accepted.
        write(FMR, read(FMR) | FMR_FINIT);
        // The bank is off while its registers change and on again before filter initialisation
        // ends; during initialisation the controller receives nothing.
        write(FA1R, 0);
        // The first register holds the identifier and the second the mask, both shifted past the
        // low three bits. 0x1100 & 0x100 gives 0x100 and matches; 0x1000 & 0x100 gives 0 and is
        // dropped. IR_IDE in both also demands the extended format.
        write(FR1(0), (0x100u << 3) | IR_IDE);
        write(FR2(0), (0x100u << 3) | IR_IDE);
        write(FFA1R, 1);
        write(FA1R, 1);
        write(FMR, read(FMR) & ~FMR_FINIT);
        b.node.send(ext_frame(0x1100, 1));
        b.node.send(ext_frame(0x1000, 1));
        zk::sleep_us(1000);
        ZV_HAL::CANFrame f;
        uint16_t fl;
        ASSERT_TRUE(receive(b.iface, f, fl));
        EXPECT_EQ(f.id & ZV_HAL::CANFrame::MaskExtID, 0x1100u);
        EXPECT_FALSE(receive(b.iface, f, fl));
        EXPECT_EQ(b.iface.getNumFilters(), 14);
    });
}

TEST(CANIface, BusOffAndAutomaticRecovery)
{
    power_up();
    Bench b;
    board_test::run([&] {
        using namespace mcu::can;
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        mcu::sim::can_set_bus_fault(true);
        // The 1 s deadline outlasts the fault and the recovery, 15 ms together, so this same frame
        // is still pending when the bus returns.
        EXPECT_EQ(b.iface.send(hal_frame(0x77, 8), zk::now_us64() + 1000000, 0), 1);
        // Each failed attempt adds 8 to the transmit error counter and bus-off comes above 255, so
        // 32 attempts are enough, and they fit into 10 ms.
        zk::sleep_us(10000);
        EXPECT_NE(read(ESR) & ESR_BOFF, 0u);
        mcu::sim::can_set_bus_fault(false);
        zk::sleep_us(5000);  // 128 x 11 recessive bits, then the frame goes
        EXPECT_EQ(read(ESR) & ESR_BOFF, 0u);
        ASSERT_EQ(b.heard.size(), 1u);
        EXPECT_EQ(b.heard[0].id, 0x77u);
        ExpandingString text;
        b.iface.get_stats(text);
        EXPECT_NE(strstr(text.get_string(), "tx_success:     1\n"), nullptr) << text.get_string();
    });
}

TEST(CANIface, SilentModeNeitherSendsNorAcknowledges)
{
    power_up();
    Bench b;
    board_test::run([&] {
        ASSERT_TRUE(b.iface.init(1000000, ZV_HAL::CANIface::SilentMode));
        b.iface.send(hal_frame(0x10, 1), zk::now_us64() + 100000, 0);
        // The controller is the only other party on the bus, so while it is silent the node's
        // frame stays queued.
        b.node.send(ext_frame(0x20, 1));
        zk::sleep_us(2000);
        EXPECT_TRUE(b.heard.empty());
        EXPECT_EQ(b.node.queued(), 1u);  // nobody acknowledged it
        // A bus at another bit rate does not hear the controller either.
        ASSERT_TRUE(b.iface.init(500000, ZV_HAL::CANIface::NormalMode));
        b.iface.send(hal_frame(0x11, 1), zk::now_us64() + 100000, 0);
        zk::sleep_us(2000);
        EXPECT_TRUE(b.heard.empty());
    });
}
