// Message signing: a key set up from the ground station, what a signing link then refuses,
// and the timestamp kept in storage.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gcs/support/world.h"

namespace {

// The bytes all differ, so a shifted or shortened copy fails the comparison with the stored key.
const uint8_t KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Counted in units of 10 microseconds since the start of 2015: divided by 100,000 it gives
// 5,000,000 seconds, about 58 days after that date.
constexpr uint64_t INITIAL_TIMESTAMP = 500000000000ULL;

// A null key leaves the key field zeroed by the initialiser, which is the request to switch
// signing off.
mavlink_setup_signing_t setup_signing(const uint8_t *key, uint64_t timestamp)
{
    mavlink_setup_signing_t s{};
    s.target_system = 2;
    s.target_component = 1;
    s.initial_timestamp = timestamp;
    if (key != nullptr) {
        memcpy(s.secret_key, key, sizeof(s.secret_key));
    }
    return s;
}

// Writes the record straight to storage, without a ground station or a link. It is meant for
// before_setup, so the links find the key when they start. A failed save is reported as a test
// failure.
void store_key(const uint8_t *key, uint64_t timestamp)
{
    GCS_MAVLINK::SigningKey record{};
    record.magic = GCS_MAVLINK::SIGNING_KEY_MAGIC;
    record.timestamp = timestamp;
    memcpy(record.secret_key, key, sizeof(record.secret_key));
    ASSERT_TRUE(GCS_MAVLINK::signing_key_save(record));
}

// Returns the smallest timestamp among the signed packets, or 0 when none is signed. The zero
// doubles as "nothing found yet", so the first signed packet is always taken.
uint64_t first_signed_timestamp(const ScriptedPeer &peer)
{
    uint64_t ts = 0;
    for (const Received &r : peer.received) {
        if (r.is_signed && (ts == 0 || r.signature_timestamp < ts)) {
            ts = r.signature_timestamp;
        }
    }
    return ts;
}

} // namespace

// The steps build on each other: each relies on the signing state, the timestamps and the
// parameter values left by the one before, so they can't be reordered or run alone.
TEST(GcsSigning, KeyFromTheGroundStationLocksOutUnsignedAndReplayedPackets)
{
    WorldOptions options;
    // Link 2 on a MAVLink 1 port: it never loads the key.
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL2_PROTOCOL", 1); };
    run_scenario(
        [](World &w) {
            w.run_for(1100);
            w.gcs_peer.send(mavlink_msg_setup_signing_encode_status, setup_signing(KEY, INITIAL_TIMESTAMP));
            w.run_for(200);

            GCS_MAVLINK::SigningKey stored{};
            ASSERT_TRUE(GCS_MAVLINK::signing_key_load(stored));
            // Storage holds the timestamp as it was sent; the 60 s lead is looked for in the
            // outgoing packets below.
            EXPECT_EQ(stored.timestamp, INITIAL_TIMESTAMP);
            EXPECT_EQ(memcmp(stored.secret_key, KEY, sizeof(KEY)), 0);
            EXPECT_TRUE(w.link(0).signing_enabled());
            EXPECT_TRUE(w.link(1).signing_enabled());
            EXPECT_FALSE(w.link(2).signing_enabled());

            // The vehicle's link signs what it sends, 60 s ahead of the key's timestamp.
            w.vehicle_peer.clear();
            // Packets sent before the key arrived were dropped just above, so from here on each
            // one has to be signed. The wait is long enough for at least one heartbeat.
            w.run_for(1100);
            // Without this check an idle link would pass the loop below.
            ASSERT_FALSE(w.vehicle_peer.received.empty());
            for (const Received &r : w.vehicle_peer.received) {
                EXPECT_TRUE(r.is_signed);
                EXPECT_EQ(r.link_id, 1);
            }
            // 6,000,000 units of 10 microseconds are 60 seconds.
            EXPECT_GE(first_signed_timestamp(w.vehicle_peer), INITIAL_TIMESTAMP + 6000000u);

            // Unsigned: refused.
            w.vehicle_peer.send(mavlink_msg_param_set_encode_status, param_set("TEST_GAIN", 2.0f));
            w.run_for(300);
            // 0.5 is the value before the write; a packet that got through would have made it 2.
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 0.5f);

            // Wrongly signed: refused.
            uint8_t wrong[32];
            memcpy(wrong, KEY, sizeof(wrong));
            // Flips a single bit of the key. The timestamp and the last argument are those of the
            // correctly signed case below, so the key alone accounts for the refusal.
            wrong[0] ^= 1;
            w.vehicle_peer.sign_with(wrong, INITIAL_TIMESTAMP + 6000000u, 7);
            w.vehicle_peer.send(mavlink_msg_param_set_encode_status, param_set("TEST_GAIN", 2.0f));
            w.run_for(300);
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 0.5f);

            // Signed with the key: taken. Replaying a packet already taken: refused.
            w.vehicle_peer.sign_with(KEY, INITIAL_TIMESTAMP + 6000000u, 7);
            // Keeps the finished bytes, so that the very same packet, with its signature and
            // timestamp, can be sent again later.
            const std::vector<uint8_t> first = w.vehicle_peer.frame(mavlink_msg_param_set_encode_status,
                                                                    param_set("TEST_GAIN", 2.0f));
            w.vehicle_peer.send(first);
            w.run_for(300);
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 2.0f);
            // Moves the value on to 3. Without this step an accepted replay would set 2 over 2 and
            // go unnoticed.
            w.vehicle_peer.send(mavlink_msg_param_set_encode_status, param_set("TEST_GAIN", 3.0f));
            w.run_for(300);
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 3.0f);
            w.vehicle_peer.send(first);
            w.run_for(300);
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 3.0f);

            // Channel 0 still takes unsigned packets, and so does the MAVLink 1 port.
            w.gcs_peer.send(mavlink_msg_param_set_encode_status, param_set("TEST_SMALL", 9));
            // Link 2 runs on a MAVLink 1 port, and frames of that version have no signature. The
            // peer stays in this mode from here on.
            w.gcs2_peer.use_mavlink1();
            w.gcs2_peer.send(mavlink_msg_param_set_encode_status, param_set("TEST_BIG", 5));
            w.run_for(300);
            EXPECT_EQ(vehicle().test.small.get(), 9);
            EXPECT_EQ(vehicle().test.big.get(), 5);

            // An all-zero key switches signing off on every link, and keeps it off.
            w.gcs_peer.send(mavlink_msg_setup_signing_encode_status, setup_signing(nullptr, 0));
            w.run_for(200);
            EXPECT_FALSE(w.link(0).signing_enabled());
            EXPECT_FALSE(w.link(1).signing_enabled());
            // A record is still there: switching off replaces what was stored and doesn't just
            // delete it.
            ASSERT_TRUE(GCS_MAVLINK::signing_key_load(stored));
            // Repeats what a link does to pick up its key, to show that the stored record doesn't
            // bring signing back.
            w.link(1).load_signing_key();
            EXPECT_FALSE(w.link(1).signing_enabled());
            // The vehicle's peer still signs what it sends. A fresh peer with the same ids builds
            // an unsigned frame, the kind this link refused earlier.
            ScriptedPeer plain(1, 1);
            w.vehicle_peer.send(plain.frame(mavlink_msg_param_set_encode_status, param_set("TEST_GAIN", 4.0f)));
            w.run_for(300);
            EXPECT_FLOAT_EQ(vehicle().test.gain.get(), 4.0f);
        },
        options);
}

