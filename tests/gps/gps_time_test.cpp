// Receiver times: the time-of-week bookkeeping, Unix time of a fix and the fix time sent to
// the ground station, all past 32 bits where they must be.
#include <vector>

#include "sensors/gps/ZV_GPS_Backend.h"
#include "tests/gps/gps_unit_fixture.h"
#include "tests/gps/support/mavlink_capture.h"

using gps_test::nav_pvt;
using gps_test::nav_timegps;
using gps_test::PvtFields;

namespace {

// A driver with no port of its own: its messages arrive at the current time.
class ItowProbe : public ZV_GPS_Backend {
public:
    ItowProbe(ZV_GPS &gps, ZV_GPS::GPS_State &state) : ZV_GPS_Backend(gps, state, nullptr) {}
    bool read() override { return false; }
    const char *name() const override { return "probe"; }
    void set_pps_desired_freq(uint8_t freq) override { pps.push_back(freq); }
    void message(uint32_t itow) { check_new_itow(itow, 100); }

    std::vector<uint8_t> pps;
};

} // namespace

TEST_F(GpsUnit, TimeOfWeekIntervalLocksAndSurvivesBursts)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> gaps_ms;  // before each message
        std::vector<uint8_t> pps;       // rate changes told to the pulse output
    };
    const std::vector<uint32_t> six_equal = {1000, 200, 200, 200, 200, 200, 200};
    auto then = [&](std::vector<uint32_t> more) {
        std::vector<uint32_t> g = six_equal;
        g.insert(g.end(), more.begin(), more.end());
        return g;
    };
    const Case cases[] = {
        {"six equal intervals fix the rate", then({100}), {5}},
        {"five are not enough", {1000, 200, 200, 200, 200, 200, 100}, {}},
        {"burst after a stall", then({1000, 0, 0, 0, 200}), {5, 5}},
        {"burst before any rate is known", {1000, 0, 0, 0, 3, 10}, {}},
    };
    for (const Case &c : cases) {
        ZV_GPS::GPS_State state;
        state.status = ZV_GPS::GPS_OK_FIX_3D;
        ItowProbe probe(*gps, state);
        uint32_t itow = 300000;
        uint64_t last_corrected = 0;
        for (uint32_t gap : c.gaps_ms) {
            advance_ms(gap);
            itow += 200;
            probe.message(itow);
            const uint64_t corrected = state.last_corrected_gps_time_us;
            EXPECT_GE(corrected, last_corrected) << c.name;
            EXPECT_LE(corrected, test_hal::state().now_us) << c.name;
            last_corrected = corrected;
        }
        EXPECT_EQ(probe.pps, c.pps) << c.name;
        EXPECT_EQ(state.lagged_sample_count, 0u) << c.name;
    }
}

TEST_F(GpsUnit, UnixTimeOfTheFixNeedsSixtyFourBits)
{
    start();
    ASSERT_NE(detect(0), nullptr);
    EXPECT_EQ(gps->time_epoch_usec(0), 0u) << "no week yet";

    const uint16_t week = 2300;
    PvtFields f;
    f.itow_ms = 345600000;
    feed(0, gps_test::nav_timegps(f.itow_ms, week));
    ports[0].feed(nav_pvt(f));
    gps->update();

    const uint64_t expected_ms = uint64_t(week) * 604800000ULL + f.itow_ms + 315964782000ULL;
    const uint64_t at_fix = gps->time_epoch_usec(0);
    EXPECT_NEAR(double(at_fix), double(expected_ms * 1000U), 50e3);

    // Without a new fix the time runs on with the local clock.
    advance_ms(1500);
    EXPECT_NEAR(double(gps->time_epoch_usec(0) - at_fix), 1500e3, 1e3);
}

TEST_F(GpsUnit, RawFixTimeIsSentInSixtyFourBits)
{
    // Five hours up: the last fix time in µs no longer fits 32 bits.
    test_hal::state().now_us = 5ULL * 3600 * 1000000;
    start();
    ASSERT_NE(detect(0), nullptr);
    PvtFields f;
    feed(0, nav_pvt(f));
    const uint64_t fix_ms = gps->last_fix_time_ms(0);
    ASSERT_GT(uint64_t(fix_ms) * 1000U, uint64_t(UINT32_MAX));

    gps_test::clear_sent();
    gps->send_mavlink_gps_raw(MAVLINK_COMM_0);
    const std::vector<mavlink_message_t> sent = gps_test::sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].msgid, uint32_t(MAVLINK_MSG_ID_GPS_RAW_INT));
    mavlink_gps_raw_int_t raw;
    mavlink_msg_gps_raw_int_decode(&sent[0], &raw);
    EXPECT_EQ(raw.time_usec, uint64_t(fix_ms) * 1000U);
    EXPECT_EQ(raw.fix_type, 3);
    EXPECT_EQ(raw.lat, f.lat);
    EXPECT_EQ(raw.lon, f.lon);
    EXPECT_EQ(raw.alt, f.hmsl_mm);
    EXPECT_EQ(raw.alt_ellipsoid, f.height_mm);
    EXPECT_EQ(raw.h_acc, f.hacc_mm);
    EXPECT_EQ(raw.satellites_visible, f.num_sats);
    EXPECT_EQ(raw.yaw, 0) << "no yaw configured";
}
