// The link's receive path, its acceptance rules and status texts, with scripted parties on
// the board's serial ports in lock-step kernel time.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gcs/support/world.h"

namespace {

// Drives a ground control link through scripted peers on three serial ports and checks what comes
// back on the wire, in the dispatcher's record and through hooks. gcs_peer sits on link 0,
// vehicle_peer on link 1 and gcs2_peer on link 2. A scenario queues bytes on a peer, lets time
// pass with run_for and only then reads the results, so a check placed before run_for sees the
// state before the link has acted. Many tests use timesync as a probe: a request has tc1 zero and
// a ts1 that serves as its tag, and the reply brings that tag back. Parameters that must be in
// force when the links start are saved in before_setup.
mavlink_timesync_t timesync_request(int64_t ts1)
{
    mavlink_timesync_t t{};
    t.tc1 = 0;
    t.ts1 = ts1;
    return t;
}

// Returns the tags of the answered requests in order of arrival. A non-zero tc1 marks a reply;
// messages with tc1 zero are requests and are skipped, so they can't pass for an answer.
std::vector<int64_t> timesync_replies(const ScriptedPeer &peer)
{
    std::vector<int64_t> ts;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_TIMESYNC)) {
        if (mavlink_msg_timesync_get_tc1(&r->msg) != 0) {
            ts.push_back(mavlink_msg_timesync_get_ts1(&r->msg));
        }
    }
    return ts;
}

} // namespace

TEST(GcsLink, SendsHeartbeatOncePerSecondOnEveryLink)
{
    run_scenario([](World &w) {
        // At one beat per second, 5.5 s holds five or six beats, depending on where the first one
        // falls; hence the two bounds below.
        w.run_for(5500);
        for (ScriptedPeer *peer : {&w.gcs_peer, &w.vehicle_peer, &w.gcs2_peer}) {
            const auto beats = peer->of(MAVLINK_MSG_ID_HEARTBEAT);
            // A failed ASSERT leaves the scenario lambda at once, so beats.back() further down is
            // never reached with an empty list.
            ASSERT_GE(beats.size(), 5u);
            ASSERT_LE(beats.size(), 6u);
            for (size_t i = 1; i < beats.size(); i++) {
                const uint64_t gap = beats[i]->at_us - beats[i - 1]->at_us;
                EXPECT_NEAR(double(gap), 1000000.0, 25000.0);
            }
            const mavlink_message_t &m = beats.back()->msg;
            EXPECT_EQ(m.sysid, 2);
            EXPECT_EQ(mavlink_msg_heartbeat_get_type(&m), MAV_TYPE_ANTENNA_POINTING);
            EXPECT_EQ(mavlink_msg_heartbeat_get_autopilot(&m), MAV_AUTOPILOT_VENDOR_SET);
            EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&m), 10u);
            EXPECT_EQ(mavlink_msg_heartbeat_get_system_status(&m), MAV_STATE_ACTIVE);
        }
    });
}

// Each good frame gets a tag from 1000 to 1023, and most have damage put in front of them. The
// framing repeats every three rounds and the damage every four, so 24 rounds cover each of the
// twelve pairings twice.
TEST(GcsLink, GarbageTruncatedFramesAndBadChecksumsLoseNoGoodFrame)
{
    run_scenario([](World &w) {
        std::vector<uint8_t> stream;
        std::vector<int64_t> sent;
        for (int i = 0; i < 24; i++) {
            const int64_t ts1 = 1000 + i;
            sent.push_back(ts1);
            // Both framings, on the ground station's USB port, which never overruns.
            ScriptedPeer &p = w.gcs_peer;
            // Set before both frame calls of the round, so the damaged frame has the same framing
            // as the good one it precedes.
            p.use_mavlink1(i % 3 == 1);
            std::vector<uint8_t> good = p.frame(mavlink_msg_timesync_encode_status, timesync_request(ts1));
            switch (i % 4) {
            case 0: {
                // A truncated frame whose tail is the next good frame.
                std::vector<uint8_t> cut = p.frame(mavlink_msg_timesync_encode_status, timesync_request(-1));
                stream.insert(stream.end(), cut.begin(), cut.begin() + long(cut.size() / 2));
                break;
            }
            case 1: {
                // A bad checksum.
                std::vector<uint8_t> bad = p.frame(mavlink_msg_timesync_encode_status, timesync_request(-2));
                // XOR with a non-zero value always changes the byte, so the checksum can't match
                // by chance. The tag -2 would betray an accepted frame.
                bad[bad.size() - 1] ^= 0x5A;
                stream.insert(stream.end(), bad.begin(), bad.end());
                break;
            }
            case 2:
                // Noise with start markers in it.
                for (uint8_t b : {0xFD, 0x03, 0xFE, 0x00, 0x55, 0xFD, 0xFF}) {
                    stream.push_back(b);
                }
                break;
            default:
                break;
            }
            stream.insert(stream.end(), good.begin(), good.end());
        }
        w.gcs_peer.use_mavlink1(false);
        w.gcs_peer.send(stream);
        w.run_for(2000);
        // Comparing the whole list catches a lost, repeated or reordered frame as well as an
        // answer to one of the damaged ones.
        EXPECT_EQ(timesync_replies(w.gcs_peer), sent);
    });
}

