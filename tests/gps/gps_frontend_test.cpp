// The front end on memory ports: detection rules, correction routing, primary choice and
// blending.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gps/gps_unit_fixture.h"
#include "tests/gps/support/mavlink_capture.h"

using gps_test::nav_dop;
using gps_test::nav_pvt;
using gps_test::PvtFields;

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const Bytes &haystack, const std::string &needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

} // namespace

// Every rate hears the same NAV-DOP frames, so the rate at which a backend appears is the front
// end's own choice. With type 1 and option value 4 that rate is 115200 while the expected blob
// still names 230400; with type 2 both are 115200.
TEST_F(GpsUnit, DetectionListensOnlyAtAnAcceptedRate)
{
    struct Case {
        int type;
        int auto_config;
        int options;
        uint32_t detected_at;
        const char *blob;  // null: no blob
    };
    const Case cases[] = {
        {1, 1, 0, 230400, "$PUBX,41,1,0023,0001,230400,0*1E\r\n"},
        {2, 1, 0, 230400, "$PUBX,41,1,0023,0001,230400,0*1E\r\n"},
        {2, 1, 4, 115200, "$PUBX,41,1,0023,0001,115200,0*1C\r\n"},
        {1, 1, 4, 115200, "$PUBX,41,1,0023,0001,230400,0*1E\r\n"},
        {1, 0, 0, 57600, nullptr},
    };
    for (const Case &c : cases) {
        // The framework has already run SetUp() before the first row and runs TearDown() after the
        // last, so tearing down first keeps the calls paired.
        TearDown();
        SetUp();
        set("GPS_TYPE", float(c.type));
        set("GPS_AUTO_CONFIG", float(c.auto_config));
        set("GPS_DRV_OPTIONS", float(c.options));
        ports[0].baud = 57600;
        start();
        // At 100 ms a step this allows 20 s. Leaving at the first backend keeps ports[0].baud at
        // the rate that was accepted.
        for (int i = 0; i < 200 && gps->get_backend(0) == nullptr; i++) {
            // A receiver talking at every rate: only the rate decides.
            ports[0].feed(nav_dop(1, 100, 100));
            step();
        }
        ASSERT_NE(gps->get_backend(0), nullptr) << c.type << "/" << c.options;
        EXPECT_EQ(ports[0].baud, c.detected_at) << c.type << "/" << c.options;
        EXPECT_EQ(gps->status(0), ZV_GPS::NO_FIX);
        if (c.blob != nullptr) {
            EXPECT_TRUE(contains(ports[0].tx, c.blob)) << c.type << "/" << c.options;
        }
        ASSERT_FALSE(texts().empty());
        EXPECT_EQ(texts()[0], "GPS 1: detected as u-blox at " + std::to_string(c.detected_at) + " baud");
    }
}

// The time-out runs from the last message: forty steps of 100 ms reach 4.0 s and must keep the
// backend, and 200 ms more must drop it and reset its state.
TEST_F(GpsUnit, SilentReceiverIsForgottenAndDetectedAgain)
{
    start();
    ASSERT_NE(detect(0), nullptr);
    PvtFields f;
    feed(0, nav_pvt(f));
    ASSERT_EQ(gps->status(0), ZV_GPS::GPS_OK_FIX_3D);

    for (int i = 0; i < 40; i++) {
        step();
    }
    EXPECT_NE(gps->get_backend(0), nullptr) << "4 s is not yet too long";
    step(200);
    EXPECT_EQ(gps->get_backend(0), nullptr);
    EXPECT_EQ(gps->status(0), ZV_GPS::NO_GPS);
    EXPECT_EQ(gps->get_state(0).hdop, ZV_GPS::GPS_UNKNOWN_DOP);

    step(1300);
    EXPECT_NE(detect(0), nullptr);
}

