// The CAN manager: start-up from its parameters, the text log, and the MAVLink bridge's
// forwarding session and filter.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/can/ZV_CANManager.h"
#include "core/common/ExpandingString.h"
#include "core/hal/HAL.h"
#include "core/hal/ZV_HAL.h"
#include "tests/can/can_manager_access.h"
#include "tests/can/can_test_support.h"


namespace {

mavlink_message_t filter_message(uint8_t bus, uint8_t op, std::initializer_list<uint16_t> ids)
{
    mavlink_message_t msg;
    uint16_t list[16] = {};
    uint8_t n = 0;
    for (uint16_t id : ids) {
        list[n++] = id;
    }
    mavlink_msg_can_filter_modify_pack_chan(255, 190, MAVLINK_COMM_1, &msg, 2, 1, bus, op, n, list);
    return msg;
}

mavlink_command_int_t forward_command(float bus)
{
    mavlink_command_int_t c = {};
    c.command = MAV_CMD_CAN_FORWARD;
    c.param1 = bus;
    return c;
}

std::vector<uint16_t> filter_of(const ZV_CANManager &m)
{
    return std::vector<uint16_t>(m.filter_ids(), m.filter_ids() + m.filter_count());
}

// The manager's interface is the board's one object: the chip powers up once per process, as
// on the board, where a reset starts the program again.
void power_up_once()
{
    static bool done = false;
    if (!done) {
        can_test::power_up();
        done = true;
    }
}

} // namespace

TEST(CANManager, LogLevelThreeRecordsTheInterfaceStartAndTheStandaloneNoDriver)
{
    power_up_once();
    ZV_CANManager &m = ZV::can();
    CANManagerTestAccess::set(m, 1, 0, 3);
    board_test::run([&] { m.init(); });
    const std::string log = CANManagerTestAccess::log(m);
    EXPECT_NE(log.find("\nCANMGR INFO :CAN Interface 1 initialized well"), std::string::npos) << log;
    EXPECT_EQ(log.find("DEBUG"), std::string::npos);
    ASSERT_NE(hal.can[0], nullptr);
    EXPECT_TRUE(hal.can[0]->is_initialized());
    EXPECT_EQ(m.get_num_drivers(), 0);  // protocol 0 creates nothing
}

TEST(CANManager, LogNeverWritesPastItsBuffer)
{
    ZV_CANManager &m = ZV::can();
    CANManagerTestAccess::start_log(m, 4);
    std::string long_text(3000, 'x');
    for (int i = 0; i < 5; i++) {
        m.log_text(ZV_CANManager::LOG_ERROR, "T", "%s", long_text.c_str());
        ASSERT_LT(CANManagerTestAccess::log_pos(m), ZV_CANManager::LOG_BUFFER_SIZE);
    }
    // A full buffer starts again from its beginning.
    m.log_text(ZV_CANManager::LOG_WARNING, "CANMGR", "after %d", 1);
    EXPECT_EQ(CANManagerTestAccess::log(m), "\nCANMGR WARN :after 1");
    // Above the level in force nothing is written.
    CANManagerTestAccess::start_log(m, 1);
    m.log_text(ZV_CANManager::LOG_INFO, "X", "quiet");
    EXPECT_EQ(CANManagerTestAccess::log_pos(m), 0u);
    ExpandingString text;
    m.log_text(ZV_CANManager::LOG_ERROR, "X", "loud");
    m.log_retrieve(text);
    EXPECT_EQ(std::string(text.get_string(), text.get_length()), "\nX ERROR :loud");
}

