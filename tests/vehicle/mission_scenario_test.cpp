// The unit's mission store as a ground station meets it: the home is item 0, uploaded through
// the home exchange and downloaded like any item; with no room for commands the protocol
// answers accordingly; a store given room keeps commands apart from the home record.
#include <gtest/gtest.h>

#include <string.h>

#include "core/storage/StorageManager.h"
#include "tests/mission/support/mission_client.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {


// Drives a booted vehicle world through a mission client and compares the protocol's answers with
// what the unit has stored. The tests build their client here on the world's ground station link,
// and its wait callback runs w.sleep_ms on that same world. The callback holds the world by
// reference, so a client must not outlive it. upload_home sends a home in two messages; the tests
// then read the stored record back, decoded or as raw bytes, to see whether later mission traffic
// touched it.
MissionClient client(VehicleWorld &w)
{
    return MissionClient(w.gcs, [&w](uint32_t ms) { w.sleep_ms(ms); }, UNIT_SYSID);
}

// The home exchange of this vehicle: a partial list from 0, then the home as MISSION_ITEM 0.
int upload_home(VehicleWorld &w, MissionClient &gcs, float lat, float lng, float alt_m)
{
    // The braces leave the start and end index at 0, so the announced list covers item 0 alone.
    mavlink_mission_write_partial_list_t list{};
    list.target_system = UNIT_SYSID;
    list.target_component = 1;
    w.gcs.send(mavlink_msg_mission_write_partial_list_encode_status, list);
    // The list gets no answer that is checked here, so this pause gives the unit time to take it
    // in before the item follows.
    w.sleep_ms(100);
    mavlink_mission_item_t item{};
    item.target_system = UNIT_SYSID;
    item.target_component = 1;
    item.command = MAV_CMD_NAV_WAYPOINT;
    item.frame = MAV_FRAME_GLOBAL;
    // MISSION_ITEM carries latitude and longitude as float degrees, not as integers of 1e-7
    // degrees, so the position arrives with float precision.
    item.x = lat;
    item.y = lng;
    item.z = alt_m;
    return gcs.send_for_ack(mavlink_msg_mission_item_encode_status, item);
}

} // namespace

TEST(MissionScenario, AnUploadedHomeMovesTheUnitAndDownloadsAsItemZero)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(booted(w));
        w.start_gps(-35.363261, 149.165230, 584.0);
        ASSERT_TRUE(w.wait_for([&] { return v.ahrs.home_is_set(); }, 60000)) << "no home";
        MissionClient gcs = client(w);

        EXPECT_EQ(upload_home(w, gcs, -35.25f, 149.5f, 600.0f), MAV_MISSION_ACCEPTED);
        // Floats near 3.5e8 are 32 apart and those near 1.5e9 are 128 apart, so 40 and 150 allow
        // one step of rounding when degrees are scaled by 1e7.
        EXPECT_NEAR(v.own_location.lat, -352500000, 40);
        EXPECT_NEAR(v.own_location.lng, 1495000000, 150);
        Location stored;
        ASSERT_TRUE(v.get_home_eeprom(stored));
        EXPECT_EQ(stored.lat, v.own_location.lat);
        EXPECT_EQ(stored.lng, v.own_location.lng);
        // The stored altitude is in centimetres: 600 m reads as 60000.
        EXPECT_EQ(stored.alt, 60000);

        const MissionClient::Download down = gcs.download();
        EXPECT_EQ(down.count, 0) << "no commands besides the home";
        mavlink_mission_item_int_t home{};
        int ack = -1;
        // Item 0 is requested directly, because a count of 0 gives a download nothing to ask for.
        ASSERT_TRUE(gcs.request_item(0, home, ack));
        EXPECT_EQ(home.command, MAV_CMD_NAV_WAYPOINT);
        EXPECT_EQ(home.frame, MAV_FRAME_GLOBAL);
        EXPECT_EQ(home.x, stored.lat);
        EXPECT_EQ(home.y, stored.lng);
        EXPECT_FLOAT_EQ(home.z, 600.0f);
        EXPECT_EQ(home.target_system, 255);
    });
}