TEST(GcsLink, ForeignProtocolTakesThePortOnlyAfterMavlinkFallsSilent)
{
    // Stands in for a foreign protocol: it claims only the byte 'X' and records each one, so the
    // size of bytes tells how often a claim was made.
    struct Claimer {
        std::vector<uint8_t> bytes;
        bool claim(uint8_t b, ZV_HAL::UARTDriver *)
        {
            if (b != 'X') {
                return false;
            }
            bytes.push_back(b);
            return true;
        }
    };
    // The functor holds a pointer to this object, which must therefore outlive the link that calls
    // it. Static storage also lets the lambda use it without a capture.
    static Claimer claimer;
    run_scenario([](World &w) {
        ASSERT_FALSE(w.gcs().install_alternative_protocol(MAVLINK_COMM_3, nullptr));
        ASSERT_TRUE(w.gcs().install_alternative_protocol(
            MAVLINK_COMM_1, Functor<bool, uint8_t, ZV_HAL::UARTDriver *>::bind<Claimer, &Claimer::claim>(&claimer)));

        // Straight after boot nothing has claimed the port: MAVLink is parsed at once.
        w.vehicle_peer.send(w.vehicle_peer.frame(mavlink_msg_timesync_encode_status, timesync_request(1)));
        w.run_for(500);
        EXPECT_EQ(timesync_replies(w.vehicle_peer), std::vector<int64_t>{1});

        // Within 4 s of a valid packet the handler is not asked.
        w.vehicle_peer.send(std::vector<uint8_t>{'X', 'X'});
        w.run_for(500);
        EXPECT_TRUE(claimer.bytes.empty());

        // After 4 s of silence it is, and its claim holds MAVLink back for 4 s.
        w.run_for(4000);
        w.vehicle_peer.send(std::vector<uint8_t>{'X'});
        w.run_for(200);
        EXPECT_EQ(claimer.bytes.size(), 1u);
        // Sent about 0.2 s after the claim and watched until 1.2 s after it, well inside the 4 s
        // hold, so tag 2 gets no reply.
        w.vehicle_peer.send(w.vehicle_peer.frame(mavlink_msg_timesync_encode_status, timesync_request(2)));
        w.run_for(1000);
        EXPECT_EQ(timesync_replies(w.vehicle_peer).size(), 1u);

        // 4 s after the last claim MAVLink is parsed again, and a valid packet ends the
        // handler's turn at once.
        w.run_for(4000);
        w.vehicle_peer.send(w.vehicle_peer.frame(mavlink_msg_timesync_encode_status, timesync_request(3)));
        w.run_for(200);
        w.vehicle_peer.send(std::vector<uint8_t>{'X'});
        w.run_for(200);
        EXPECT_EQ(timesync_replies(w.vehicle_peer), (std::vector<int64_t>{1, 3}));
        EXPECT_EQ(claimer.bytes.size(), 1u);
    });
}

TEST(GcsLink, RadioStatusDoesNotMakeALinkActive)
{
    run_scenario([](World &w) {
        mavlink_radio_status_t radio{};
        radio.rssi = 100;
        w.vehicle_peer.send(mavlink_msg_radio_status_encode_status, radio);
        w.run_for(200);
        EXPECT_FALSE(w.link(1).is_active());
        // The counterpart on the same port: an ordinary message does make the link active, so the
        // check above did not pass merely because nothing arrived.
        w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(5));
        w.run_for(200);
        EXPECT_TRUE(w.link(1).is_active());
    });
}

