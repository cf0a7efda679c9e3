// The mission store: records in the mission area, the home at index 0, and the home record
// that shares the area.
#include <string.h>

#include "core/storage/StorageManager.h"
#include "tests/mission/mission_fixture.h"

namespace {

using Store = MissionFixture;

TEST_F(Store, IndexZeroIsTheHomeEvenWithoutCommands)
{
    ASSERT_EQ(mission.num_commands(), 0);
    ZV_Mission::Mission_Command cmd;
    // This record does not come from storage, which was erased; it is built from the reference's
    // home on reading. That is why index 0 can be read while index 1, equally unwritten, cannot.
    ASSERT_TRUE(mission.read_cmd_from_storage(0, cmd));
    EXPECT_EQ(cmd.id, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(cmd.content.location.lat, reference.home.lat);
    EXPECT_EQ(cmd.content.location.lng, reference.home.lng);
    EXPECT_EQ(cmd.content.location.alt, reference.home.alt);
    EXPECT_FALSE(mission.read_cmd_from_storage(1, cmd));
}

TEST_F(Store, WithoutCapacityNothingIsStored)
{
    mission.set_num_commands_max(0);
    ZV_Mission::Mission_Command cmd = cmd_of(item(MAV_CMD_NAV_WAYPOINT));
    EXPECT_FALSE(mission.add_cmd(cmd));
    EXPECT_EQ(mission.num_commands(), 0);
    mavlink_mission_item_int_t it;
    // The refused read still writes the item: its command becomes 0xFFFF, although the struct was
    // passed in uninitialised.
    EXPECT_FALSE(mission.get_item(0, it));
    EXPECT_EQ(it.command, 0xFFFF);
}

TEST_F(Store, CapacityIsLimitedToTheArea)
{
    mission.set_num_commands_max(60000);
    const StorageAccess area(StorageManager::StorageMission);
    // Four bytes of the area are set aside and the rest is divided into records of 15 bytes, so a
    // larger wish is cut down to that number.
    EXPECT_EQ(mission.num_commands_max(), (area.size() - 4) / 15);
}

TEST_F(Store, CommandsReadBackAsTheyWereWritten)
{
    struct Case {
        mavlink_mission_item_int_t in;
    };
    // The order matters, because a case's position is also its index in the store. The values go
    // to the edges: coordinates one unit inside 90 and 180 degrees, altitudes of -1234.5 m and
    // 82999 m, a negative radius, a jump repeat of -1, and commands that use the place fields for
    // other numbers.
    const Case cases[] = {
        {item(MAV_CMD_NAV_WAYPOINT, 3, 0, 0, 0, -353600000, 1491600000, 50.5f)},
        {item(MAV_CMD_NAV_LOITER_TURNS, 0.5f, 0, -300, 1, 10, 20, -1234.5f, MAV_FRAME_GLOBAL_TERRAIN_ALT_INT)},
        {item(MAV_CMD_NAV_LAND, 2, 0, 0, -1, 899999999, -1799999999, 82999.0f, MAV_FRAME_GLOBAL_INT)},
        {item(MAV_CMD_DO_JUMP, 1, -1)},
        {item(MAV_CMD_DO_SET_SERVO, 9, 1500)},
        {item(MAV_CMD_DO_DIGICAM_CONFIGURE, 1, 1000, 4, 800, 2, 3, 1.5f)},
        {item(MAV_CMD_DO_WINCH, 1, 2, 3.5f, -4.25f)},
        {item(MAV_CMD_NAV_ATTITUDE_TIME, 20, -30, 40, 350, -5)},
        {item(MAV_CMD_DO_ENGINE_CONTROL, 1, 0, 2.5f, 1)},
        {item(MAV_CMD_IMAGE_START_CAPTURE, 1, 2.5f, 10, 3)},
    };
    for (const Case &c : cases) {
        ZV_Mission::Mission_Command cmd = cmd_of(c.in);
        ASSERT_TRUE(mission.add_cmd(cmd));
    }
    // Index 0 is the home: the first case went to index 0 and reads back as the home.
    for (uint16_t i = 1; i < mission.num_commands(); i++) {
        mavlink_mission_item_int_t out;
        ASSERT_TRUE(mission.get_item(i, out)) << i;
        const mavlink_mission_item_int_t &in = cases[i].in;
        EXPECT_EQ(out.command, in.command);
        EXPECT_EQ(out.seq, i);
        EXPECT_FLOAT_EQ(out.param1, in.param1) << in.command;
        EXPECT_FLOAT_EQ(out.param2, in.param2) << in.command;
        EXPECT_FLOAT_EQ(out.param3, in.param3) << in.command;
        EXPECT_FLOAT_EQ(out.param4, in.param4) << in.command;
        EXPECT_EQ(out.x, in.x) << in.command;
        EXPECT_EQ(out.y, in.y) << in.command;
        EXPECT_NEAR(out.z, in.z, 0.01f) << in.command;
        if (ZV_Mission::stored_in_location(in.command)) {
            // The integer variants of the frames are not kept: each comes back as the plain frame
            // with the same altitude reference.
            const uint8_t frame = in.frame == MAV_FRAME_GLOBAL_INT ? MAV_FRAME_GLOBAL
                                  : in.frame == MAV_FRAME_GLOBAL_TERRAIN_ALT_INT ? MAV_FRAME_GLOBAL_TERRAIN_ALT
                                                                                 : MAV_FRAME_GLOBAL_RELATIVE_ALT;
            EXPECT_EQ(out.frame, frame) << in.command;
        }
    }
    // The ids are read without the rest of the command. They cover both sizes: the servo and
    // engine commands fit in one byte, the attitude command does not. Index 10 is past the end and
    // gives 0.
    EXPECT_EQ(mission.get_command_id(8), MAV_CMD_DO_ENGINE_CONTROL);
    EXPECT_EQ(mission.get_command_id(7), MAV_CMD_NAV_ATTITUDE_TIME);
    EXPECT_EQ(mission.get_command_id(4), MAV_CMD_DO_SET_SERVO);
    EXPECT_EQ(mission.get_command_id(0), MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(mission.get_command_id(10), 0);
}

TEST_F(Store, TheHomeRecordIsNeverOverwritten)
{
    const StorageAccess area(StorageManager::StorageMission);
    // A recognisable pattern, 0xA0 to 0xAC, stands at the start of the area, where the home record
    // lies.
    uint8_t home[13];
    for (uint8_t i = 0; i < sizeof(home); i++) {
        home[i] = uint8_t(0xA0 + i);
    }
    area.write_block(0, home, sizeof(home));
    for (int i = 0; i < 5; i++) {
        add_waypoint(-353600000 - i, 1491600000 + i);
    }
    ZV_Mission::Mission_Command cmd = cmd_of(item(MAV_CMD_NAV_LAND));
    // Replacing index 0 reports success, as the first added waypoint did, but its content must not
    // reach the storage.
    ASSERT_TRUE(mission.replace_cmd(0, cmd));
    uint8_t now[13];
    area.read_block(now, 0, sizeof(now));
    EXPECT_EQ(memcmp(home, now, sizeof(home)), 0);
}

TEST_F(Store, TruncateAndClear)
{
    for (int i = 0; i < 4; i++) {
        add_waypoint();
    }
    ZV_Mission::Mission_Command cmd = cmd_of(item(MAV_CMD_DO_SET_SERVO, 1, 1000));
    // Four commands have the indices 0 to 3, so 4 is refused: replacing cannot append.
    EXPECT_FALSE(mission.replace_cmd(4, cmd));
    EXPECT_TRUE(mission.replace_cmd(3, cmd));
    EXPECT_TRUE(mission.contains_item(MAV_CMD_DO_SET_SERVO));
    // A length above the count leaves the mission as it is.
    mission.truncate(6);
    EXPECT_EQ(mission.num_commands(), 4);
    // This drops index 3, the only servo command, so the search below must no longer find it.
    mission.truncate(3);
    EXPECT_EQ(mission.num_commands(), 3);
    EXPECT_FALSE(mission.contains_item(MAV_CMD_DO_SET_SERVO));

    // A running mission of an armed unit stays.
    add_waypoint();
    mission.start();
    ASSERT_EQ(mission.state(), ZV_Mission::MISSION_RUNNING);
    param_test::set_soft_armed(true);
    // The refusal needs both conditions: further down the mission is still running, but with the
    // unit disarmed the same call clears and stops it.
    EXPECT_FALSE(mission.clear());
    EXPECT_EQ(mission.num_commands(), 4);
    param_test::set_soft_armed(false);
    EXPECT_TRUE(mission.clear());
    EXPECT_EQ(mission.num_commands(), 0);
    EXPECT_EQ(mission.state(), ZV_Mission::MISSION_STOPPED);
}

TEST_F(Store, TerrainItemsAreFoundAgainAfterAChange)
{
    add_waypoint();
    add_waypoint();
    // Asking once before the change matters, since an answer remembered from here would be wrong
    // after the next add.
    EXPECT_FALSE(mission.contains_terrain_alt_items());
    // Changes within the same millisecond as the last answer count too.
    add(item(MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 1, 1, 10, MAV_FRAME_GLOBAL_TERRAIN_ALT_INT));
    EXPECT_TRUE(mission.contains_terrain_alt_items());
    // The terrain waypoint is at index 2, so keeping two commands removes just that one, and the
    // answer has to change back.
    mission.truncate(2);
    EXPECT_FALSE(mission.contains_terrain_alt_items());
}

} // namespace
