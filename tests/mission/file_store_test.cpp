// The mission as a file: uploads land whole or not at all.
#include "link/mission/ZV_Mission_FileStore.h"
#include "tests/mission/mission_fixture.h"

namespace {

using List = ZV_Filesystem_Mission::ListType;
constexpr uint16_t WAYPOINT = MAV_CMD_NAV_WAYPOINT;
constexpr uint16_t DO_JUMP = MAV_CMD_DO_JUMP;

// Puts the file store in front of the fixture's mission, so uploads and read-backs both pass
// through the store while the commands live in the mission.
class FileStoreTest : public MissionFixture {
protected:
    ZV_Mission_FileStore store{mission};

    // The latitude, in 1e-7 degrees, is the one thing that differs between these waypoints, and
    // the tests use it to tell which upload a stored command came from.
    mavlink_mission_item_int_t waypoint(int32_t lat)
    {
        return item(WAYPOINT, 0, 0, 0, 0, lat, 1491652300, 100);
    }
    // The stored latitudes of commands 1.. (command 0 is the home).
    std::vector<int32_t> stored_latitudes()
    {
        std::vector<int32_t> out;
        for (uint16_t i = 1; i < mission.num_commands(); i++) {
            mavlink_mission_item_int_t it;
            EXPECT_TRUE(store.get_item(List::MISSION, i, it));
            out.push_back(it.x);
        }
        return out;
    }
};

TEST_F(FileStoreTest, AWholeUploadReplacesTheMissionAndReadsBack)
{
    const mavlink_mission_item_int_t items[] = {waypoint(0), waypoint(-353600000), waypoint(-353700000)};
    ASSERT_TRUE(store.replace(List::MISSION, false, 0, items, 3));
    EXPECT_EQ(store.count(List::MISSION), 3);
    // Three items go in but two latitudes come out, since the first item is the home.
    EXPECT_EQ(stored_latitudes(), (std::vector<int32_t>{-353600000, -353700000}));
}

TEST_F(FileStoreTest, AnUploadThatFailsAnywhereLeavesTheMissionAsItWas)
{
    const mavlink_mission_item_int_t first[] = {waypoint(0), waypoint(-353600000), waypoint(-353700000)};
    ASSERT_TRUE(store.replace(List::MISSION, false, 0, first, 3));
    mavlink_mission_item_int_t bad = waypoint(-353800000);
    bad.x = 1000000000;  // beyond 90 degrees
    struct Case {
        const char *what;
        std::vector<mavlink_mission_item_int_t> items;
        bool partial;
        uint16_t start;
    };
    // The failures come at different points. The bad item follows two good ones, so checking while
    // writing would already have changed the mission. With three items the valid indexes are 0 to
    // 2, so a jump to 3 is past the end. A partial upload may start at 3, right after the stored
    // commands, but starting at 4 would leave a gap.
    const Case cases[] = {
        {"a bad last item", {waypoint(0), waypoint(-353800000), bad}, false, 0},
        {"a jump to the home", {waypoint(0), item(DO_JUMP, 0, 1), waypoint(-353800000)}, false, 0},
        {"a jump past the end", {waypoint(0), item(DO_JUMP, 3, 1), waypoint(-353800000)}, false, 0},
        {"a partial upload past the end", {waypoint(-353800000)}, true, 4},
        {"more than the store holds", std::vector<mavlink_mission_item_int_t>(51, waypoint(-353800000)), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(store.replace(List::MISSION, c.partial, c.start, c.items.data(), uint16_t(c.items.size())));
        // The refused uploads use latitude -353800000, which the first upload lacks, so a partly
        // written one would show here.
        EXPECT_EQ(stored_latitudes(), (std::vector<int32_t>{-353600000, -353700000}));
    }
}

TEST_F(FileStoreTest, APartialUploadReplacesAndAppendsInPlace)
{
    const mavlink_mission_item_int_t first[] = {waypoint(0), waypoint(-353600000), waypoint(-353700000)};
    ASSERT_TRUE(store.replace(List::MISSION, false, 0, first, 3));
    const mavlink_mission_item_int_t more[] = {waypoint(-353710000), waypoint(-353720000), item(DO_JUMP, 1, 2)};
    // Starting at 2 overwrites the last of the three stored commands and appends two more, giving
    // five. Command 1 lies before the start and must keep its latitude.
    ASSERT_TRUE(store.replace(List::MISSION, true, 2, more, 3));
    EXPECT_EQ(store.count(List::MISSION), 5);
    const std::vector<int32_t> lat = stored_latitudes();
    // The fourth value belongs to the jump, which has no position, so it is counted but not
    // compared.
    ASSERT_EQ(lat.size(), 4u);
    EXPECT_EQ(lat[0], -353600000);
    EXPECT_EQ(lat[1], -353710000);
    EXPECT_EQ(lat[2], -353720000);
}

TEST_F(FileStoreTest, FenceAndRallyListsAreEmptyAndTakeNoUpload)
{
    const mavlink_mission_item_int_t items[] = {waypoint(-353600000)};
    // The same waypoint is accepted for the mission list, so the refusal comes from the list type
    // and not from the item.
    for (List type : {List::FENCE, List::RALLY}) {
        EXPECT_EQ(store.count(type), 0);
        EXPECT_FALSE(store.replace(type, false, 0, items, 1));
    }
}

} // namespace
