// The mission item protocol on the board in lock-step time: a ground station uploads,
// downloads, updates and clears a mission of a store with room for 50 commands, and a second
// ground station and a stranger try to get in the way.
#include <gtest/gtest.h>

#include <math.h>

#include "link/mission/ZV_Mission.h"
#include "link/mission/ZV_Rally.h"
#include "tests/gcs/support/world.h"
#include "tests/mission/support/mission_client.h"

namespace {

using Item = mavlink_mission_item_int_t;

constexpr uint16_t CAPACITY = 50;

// Built on the first call and kept until the process ends, so the script and the links work on one
// store. The three null callbacks mean that no vehicle code hears of its commands.
ZV_Mission &mission_store()
{
    static ZV_Mission mission(nullptr, nullptr, nullptr);
    return mission;
}

// A store with room for 50 commands, made before the links' first send pass.
void with_mission(const std::function<void(World &, MissionClient &)> &script)
{
    run_scenario([&](World &w) {
        mission_store().set_num_commands_max(CAPACITY);
        w.run_for(100);
        // The client has no clock of its own: whenever it waits, it calls this function to run the
        // world on, so board time moves only inside such waits and in the script's own run_for
        // calls.
        MissionClient gcs(w.gcs_peer, [&](uint32_t ms) { w.run_for(ms); });
        script(w, gcs);
    });
}

// A mission with a field of every kind in use.
std::vector<Item> sample_mission()
{
    using C = MissionClient;
    // Items 1, 2, 4, 7 and 9 carry a place, while 3, 5, 6 and 8 carry only parameters. The
    // negative and fractional values (a radius of -400, a speed of 12.5, an altitude of 120.5)
    // would show a lost sign or a lost fraction. The jump at 6 goes back to item 2, three times,
    // which the set-current test relies on.
    return {
        C::item(0, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, -353632610, 1491652300, 584.0f, MAV_FRAME_GLOBAL),
        C::item(1, MAV_CMD_NAV_TAKEOFF, 15, 0, 0, 0, -353632000, 1491652000, 30.0f),
        C::item(2, MAV_CMD_NAV_WAYPOINT, 2, 0, 0, 0, -353600000, 1491600000, 120.5f),
        C::item(3, MAV_CMD_DO_CHANGE_SPEED, 1, 12.5f, -1),
        C::item(4, MAV_CMD_NAV_LOITER_TURNS, 3, 0, -400, 1, -353500000, 1491500000, 80.0f,
                MAV_FRAME_GLOBAL_TERRAIN_ALT),
        C::item(5, MAV_CMD_DO_SET_SERVO, 9, 1750),
        C::item(6, MAV_CMD_DO_JUMP, 2, 3),
        C::item(7, MAV_CMD_NAV_LOITER_TIME, 20, 0, -1, 0, -353400000, 1491400000, 60.0f),
        C::item(8, MAV_CMD_CONDITION_YAW, 90, 10, -1, 1),
        C::item(9, MAV_CMD_NAV_LAND, 0, 0, 0, -1, -353632610, 1491652300, 0.0f),
    };
}

// Every field of a stored item as it was sent (item 0 is the home, read from the estimator).
void expect_same(const std::vector<Item> &sent, const std::vector<Item> &got, uint8_t requester = 255)
{
    // The sizes must agree before the loop indexes both lists. A mismatch returns from this helper
    // only, so the calling test still runs its remaining steps.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 1; i < sent.size(); i++) {
        const Item &a = sent[i];
        const Item &b = got[i];
        EXPECT_EQ(b.seq, a.seq);
        EXPECT_EQ(b.command, a.command) << i;
        // A command that is not stored with a location has no frame to keep, and reads back as
        // MAV_FRAME_GLOBAL whatever was sent.
        EXPECT_EQ(b.frame, ZV_Mission::stored_in_location(a.command) ? a.frame : uint8_t(MAV_FRAME_GLOBAL)) << i;
        EXPECT_FLOAT_EQ(b.param1, a.param1) << i;
        EXPECT_FLOAT_EQ(b.param2, a.param2) << i;
        EXPECT_FLOAT_EQ(b.param3, a.param3) << i;
        EXPECT_FLOAT_EQ(b.param4, a.param4) << i;
        EXPECT_EQ(b.x, a.x) << i;
        EXPECT_EQ(b.y, a.y) << i;
        // Altitudes are held in whole centimetres, so half a centimetre is the largest rounding
        // error: 120.5 m is kept as 12050.
        EXPECT_NEAR(b.z, a.z, 0.005f) << i;
        EXPECT_EQ(b.autocontinue, 1) << i;
        // Items are addressed to whoever asked for them: system 255 is the first ground station,
        // and the second one passes 200.
        EXPECT_EQ(b.target_system, requester) << i;
        EXPECT_EQ(b.target_component, 190) << i;
    }
    EXPECT_EQ(got[0].command, MAV_CMD_NAV_WAYPOINT);
}

} // namespace