// Each row compares the bytes that reach the receiver's port and the two fragment counters. A
// fragmented message goes out when a fragment shorter than 180 bytes and all those before it are
// in, or when four full ones are.
TEST_F(GpsUnit, CorrectionMessagesAreReassembledAndInjected)
{
    struct Msg {
        uint32_t id;    // MAVLink message
        uint8_t flags;  // GPS_RTCM_DATA: bit 0 fragmented, bits 1-2 fragment, bits 3-7 sequence
        uint8_t len;
        uint8_t fill;
    };
    // To stay inside their bits, fragment must be 0 to 3 and seq 0 to 31. frag(3, 1, ...) has
    // flags 1 | 2 | 24 = 27.
    auto frag = [](uint8_t seq, uint8_t fragment, uint8_t len, uint8_t fill) {
        return Msg{MAVLINK_MSG_ID_GPS_RTCM_DATA, uint8_t(1 | (fragment << 1) | (seq << 3)), len, fill};
    };
    const uint32_t INJECT = MAVLINK_MSG_ID_GPS_INJECT_DATA;
    struct Case {
        const char *name;
        std::vector<Msg> msgs;
        std::vector<size_t> injected;  // lengths written to the receiver
        uint16_t used, discarded;
    };
    // When sequence 4 begins, the two fragments held from sequence 3 are discarded and 180 + 180 +
    // 40 = 400 bytes go out. A repeat with the same bytes changes nothing; one with other bytes
    // discards the held fragment and starts again from the new one, hence 2 used and 1 discarded.
    const Case cases[] = {
        {"unfragmented", {{MAVLINK_MSG_ID_GPS_RTCM_DATA, 0, 50, 1}}, {50}, 0, 0},
        {"three fragments", {frag(3, 0, 180, 1), frag(3, 1, 180, 2), frag(3, 2, 40, 3)}, {400}, 3, 0},
        {"four full fragments",
         {frag(1, 0, 180, 1), frag(1, 1, 180, 2), frag(1, 2, 180, 3), frag(1, 3, 180, 4)},
         {720},
         4,
         0},
        {"new sequence starts a new message",
         {frag(3, 0, 180, 1), frag(3, 1, 180, 2), frag(4, 0, 180, 5), frag(4, 1, 180, 6), frag(4, 2, 40, 7)},
         {400},
         3,
         2},
        {"identical repeat is ignored", {frag(2, 0, 180, 1), frag(2, 0, 180, 1), frag(2, 1, 20, 2)}, {200}, 2, 0},
        {"changed repeat restarts", {frag(2, 0, 180, 1), frag(2, 0, 180, 9), frag(2, 1, 20, 2)}, {200}, 2, 1},
        {"oversized fragment is dropped", {{MAVLINK_MSG_ID_GPS_RTCM_DATA, 0, 181, 1}}, {}, 0, 0},
        {"inject data", {{INJECT, 0, 110, 1}, {INJECT, 0, 111, 2}}, {110}, 0, 0},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        start();
        ASSERT_NE(detect(0), nullptr);
        ports[0].tx.clear();
        Bytes expected;
        for (const Msg &m : c.msgs) {
            // Full size whatever m.len says: the MAVLink packers copy the whole fixed-size array
            // and send the length as a separate field, so a row can claim 181 bytes without a read
            // past the end.
            uint8_t data[180];
            for (uint8_t i = 0; i < sizeof(data); i++) {
                data[i] = uint8_t(m.fill + i);
            }
            mavlink_message_t msg;
            if (m.id == INJECT) {
                mavlink_msg_gps_inject_data_pack_chan(255, 190, MAVLINK_COMM_1, &msg, 1, 1, m.len, data);
            } else {
                mavlink_msg_gps_rtcm_data_pack_chan(255, 190, MAVLINK_COMM_1, &msg, m.flags, m.len, data);
            }
            gps->handle_msg(MAVLINK_COMM_1, msg);
        }
        size_t total = 0;
        for (size_t n : c.injected) {
            total += n;
        }
        EXPECT_EQ(ports[0].tx.size(), total) << c.name;
        EXPECT_EQ(gps->rtcm_fragments_used(), c.used) << c.name;
        EXPECT_EQ(gps->rtcm_fragments_discarded(), c.discarded) << c.name;
    }

    // The content arrives in fragment order.
    TearDown();
    SetUp();
    start();
    ASSERT_NE(detect(0), nullptr);
    ports[0].tx.clear();
    // The short last fragment comes first and must not end the message by itself: 180 + 180 + 10 =
    // 370 bytes go out once 0 and 1 have arrived too.
    const uint8_t order[] = {2, 0, 1};
    for (uint8_t fragment : order) {
        uint8_t data[180];
        memset(data, 0x10 * (fragment + 1), sizeof(data));
        mavlink_message_t msg;
        mavlink_msg_gps_rtcm_data_pack_chan(255, 190, MAVLINK_COMM_1, &msg, uint8_t(1 | (fragment << 1) | (7 << 3)),
                                            fragment == 2 ? 10 : 180, data);
        gps->handle_msg(MAVLINK_COMM_1, msg);
    }
    ASSERT_EQ(ports[0].tx.size(), 370u);
    EXPECT_EQ(ports[0].tx[0], 0x10);
    EXPECT_EQ(ports[0].tx[180], 0x20);
    EXPECT_EQ(ports[0].tx[369], 0x30);
}

class TwoReceivers : public GpsUnit {
protected:
    void SetUp() override
    {
        GpsUnit::SetUp();
        set("GPS_TYPE2", 2);
    }

    void begin()
    {
        start();
        ASSERT_NE(detect(0), nullptr);
        ASSERT_NE(detect(1), nullptr);
    }

    // One solution from each receiver, then an update.
    void both(const PvtFields &a, const PvtFields &b, uint32_t ms = 200)
    {
        // Both ports are fed before the one step, so a single update sees the two solutions
        // together. The default 200 ms matches the amount by which callers advance itow_ms.
        ports[0].feed(nav_pvt(a));
        ports[1].feed(nav_pvt(b));
        step(ms);
    }
};

