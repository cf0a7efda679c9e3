// Running a stored mission: start, set-current, jumps and tags.
#include "tests/mission/mission_fixture.h"

namespace {

using Exec = MissionFixture;

TEST_F(Exec, AnEmptyMissionCompletesAtOnce)
{
    // With no commands left, both start and resume go straight to complete, and the exit is
    // signalled again for the second attempt. Setting command 0 or jumping to a tag then fails.
    mission.set_num_commands_max(0);
    mission.start();
    EXPECT_EQ(mission.state(), ZV_Mission::MISSION_COMPLETE);
    EXPECT_EQ(exits, 1);
    mission.resume();
    EXPECT_EQ(mission.state(), ZV_Mission::MISSION_COMPLETE);
    EXPECT_EQ(exits, 2);
    EXPECT_FALSE(mission.set_current_cmd(0));
    EXPECT_FALSE(mission.jump_to_tag(1));
    EXPECT_TRUE(started.empty());
}

TEST_F(Exec, StartLoadsTheFirstNavigationAndDoCommands)
{
    add_waypoint();  // home
    add(item(MAV_CMD_DO_CHANGE_SPEED, 1, 5));
    add_waypoint(-353000000, 1490000000);
    add_waypoint();
    // Home is command 0 and is passed over. The speed change at 1 lies ahead of the first waypoint
    // at 2, so it is started first and becomes the current do command.
    mission.start();
    EXPECT_EQ(mission.state(), ZV_Mission::MISSION_RUNNING);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].id, MAV_CMD_DO_CHANGE_SPEED);
    EXPECT_EQ(started[1].index, 2);
    EXPECT_EQ(mission.get_current_nav_index(), 2);
    EXPECT_EQ(mission.get_current_do_cmd_id(), MAV_CMD_DO_CHANGE_SPEED);

    // A vehicle that starts nothing: the mission stays on its first navigation command.
    start_ok = false;
    started.clear();
    // The indexes move on although the vehicle refuses the command: 3 becomes current and 2 the
    // previous navigation command.
    EXPECT_TRUE(mission.set_current_cmd(3));
    EXPECT_EQ(mission.get_current_nav_index(), 3);
    EXPECT_EQ(mission.get_prev_nav_cmd_index(), 2);
}

TEST_F(Exec, SetCurrentWhileStoppedPicksCommandsWithoutStarting)
{
    add_waypoint();
    add(item(MAV_CMD_DO_SET_SERVO, 1, 1200));
    add(item(MAV_CMD_DO_SET_SERVO, 2, 1300));
    add_waypoint();
    // The search runs forward from 1 to the first navigation command, at 3. Of the two servo
    // commands on the way, the first one, at 1, is kept as the do command.
    EXPECT_TRUE(mission.set_current_cmd(1));
    EXPECT_EQ(mission.state(), ZV_Mission::MISSION_STOPPED);
    EXPECT_EQ(mission.get_current_nav_index(), 3);
    EXPECT_EQ(mission.get_current_do_cmd().index, 1);
    EXPECT_TRUE(started.empty());
    // Four commands are stored, 0 to 3, so 4 is one past the end.
    EXPECT_FALSE(mission.set_current_cmd(4));
}

TEST_F(Exec, AJumpRunsItsRepeatCountThenIsSkipped)
{
    add_waypoint();
    add_waypoint();
    // This jump sits at index 2, goes to 1 and repeats twice. The loop below uses up both runs, so
    // the third call passes over it and finds the delay at 3.
    add_jump(1, 2);
    add(item(MAV_CMD_CONDITION_DELAY, 3));
    ZV_Mission::Mission_Command cmd;
    for (int run = 0; run < 2; run++) {
        ASSERT_TRUE(mission.get_next_cmd(2, cmd, true));
        EXPECT_EQ(cmd.index, 1) << run;
    }
    ASSERT_TRUE(mission.get_next_cmd(2, cmd, true));
    EXPECT_EQ(cmd.index, 3);
}

TEST_F(Exec, AnEndlessJumpLoopIsGivenUp)
{
    add_waypoint();
    // The two jumps, at 1 and 2, point at each other, and a count of -1 never runs out. No other
    // command lies between them, so the walk has to limit itself or it would never return.
    add_jump(2, -1);
    add_jump(1, -1);
    ZV_Mission::Mission_Command cmd;
    EXPECT_FALSE(mission.get_next_cmd(1, cmd, true));
    // Without counting, meeting the same jump again ends the walk.
    EXPECT_FALSE(mission.get_next_cmd(1, cmd, false));
}

