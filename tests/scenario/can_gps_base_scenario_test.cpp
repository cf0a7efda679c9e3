// The unit's receiver is a DroneCAN node set up as a moving-baseline base: besides its fixes it
// sends the RTCMv3 stream for its rover as MovingBaselineData, each message a multi-frame
// transfer of up to 300 bytes with the frames cut wherever the node's buffer ended. The base
// receiver hands that stream on as whole frames, in order, none lost.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_Backend.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/gps/support/rtcm_frames.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {
using Bytes = std::vector<uint8_t>;
} // namespace

TEST(CanGpsBase, AMovingBaselineBasesStreamComesThroughAsWholeFrames)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 20);
    settings.world.gps = false;
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nGPS_TYPE 22\n";
    Scenario s(settings);
    const Geo home = settings.world.home;

    const std::vector<Bytes> frames = {rtcm_frame(400, 0x01), rtcm_frame(60, 0x20), rtcm_frame(700, 0x40),
                                       rtcm_frame(9, 0x60)};
    Bytes stream;
    for (const Bytes &f : frames) {
        stream.insert(stream.end(), f.begin(), f.end());
    }

    zavik::can::DroneCANPeer gnss(30);
    gnss.attach(300000);
    // A fix every 200 ms; from 12 s on, once the base is a receiver, one message of the stream
    // every 100 ms.
    size_t sent = 0;
    uint32_t tick = 0;
    gnss.feed(
        [home, &stream, &sent, &tick](zavik::can::DroneCANPeer &n) {
            if (tick++ % 2 == 0) {
                n.broadcast(scenario::fix_at(home));
            }
            if (tick < 120 || sent >= stream.size()) {
                return;
            }
            dsdl::zavik_gnss_MovingBaselineData m = {};
            m.data.len = uint16_t(std::min<size_t>(sizeof(m.data.data), stream.size() - sent));
            std::copy_n(stream.begin() + long(sent), m.data.len, m.data.data);
            if (n.broadcast(m)) {
                sent += m.data.len;
            }
        },
        100000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);
    ASSERT_EQ(sent, stream.size());

    ZV_GPS &gps = ZV::gps();
    EXPECT_EQ(gps.status(0), ZV_GPS::GPS_OK_FIX_3D);
    ZV_GPS_Backend *base = gps.get_backend(0);
    ASSERT_NE(base, nullptr);
    std::vector<Bytes> taken;
    const uint8_t *data = nullptr;
    uint16_t len = 0;
    while (taken.size() <= frames.size() && base->get_RTCMV3(data, len)) {
        taken.emplace_back(data, data + len);
        base->clear_RTCMV3();
    }
    EXPECT_EQ(taken, frames);
}