TEST(MissionProtocol, UploadAndDownloadRoundTripEveryField)
{
    with_mission([](World &w, MissionClient &gcs) {
        const std::vector<Item> sent = sample_mission();
        const MissionClient::Upload up = gcs.upload(sent);
        EXPECT_EQ(up.ack, MAV_MISSION_ACCEPTED);
        // Each index appears exactly once and in order, so no request had to be repeated on the
        // way.
        EXPECT_EQ(up.requested, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(gcs.saw_text("Flight plan received"));
        // The count includes the home at index 0, so ten sent items give ten commands.
        EXPECT_EQ(mission_store().num_commands(), sent.size());

        const MissionClient::Download down = gcs.download();
        EXPECT_EQ(down.count, int(sent.size()));
        expect_same(sent, down.items);

        // Asking past the end tells the count again, and refuses.
        const size_t from = w.gcs_peer.received.size();
        // The position in the received list was taken before the request, so the search for the
        // count below starts with the answers to this request and not with the count of the
        // download above.
        Item it;
        int ack = -1;
        // Ten items have the indices 0 to 9, so 10 is the first one past the end.
        EXPECT_FALSE(gcs.request_item(10, it, ack));
        EXPECT_EQ(ack, MAV_MISSION_ERROR);
        // With no time to wait, the count must already have arrived while request_item was waiting
        // for its ack.
        const Received *count = gcs.wait_for(MAVLINK_MSG_ID_MISSION_COUNT, from, 0);
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(mavlink_msg_mission_count_get_count(&count->msg), 10);
    });
}

TEST(MissionProtocol, PartialUpdateReplacesOnlyItsRange)
{
    with_mission([](World &w, MissionClient &gcs) {
        std::vector<Item> mission = sample_mission();
        ASSERT_EQ(gcs.upload(mission).ack, MAV_MISSION_ACCEPTED);

        // Item 4 changes its kind as well as its values, from a loiter to a waypoint, so the whole
        // record has to be replaced and not just its numbers.
        std::vector<Item> update = {
            MissionClient::item(3, MAV_CMD_DO_CHANGE_SPEED, 0, 7.5f, 50),
            MissionClient::item(4, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, -353000000, 1490000000, 10.0f),
        };
        // Both ends of the range are included: 3 to 4 asks for two items.
        const MissionClient::Upload up = gcs.partial_upload(3, 4, update);
        EXPECT_EQ(up.ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(up.requested, (std::vector<uint16_t>{3, 4}));
        // The expected mission is patched the same way, so the comparison also proves that items
        // outside the range kept their values.
        mission[3] = update[0];
        mission[4] = update[1];
        expect_same(mission, gcs.download().items);

        // An update may append at the end.
        const std::vector<Item> append = {MissionClient::item(10, MAV_CMD_NAV_RETURN_TO_LAUNCH)};
        // The mission holds 0 to 9, so a range starting at 10 joins on without a gap and makes
        // eleven commands.
        EXPECT_EQ(gcs.partial_upload(10, 10, append).ack, MAV_MISSION_ACCEPTED);
        mission.push_back(append[0]);
        expect_same(mission, gcs.download().items);

        // Ranges beyond the mission or backwards are refused and change nothing.
        EXPECT_EQ(gcs.partial_upload(12, 12, append).ack, MAV_MISSION_ERROR);
        EXPECT_EQ(gcs.partial_upload(5, 4, append).ack, MAV_MISSION_ERROR);
        EXPECT_TRUE(gcs.saw_text("Flight plan update rejected"));
        EXPECT_EQ(mission_store().num_commands(), 11);
    });
}

TEST(MissionProtocol, ClearAndEmptyUploads)
{
    with_mission([](World &w, MissionClient &gcs) {
        ASSERT_EQ(gcs.upload(sample_mission()).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(gcs.clear(), MAV_MISSION_ACCEPTED);
        EXPECT_EQ(gcs.download().count, 0);

        ASSERT_EQ(gcs.upload(sample_mission()).ack, MAV_MISSION_ACCEPTED);
        // The earlier upload ended with the same text, so what was received until now is dropped;
        // otherwise the check below could pass on the old message.
        w.gcs_peer.clear();
        // A count of zero leaves nothing to request: the ack comes at once and the stored mission
        // is emptied.
        const MissionClient::Upload empty = gcs.upload({});
        EXPECT_EQ(empty.ack, MAV_MISSION_ACCEPTED);
        EXPECT_TRUE(empty.requested.empty());
        EXPECT_TRUE(gcs.saw_text("Flight plan received"));
        EXPECT_EQ(mission_store().num_commands(), 0);

        // More than the store holds.
        w.gcs_peer.clear();
        std::vector<Item> big;
        // The comparison includes CAPACITY, so this makes 51 items, one more than fits.
        for (uint16_t i = 0; i <= CAPACITY; i++) {
            big.push_back(MissionClient::item(i, MAV_CMD_NAV_WAYPOINT));
        }
        const MissionClient::Upload up = gcs.upload(big);
        EXPECT_EQ(up.ack, MAV_MISSION_NO_SPACE);
        // The refusal comes on the count alone, before a single item is asked for.
        EXPECT_TRUE(up.requested.empty());
        EXPECT_TRUE(gcs.saw_text("Only 50 items are supported"));
        // One item fewer is exactly 50, the largest mission that is accepted. The home takes one
        // of these places.
        big.pop_back();
        EXPECT_EQ(gcs.upload(big).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(mission_store().num_commands(), CAPACITY);
    });
}

TEST(MissionProtocol, AnUploadThatTimesOutLeavesTheStoredMission)
{
    with_mission([](World &w, MissionClient &gcs) {
        const std::vector<Item> old_mission = sample_mission();
        ASSERT_EQ(gcs.upload(old_mission).ack, MAV_MISSION_ACCEPTED);

        std::vector<Item> replacement;
        for (uint16_t i = 0; i < 6; i++) {
            // The coordinates differ from those of the old mission, so a replacement item written
            // to the store too early would show in the final comparison.
            replacement.push_back(MissionClient::item(i, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 100 * i, 200 * i, 5.0f));
        }
        w.gcs_peer.clear();
        const uint64_t start_us = w.now_us();
        // The client answers the first three requests, 0 to 2, and then stays silent on item 3.
        // Its own limit of 12 s is longer than the board's patience, so it is the board that gives
        // up.
        const MissionClient::Upload up = gcs.upload(replacement, 0, 3, 12000);
        EXPECT_EQ(up.ack, MAV_MISSION_OPERATION_CANCELLED);
        // The clock starts before the count is sent, so the tolerance also has to cover the time
        // taken by the three answered items.
        EXPECT_NEAR(double(w.now_us() - start_us) / 1e6, 8.0, 0.3);
        EXPECT_TRUE(gcs.saw_text("Mission upload timeout"));
        // The lost request was asked again about every second.
        size_t repeats = 0;
        for (uint16_t seq : up.requested) {
            repeats += seq == 3 ? 1 : 0;
        }
        // One first request and a repeat each second over about eight seconds gives eight, with
        // one either way for where the last second falls.
        EXPECT_GE(repeats, 7u);
        EXPECT_LE(repeats, 9u);

        // Items 0 to 2 of the replacement did arrive, yet the old ten are still there: an upload
        // must not touch the stored mission before it is complete.
        expect_same(old_mission, gcs.download().items);
    });
}

TEST(MissionProtocol, BadItemsGetTheirAnswerAndChangeNothing)
{
    with_mission([](World &w, MissionClient &gcs) {
        const std::vector<Item> old_mission = sample_mission();
        ASSERT_EQ(gcs.upload(old_mission).ack, MAV_MISSION_ACCEPTED);
        struct Case {
            const char *what;
            Item bad;
            int ack;
        };
        // Each bad item has index 2, the last of a three item upload. Coordinates are degrees
        // times 1e7, so 910000000 is 91 degrees and -1810000000 is -181, both still within 32
        // bits. The altitude is in metres, and 90000 is more than a stored location takes.
        const Case cases[] = {
            {"latitude beyond 90", MissionClient::item(2, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 910000000, 0, 10),
             MAV_MISSION_INVALID_PARAM5_X},
            {"longitude beyond 180", MissionClient::item(2, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 0, -1810000000, 10),
             MAV_MISSION_INVALID_PARAM6_Y},
            {"altitude beyond reach", MissionClient::item(2, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 0, 0, 90000),
             MAV_MISSION_INVALID_PARAM7},
            {"unknown command", MissionClient::item(2, 4242), MAV_MISSION_UNSUPPORTED},
            {"jump to the home", MissionClient::item(2, MAV_CMD_DO_JUMP, 0, 1), MAV_MISSION_ERROR},
            {"local frame", MissionClient::item(2, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 0, 0, 10, MAV_FRAME_LOCAL_NED),
             MAV_MISSION_UNSUPPORTED_FRAME},
        };
        for (const Case &c : cases) {
            std::vector<Item> upload = {MissionClient::item(0, MAV_CMD_NAV_WAYPOINT),
                                        MissionClient::item(1, MAV_CMD_NAV_WAYPOINT), c.bad};
            const MissionClient::Upload up = gcs.upload(upload);
            EXPECT_EQ(up.ack, c.ack) << c.what;
            // All three indices were requested, so the two good items passed and the refusal
            // belongs to the bad one.
            EXPECT_EQ(up.requested, (std::vector<uint16_t>{0, 1, 2})) << c.what;
        }
        // One comparison after the loop covers all the cases, since a change made by any of them
        // would still be visible here.
        expect_same(old_mission, gcs.download().items);

        // An item out of order is refused and the upload goes on.
        mavlink_mission_count_t count{2, 2, 1, 0, 0};
        const size_t from = w.gcs_peer.received.size();
        w.gcs_peer.send(mavlink_msg_mission_count_encode_status, count);
        // Once this request is seen, the board is waiting for item 0.
        ASSERT_NE(gcs.wait_for(MAVLINK_MSG_ID_MISSION_REQUEST, from, 1000), nullptr);
        // Index 1 while 0 is awaited. The item itself is a good one, so only its place in the
        // order can be the reason for the refusal.
        Item wrong = MissionClient::item(1, MAV_CMD_NAV_WAYPOINT);
        wrong.target_system = 2;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_int_encode_status, wrong), MAV_MISSION_INVALID_SEQUENCE);
        // The request is repeated within a second.
        const std::vector<Item> two = {MissionClient::item(0, MAV_CMD_NAV_WAYPOINT),
                                       MissionClient::item(1, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 7, 8, 9)};
        // Serving starts at the present end of the received list, so the request already seen
        // above is not answered; the upload can only go on through a repeated one.
        EXPECT_EQ(gcs.serve(two, w.gcs_peer.received.size(), SIZE_MAX, 5000).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(gcs.download().items.size(), 2u);
    });
}

TEST(MissionProtocol, AnUploadBelongsToItsUploader)
{
    with_mission([](World &w, MissionClient &gcs) {
        // Both clients run the same world, so a wait by one also moves time on for the other.
        MissionClient other(w.gcs2_peer, [&](uint32_t ms) { w.run_for(ms); });
        const std::vector<Item> mission = sample_mission();
        ASSERT_EQ(gcs.upload(mission).ack, MAV_MISSION_ACCEPTED);

        // The first ground station starts an upload and answers nothing yet.
        mavlink_mission_count_t count{3, 2, 1, 0, 0};
        const size_t from = w.gcs_peer.received.size();
        w.gcs_peer.send(mavlink_msg_mission_count_encode_status, count);
        ASSERT_NE(gcs.wait_for(MAVLINK_MSG_ID_MISSION_REQUEST, from, 1000), nullptr);

        EXPECT_EQ(other.upload({MissionClient::item(0, MAV_CMD_NAV_WAYPOINT)}, 0, SIZE_MAX, 1000).ack,
                  MAV_MISSION_DENIED);
        // The empty list is enough, because the refusal comes before any item would be requested.
        EXPECT_EQ(other.partial_upload(1, 1, {}).ack, MAV_MISSION_DENIED);
        EXPECT_EQ(other.download().ack, MAV_MISSION_DENIED);
        // A clear is refused as well, but with the general error and not with the denial the other
        // three get.
        EXPECT_EQ(other.clear(), MAV_MISSION_ERROR);
        // Its item is refused on the upload's link, and the upload goes on.
        Item intruder = MissionClient::item(0, MAV_CMD_NAV_WAYPOINT);
        intruder.target_system = 2;
        // The mark is set on the first station's list although the second one sends, because the
        // answer goes to the link of the uploader.
        const size_t before = w.gcs_peer.received.size();
        w.gcs2_peer.send(mavlink_msg_mission_item_int_encode_status, intruder);
        EXPECT_EQ(gcs.wait_ack(before, 1000), MAV_MISSION_DENIED);

        const std::vector<Item> three = {MissionClient::item(0, MAV_CMD_NAV_WAYPOINT),
                                         MissionClient::item(1, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 1, 2, 3),
                                         MissionClient::item(2, MAV_CMD_NAV_LAND, 0, 0, 0, 1)};
        // The first station still gets its three items through, so none of the second station's
        // attempts ended or advanced the upload.
        EXPECT_EQ(gcs.serve(three, w.gcs_peer.received.size(), SIZE_MAX, 5000).ack, MAV_MISSION_ACCEPTED);
        // With the upload finished the second station may read the mission, and the items now
        // carry its own system id, 200.
        expect_same(three, other.download().items, 200);

        // The uploader may start again: the new count holds.
        w.gcs_peer.send(mavlink_msg_mission_count_encode_status, count);
        w.run_for(200);
        const std::vector<Item> two = {three[0], three[1]};
        // Two items complete the upload, which shows that the board no longer waits for the third
        // one of the earlier count.
        EXPECT_EQ(gcs.upload(two).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(mission_store().num_commands(), 2);
    });
}

TEST(MissionProtocol, FloatFormsAreServedWithAWarning)
{
    with_mission([](World &w, MissionClient &gcs) {
        ASSERT_EQ(gcs.upload(sample_mission()).ack, MAV_MISSION_ACCEPTED);
        // The request names sequence 2, the waypoint at -35.36, 149.16, and uses the older message
        // that is answered with a float item.
        mavlink_mission_request_t req{2, 2, 1, 0};
        const size_t from = w.gcs_peer.received.size();
        w.gcs_peer.send(mavlink_msg_mission_request_encode_status, req);
        const Received *r = gcs.wait_for(MAVLINK_MSG_ID_MISSION_ITEM, from, 1000);
        ASSERT_NE(r, nullptr);
        mavlink_mission_item_t item;
        mavlink_msg_mission_item_decode(&r->msg, &item);
        EXPECT_EQ(item.command, MAV_CMD_NAV_WAYPOINT);
        // Float items carry degrees. A float near 35 has steps of about 4e-6 and one near 149 of
        // about 1.5e-5, hence the wider tolerance for the longitude.
        EXPECT_NEAR(item.x, -35.36f, 1e-5f);
        EXPECT_NEAR(item.y, 149.16f, 1e-4f);
        // The warning is a message of its own, so the board gets time to send it after the item.
        w.run_for(100);
        EXPECT_TRUE(gcs.saw_text("got MISSION_REQUEST; use MISSION_REQUEST_INT!"));

        // A float item is checked before it is converted.
        mavlink_mission_count_t count{1, 2, 1, 0, 0};
        w.gcs_peer.send(mavlink_msg_mission_count_encode_status, count);
        w.run_for(100);
        // Zeroed fields make this item 0 in the global frame, the one item that the count above
        // announced.
        mavlink_mission_item_t bad{};
        bad.target_system = 2;
        bad.command = MAV_CMD_NAV_WAYPOINT;
        bad.x = NAN;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_encode_status, bad), MAV_MISSION_INVALID_PARAM5_X);
        // Times 1e7 this is far outside 32 bits, and converting such a float to an integer is
        // undefined in C++, so the range has to be checked on the float.
        bad.x = 1e12f;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_encode_status, bad), MAV_MISSION_INVALID_PARAM5_X);
        bad.x = -35.0f;
        bad.y = 1e12f;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_encode_status, bad), MAV_MISSION_INVALID_PARAM6_Y);
        bad.y = 149.0f;
        // The three refusals left the upload open: the corrected item is still the one awaited,
        // and it completes the mission.
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_encode_status, bad), MAV_MISSION_ACCEPTED);
        w.run_for(100);
        EXPECT_TRUE(gcs.saw_text("got MISSION_ITEM; GCS should send MISSION_ITEM_INT"));
    });
}

