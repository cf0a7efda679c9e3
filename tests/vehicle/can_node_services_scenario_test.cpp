// What the unit hands to nodes on its CAN bus at a ground station's word: correction data for a
// CAN GNSS receiver (GPS_RTCM_DATA, GPS_INJECT_DATA) leaves as RTCMStream, and a relay on a
// DroneCAN hardpoint follows DO_SET_RELAY and is refreshed at CAN_D1_UC_RLY_RT.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "platform/peripherals/ZV_Relay.h"
#include "sensors/gps/ZV_GPS.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

// The unit's DroneCAN node spends its first five seconds starting up on the main thread.
constexpr uint32_t NODE_START_MS = 8000;

void feed_fixes(zavik::can::DroneCANPeer &gnss)
{
    gnss.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_gnss_Fix2 f = {};
            f.latitude_deg_1e8 = 0;
            f.longitude_deg_1e8 = 0;
            f.sats_used = 12;
            f.status = 3;
            f.pdop = 1.0f;
            n.broadcast(f);
        },
        200000, 300000);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t(seed + i * 13);
    }
    return v;
}

} // namespace

TEST(CanNodeServices, CorrectionsFromTheGroundStationReachTheCanReceiverWhole)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::can::DroneCANPeer gnss(30);
            gnss.attach(100000);
            feed_fixes(gnss);
            ASSERT_TRUE(w.wait_for([] { return ZV::gps().get_backend(0) != nullptr; }, NODE_START_MS + 2000));

            // One whole RTCM message, and the older form of injection after it.
            const std::vector<uint8_t> first = pattern(170, 1);
            const std::vector<uint8_t> second = pattern(100, 7);
            mavlink_gps_rtcm_data_t rtcm{};
            rtcm.flags = 0;
            rtcm.len = uint8_t(first.size());
            memcpy(rtcm.data, first.data(), first.size());
            w.gcs.send(mavlink_msg_gps_rtcm_data_encode_status, rtcm);
            w.sleep_ms(100);
            mavlink_gps_inject_data_t inject{};
            inject.target_system = UNIT_SYSID;
            inject.target_component = 1;
            inject.len = uint8_t(second.size());
            memcpy(inject.data, second.data(), second.size());
            w.gcs.send(mavlink_msg_gps_inject_data_encode_status, inject);

            std::vector<uint8_t> expected(first.size() + second.size());
            std::copy(first.begin(), first.end(), expected.begin());
            std::copy(second.begin(), second.end(), expected.begin() + long(first.size()));
            EXPECT_TRUE(w.wait_for([&] { return gnss.rtcm_bytes().size() >= expected.size(); }, 1000));
            EXPECT_EQ(gnss.rtcm_bytes(), expected);
            // Every piece fits one RTCMStream: 170 bytes took two.
            EXPECT_EQ(gnss.heard(dsdl::uavcan_equipment_gnss_RTCMStream::ID), 3u);
            gnss.detach();
        },
        "CAN_P1_DRIVER 1\nGPS_TYPE 9\n");
}

TEST(CanNodeServices, AHardpointRelayFollowsDoSetRelayAndIsRefreshed)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::can::DroneCANPeer hardpoint(50);
            hardpoint.attach(100000);
            // The relays have no place in the parameter tree: set up as a board would be.
            ZV_Relay *relay = ZV::relay();
            ASSERT_NE(relay, nullptr);
            relay->params(1).function.set(ZV_Relay_Params::FUNCTION_RELAY);
            relay->params(1).pin.set(ZV_Relay::HARDPOINT_PIN_BASE + 3);
            w.sleep_ms(NODE_START_MS);

            EXPECT_EQ(hardpoint.hardpoint_command(3), -1);
            ASSERT_EQ(command(w, MAV_CMD_DO_SET_RELAY, 1, 1), MAV_RESULT_ACCEPTED);
            EXPECT_TRUE(w.wait_for([&] { return hardpoint.hardpoint_command(3) == 1; }, 200));
            // A relay without a pin refuses.
            EXPECT_EQ(command(w, MAV_CMD_DO_SET_RELAY, 2, 1), MAV_RESULT_FAILED);

            // Refreshed five times a second while nothing changes.
            const uint32_t before = hardpoint.heard(dsdl::uavcan_equipment_hardpoint_Command::ID);
            w.sleep_ms(1000);
            const uint32_t refreshes = hardpoint.heard(dsdl::uavcan_equipment_hardpoint_Command::ID) - before;
            EXPECT_GE(refreshes, 4u);
            EXPECT_LE(refreshes, 6u);

            // Toggle (any state above 1), then off.
            ASSERT_EQ(command(w, MAV_CMD_DO_SET_RELAY, 1, 2), MAV_RESULT_ACCEPTED);
            EXPECT_TRUE(w.wait_for([&] { return hardpoint.hardpoint_command(3) == 0; }, 200));
            ASSERT_EQ(command(w, MAV_CMD_DO_SET_RELAY, 1, 1), MAV_RESULT_ACCEPTED);
            EXPECT_TRUE(w.wait_for([&] { return hardpoint.hardpoint_command(3) == 1; }, 200));
            ASSERT_EQ(command(w, MAV_CMD_DO_SET_RELAY, 1, 0), MAV_RESULT_ACCEPTED);
            EXPECT_TRUE(w.wait_for([&] { return hardpoint.hardpoint_command(3) == 0; }, 200));
            hardpoint.detach();
        },
        "CAN_P1_DRIVER 1\nCAN_D1_UC_RLY_RT 5\n");
}
