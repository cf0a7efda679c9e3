// The GHST telemetry scheduler: which receiver frames open a slot, which frame each slot
// carries, and how the RF mode sets the slot rates.
#include <gtest/gtest.h>

#include <map>

#include "link/telemetry/ZV_GHST_Telem.h"

namespace {

constexpr uint8_t CHANNELS_FRAME = 0x10;
constexpr uint8_t LINK_STATISTICS = 0x13;

void known_state(ZV_GHST_State &s)
{
    s.battery_voltage = 12.6f;
    s.have_current = true;
    s.battery_current = 2.5f;
    s.board_voltage = 5.0f;
    s.lat_e7 = 515000000;
    s.lng_e7 = -1200000;
    s.gps_alt_cm = 12345;
    s.num_sats = 11;
    s.fix_2d = true;
    s.heading_deg = -45.7f;
    s.baro_alt_m = 3.6f;
}

class GhstTelemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZV_GHST_Telem::set_state_source(known_state);
        // the scheduler alone: no RC-input port is needed here
        ASSERT_TRUE(telem.ZV_RCTelemetry::init());
    }
    void TearDown() override { ZV_GHST_Telem::set_state_source(nullptr); }

    bool link_statistics(uint8_t rf_mode, uint32_t now_ms)
    {
        ZV_GHST_Link link{};
        link.rf_mode = rf_mode;
        link.port_ready = true;
        link.port_has_dma = true;
        return telem.process_frame(LINK_STATISTICS, link, now_ms);
    }

    // Frames per type sent while the receiver opens a slot every 10 ms from `from` for `ms`.
    std::map<uint8_t, int> run(uint32_t from, uint32_t ms)
    {
        std::map<uint8_t, int> sent;
        for (uint32_t t = from; t < from + ms; t += 10) {
            ZV_GHST_Frames::Frame f;
            if (telem.get_telem_data(f, true, t)) {
                sent[f.type]++;
            }
        }
        return sent;
    }

    ZV_GHST_Telem telem;
};

TEST_F(GhstTelemTest, OnlyTheTelemetryRfModesOpenSlots)
{
    struct Case {
        uint8_t rf_mode;
        bool ready;
    } cases[] = {{0, false}, {4, false}, {5, true}, {6, true}, {7, false}, {8, true},
                 {9, false}, {10, true}, {11, false}, {12, false}};
    ZV_GHST_Link link{};
    for (const Case &c : cases) {
        EXPECT_EQ(link_statistics(c.rf_mode, 0), c.ready) << "RF mode " << int(c.rf_mode);
        // a channel frame keeps what the last link statistics said
        link.rf_mode = c.ready ? 7 : 5;
        EXPECT_EQ(telem.process_frame(CHANNELS_FRAME, link, 0), c.ready) << "RF mode " << int(c.rf_mode);
    }
}

TEST_F(GhstTelemTest, SlotsCarryTheUnitsFigures)
{
    ASSERT_TRUE(link_statistics(5, 0));
    std::map<uint8_t, ZV_GHST_Frames::Frame> last;
    for (uint32_t t = 1000; t < 3000; t += 10) {
        ZV_GHST_Frames::Frame f;
        if (telem.get_telem_data(f, true, t)) {
            last[f.type] = f;
        }
    }
    ASSERT_EQ(last.size(), 4u) << "battery, both GPS frames and the heading/height frame";
    const ZV_GHST_Frames::Frame &bat = last[ZV_GHST_Frames::BATTERY];
    EXPECT_EQ(bat.address, 0x89);
    EXPECT_EQ(bat.length, 12);
    EXPECT_EQ(bat.payload[0] | bat.payload[1] << 8, 1260);
    EXPECT_EQ(bat.payload[2] | bat.payload[3] << 8, 250);
    EXPECT_EQ(bat.payload[4] | bat.payload[5] << 8, 0) << "consumed charge unknown";
    EXPECT_EQ(bat.payload[6], 50);
    const ZV_GHST_Frames::Frame &gps = last[ZV_GHST_Frames::GPS_PRIMARY];
    EXPECT_EQ(int32_t(gps.payload[4] | gps.payload[5] << 8 | gps.payload[6] << 16 | uint32_t(gps.payload[7]) << 24),
              -1200000);
    EXPECT_EQ(gps.payload[8] | gps.payload[9] << 8, 1123);
    const ZV_GHST_Frames::Frame &gps2 = last[ZV_GHST_Frames::GPS_SECONDARY];
    EXPECT_EQ(gps2.payload[4], 11);
    EXPECT_EQ(gps2.payload[5] | gps2.payload[6] << 8, 0) << "no home";
    EXPECT_EQ(gps2.payload[9], 1);
    const ZV_GHST_Frames::Frame &mag = last[ZV_GHST_Frames::MAGBARO];
    EXPECT_EQ(int16_t(mag.payload[0] | mag.payload[1] << 8), -45);
    EXPECT_EQ(mag.payload[2] | mag.payload[3] << 8, 4);

    // Without recent RC frames nothing is sent.
    ZV_GHST_Frames::Frame f;
    EXPECT_FALSE(telem.get_telem_data(f, false, 10000));
}

TEST_F(GhstTelemTest, RaceModesChangeTheSlotRatesAtMostEveryFiveSeconds)
{
    ASSERT_TRUE(link_statistics(5, 0));
    // Start-up rates: the heading frame every 120 ms at best.
    EXPECT_GE(run(0, 3000)[ZV_GHST_Frames::MAGBARO], 12);

    // A race mode within five seconds of the last check changes nothing yet.
    ASSERT_TRUE(link_statistics(6, 3000));
    EXPECT_FALSE(telem.is_race());
    ASSERT_TRUE(link_statistics(6, 5000));
    EXPECT_TRUE(telem.is_race());
    // once a period, give or take the slot that was due at the change
    std::map<uint8_t, int> race = run(5000, 10000);
    EXPECT_NEAR(race[ZV_GHST_Frames::MAGBARO], 10, 1);
    EXPECT_NEAR(race[ZV_GHST_Frames::BATTERY], 10, 1);
    EXPECT_NEAR(race[ZV_GHST_Frames::GPS_PRIMARY], 20, 1);

    ASSERT_TRUE(link_statistics(5, 15000));
    EXPECT_FALSE(telem.is_race());
    std::map<uint8_t, int> normal = run(15000, 12000);
    EXPECT_NEAR(normal[ZV_GHST_Frames::MAGBARO], 4, 1);
    EXPECT_NEAR(normal[ZV_GHST_Frames::BATTERY], 6, 1);
    EXPECT_NEAR(normal[ZV_GHST_Frames::GPS_PRIMARY], 12, 1);
}

} // namespace