// One row of the table: whether enforcement is on, the system id of the sender, the message it
// sends and whether the dispatcher should see it.
struct EnforceCase {
    bool enforce;
    uint8_t sender;
    uint32_t msgid;
    bool handled;
};

class GcsSysidEnforcement : public testing::TestWithParam<EnforceCase> {};

TEST_P(GcsSysidEnforcement, DecidesWhichSendersReachTheDispatcher)
{
    const EnforceCase c = GetParam();
    WorldOptions options;
    options.before_setup = [c] {
        ZV_Param::set_and_save_by_name("MAV_OPTIONS", c.enforce ? 1.0f : 0.0f);
    };
    run_scenario(
        [c](World &w) {
            // This peer only builds frames. The bytes leave through vehicle_peer's port, so link 1
            // receives them with the system id under test.
            ScriptedPeer sender(c.sender, 1);
            std::vector<uint8_t> bytes;
            if (c.msgid == MAVLINK_MSG_ID_RADIO_STATUS) {
                bytes = sender.frame(mavlink_msg_radio_status_encode_status, mavlink_radio_status_t{});
            } else {
                bytes = sender.frame(mavlink_msg_param_set_encode_status, param_set("TEST_SMALL", 9));
            }
            w.vehicle_peer.send(bytes);
            w.run_for(300);
            const std::vector<uint32_t> &handled = w.link(1).handled;
            const bool reached = std::find(handled.begin(), handled.end(), c.msgid) != handled.end();
            EXPECT_EQ(reached, c.handled);
            if (c.msgid == MAVLINK_MSG_ID_PARAM_SET) {
                // Checks the effect as well as the record: TEST_SMALL goes to 9 if the message was
                // handled and otherwise stays at 3.
                EXPECT_EQ(vehicle().test.small.get(), c.handled ? 9 : 3);
            }
        },
        options);
}

// The first two rows differ only in the option, and the second and last only in the message, so
// each pair isolates one part of the rule.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsSysidEnforcement,
    testing::Values(EnforceCase{false, 42, MAVLINK_MSG_ID_PARAM_SET, true},      // off by default: peers work
                    EnforceCase{true, 42, MAVLINK_MSG_ID_PARAM_SET, false},      // a stranger
                    EnforceCase{true, 1, MAVLINK_MSG_ID_PARAM_SET, false},       // the tracked vehicle
                    EnforceCase{true, 255, MAVLINK_MSG_ID_PARAM_SET, true},      // SYSID_MYGCS
                    EnforceCase{true, 42, MAVLINK_MSG_ID_RADIO_STATUS, true}));  // radio reports pass

// The peer's own framing is left alone between the two requests, so the change in the reply's
// start marker comes from the parameter, which takes effect while the link is running.
TEST(GcsLink, MavlinkOnePortAnswersInMavlinkOneUntilItsProtocolBecomesTwo)
{
    WorldOptions options;
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL1_PROTOCOL", 1); };
    run_scenario(
        [](World &w) {
            w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(7));
            w.run_for(300);
            auto replies = w.vehicle_peer.of(MAVLINK_MSG_ID_TIMESYNC);
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies.back()->msg.magic, MAVLINK_STX_MAVLINK1);

            ZV_Param::set_and_save_by_name("SERIAL1_PROTOCOL", 2);
            // Removes the MAVLink 1 reply so that the second check can't find it. The pointers in
            // replies are fetched again before they are next read.
            w.vehicle_peer.clear();
            w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(8));
            w.run_for(300);
            replies = w.vehicle_peer.of(MAVLINK_MSG_ID_TIMESYNC);
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies.back()->msg.magic, MAVLINK_STX);
        },
        options);
}

/*
 * Status texts.
 */

namespace {

struct Chunk {
    std::string text;
    uint16_t id;
    uint8_t seq;
};

std::vector<Chunk> chunks(const ScriptedPeer &peer)
{
    std::vector<Chunk> ret;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_STATUSTEXT)) {
        // The message field holds 50 characters and has no terminator when full; the zeroed 51st
        // byte ends the string in that case.
        char text[51] = {};
        mavlink_msg_statustext_get_text(&r->msg, text);
        ret.push_back({text, mavlink_msg_statustext_get_id(&r->msg), mavlink_msg_statustext_get_chunk_seq(&r->msg)});
    }
    return ret;
}

} // namespace

