// Nodes without an id on the unit's CAN bus ask its allocation server for one: the id is
// stored, so after the unit restarts the same node gets the same id again; a node asking for
// an id the protocol's field can hold but no node may have gets a real one, and the unit's
// pre-arm check stays clear.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/can/ZV_DroneCAN.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

const uint8_t GPS_UID[16] = {0x47, 0x50, 0x53, 0x01, 0x02, 0x03, 0x04, 0x05,
                             0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
const uint8_t WIDE_UID[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

ScenarioSettings can_settings(const std::string &state_dir)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 9);
    settings.state_dir = state_dir;
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\n";
    return settings;
}

// One power-on of the unit with a node asking for an id; the id it got.
uint8_t allocated_after_power_on(const std::string &state_dir, uint8_t preferred)
{
    Scenario s(can_settings(state_dir));
    zavik::can::DroneCANPeer node(0);
    node.attach(500000);
    node.request_allocation(GPS_UID, preferred, 700000);
    if (scenario::run_unit(s) != 0) {
        return 255;
    }
    return node.node_id();
}

} // namespace

TEST(CanAllocation, ANodeGetsAnIdAndTheSameOneAfterARestart)
{
    char dir[] = "/tmp/zv-can-dna-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    // The first power-on in a process of its own: the kernel runs once per process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(allocated_after_power_on(dir, 42));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);

    // After the restart the node asks for another id but gets the one stored for it.
    EXPECT_EQ(allocated_after_power_on(dir, 50), 42);
    ZV_DroneCAN *unit = ZV_DroneCAN::get_dronecan(0);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(unit->dna_server().is_occupied(42));
    char text[50] = {};
    EXPECT_TRUE(unit->prearm_check(text, sizeof(text))) << text;
    system((std::string("rm -rf ") + dir).c_str());
}

TEST(CanAllocation, ANodeAskingForIdOneHundredTwentySevenGetsARealIdAndPreArmStaysClear)
{
    Scenario s(can_settings(""));
    zavik::can::DroneCANPeer wide(0);
    wide.attach(500000);
    wide.request_allocation(WIDE_UID, 127, 700000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    EXPECT_EQ(wide.node_id(), 125);
    // It asked once (during the node's start-up) and sent its id in parts of 6, 6 and 4.
    EXPECT_EQ(wide.allocation_requests_sent(), 1u);
    EXPECT_EQ(wide.allocation_parts_sent(), 3u);
    ZV_DroneCAN *unit = ZV_DroneCAN::get_dronecan(0);
    ASSERT_NE(unit, nullptr);
    char text[50] = {};
    EXPECT_TRUE(unit->prearm_check(text, sizeof(text))) << text;
    // Once it has an id it announces itself, and the unit hears it.
    EXPECT_GT(wide.statuses_sent(), 3u);
}