TEST(MissionScenario, AStoreWithoutRoomAnswersAsItMust)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        ASSERT_TRUE(booted(w));
        MissionClient gcs = client(w);
        const StorageAccess area(StorageManager::StorageMission);
        uint8_t home_before[13];
        // The first 13 bytes of the mission area are kept for the comparison at the end, which
        // covers the exchanges in between.
        area.read_block(home_before, 0, sizeof(home_before));

        const MissionClient::Upload one = gcs.upload({MissionClient::item(0, MAV_CMD_NAV_WAYPOINT)});
        EXPECT_EQ(one.ack, MAV_MISSION_NO_SPACE);
        EXPECT_TRUE(gcs.saw_text("Only 0 items are supported"));
        // An empty plan fits even where there is room for 0 items, so it is accepted where a
        // single item was not.
        EXPECT_EQ(gcs.upload({}).ack, MAV_MISSION_ACCEPTED);
        EXPECT_TRUE(gcs.saw_text("Flight plan received"));
        EXPECT_EQ(gcs.clear(), MAV_MISSION_ACCEPTED);
        EXPECT_EQ(gcs.download().count, 0);
        mavlink_mission_item_int_t it{};
        int ack = -1;
        EXPECT_FALSE(gcs.request_item(1, it, ack));
        EXPECT_EQ(ack, MAV_MISSION_ERROR);

        // Items outside an upload, good or bad, change nothing.
        mavlink_mission_item_int_t bad = MissionClient::item(0, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 950000000, 0, 10);
        // The latitude of 950000000 is 95 degrees, past the pole. The item goes out without an
        // upload around it, so its target is filled in here.
        bad.target_system = UNIT_SYSID;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_int_encode_status, bad), MAV_MISSION_ERROR);
        EXPECT_EQ(gcs.download(MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_UNSUPPORTED);

        // No command to make current, nor a tag to jump to.
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_MISSION_CURRENT, 0), MAV_RESULT_DENIED);
        EXPECT_EQ(command(w, MAV_CMD_DO_JUMP_TAG, 3), MAV_RESULT_FAILED);

        uint8_t home_after[13];
        area.read_block(home_after, 0, sizeof(home_after));
        EXPECT_EQ(memcmp(home_before, home_after, sizeof(home_after)), 0);
        EXPECT_EQ(w.vehicle().mission.num_commands(), 0);
    });
}

TEST(MissionScenario, CommandsKeepClearOfTheHomeRecord)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(booted(w));
        v.mission.set_num_commands_max(50);
        MissionClient gcs = client(w);
        ASSERT_EQ(upload_home(w, gcs, -35.25f, 149.5f, 600.0f), MAV_MISSION_ACCEPTED);
        Location home;
        ASSERT_TRUE(v.get_home_eeprom(home));

        // Item 0 holds a position far from the uploaded home, so a store that let it overwrite the
        // home record would show up in the comparison below.
        const std::vector<mavlink_mission_item_int_t> mission = {
            MissionClient::item(0, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 111111111, 22222222, 333.0f),
            MissionClient::item(1, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, -353000000, 1490000000, 40.0f),
            MissionClient::item(2, MAV_CMD_DO_SET_SERVO, 9, 1500),
            MissionClient::item(3, MAV_CMD_NAV_LOITER_UNLIM, 0, 0, -50, 0, -353100000, 1490100000, 45.0f),
        };
        EXPECT_EQ(gcs.upload(mission).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(v.mission.num_commands(), 4);
        Location after;
        ASSERT_TRUE(v.get_home_eeprom(after));
        EXPECT_EQ(after.lat, home.lat);
        EXPECT_EQ(after.lng, home.lng);
        EXPECT_EQ(after.alt, home.alt);

        const MissionClient::Download down = gcs.download();
        ASSERT_EQ(down.items.size(), 4u);
        // The comparison starts at 1 because item 0 stands for the home, not for an uploaded
        // command.
        for (size_t i = 1; i < 4; i++) {
            EXPECT_EQ(down.items[i].command, mission[i].command);
            EXPECT_EQ(down.items[i].x, mission[i].x);
            EXPECT_EQ(down.items[i].y, mission[i].y);
            EXPECT_FLOAT_EQ(down.items[i].param1, mission[i].param1);
            EXPECT_FLOAT_EQ(down.items[i].param2, mission[i].param2);
            EXPECT_FLOAT_EQ(down.items[i].param3, mission[i].param3);
        }

        // The mission runs through the vehicle, which starts none of its commands.
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_set_current_encode_status,
                                   mavlink_mission_set_current_t{3, UNIT_SYSID, 1}, 300),
                  -1);
        // The set-current message is expected to yield -1 and no mission result, so its effect is
        // read from the mission itself.
        EXPECT_EQ(v.mission.get_current_nav_index(), 3);
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_MISSION_CURRENT, 1), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(v.mission.get_current_nav_index(), 1);

        // The RC auxiliary function that clears the mission, here from the ground station.
        constexpr uint16_t DO_AUX_FUNCTION = 218;
        constexpr float CLEAR_WAYPOINTS = 58;
        EXPECT_EQ(command(w, DO_AUX_FUNCTION, CLEAR_WAYPOINTS, 2), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(v.mission.num_commands(), 0);
        // The record is read afresh, since clearing the commands must leave the home in place.
        ASSERT_TRUE(v.get_home_eeprom(after));
        EXPECT_EQ(after.lat, home.lat);
    });
}