TEST(MissionProtocol, SetCurrentAndStoresThatDoNotExist)
{
    with_mission([](World &w, MissionClient &gcs) {
        ASSERT_EQ(gcs.upload(sample_mission()).ack, MAV_MISSION_ACCEPTED);
        mavlink_mission_set_current_t set{4, 2, 1};
        const size_t from = w.gcs_peer.received.size();
        w.gcs_peer.send(mavlink_msg_mission_set_current_encode_status, set);
        const Received *cur = gcs.wait_for(MAVLINK_MSG_ID_MISSION_CURRENT, from, 1000);
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(mavlink_msg_mission_current_get_seq(&cur->msg), 4);
        // The total leaves out the home, so ten stored commands are reported as nine.
        EXPECT_EQ(mavlink_msg_mission_current_get_total(&cur->msg), 9);
        // Choosing the current item moves the index but does not start a stopped mission.
        EXPECT_EQ(mavlink_msg_mission_current_get_mission_state(&cur->msg), MISSION_STATE_NOT_STARTED);
        EXPECT_EQ(mission_store().get_current_nav_index(), 4);

        // The commands that move the mission on.
        mavlink_command_long_t c{};
        c.target_system = 2;
        c.target_component = 1;
        c.command = MAV_CMD_DO_SET_MISSION_CURRENT;
        c.param1 = 7;
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, c);
        // The same struct is changed and sent again before time moves on, so both commands are
        // under way together; 10 is one past the last index.
        c.param1 = 10;
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, c);
        w.run_for(200);
        std::vector<int> results;
        for (const Received *r : w.gcs_peer.of(MAVLINK_MSG_ID_COMMAND_ACK)) {
            results.push_back(mavlink_msg_command_ack_get_result(&r->msg));
        }
        EXPECT_EQ(results, (std::vector<int>{MAV_RESULT_ACCEPTED, MAV_RESULT_DENIED}));
        // The refused command left the index where the accepted one had put it.
        EXPECT_EQ(mission_store().get_current_nav_index(), 7);

        // Reset and resume from a do-command: the mission runs on through the jump after it,
        // and says so.
        c.param1 = 5;
        c.param2 = 1;
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, c);
        w.run_for(300);
        EXPECT_EQ(mission_store().state(), ZV_Mission::MISSION_RUNNING);
        EXPECT_EQ(mission_store().get_current_nav_index(), 2);
        for (const char *text : {"Mission: 5 SetServo", "Mission: 6 Jump 1/3", "Mission: 2 WP"}) {
            EXPECT_TRUE(gcs.saw_text(text)) << text;
        }

        // An item to go to now is the vehicle's to take (this one refuses); an altitude change
        // is always acknowledged.
        Item guided = MissionClient::item(0, MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 1, 2, 3);
        guided.target_system = 2;
        // The current field selects the meaning of the item: 2 is a place to go to now and 3 an
        // altitude change, and neither belongs to an upload.
        guided.current = 2;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_int_encode_status, guided), MAV_MISSION_ERROR);
        guided.current = 3;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_int_encode_status, guided), MAV_MISSION_ACCEPTED);
        // This is just under 100 degrees of latitude. Even the altitude change is refused here, so
        // the coordinates are checked before the item is acknowledged.
        guided.x = 999999999;
        EXPECT_EQ(gcs.send_for_ack(mavlink_msg_mission_item_int_encode_status, guided), MAV_MISSION_INVALID_PARAM5_X);

        // No rally or fence store here, and no mission type above 2.
        EXPECT_EQ(gcs.download(MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_UNSUPPORTED);
        EXPECT_EQ(gcs.download(MAV_MISSION_TYPE_FENCE).ack, MAV_MISSION_UNSUPPORTED);
        EXPECT_EQ(gcs.download(7).ack, MAV_MISSION_UNSUPPORTED);
        EXPECT_EQ(gcs.upload({}, MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_UNSUPPORTED);
        EXPECT_EQ(gcs.clear(MAV_MISSION_TYPE_RALLY), MAV_MISSION_UNSUPPORTED);
    });
}

