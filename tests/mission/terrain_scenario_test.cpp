// The terrain exchange on the board in lock-step time: the unit asks a ground station for the
// sub-blocks it lacks around its place, and the heights it is sent answer its lookups.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "link/mission/ZV_Terrain.h"
#include "tests/gcs/support/world.h"
#include "tests/mission/support/terrain_source.h"

namespace {

// A unit that does not move: 35.363261 degrees south, 149.16523 east, at 1700 m (the altitude is
// in centimetres). It reports a location although its filter status is 0.
class StandingUnit : public ZV_Terrain::Estimator {
public:
    Location loc{-353632610, 1491652300, 170000, Location::AltFrame::ABSOLUTE};
    bool get_location(Location &l) const override
    {
        l = loc;
        return true;
    }
    uint32_t filter_status() const override { return 0; }
    float ground_speed() const override { return 0.0f; }
};

} // namespace

TEST(TerrainExchange, AGroundStationFillsTheBlocksAroundTheUnit)
{
    run_scenario([](World &w) {
        static StandingUnit unit;
        static ZV_Terrain terrain(unit);
        w.run_for(100);

        size_t next = 0;
        uint32_t quiet_ms = 0;
        std::set<std::pair<int32_t, int32_t>> blocks;
        size_t requests = 0;
        // Ends after 4 s without a new request, or after 60 s at the latest. Each request resets
        // quiet_ms, so the loop lasts as long as the unit still asks.
        for (uint32_t t = 0; t < 60000 && quiet_ms < 4000; t += 100) {
            w.link(0).send_message(MSG_TERRAIN);
            w.run_for(100);
            quiet_ms += 100;
            for (; next < w.gcs_peer.received.size(); next++) {
                const mavlink_message_t &m = w.gcs_peer.received[next].msg;
                if (m.msgid != MAVLINK_MSG_ID_TERRAIN_REQUEST) {
                    continue;
                }
                mavlink_terrain_request_t req;
                mavlink_msg_terrain_request_decode(&m, &req);
                EXPECT_EQ(req.grid_spacing, 100);
                requests++;
                quiet_ms = 0;
                // The set keeps distinct block corners while requests counts every message, so a
                // block asked for twice makes the two differ.
                blocks.insert({req.lat, req.lon});
                for (uint8_t bit = 0; bit < ZV_Terrain::SUB_BLOCKS; bit++) {
                    // The shift must be done in 64 bits, because a block has 56 sub-blocks and the
                    // higher bits would not fit in 32.
                    if ((req.mask & (uint64_t(1) << bit)) != 0) {
                        w.gcs_peer.send(mavlink_msg_terrain_data_encode_status,
                                        terrain_source::data_for(req.lat, req.lon, req.grid_spacing, bit));
                    }
                }
            }
        }
        EXPECT_EQ(blocks.size(), 9u) << "the unit's block and the eight around it";
        EXPECT_EQ(requests, blocks.size()) << "each block asked for once";
        uint16_t pending;
        uint16_t loaded;
        terrain.get_statistics(pending, loaded);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(loaded, 9 * ZV_Terrain::SUB_BLOCKS);

        float h;
        ASSERT_TRUE(terrain.height_amsl(unit.loc, h, false));
        // The heights are sent as whole metres, which alone can be off by 0.5 m; the rest of the
        // tolerance is for interpolation.
        EXPECT_NEAR(h, terrain_source::height_at(unit.loc), 0.6f);
        Location away = unit.loc;
        // Moves 2500 m south and 2500 m east. Blocks start every 24 points of 100 m going north,
        // so the unit's grid row 708 (block 29) becomes 683 (block 28), and the lookup has to be
        // answered from a neighbouring block.
        away.offset(-2500.0f, 2500.0f);
        ASSERT_TRUE(terrain.height_amsl(away, h, false));
        EXPECT_NEAR(h, terrain_source::height_at(away), 0.6f);
    });
}