TEST_F(Exec, JumpsToBadTargetsEndTheWalk)
{
    add_waypoint();
    add_jump(0, 1);
    add_waypoint();
    add_jump(9, 1);
    ZV_Mission::Mission_Command cmd;
    // The jump at 1 targets the home and the one at 3 targets 9, past the last command. The first
    // has a valid waypoint right after it, yet the walk ends there and does not fall through to
    // it.
    EXPECT_FALSE(mission.get_next_cmd(1, cmd, true));
    EXPECT_FALSE(mission.get_next_cmd(3, cmd, true));
}

TEST_F(Exec, ASixteenthJumpFindsTheTableFull)
{
    add_waypoint();
    for (int i = 0; i < 16; i++) {
        add_jump(1, 3);
    }
    ZV_Mission::Mission_Command cmd;
    // Asking for a jump's count takes up a table entry even when the count is 0, which is how the
    // fifteen calls here fill the table. The sixteenth jump gets JUMP_TIMES_MAX.
    for (uint16_t i = 1; i <= 15; i++) {
        ASSERT_TRUE(mission.read_cmd_from_storage(i, cmd));
        EXPECT_EQ(mission.get_jump_times_run(cmd), 0) << i;
    }
    ASSERT_TRUE(mission.read_cmd_from_storage(16, cmd));
    EXPECT_EQ(mission.get_jump_times_run(cmd), ZV_Mission::JUMP_TIMES_MAX);
    // A non-jump is never counted.
    ASSERT_TRUE(mission.read_cmd_from_storage(0, cmd));
    EXPECT_EQ(mission.get_jump_times_run(cmd), ZV_Mission::JUMP_TIMES_MAX);
}

TEST_F(Exec, TagsAndJumpsToThem)
{
    add_waypoint();
    add_waypoint();
    add(item(MAV_CMD_JUMP_TAG, 7));
    add_waypoint(-353000000, 1490000000);
    add(item(MAV_CMD_DO_JUMP_TAG, 7, 1));
    add_waypoint();
    EXPECT_EQ(mission.get_index_of_jump_tag(7), 2);
    // 0 stands for a tag that was not found; it cannot be confused with a real hit, because index
    // 0 is the home.
    EXPECT_EQ(mission.get_index_of_jump_tag(8), 0);
    EXPECT_FALSE(mission.jump_to_tag(8));

    // A jump to a tag goes to the tag's command once, then on.
    ZV_Mission::Mission_Command cmd;
    ASSERT_TRUE(mission.get_next_cmd(4, cmd, true));
    EXPECT_EQ(cmd.index, 2);
    ASSERT_TRUE(mission.get_next_cmd(4, cmd, true));
    EXPECT_EQ(cmd.index, 5);

    mission.start();
    // The tag at 2 is not a navigation command, so the mission goes on to the waypoint at 3, which
    // becomes current while 7 stays the last tag seen.
    EXPECT_TRUE(mission.jump_to_tag(7));
    uint16_t tag = 0;
    uint16_t age = 0;
    ASSERT_TRUE(mission.get_last_jump_tag(tag, age));
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(age, 2);
    EXPECT_EQ(mission.get_current_nav_index(), 3);
}

TEST_F(Exec, CommandHelpers)
{
    ZV_Mission::Mission_Command land = cmd_of(item(MAV_CMD_NAV_LAND));
    ZV_Mission::Mission_Command takeoff = cmd_of(item(MAV_CMD_NAV_TAKEOFF));
    mission.start_command(land);
    EXPECT_TRUE(mission.get_in_landing_sequence_flag());
    mission.start_command(takeoff);
    EXPECT_FALSE(mission.get_in_landing_sequence_flag());

    // Clears what the land and takeoff commands may have recorded, so that the later check for an
    // empty list speaks for the table alone.
    started.clear();
    struct Case {
        uint16_t id;
        bool result;
    };
    // Done by the store itself (true or false), never handed to the vehicle.
    const Case own[] = {
        {215, true}, {181, false}, {183, false}, {202, false}, {2000, false}, {208, false}, {216, false}, {217, false},
        {1000, false}, {218, true},
    };
    for (const Case &c : own) {
        // Each row gets the same parameters, 25 and 1. Command 215 takes the 25 as the repeat
        // distance, which the check after the loop reads back, and 218 takes the 1 as its switch
        // position.
        mavlink_mission_item_int_t it = item(c.id, 25, 1);
        EXPECT_EQ(mission.start_command(cmd_of(it)), c.result) << c.id;
    }
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(mission.repeat_dist_m(), 25);
    // A switch position beyond high is refused.
    EXPECT_FALSE(mission.start_command(cmd_of(item(218, 25, 3))));
    // Everything else goes to the vehicle.
    EXPECT_TRUE(mission.start_command(cmd_of(item(MAV_CMD_DO_CHANGE_SPEED, 1, 5))));
    EXPECT_EQ(started.size(), 1u);
}

} // namespace
