// The node reads and writes another node's parameter over the simulated bus: the reply of the
// node asked counts, a reply from any other node is ignored, and the write goes back only to
// the node asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/can/ZV_DroneCAN.h"
#include "core/hal/ZV_HAL.h"
#include "platform/can/CANIface.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/can/can_test_support.h"
#include "tests/can/dronecan_test_access.h"

namespace {

struct Call {
    uint8_t node;
    std::string name;
    int32_t value;
};
std::vector<Call> calls;

// Doubles the value once, then accepts what comes back.
bool double_once(ZV_DroneCAN *, uint8_t node_id, const char *name, int32_t &value)
{
    calls.push_back(Call{node_id, name, value});
    if (calls.size() == 1) {
        value *= 2;
        return true;
    }
    return false;
}

} // namespace

TEST(DroneCANParams, OnlyTheNodeAskedAnswersAndGetsTheWrite)
{
    can_test::power_up();
    ChibiOS::CANIface iface(0);
    ZV_DroneCAN node(0);
    alignas(8) static uint8_t pool[8192];
    DroneCANTestAccess::set_node(node, 10);
    zavik::can::DroneCANPeer asked(40);
    zavik::can::DroneCANPeer other(41);
    asked.set_parameter("GAIN", 21);
    other.set_parameter("GAIN", 5);
    asked.attach(100000);
    other.attach(100000);
    board_test::run([&] {
        ASSERT_TRUE(iface.init(1000000, ZV_HAL::CANIface::NormalMode));
        ASSERT_TRUE(node.add_interface(&iface));
        DroneCANTestAccess::start_transport(node, pool, sizeof(pool), 10);

        ASSERT_TRUE(node.get_parameter_on_node(40, "GAIN", double_once));
        EXPECT_FALSE(node.get_parameter_on_node(40, "OTHER", double_once));
        // Node 41 answers first, with the transfer id the request will carry.
        other.send_param_response(10, 0, "GAIN", 99);
        for (int i = 0; i < 50; i++) {
            DroneCANTestAccess::pass(node);
        }
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].node, 40);
        EXPECT_EQ(calls[0].name, "GAIN");
        EXPECT_EQ(calls[0].value, 21);
        EXPECT_EQ(calls[1].value, 42);
        EXPECT_EQ(asked.parameter("GAIN"), 42);
        EXPECT_EQ(other.parameter("GAIN"), 5);
        EXPECT_EQ(other.param_requests(), 0u);
        // The exchange is over: another may start.
        EXPECT_TRUE(node.get_parameter_on_node(40, "GAIN", double_once));
    });
}