TEST(CANManager, ForwardingRequestsAndTheFilter)
{
    power_up_once();
    ZV_CANManager &m = ZV::can();
    board_test::run([&] {
        if (hal.can[0] == nullptr || !hal.can[0]->is_initialized()) {
            CANManagerTestAccess::set(m, 1, 0, 0);
            m.init();
        }
        mavlink_message_t from_gcs = filter_message(1, 0, {});
        // Bus numbers other than 0 and 1 are refused; 0 stops.
        EXPECT_FALSE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(2), from_gcs));
        EXPECT_FALSE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(-1), from_gcs));
        EXPECT_TRUE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(0), from_gcs));

        // The filter changes only for the session holder.
        m.handle_can_filter_modify(filter_message(1, 1, {5, 3, 5}));
        EXPECT_TRUE(filter_of(m).empty());
        ASSERT_TRUE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(1), from_gcs));
        m.handle_can_filter_modify(filter_message(1, 1, {5, 3, 5}));
        EXPECT_EQ(filter_of(m), (std::vector<uint16_t>{3, 5}));
        m.handle_can_filter_modify(filter_message(1, 1, {4}));
        EXPECT_EQ(filter_of(m), (std::vector<uint16_t>{3, 4, 5}));
        m.handle_can_filter_modify(filter_message(1, 2, {3, 9}));
        EXPECT_EQ(filter_of(m), (std::vector<uint16_t>{4, 5}));
        m.handle_can_filter_modify(filter_message(0, 0, {1}));  // another bus: ignored
        EXPECT_EQ(filter_of(m), (std::vector<uint16_t>{4, 5}));
        m.handle_can_filter_modify(filter_message(1, 0, {8, 7}));
        EXPECT_EQ(filter_of(m), (std::vector<uint16_t>{7, 8}));
        m.handle_can_filter_modify(filter_message(1, 2, {7, 8}));
        EXPECT_TRUE(filter_of(m).empty());

        // Once the session is older than 5 s the holder has to ask again.
        zk::sleep_us(5100000);
        m.handle_can_filter_modify(filter_message(1, 0, {1}));
        EXPECT_TRUE(filter_of(m).empty());
        EXPECT_TRUE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(0), from_gcs));
    });
}

TEST(CANManager, InjectedFramesOnlyFromTheSessionHolderAndOnlyClassic)
{
    power_up_once();
    ZV_CANManager &m = ZV::can();
    mcu::sim::CanTestNode node;
    std::vector<mcu::sim::CanWireFrame> heard;
    node.on_receive([&](const mcu::sim::CanWireFrame &f) { heard.push_back(f); });
    node.attach();
    board_test::run([&] {
        CANManagerTestAccess::set(m, 1, 0, 0);
        m.init();
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        mavlink_message_t frame_msg;
        mavlink_msg_can_frame_pack_chan(255, 190, MAVLINK_COMM_1, &frame_msg, 2, 1, 0, 4, 0x80001234u, data);

        // No session: dropped.
        m.handle_can_frame(frame_msg);
        zk::sleep_us(2000);
        EXPECT_TRUE(heard.empty());

        mavlink_message_t request = filter_message(1, 0, {});
        ASSERT_TRUE(m.handle_can_forward(MAVLINK_COMM_0, forward_command(1), request));
        // Another sender (the tracked vehicle, system 1) is refused.
        mavlink_message_t forged;
        mavlink_msg_can_frame_pack_chan(1, 1, MAVLINK_COMM_1, &forged, 2, 1, 0, 4, 0x80004321u, data);
        m.handle_can_frame(forged);
        m.handle_can_frame(frame_msg);
        zk::sleep_us(2000);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].id, 0x1234u);
        EXPECT_EQ(heard[0].dlc, 4);

        // Longer than a classic frame, or CAN FD: refused, never sent empty.
        mavlink_message_t too_long;
        mavlink_msg_can_frame_pack_chan(255, 190, MAVLINK_COMM_1, &too_long, 2, 1, 0, 9, 0x80000001u, data);
        m.handle_can_frame(too_long);
        uint8_t fd[64] = {};
        mavlink_message_t fd_msg;
        mavlink_msg_canfd_frame_pack_chan(255, 190, MAVLINK_COMM_1, &fd_msg, 2, 1, 0, 12, 0x80000002u, fd);
        m.handle_can_frame(fd_msg);
        zk::sleep_us(2000);
        EXPECT_EQ(heard.size(), 1u);
        // The injected frame also reached the unit's own receive queue.
        ZV_HAL::CANFrame f;
        uint64_t ts;
        ZV_HAL::CANIface::CanIOFlags flags = 0;
        bool seen = false;
        while (hal.can[0]->receive(f, ts, flags) == 1) {
            seen |= (flags & ZV_HAL::CANIface::IsForwardedFrame) != 0 && (f.id & 0x1FFFFFFF) == 0x1234u;
        }
        EXPECT_TRUE(seen);
        m.handle_can_forward(MAVLINK_COMM_0, forward_command(0), request);
    });
    node.detach();
}
