// A compass, a barometer and a battery on the unit's CAN bus, each a DroneCAN node
// broadcasting its readings: the unit's front ends find them and take their readings in.
#include <gtest/gtest.h>

#include <math.h>

#include "core/hal/Device.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanSensors, CompassBarometerAndBatteryNodesFeedTheirFrontEnds)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 10);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nBATT_MONITOR 8\n";
    Scenario s(settings);

    zavik::can::DroneCANPeer mag(61);
    mag.attach(300000);
    mag.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_ahrs_MagneticFieldStrength2 m = {};
            m.sensor_id = 0;
            m.magnetic_field_ga[0] = 0.2f;
            m.magnetic_field_ga[1] = -0.1f;
            m.magnetic_field_ga[2] = 0.4f;
            n.broadcast(m);
        },
        50000, 400000);
    zavik::can::DroneCANPeer baro(62);
    baro.attach(300000);
    baro.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_air_data_StaticPressure p = {};
            p.static_pressure = 95000.0f;
            n.broadcast(p);
            dsdl::uavcan_equipment_air_data_StaticTemperature t = {};
            t.static_temperature = 300.15f;
            n.broadcast(t);
        },
        50000, 400000);
    zavik::can::DroneCANPeer pack(63);
    pack.attach(300000);
    pack.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_power_BatteryInfo b = {};
            b.voltage = 16.5f;
            b.current = 2.0f;
            b.temperature = 303.15f;
            b.state_of_health_pct = 127;
            b.state_of_charge_pct = 80;
            b.battery_id = 0;
            n.broadcast(b);
        },
        100000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    // The compass of node 61, on the DroneCAN bus type, reading the node's field in milligauss
    // (before calibration offsets, which are none on a fresh unit).
    Compass *c = ZV::compass();
    ASSERT_NE(c, nullptr);
    int can_compass = -1;
    for (uint8_t i = 0; i < c->get_count(); i++) {
        const uint32_t id = uint32_t(c->get_dev_id(i));
        if (ZV_HAL::Device::devid_get_bus_type(id) == ZV_HAL::Device::BUS_TYPE_DRONECAN &&
            ZV_HAL::Device::devid_get_address(id) == 61) {
            can_compass = i;
        }
    }
    ASSERT_GE(can_compass, 0);
    const Vector3f f = c->get_field(uint8_t(can_compass));
    EXPECT_GT(f.length(), 100.0f);

    // The barometer of node 62 as one of the unit's barometers.
    ZV_Baro &b = ZV::baro();
    bool found = false;
    for (uint8_t i = 0; i < b.num_instances(); i++) {
        if (fabsf(b.get_pressure(i) - 95000.0f) < 1.0f) {
            found = true;
            // The temperature travels as a float16: 300.15 K arrives as 300.25 K.
            EXPECT_NEAR(b.get_temperature(i), 27.1f, 0.01f);
        }
    }
    EXPECT_TRUE(found);

    // The pack as battery 1, with the charge it reports.
    ZV_BattMonitor &batt = ZV::battery();
    EXPECT_TRUE(batt.healthy(0));
    EXPECT_NEAR(batt.voltage(0), 16.5f, 0.01f);
    uint8_t pct = 0;
    EXPECT_TRUE(batt.capacity_remaining_pct(pct, 0));
    EXPECT_EQ(pct, 80);
}