// A text longer than 50 characters shares one non-zero id across its chunks. If it fills its last
// chunk exactly, an empty one follows to mark the end: 100 gives 50, 50, 0. A text of exactly 50
// fits a single message and needs neither an id nor an end mark.
struct ChunkCase {
    size_t length;
    std::vector<size_t> chunk_lengths;
    bool has_id;
};

class GcsStatusTextChunks : public testing::TestWithParam<ChunkCase> {};

TEST_P(GcsStatusTextChunks, GoToEveryActiveLinkInFiftyCharacterChunks)
{
    const ChunkCase c = GetParam();
    run_scenario([c](World &w) {
        // Link 2 hears nothing: after the first send pass it is no destination.
        w.gcs_peer.send(mavlink_msg_timesync_encode_status, timesync_request(1));
        w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(1));
        w.run_for(300);
        // Drops what arrived during start-up, so the chunk counts below cover only the text under
        // test.
        w.gcs_peer.clear();
        w.vehicle_peer.clear();
        w.gcs2_peer.clear();

        std::string text;
        for (size_t i = 0; i < c.length; i++) {
            // The alphabet doesn't divide 50 evenly, so chunks start on different letters: the
            // first at 'a', the second at 'y' (50 % 26 = 24). Swapped chunks would make the joined
            // text differ.
            text.push_back(char('a' + i % 26));
        }
        w.gcs().send_text(MAV_SEVERITY_INFO, "%s", text.c_str());
        w.run_for(200);

        for (ScriptedPeer *peer : {&w.gcs_peer, &w.vehicle_peer}) {
            const std::vector<Chunk> got = chunks(*peer);
            ASSERT_EQ(got.size(), c.chunk_lengths.size());
            std::string joined;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].text.size(), c.chunk_lengths[i]);
                EXPECT_EQ(got[i].seq, i);
                EXPECT_EQ(got[i].id, got[0].id);
                joined += got[i].text;
            }
            EXPECT_EQ(got[0].id != 0, c.has_id);
            EXPECT_EQ(joined, text);
        }
        EXPECT_TRUE(chunks(w.gcs2_peer).empty());
        // The silent link does not hold the record back: once both active links have taken it, the
        // queue is empty.
        EXPECT_EQ(w.gcs().statustext_queue_count(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, GcsStatusTextChunks,
                         testing::Values(ChunkCase{120, {50, 50, 20}, true}, ChunkCase{100, {50, 50, 0}, true},
                                         ChunkCase{50, {50}, false}, ChunkCase{7, {7}, false}));

TEST(GcsStatusText, QueueKeepsSevenRecordsAndDropsWhatNoLinkTookAfterFiveSeconds)
{
    WorldOptions options;
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL2_OPTIONS", 0x400); };
    run_scenario(
        [](World &w) {
            // Before the first send pass every link is a destination, the private one too.
            w.gcs().send_text(MAV_SEVERITY_INFO, "before");
            w.run_for(100);
            for (ScriptedPeer *peer : {&w.gcs_peer, &w.vehicle_peer, &w.gcs2_peer}) {
                EXPECT_EQ(peer->texts(), std::vector<std::string>{"before"});
            }

            // Now only active or streaming links, and the private one never again. With the
            // ground station's port taken by serial control, the records wait for it.
            w.gcs_peer.send(mavlink_msg_timesync_encode_status, timesync_request(1));
            w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(1));
            w.run_for(300);
            w.link(0).lock(true);
            // No time passes inside this loop, so no link can take a record in between. The nine
            // texts overflow the seven places and the oldest two, "text 0" and "text 1", are lost.
            for (int i = 0; i < 9; i++) {
                w.gcs().send_text(MAV_SEVERITY_INFO, "text %d", i);
            }
            EXPECT_EQ(w.gcs().statustext_queue_count(), 7u);
            w.run_for(100);
            EXPECT_EQ(w.gcs2_peer.texts(), std::vector<std::string>{"before"});
            const std::vector<std::string> seen = w.vehicle_peer.texts();
            // "before" plus the seven surviving records. The vehicle's link gets them although
            // link 0 is locked, so a blocked link does not delay the others.
            ASSERT_EQ(seen.size(), 8u);
            EXPECT_EQ(seen[1], "text 2");
            EXPECT_EQ(seen[7], "text 8");
            EXPECT_GT(w.gcs().statustext_queue_count(), 0u);
            // Link 0 is still locked, so only the five second age limit can empty the queue here.
            w.run_for(6000);
            EXPECT_EQ(w.gcs().statustext_queue_count(), 0u);
        },
        options);
}

