// A unit whose compass, barometer and GNSS receiver are all DroneCAN nodes on its bus: the
// board's compass is left out by COMPASS_DISBLMSK and its barometer places are empty. The nodes
// report the world as the unit's head meets it (the Earth's field in the head's axes, the air
// pressure of the field, the unit's position); with them alone the unit starts, its attitude
// estimate becomes healthy and it follows the vehicle circling it.
#include <gtest/gtest.h>

#include <math.h>

#include "core/hal/Device.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/compass/Compass.h"
#include "sensors/gps/ZV_GPS.h"
#include "sim/can/DroneCANPeer.h"
#include "sim/world/Earth.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

bool on_node(uint32_t dev_id, uint8_t node)
{
    return ZV_HAL::Device::devid_get_bus_type(dev_id) == ZV_HAL::Device::BUS_TYPE_DRONECAN &&
           ZV_HAL::Device::devid_get_address(dev_id) == node;
}

} // namespace

TEST(CanOnlySensors, WithTheBusCompassBarometerAndGpsAloneTheUnitStartsAndTracks)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 80);
    settings.world.gps = false;
    settings.world.baro_chips = false;
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nGPS_TYPE 9\n"
                         "COMPASS_DISBLMSK 32\n";
    Scenario s(settings);
    World &world = s.world();
    const Geo home = settings.world.home;

    zavik::can::DroneCANPeer gnss(30);
    gnss.attach(300000);
    gnss.feed(
        [home](zavik::can::DroneCANPeer &n) {
            n.broadcast(scenario::fix_at(home));
            n.broadcast(scenario::good_aux());
        },
        200000, 400000);
    zavik::can::DroneCANPeer mag(61);
    mag.attach(300000);
    mag.feed(
        [&world](zavik::can::DroneCANPeer &n) {
            const Vector3f field_mgauss = world.compass_field();
            dsdl::uavcan_equipment_ahrs_MagneticFieldStrength2 m = {};
            m.sensor_id = 0;
            for (uint8_t i = 0; i < 3; i++) {
                m.magnetic_field_ga[i] = field_mgauss[i] * 0.001f;
            }
            n.broadcast(m);
        },
        20000, 400000);
    const float pressure_pa = float(air_pressure_pa(home.alt_m));
    const float temperature_k = float(air_temperature_c(home.alt_m) + 273.15);
    zavik::can::DroneCANPeer baro(62);
    baro.attach(300000);
    // A few tenths of a pascal of noise, as a real sensor reads: a frozen reading is unhealthy.
    uint32_t samples = 0;
    baro.feed(
        [pressure_pa, temperature_k, &samples](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_air_data_StaticPressure p = {};
            p.static_pressure = pressure_pa + 0.2f * float(int(samples++ % 5) - 2);
            n.broadcast(p);
            dsdl::uavcan_equipment_air_data_StaticTemperature t = {};
            t.static_temperature = temperature_k;
            n.broadcast(t);
        },
        50000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    // Each kind has the node as its one sensor.
    Compass *c = ZV::compass();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->get_count(), 1u);
    EXPECT_TRUE(on_node(uint32_t(c->get_dev_id(0)), 61));
    EXPECT_TRUE(c->healthy(0));
    ZV_Baro &b = ZV::baro();
    ASSERT_EQ(b.num_instances(), 1u);
    EXPECT_TRUE(on_node(uint32_t(b.get_bus_id(0)), 62));
    EXPECT_TRUE(b.healthy(0));
    EXPECT_NEAR(b.get_pressure(0), pressure_pa, 1.0f);
    EXPECT_EQ(ZV::gps().status(), ZV_GPS::GPS_OK_FIX_3D);

    EXPECT_TRUE(ZV::ahrs().healthy());
    EXPECT_TRUE(ZV::ahrs().use_compass());
    EXPECT_TRUE(ZV::ahrs().have_inertial_nav());

    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 25, 80);
    const PointingFigures tracking = scenario::report_tracking("CAN sensors alone, circling", s, 25, 80, swings, 2, 10);
    ASSERT_GE(tracking.samples, 300u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
}
