// The node's transport on the board's interface: queueing, moving frames to the bus, the
// receive statistics, and a stalled bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/can/CanardInterface.h"
#include "core/can/ZV_CANManager.h"
#include "platform/can/CANIface.h"
#include "tests/can/can_manager_access.h"
#include "tests/can/can_test_support.h"


namespace {

// Queues broadcast transfers in a CanardInterface and checks, through a simulated node and the
// counters, what reaches the bus and what reaches a handler. Outgoing transfers wait in the
// interface until processTx or process moves them into the driver's mailboxes; incoming frames
// wait in the driver until processRx sorts them. The bus tests keep one order: power up the chip,
// build the Rig, start the driver, give the interface its memory pool, then add the driver to it.
Canard::Transfer transfer(uint16_t type, const std::vector<uint8_t> &payload, uint8_t &tid, uint8_t priority = 16,
                          uint32_t timeout_ms = 100)
{
    // The transfer keeps the addresses of tid and of the payload bytes, so the caller's variables
    // must outlive it.
    return Canard::Transfer{CanardTransferTypeBroadcast, 0x1122334455667788ULL, type, &tid, priority,
                            payload.data(), uint32_t(payload.size()), timeout_ms};
}

struct Rig {
    ChibiOS::CANIface iface{0};
    CanardInterface canard{1};
    mcu::sim::CanTestNode node;
    std::vector<mcu::sim::CanWireFrame> heard;
    // libcanard carves its queue entries and receive buffers out of this block, hence the
    // alignment.
    alignas(8) uint8_t pool[4096];
    Rig()
    {
        node.on_receive([this](const mcu::sim::CanWireFrame &f) { heard.push_back(f); });
        node.attach();
    }
    ~Rig() { node.detach(); }
    // The message type sits in bits 8 to 23 of the identifier. Priority 7, type 1030 (0x406) and
    // source node 10 make 0x0704060A, which gives back 0x0406. The index must be below
    // heard.size().
    uint16_t type_of(size_t i) const { return uint16_t((heard[i].id >> 8) & 0xFFFF); }
};

} // namespace

TEST(CanardInterface, SendsBeforeInitFailWithoutCounting)
{
    CanardInterface c(1);
    uint8_t tid = 0;
    std::vector<uint8_t> p(3, 1);
    EXPECT_FALSE(c.broadcast(transfer(341, p, tid)));
    EXPECT_EQ(c.get_stats().tx_errors, 0);
}

TEST(CanardInterface, AddingInterfaces)
{
    ZV_CANManager &m = ZV::can();
    CANManagerTestAccess::start_log(m, 3);
    CanardInterface c(1);
    // None of these is initialised: adding an interface does not need a running driver. The null
    // pointer and the third object leave the count at 2.
    ChibiOS::CANIface a(0), b(0), x(0);
    EXPECT_FALSE(c.add_interface(nullptr));
    EXPECT_TRUE(c.add_interface(&a));
    EXPECT_TRUE(c.add_interface(&b));
    EXPECT_FALSE(c.add_interface(&x));
    const std::string log = CANManagerTestAccess::log(m);
    EXPECT_NE(log.find("DroneCANIfaceMgr: Iface Null\n"), std::string::npos);
    EXPECT_NE(log.find("DroneCANIfaceMgr: Successfully added interface 1\n"), std::string::npos);
    EXPECT_NE(log.find("DroneCANIfaceMgr: Num Ifaces Exceeded\n"), std::string::npos);
    EXPECT_EQ(c.num_interfaces(), 2);
}