TEST(RallyProtocol, PointsRoundTrip)
{
    run_scenario([](World &w) {
        // The store exists before the world first runs, and being static it stays valid for the
        // links until the process ends.
        static ZV_Rally rally;
        w.run_for(100);
        MissionClient gcs(w.gcs_peer, [&](uint32_t ms) { w.run_for(ms); });
        const std::vector<Item> points = {
            MissionClient::item(0, MAV_CMD_NAV_RALLY_POINT, 0, 0, 0, 0, -353000000, 1490000000, 100, MAV_FRAME_GLOBAL),
            MissionClient::item(1, MAV_CMD_NAV_RALLY_POINT, 0, 0, 0, 0, -353100000, 1490100000, -20,
                                MAV_FRAME_GLOBAL_RELATIVE_ALT_INT),
            MissionClient::item(2, MAV_CMD_NAV_RALLY_POINT, 0, 0, 0, 0, -353200000, 1490200000, 30,
                                MAV_FRAME_GLOBAL_TERRAIN_ALT),
        };
        EXPECT_EQ(gcs.upload(points, MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_ACCEPTED);
        EXPECT_EQ(rally.get_rally_total(), 3);
        const MissionClient::Download down = gcs.download(MAV_MISSION_TYPE_RALLY);
        ASSERT_EQ(down.items.size(), 3u);
        // A rally point keeps what its altitude refers to but not the integer form of the frame,
        // so the second point comes back with the plain relative frame.
        const uint8_t frames[] = {MAV_FRAME_GLOBAL, MAV_FRAME_GLOBAL_RELATIVE_ALT, MAV_FRAME_GLOBAL_TERRAIN_ALT};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(down.items[i].command, MAV_CMD_NAV_RALLY_POINT);
            EXPECT_EQ(down.items[i].x, points[i].x);
            EXPECT_EQ(down.items[i].y, points[i].y);
            // Exact equality works because rally altitudes are whole metres; a fraction would not
            // survive.
            EXPECT_EQ(down.items[i].z, points[i].z);
            EXPECT_EQ(down.items[i].frame, frames[i]);
            EXPECT_EQ(down.items[i].mission_type, MAV_MISSION_TYPE_RALLY);
        }
        // Not a rally point, or not a place.
        EXPECT_EQ(gcs.upload({MissionClient::item(0, MAV_CMD_NAV_WAYPOINT)}, MAV_MISSION_TYPE_RALLY).ack,
                  MAV_MISSION_UNSUPPORTED);
        // An altitude of 40000 m does not fit the signed 16 bits of a rally point, which end at
        // 32767.
        EXPECT_EQ(gcs.upload({MissionClient::item(0, MAV_CMD_NAV_RALLY_POINT, 0, 0, 0, 0, 0, 0, 40000)},
                             MAV_MISSION_TYPE_RALLY)
                      .ack,
                  MAV_MISSION_INVALID_PARAM7);
        EXPECT_EQ(gcs.clear(MAV_MISSION_TYPE_RALLY), MAV_MISSION_ACCEPTED);
        EXPECT_EQ(rally.get_rally_total(), 0);

    });
}