TEST(GcsSigning, RefusedWhileArmed)
{
    run_scenario([](World &w) {
        w.run_for(1100);
        // Armed before the request is sent, so the request meets the armed state when it arrives.
        hal.util->set_soft_armed(true);
        w.gcs_peer.send(mavlink_msg_setup_signing_encode_status, setup_signing(KEY, INITIAL_TIMESTAMP));
        w.run_for(300);
        GCS_MAVLINK::SigningKey stored{};
        // Loading fails because nothing was stored: the request is refused as a whole, not kept
        // for the time after disarming.
        EXPECT_FALSE(GCS_MAVLINK::signing_key_load(stored));
        EXPECT_FALSE(w.link(0).signing_enabled());
        const std::vector<std::string> texts = w.gcs_peer.texts();
        // The refusal is also told to the ground station, as setup requests have no
        // acknowledgement of their own.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "ERROR: Won't setup signing when armed"), texts.end());
    });
}

TEST(GcsSigning, StoredKeySignsFromStartSixtySecondsAheadAndFollowsUtc)
{
    WorldOptions options;
    // The key has to be in storage before the links start; no ground station sends one in this
    // test.
    options.before_setup = [] { store_key(KEY, INITIAL_TIMESTAMP); };
    run_scenario(
        [](World &w) {
            w.run_for(1500);
            // Equality, not a lower bound: the earliest signed packet carries the stored timestamp
            // plus 60 s and nothing more.
            EXPECT_EQ(first_signed_timestamp(w.vehicle_peer), INITIAL_TIMESTAMP + 6000000u);

            // UTC ahead of the links' timestamp moves them on and is saved at once; a clock
            // from before 2015 moves nothing.
            struct Row {
                uint64_t utc_us;
                // Zero means that the stored timestamp has to stay as it was.
                uint64_t stored;
            };
            // UTC in seconds, one hour past the stored timestamp: 1,420,070,400 + 5,000,000 +
            // 3,600 = 1,425,074,000. An hour is well beyond the 60 s by which the links already
            // run ahead, so this clock really is later than theirs. Stored, it becomes 5,003,600 x
            // 100,000 = 500,360,000,000.
            const uint64_t later_s = 1420070400ULL + INITIAL_TIMESTAMP / 100000u + 3600u;
            const Row rows[] = {
                {1000000ULL * 1000, 0},                                   // 1970: ignored
                {1420070400ULL * 1000000ULL, 0},                          // the epoch itself: ignored
                {later_s * 1000000ULL, (later_s - 1420070400ULL) * 100000u},
            };
            for (const Row &row : rows) {
                // Read afresh for each row, since the rows share one record and the ignored clocks
                // are judged by its value just before the call.
                GCS_MAVLINK::SigningKey before{};
                ASSERT_TRUE(GCS_MAVLINK::signing_key_load(before));
                GCS_MAVLINK::update_signing_timestamp(row.utc_us);
                GCS_MAVLINK::SigningKey after{};
                ASSERT_TRUE(GCS_MAVLINK::signing_key_load(after));
                EXPECT_EQ(after.timestamp, row.stored != 0 ? row.stored : before.timestamp) << row.utc_us;
            }
        },
        options);
}
