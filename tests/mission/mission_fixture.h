/*
 * Lets a test drive a ZV_Mission without a vehicle: commands go in as MAVLink items, and the
 * mission's callbacks land in the fixture, which records started commands and mission ends. Items
 * are converted by cmd_of and stored by add, which the waypoint and jump helpers build on. SetUp
 * erases storage, installs the home reference and then gives the mission its room, so a test
 * begins with an empty store. TearDown removes the reference, because the global pointer must not
 * outlive the fixture that owns it.
 */
#pragma once

// A mission store with room for 50 commands over an erased storage image, and a home that the
// attitude estimator would report.

#include <gtest/gtest.h>

#include <vector>

#include "core/hal/ZV_HAL.h"
#include "link/mission/ZV_Mission.h"
#include "tests/param/support/param_test_hal.h"

class TestReference : public Location::ReferenceSource {
public:
    // Degrees times 1e7 and centimetres: about 35.36 south, 149.17 east, 584 m above sea level.
    Location home{-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE};
    bool get_home(Location &h) const override
    {
        h = home;
        return true;
    }
    bool get_origin(Location &origin) const override { return false; }
    bool get_terrain_height_amsl(const Location &loc, float &height_m) const override { return false; }
};

class MissionFixture : public ::testing::Test {
public:
    // Navigation commands the vehicle was asked to start, and how often the mission ended.
    std::vector<ZV_Mission::Mission_Command> started;
    int exits = 0;
    bool start_ok = true;

    bool start_cmd(const ZV_Mission::Mission_Command &cmd)
    {
        started.push_back(cmd);
        return start_ok;
    }
    // False for every command, so a started command is not reported as completed.
    bool verify_cmd(const ZV_Mission::Mission_Command &cmd) { return false; }
    void exit_mission() { exits++; }

protected:
    TestReference reference;
    ZV_Mission mission{FUNCTOR_BIND_MEMBER(&MissionFixture::start_cmd, bool, const ZV_Mission::Mission_Command &),
                       FUNCTOR_BIND_MEMBER(&MissionFixture::verify_cmd, bool, const ZV_Mission::Mission_Command &),
                       FUNCTOR_BIND_MEMBER(&MissionFixture::exit_mission, void)};

    void SetUp() override
    {
        param_test::use_board(nullptr);
        param_test::set_soft_armed(false);
        hal.storage->erase();
        Location::set_reference_source(&reference);
        mission.set_num_commands_max(50);
    }
    void TearDown() override { Location::set_reference_source(nullptr); }

    static mavlink_mission_item_int_t item(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0,
                                           int32_t x = 0, int32_t y = 0, float z = 0,
                                           uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT)
    {
        mavlink_mission_item_int_t it{};
        it.command = command;
        it.param1 = p1;
        it.param2 = p2;
        it.param3 = p3;
        it.param4 = p4;
        it.x = x;
        it.y = y;
        it.z = z;
        it.frame = frame;
        return it;
    }

    ZV_Mission::Mission_Command cmd_of(const mavlink_mission_item_int_t &it)
    {
        ZV_Mission::Mission_Command cmd;
        // A failed conversion is reported without ending the test, since the fatal ASSERT macros
        // need a function that returns void.
        EXPECT_EQ(ZV_Mission::mavlink_int_to_mission_cmd(it, cmd), MAV_MISSION_ACCEPTED) << it.command;
        return cmd;
    }

    // Appends a command (index 0 is the home and is not stored).
    void add(const mavlink_mission_item_int_t &it)
    {
        ZV_Mission::Mission_Command cmd = cmd_of(it);
        // A failure here leaves only this helper; the calling test runs on with one command fewer.
        ASSERT_TRUE(mission.add_cmd(cmd));
    }
    void add_waypoint(int32_t lat = -353600000, int32_t lng = 1491600000, float alt = 50.0f)
    {
        add(item(MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, lat, lng, alt));
    }
    void add_jump(uint16_t target, int16_t repeat) { add(item(MAV_CMD_DO_JUMP, target, repeat)); }
};
