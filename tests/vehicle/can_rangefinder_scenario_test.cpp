// A lidar on the unit's CAN bus, a DroneCAN node broadcasting its range measurements. The
// unit's range finder takes them in only for an instance set to the DroneCAN type with the
// sensor's address; the unit's settings reach no such instance, so out of the box the node is
// ignored and the unit arms as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sensors/other/RangeFinder.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint8_t LIDAR_NODE = 70;
constexpr uint8_t SECOND_NODE = 71;
constexpr uint8_t SENSOR_ADDRESS = 3;

void broadcast_range(zavik::can::DroneCANPeer &n, float range_m)
{
    dsdl::uavcan_equipment_range_sensor_Measurement m = {};
    m.sensor_id = SENSOR_ADDRESS;
    m.sensor_type = dsdl::uavcan_equipment_range_sensor_Measurement::SENSOR_TYPE_LIDAR;
    m.reading_type = dsdl::uavcan_equipment_range_sensor_Measurement::READING_TYPE_VALID_RANGE;
    m.range = range_m;
    n.broadcast(m);
}

// ms of the ground station's heartbeats; the texts the unit sent meanwhile.
std::string keep_company(VehicleWorld &w, uint32_t ms)
{
    w.gcs.clear();
    for (uint32_t t = 0; t < ms; t += 1000) {
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        w.sleep_ms(1000);
    }
    std::string all;
    for (const std::string &s : w.gcs.texts()) {
        all += s + "\n";
    }
    return all;
}

} // namespace

TEST(CanRangeFinder, ALidarNodeReachesTheFrontEndOnlyForADroneCANInstance)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            RangeFinder *rf = ZV::rangefinder();
            ASSERT_EQ(rf, &w.vehicle().rangefinder);

            zavik::can::DroneCANPeer lidar(LIDAR_NODE);
            lidar.attach(500000);
            lidar.feed([](zavik::can::DroneCANPeer &n) { broadcast_range(n, 2.5f); }, 50000, 600000);

            // Out of the box: no instance has a type, so nothing is created and arming passes.
            std::string texts = keep_company(w, 8000);
            EXPECT_EQ(texts.find("RangeFinder["), std::string::npos) << texts;
            EXPECT_EQ(rf->num_sensors(), 0);
            EXPECT_EQ(rf->get_backend(0), nullptr);
            EXPECT_EQ(rf->distance_orient(ROTATION_PITCH_270), 0.0f);
            set_mode(w, Mode::Number::AUTO);
            EXPECT_TRUE(w.wait_for([] { return hal.util->get_soft_armed(); }, 30000)) << keep_company(w, 1000);
            set_mode(w, Mode::Number::STOP);
            ASSERT_TRUE(w.wait_for([] { return !hal.util->get_soft_armed(); }, 10000));

            // Instance 1 set to the DroneCAN type with the sensor's address: the next
            // measurement creates its driver, bound to the lidar.
            {
                WITH_SEMAPHORE(rf->get_semaphore());
                rf->params(0).type.set(int8_t(RangeFinder::Type::DRONECAN));
                rf->params(0).address.set(int8_t(SENSOR_ADDRESS));
            }
            texts = keep_company(w, 2000);
            EXPECT_NE(texts.find("RangeFinder[0]: added DroneCAN node 70 addr 3"), std::string::npos) << texts;
            ASSERT_NE(rf->get_backend(0), nullptr);
            EXPECT_EQ(rf->num_sensors(), 1);

            // A second node with the same address is ignored: the lidar keeps the instance.
            zavik::can::DroneCANPeer other(SECOND_NODE);
            other.attach(w.now_us() + 100000);
            other.feed([](zavik::can::DroneCANPeer &n) { broadcast_range(n, 9.0f); }, 50000, w.now_us() + 200000);
            for (int i = 0; i < 10; i++) {
                w.sleep_ms(100);
                rf->update();
                EXPECT_EQ(rf->status_orient(ROTATION_PITCH_270), RangeFinder::Status::Good);
                EXPECT_FLOAT_EQ(rf->distance_orient(ROTATION_PITCH_270), 2.5f);
            }
            EXPECT_EQ(rf->distance_cm_orient(ROTATION_PITCH_270), 250);
            char reason[50] = {};
            EXPECT_TRUE(rf->prearm_healthy(reason, sizeof(reason))) << reason;

            // The lidar falls silent: half a second later it has no data, and arming says so.
            lidar.detach();
            w.sleep_ms(600);
            rf->update();
            EXPECT_EQ(rf->status_orient(ROTATION_PITCH_270), RangeFinder::Status::NoData);
            EXPECT_FALSE(rf->prearm_healthy(reason, sizeof(reason)));
            EXPECT_STREQ(reason, "Rangefinder 1: No Data");
            other.detach();
        },
        "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\n");
}