// The time of the first change of primary is compared with the wait expected for that lead. A
// better fix outranks the satellite count: in the last row 8 satellites win against 12.
TEST_F(TwoReceivers, SecondTakesOverOnlyWhenClearlyBetter)
{
    struct Case {
        const char *name;
        uint8_t sats0, sats1;
        uint8_t flags1;
        int32_t switch_after_ms;  // since start; -1 never within the run
    };
    const Case cases[] = {
        {"one more satellite waits 20 s", 10, 11, 0x01, 20000},
        {"two more satellites wait 5 s", 10, 12, 0x01, 5000},
        {"fewer satellites never", 11, 10, 0x01, -1},
        {"better fix at the first pair of fixes", 12, 8, 0x03, 1000},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        // Must come before begin(): switched_at is read straight from this clock, so the time
        // spent in detection counts towards the wait.
        test_hal::state().now_us = 0;
        begin();
        PvtFields a, b;
        a.num_sats = c.sats0;
        b.num_sats = c.sats1;
        b.flags = c.flags1;
        int64_t switched_at = -1;
        // 150 rounds of 200 ms are 30 s, which covers the longest wait of 20 s with its 1 s
        // margin.
        for (int i = 0; i < 150 && switched_at < 0; i++) {
            a.itow_ms += 200;
            b.itow_ms += 200;
            both(a, b);
            if (gps->primary_sensor() == 1) {
                switched_at = int64_t(test_hal::state().now_us / 1000);
            }
        }
        if (c.switch_after_ms < 0) {
            EXPECT_EQ(switched_at, -1) << c.name;
        } else {
            EXPECT_GE(switched_at, c.switch_after_ms) << c.name;
            EXPECT_LE(switched_at, c.switch_after_ms + 1000) << c.name;
        }
    }
}

TEST_F(TwoReceivers, BlendingRecoversSlowlyAfterFailures)
{
    set("GPS_AUTO_SWITCH", 2);
    begin();
    PvtFields a, b;
    // Without a usable fix from the second receiver blending fails, and these twelve rounds must
    // leave the failure counter at 100, where the count of updates below starts.
    b.fix_type = 1;
    for (int i = 0; i < 12; i++) {
        a.itow_ms += 200;
        b.itow_ms += 200;
        both(a, b);
    }
    EXPECT_FALSE(gps->blend_health_check());
    EXPECT_NE(gps->primary_sensor(), ZV_GPS::GPS_BLENDED_INSTANCE);

    b.fix_type = 3;
    b.lat = a.lat + 1000;
    int updates = 0;
    while (gps->primary_sensor() != ZV_GPS::GPS_BLENDED_INSTANCE && updates < 100) {
        a.itow_ms += 200;
        b.itow_ms += 200;
        both(a, b);
        updates++;
    }
    // After fifty good blends the counter is at 50, which is not below 50; the fifty-first brings
    // it to 49 and blending becomes primary.
    EXPECT_EQ(updates, 51) << "from 100 the counter falls by one per good blend, and must be below 50";
    // The blended instance counts as a third sensor. Calls without an index below read the
    // primary, which is now that instance.
    EXPECT_EQ(gps->num_sensors(), 3);
    // Equal accuracies: half way between the two.
    EXPECT_NEAR(gps->location().lat, a.lat + 500, 2);
    EXPECT_EQ(gps->status(), ZV_GPS::GPS_OK_FIX_3D);
}

TEST_F(GpsUnit, ParametersAreFoundByTheirNames)
{
    struct Case {
        const char *name;
        float value;
    };
    const Case defaults[] = {
        {"GPS_TYPE", 1},         {"GPS_TYPE2", 0},        {"GPS_NAVFILTER", 8},    {"GPS_AUTO_SWITCH", 1},
        {"GPS_MIN_DGPS", 100},   {"GPS_SBAS_MODE", 2},    {"GPS_MIN_ELEV", -100},  {"GPS_INJECT_TO", 127},
        {"GPS_RAW_DATA", 0},     {"GPS_GNSS_MODE", 0},    {"GPS_GNSS_MODE2", 0},   {"GPS_SAVE_CFG", 2},
        {"GPS_AUTO_CONFIG", 0},  {"GPS_RATE_MS", 200},    {"GPS_RATE_MS2", 200},   {"GPS_POS1_X", 0},
        {"GPS_POS2_Z", 0},       {"GPS_DELAY_MS", 0},     {"GPS_DELAY_MS2", 0},    {"GPS_BLEND_MASK", 5},
        {"GPS_DRV_OPTIONS", 0},  {"GPS_PRIMARY", 0},      {"GPS_CAN_NODEID1", 0},  {"GPS_CAN_NODEID2", 0},
        {"GPS1_CAN_OVRIDE", 0},  {"GPS2_CAN_OVRIDE", 0},  {"GPS_MB1_TYPE", 0},     {"GPS_MB2_OFS_Y", 0},
    };
    for (const Case &c : defaults) {
        // No row has -1 as its default, so a lookup that leaves value untouched fails the
        // comparison as well.
        float value = -1;
        EXPECT_TRUE(ZV_Param::get(c.name, value)) << c.name;
        EXPECT_FLOAT_EQ(value, c.value) << c.name;
    }
}