TEST(GcsStatusText, ReceivedTextsAreLoggedAsBoundedDataNeverAsAFormat)
{
    // Static, so the hooks below can reach both lists without a capture.
    static std::vector<std::string> logged;
    static std::vector<std::string> names;
    run_scenario([](World &w) {
        GCS_Hooks hooks;
        hooks.log_message = [](const char *text) { logged.push_back(text); };
        hooks.log_named_value = [](uint32_t, const char *name, float, uint8_t, uint8_t) { names.push_back(name); };
        w.gcs().set_hooks(hooks);
        // A name of all ten characters has no terminator.
        mavlink_named_value_float_t nv{};
        // Copies exactly ten bytes and leaves out the literal's terminator, so a reader that
        // relies on one would run past the field.
        memcpy(nv.name, "ABCDEFGHIJ", sizeof(nv.name));
        nv.value = 1.5f;
        w.vehicle_peer.send(mavlink_msg_named_value_float_encode_status, nv);
        mavlink_statustext_t st{};
        st.severity = MAV_SEVERITY_INFO;
        // All 50 characters, so the field has no terminator, and format directives in it.
        memset(st.text, 'x', sizeof(st.text));
        // Overwrites the first six of the 50 characters and leaves 44 of 'x', which is how body is
        // put together below. Used as a format, %s and %n would read and write through arguments
        // that don't exist.
        memcpy(st.text, "%s%n%s", 6);
        w.vehicle_peer.send(mavlink_msg_statustext_encode_status, st);
        w.gcs_peer.send(mavlink_msg_statustext_encode_status, st);
        w.run_for(300);
        const std::string body = "%s%n%s" + std::string(44, 'x');
        // The same text is logged with a prefix that depends on where it came from: the sender's
        // system and component for the vehicle, "GCS:" for the ground station. Searching the list
        // allows for other log lines.
        EXPECT_NE(std::find(logged.begin(), logged.end(), "SRC=1/1:" + body), logged.end());
        EXPECT_NE(std::find(logged.begin(), logged.end(), "GCS:" + body), logged.end());
        EXPECT_EQ(names, std::vector<std::string>{"ABCDEFGHIJ"});
    });
}

TEST(GcsPassthru, RelaysBetweenTwoPortsUntilPort1FallsSilent)
{
    run_scenario([](World &w) {
        // Makes link 0 active so that it is a destination for the relay's status texts, which are
        // the test's view of the relay starting and ending.
        w.gcs_peer.send(mavlink_msg_timesync_encode_status, timesync_request(1));
        w.run_for(300);
        // The timeout is set before the two ports, so it is already in place when the relay
        // starts.
        ZV_Param::set_and_save_by_name("SERIAL_PASSTIMO", 2);
        ZV_Param::set_and_save_by_name("SERIAL_PASS1", 1);
        ZV_Param::set_and_save_by_name("SERIAL_PASS2", 2);
        w.run_for(1500);
        std::vector<std::string> texts = w.gcs_peer.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Passthru enabled"), texts.end());

        // The ports belong to the relay now, in both directions; the links are shut out.
        w.vehicle_peer.clear();
        w.gcs2_peer.clear();
        // Ends with a MAVLink 2 start marker, which must cross as a plain byte like the others.
        const std::vector<uint8_t> up = {'u', 'p', 0xFD, 0x00};
        const std::vector<uint8_t> down = {'d', 'o', 'w', 'n'};
        w.vehicle_peer.send(up);
        w.gcs2_peer.send(down);
        w.run_for(500);
        // Equality of the raw bytes also rules out anything written by the links themselves, such
        // as a heartbeat, while the relay holds the ports.
        EXPECT_EQ(w.gcs2_peer.raw, up);
        EXPECT_EQ(w.vehicle_peer.raw, down);

        // Two seconds without a byte from port 1 end it; the link has its port back.
        w.run_for(2500);
        texts = w.gcs_peer.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Passthru timed out"), texts.end());
        float pass2 = 0;
        ASSERT_TRUE(ZV_Param::get("SERIAL_PASS2", pass2));
        // Ending the relay also sets this parameter back to -1, so the setting no longer names a
        // port.
        EXPECT_EQ(pass2, -1.0f);
        w.vehicle_peer.send(mavlink_msg_timesync_encode_status, timesync_request(42));
        w.run_for(500);
        EXPECT_EQ(timesync_replies(w.vehicle_peer), std::vector<int64_t>{42});
    });
}