TEST(RallyProtocol, NeedsMavlink2)
{
    WorldOptions options;
    // The protocol has to be saved before setup, so that the link already starts with it.
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL0_PROTOCOL", 1); };
    run_scenario(
        [](World &w) {
            static ZV_Rally rally;
            // Called only to create the store. It gets no room for commands, which is enough for
            // the empty download below.
            mission_store();
            w.run_for(100);
            MissionClient gcs(w.gcs_peer, [&](uint32_t ms) { w.run_for(ms); });
            // The rally store does exist here, so the refusal comes from the link: MAVLink 1 has
            // no extension fields, and the mission type is one.
            EXPECT_EQ(gcs.download(MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_UNSUPPORTED);
            EXPECT_EQ(gcs.upload({}, MAV_MISSION_TYPE_RALLY).ack, MAV_MISSION_UNSUPPORTED);
            w.run_for(100);
            EXPECT_TRUE(gcs.saw_text("Need mavlink2 for item transfer"));
            // The mission may still go over MAVLink 1.
            const MissionClient::Download mission = gcs.download(MAV_MISSION_TYPE_MISSION);
            EXPECT_EQ(mission.count, 0);
            // No ack arrived, so the download was not refused; the count of zero already ended it.
            EXPECT_EQ(mission.ack, -1);
        },
        options);
}