TEST(CanardInterface, RawCommandsOnlyLeaveOtherFramesQueued)
{
    can_test::power_up();
    Rig r;
    board_test::run([&] {
        ASSERT_TRUE(r.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        r.canard.init(r.pool, sizeof(r.pool), 10);
        ASSERT_TRUE(r.canard.add_interface(&r.iface));
        uint8_t tid_status = 0, tid_esc = 0;
        // Seven bytes plus the transport's tail byte fill one 8-byte frame, so each transfer shows
        // up as one heard frame.
        std::vector<uint8_t> p(7, 0x11);
        ASSERT_TRUE(r.canard.broadcast(transfer(341, p, tid_status, 31, 1000)));
        ASSERT_TRUE(r.canard.broadcast(transfer(1030, p, tid_esc, 7, 1000)));
        // With true, only type 1030 goes out; 341 stays queued, and its 1000 ms timeout keeps it
        // alive until the pass with false.
        r.canard.processTx(true);
        zk::sleep_us(1000);
        ASSERT_EQ(r.heard.size(), 1u);
        EXPECT_EQ(r.type_of(0), 1030);
        r.canard.processTx(false);
        zk::sleep_us(1000);
        ASSERT_EQ(r.heard.size(), 2u);
        EXPECT_EQ(r.type_of(1), 341);
        EXPECT_EQ(r.canard.get_stats().tx_frames, 2u);
    });
}

TEST(CanardInterface, ReceiveStatisticsAndStandardFrames)
{
    can_test::power_up();
    Rig r;
    // No call hands sub to the interface: the base constructor is the only link, and its first
    // argument matches the 1 that Rig gives its CanardInterface.
    struct Sub : Canard::HandlerBase {
        int count = 0;
        Sub() : HandlerBase(1, CanardTransferTypeBroadcast, 20001, 0x0645A46EFBA7466EULL) {}
        void handle(const CanardRxTransfer &) override { count++; }
    } sub;
    board_test::run([&] {
        ASSERT_TRUE(r.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        r.canard.init(r.pool, sizeof(r.pool), 10);
        ASSERT_TRUE(r.canard.add_interface(&r.iface));
        // A wanted single frame from node 20, one nobody wants, a request for node 30, a
        // middle frame without its start, and an 11-bit frame with no sensor driver.
        mcu::sim::CanWireFrame wanted = can_test::ext_frame((24u << 24) | (20001u << 8) | 20u, 3);
        // The last data byte is the tail byte; 0xC0 sets start and end of transfer, which marks a
        // complete single-frame transfer.
        wanted.data[2] = 0xC0;
        mcu::sim::CanWireFrame unwanted = can_test::ext_frame((24u << 24) | (20002u << 8) | 20u, 3);
        unwanted.data[2] = 0xC0;
        // Bit 7 marks a service frame and bit 15 a request, with the destination, 30, in bits 8 to
        // 14.
        mcu::sim::CanWireFrame other_node = can_test::ext_frame((16u << 24) | (1u << 16) | (1u << 15) | (30u << 8) | 0x80 | 20u, 2);
        other_node.data[1] = 0xC0;
        mcu::sim::CanWireFrame middle = can_test::ext_frame((24u << 24) | (20001u << 8) | 21u, 4);
        // 0x21 is the toggle bit with transfer number 1 and neither start nor end. Source node 21
        // has sent nothing before, so there is no transfer to continue.
        middle.data[3] = 0x21;
        mcu::sim::CanWireFrame std_frame;
        std_frame.id = 0x123;
        std_frame.dlc = 1;
        for (const mcu::sim::CanWireFrame &f : {wanted, unwanted, other_node, middle, std_frame}) {
            r.node.send(f);
        }
        zk::sleep_us(2000);
        r.canard.processRx();
        const CanardInterface::Stats &s = r.canard.get_stats();
        EXPECT_EQ(sub.count, 1);
        EXPECT_EQ(s.rx_frames, 1u);
        EXPECT_EQ(s.rx_ignored_not_wanted, 1);
        EXPECT_EQ(s.rx_ignored_wrong_address, 1);
        EXPECT_EQ(s.rx_error_missed_start, 1);
        EXPECT_EQ(s.rx_error_internal + s.rx_error_oom + s.rx_error_bad_crc, 0);
    });
}

TEST(CanardInterface, AStalledBusNoLongerHoldsUpTheQueue)
{
    can_test::power_up();
    Rig r;
    r.node.set_acknowledges(false);  // disconnected: nothing is ever acknowledged
    board_test::run([&] {
        ASSERT_TRUE(r.iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        r.canard.init(r.pool, sizeof(r.pool), 10);
        ASSERT_TRUE(r.canard.add_interface(&r.iface));
        uint8_t tid = 0;
        std::vector<uint8_t> p(7, 0x22);
        // At equal priority the lower type wins, so 101 to 105 all rank behind 100. The 5000 ms
        // timeout rules out expiry as the reason they disappear.
        for (int i = 0; i < 6; i++) {
            ASSERT_TRUE(r.canard.broadcast(transfer(uint16_t(100 + i), p, tid, 16, 5000)));
        }
        zk::sleep_us(250000);  // past the 200 ms without a transmission
        r.canard.process(1);
        // The first went into a mailbox, where it stays unacknowledged; the rest could not
        // follow it (none outranks it) and were dropped for this interface instead of
        // blocking the queue.
        EXPECT_EQ(r.iface.get_statistics()->tx_requests, 1u);
        r.canard.process(1);
        EXPECT_EQ(r.iface.get_statistics()->tx_requests, 1u);
        // A frame that outranks the stuck one still gets a mailbox.
        uint8_t tid2 = 0;
        // Type 50 gives a lower identifier than type 100 at the same priority, so it may pass the
        // frame that is stuck.
        EXPECT_TRUE(r.canard.broadcast(transfer(50, p, tid2, 16, 5000)));
        r.canard.process(1);
        EXPECT_EQ(r.iface.get_statistics()->tx_requests, 2u);
    });
}
