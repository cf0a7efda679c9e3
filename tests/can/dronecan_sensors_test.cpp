// Batteries, chargers, range finders and airspeed sensors as DroneCAN nodes on the simulated
// bus: the unit's node hands their messages to the front ends, which take the readings in.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>

#include "core/can/ZV_DroneCAN.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "platform/can/CANIface.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"
#include "sensors/other/RangeFinder.h"
#include "sensors/other/ZV_Airspeed_DroneCAN.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/can/can_test_support.h"
#include "tests/can/dronecan_test_access.h"
#include "tests/compass/support/param_poke.h"

namespace {

using Options = ZV_BattMonitor_Params::Options;

// The unit's node on the bus with the front ends under test; `body` runs as the main thread.
class DroneCANSensors : public ::testing::Test {
protected:
    // power_up() comes before anything touches the bus. The id set here is the same 10 that run()
    // passes to start_transport(), so the parameter and the transport agree.
    void SetUp() override
    {
        can_test::power_up();
        DroneCANTestAccess::set_node(node, 10);
    }

    // Peers are attached and fed before this call; their traffic is then taken in while body calls
    // pass_ms(). An ASSERT that fails in the set-up returns from the lambda at once, so body never
    // runs on a bus that did not start.
    void run(const std::function<void()> &body)
    {
        board_test::run([&] {
            ASSERT_TRUE(iface.init(1000000, ZV_HAL::CANIface::NormalMode));
            ASSERT_TRUE(node.add_interface(&iface));
            // No node thread is running after this, so messages move only while a test calls
            // pass_ms().
            DroneCANTestAccess::start_transport(node, pool, sizeof(pool), 10);
            body();
        });
    }

    // ms of the node's thread, the battery front end reading at 10 Hz.
    void pass_ms(uint32_t ms)
    {
        // One turn is one millisecond of transport. t starts at 0 on each call, so the battery is
        // read in the first millisecond and then every 100 ms: pass_ms(300) reads at 0, 100 and
        // 200.
        for (uint32_t t = 0; t < ms; t++) {
            DroneCANTestAccess::pass(node);
            if (t % 100 == 0) {
                battery.read();
            }
        }
    }

    ChibiOS::CANIface iface{0};
    ZV_DroneCAN node{0};
    // One pool serves all tests of the fixture, and each run() hands it over again. Being static,
    // it needs the definition below the class.
    alignas(8) static uint8_t pool[8192];
    // The monitor is given a callback, but these tests look only at readings, so it does nothing.
    void on_failsafe(const char *, const int8_t) {}
    ZV_BattMonitor battery{0, FUNCTOR_BIND_MEMBER(&DroneCANSensors::on_failsafe, void, const char *, const int8_t),
                           nullptr};
};

alignas(8) uint8_t DroneCANSensors::pool[8192];

// A pack of four cells at 16.25 V that sends its auxiliary figures before its main ones.
void send_pack(zavik::can::DroneCANPeer &n, uint8_t battery_id, float current = 3.0f)
{
    // Both messages carry the same battery_id, which ties the cells to the main figures. The four
    // cells add up to 16.275 V, slightly more than the 16.25 V sent as pack voltage, so a check
    // for 16.25 tells the two sources apart.
    dsdl::zavik_equipment_power_BatteryInfoAux aux = {};
    aux.voltage_cell.len = 4;
    aux.voltage_cell.data[0] = 3.9f;
    aux.voltage_cell.data[1] = 4.0f;
    aux.voltage_cell.data[2] = 4.125f;
    aux.voltage_cell.data[3] = 4.25f;
    aux.cycle_count = 17;
    aux.nominal_voltage = 16.0f;
    aux.battery_id = battery_id;
    n.broadcast(aux);
    dsdl::uavcan_equipment_power_BatteryInfo info = {};
    info.voltage = 16.25f;
    info.current = current;
    // Temperature goes out in kelvin: 300 K is read back as 300 - 273.15 = 26.85 degrees Celsius.
    info.temperature = 300.0f;
    info.remaining_capacity_wh = 48.0f;
    info.full_charge_capacity_wh = 96.0f;
    info.state_of_health_pct = 90;
    info.state_of_charge_pct = 50;
    info.battery_id = battery_id;
    n.broadcast(info);
}

} // namespace

TEST_F(DroneCANSensors, PackGivesCellsCyclesEnergyAndScaledCurrent)
{
    // The type must be set before init(), and the multiplier after it, because it is a parameter
    // of the backend that then exists in slot 0.
    battery.params(0)._type.set(int8_t(ZV_BattMonitor::Type::UAVCAN_BatteryInfo));
    battery.init();
    ASSERT_TRUE(cb_test::set_param(battery.backend(0), battery.state(0).var_info, "_CURR_MULT", 2.0f));
    zavik::can::DroneCANPeer pack(63);
    pack.attach(100000);
    // The feed holds this variable by reference, so assigning to it later in the test changes the
    // current in the following broadcasts.
    float current = 3.0f;
    pack.feed([&current](zavik::can::DroneCANPeer &n) { send_pack(n, 0, current); }, 100000, 200000);
    run([&] {
        pass_ms(1500);
        ASSERT_TRUE(battery.healthy(0));
        EXPECT_FLOAT_EQ(battery.voltage(0), 16.25f);
        float amps = 0, mah = 0, wh = 0, celsius = 0;
        ASSERT_TRUE(battery.current_amps(amps, 0));
        // The 3 A sent times the multiplier of 2.
        EXPECT_FLOAT_EQ(amps, 6.0f);
        ASSERT_TRUE(battery.get_temperature(celsius, 0));
        EXPECT_NEAR(celsius, 26.85f, 1e-3f);

        ASSERT_TRUE(battery.has_cell_voltages(0));
        const ZV_BattMonitor::cells &cells = battery.get_cell_voltages(0);
        // Cells are held in millivolts, and places beyond the four reported stay at 0xFFFF.
        const uint16_t expected[ZV_BattMonitor::MAX_CELLS] = {3900, 4000, 4125, 4250, 0xFFFF, 0xFFFF,
                                                              0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        for (uint8_t i = 0; i < ZV_BattMonitor::MAX_CELLS; i++) {
            // float16 on the wire: 3.9 V arrives as 3.8999 V.
            EXPECT_NEAR(cells.cells[i], expected[i], 1) << "cell " << int(i);
        }
        uint16_t cycles = 0;
        ASSERT_TRUE(battery.get_cycle_count(0, cycles));
        EXPECT_EQ(cycles, 17);

        // The pack's own energy count: 48 of 96 Wh used at 16 V nominal, 48 Wh left at 6 A.
        ASSERT_TRUE(battery.consumed_mah(mah, 0));
        // 48 Wh / 16 V = 3 Ah. Adding up 6 A over the 1.5 s run would give only about 2.5 mAh, so
        // the figure can't come from integrating the current.
        EXPECT_NEAR(mah, 3000.0f, 0.5f);
        ASSERT_TRUE(battery.consumed_wh(wh, 0));
        EXPECT_NEAR(wh, 48.0f, 1e-3f);
        uint32_t seconds = 0;
        ASSERT_TRUE(battery.time_remaining(seconds, 0));
        // 3 Ah left at 6 A is half an hour, 1800 s. The unscaled 3 A would give 3600 s, so the
        // multiplier counts here too.
        EXPECT_EQ(seconds, 1800u);

        // Its state of charge stands, and no reset overrides it.
        uint8_t pct = 0;
        ASSERT_TRUE(battery.capacity_remaining_pct(pct, 0));
        EXPECT_EQ(pct, 50);
        EXPECT_FALSE(battery.reset_remaining_mask(1, 100.0f));

        // Charging, the pack never runs out.
        current = -2.0f;
        // Long enough for a broadcast with the new current to arrive and be read.
        pass_ms(300);
        ASSERT_TRUE(battery.time_remaining(seconds, 0));
        // The call still succeeds; zero here stands for no end in sight, not for an empty pack.
        EXPECT_EQ(seconds, 0u);

        // Silence for over 5 s leaves the slot unhealthy.
        pack.detach();
        pass_ms(5200);
        EXPECT_FALSE(battery.healthy(0));
    });
}

// The node with battery 1 sends all along. Its 16.25 V, 17 cycles and fourth cell would show up in
// the checks below if messages were not matched by battery id.
TEST_F(DroneCANSensors, SerialNumberPicksThePackAndSplitAuxiliaryFiguresFollowIt)
{
    // Slot 1 wants battery 2, whose cells come from another node than its main figures.
    battery.params(0)._type.set(int8_t(ZV_BattMonitor::Type::UAVCAN_BatteryInfo));
    // This is compared with the battery_id in the messages, not with the id of the sending node.
    battery.params(0)._serial_number.set(2);
    // Needed because the cells come from node 63 and the voltage from node 62; the shared battery
    // id 2 joins them.
    battery.params(0)._options.set(int32_t(Options::AllowSplitAuxInfo));
    battery.init();
    zavik::can::DroneCANPeer other(61);
    zavik::can::DroneCANPeer main_figures(62);
    zavik::can::DroneCANPeer cells(63);
    for (zavik::can::DroneCANPeer *p : {&other, &main_figures, &cells}) {
        p->attach(100000);
    }
    other.feed([](zavik::can::DroneCANPeer &n) { send_pack(n, 1); }, 100000, 150000);
    main_figures.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_power_BatteryInfo info = {};
            info.voltage = 12.5f;
            info.state_of_charge_pct = 127;
            info.state_of_health_pct = 127;
            info.battery_id = 2;
            n.broadcast(info);
        },
        100000, 200000);
    cells.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::zavik_equipment_power_BatteryInfoAux aux = {};
            aux.voltage_cell.len = 3;
            aux.voltage_cell.data[0] = aux.voltage_cell.data[1] = aux.voltage_cell.data[2] = 4.0f;
            aux.cycle_count = 3;
            aux.battery_id = 2;
            n.broadcast(aux);
        },
        100000, 250000);
    run([&] {
        pass_ms(1000);
        ASSERT_TRUE(battery.healthy(0));
        EXPECT_FLOAT_EQ(battery.voltage(0), 12.5f);
        uint16_t cycles = 0;
        ASSERT_TRUE(battery.get_cycle_count(0, cycles));
        EXPECT_EQ(cycles, 3);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[2], 4000);
        // Only three cells were sent, so the fourth must be unknown; battery 1 would have put 4250
        // here.
        EXPECT_EQ(battery.get_cell_voltages(0).cells[3], ZV_BattMonitor::CELL_UNKNOWN);
    });
}

TEST_F(DroneCANSensors, ChargerReportsItsOutputFaultsAndIsSwitchedWithTheArming)
{
    // The same monitor type serves chargers: the node sends only mppt_Stream and never a
    // BatteryInfo.
    battery.params(0)._type.set(int8_t(ZV_BattMonitor::Type::UAVCAN_BatteryInfo));
    battery.params(0)._options.set(int32_t(Options::MPPT_Power_Off_At_Boot) |
                                   int32_t(Options::MPPT_Power_On_At_Arm) |
                                   int32_t(Options::MPPT_Power_Off_At_Disarm));
    battery.init();
    zavik::can::DroneCANPeer charger(64);
    charger.attach(100000);
    charger.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::mppt_Stream m = {};
            m.fault_flags = dsdl::mppt_Stream::OC_FAULT | dsdl::mppt_Stream::OT_FAULT;
            m.temperature = 40;
            // Input and output figures differ on purpose, so the 14 V and 1.5 A checked below can
            // only be the output side.
            m.input_voltage = 20.0f;
            m.input_current = 1.0f;
            m.output_voltage = 14.0f;
            m.output_current = 1.5f;
            n.broadcast(m);
        },
        100000, 200000);
    run([&] {
        pass_ms(500);
        ASSERT_TRUE(battery.healthy(0));
        EXPECT_FLOAT_EQ(battery.voltage(0), 14.0f);
        float amps = 0, celsius = 0;
        ASSERT_TRUE(battery.current_amps(amps, 0));
        EXPECT_FLOAT_EQ(amps, 1.5f);
        ASSERT_TRUE(battery.get_temperature(celsius, 0));
        // The charger sends degrees Celsius, unlike the pack, which sends kelvin.
        EXPECT_NEAR(celsius, 40.0f, 0.05f);
        // The MAVLink bits for over-current (8) and over-temperature (16), mapped from the two
        // DroneCAN fault flags.
        EXPECT_EQ(battery.get_mavlink_fault_bitmask(0), 8u | 16u);
        // Off from the first packet on, once.
        EXPECT_FALSE(charger.mppt_output_on());
        EXPECT_EQ(charger.mppt_requests(), 1u);

        hal.util->set_soft_armed(true);
        pass_ms(300);
        EXPECT_TRUE(charger.mppt_output_on());
        hal.util->set_soft_armed(false);
        pass_ms(300);
        EXPECT_FALSE(charger.mppt_output_on());
        // Each request was answered: none was sent again.
        pass_ms(1200);
        // One request at boot, one at arming and one at disarming. The 1200 ms wait outlasts the
        // one-second repeat, so a needless resend would have been counted.
        EXPECT_EQ(charger.mppt_requests(), 3u);

        // Unanswered, the request goes again each second until the charger reports the state.
        charger.answer_mppt_requests(false);
        hal.util->set_soft_armed(true);
        pass_ms(2100);
        // Three earlier requests plus those sent at about 0, 1 and 2 s after arming.
        EXPECT_EQ(charger.mppt_requests(), 6u);
        charger.answer_mppt_requests(true);
        pass_ms(1000);
        EXPECT_TRUE(charger.mppt_output_on());
        pass_ms(2000);
        // The repeat at about 3 s is answered and makes seven; the two quiet seconds after it show
        // that the repeats have stopped.
        EXPECT_EQ(charger.mppt_requests(), 7u);
        // The armed state belongs to the shared hal, not to the fixture, so it is put back for the
        // tests that follow.
        hal.util->set_soft_armed(false);
    });
}

TEST_F(DroneCANSensors, RangeFinderAndAirspeedNodesAreTakenIn)
{
    RangeFinder rangefinder;
    rangefinder.params(0).type.set(int8_t(RangeFinder::Type::DRONECAN));
    // Matches the sensor_id in the lidar's messages; the node id 70 plays no part in it.
    rangefinder.params(0).address.set(3);
    // The registry is static and outlives a test, so a node heard earlier could otherwise hold
    // entry 0.
    ZV_Airspeed_DroneCAN::clear_registry();
    zavik::can::DroneCANPeer lidar(70);
    zavik::can::DroneCANPeer pitot(71);
    lidar.attach(100000);
    pitot.attach(100000);
    lidar.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_range_sensor_Measurement m = {};
            m.sensor_id = 3;
            m.sensor_type = dsdl::uavcan_equipment_range_sensor_Measurement::SENSOR_TYPE_LIDAR;
            m.reading_type = dsdl::uavcan_equipment_range_sensor_Measurement::READING_TYPE_VALID_RANGE;
            m.range = 2.5f;
            n.broadcast(m);
        },
        50000, 200000);
    pitot.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::uavcan_equipment_air_data_RawAirData m = {};
            m.differential_pressure = 120.0f;
            m.static_air_temperature = 290.0f;
            n.broadcast(m);
        },
        50000, 200000);
    run([&] {
        pass_ms(500);
        // pass_ms() reads only the battery, so the range finder must be updated by hand before its
        // status is checked.
        rangefinder.update();
        EXPECT_EQ(rangefinder.status_orient(ROTATION_PITCH_270), RangeFinder::Status::Good);
        EXPECT_FLOAT_EQ(rangefinder.distance_orient(ROTATION_PITCH_270), 2.5f);
        // The starting values differ from the expected 0 and 71, so a call that succeeds without
        // filling them in would fail the test.
        uint8_t bus = 0xFF, node_id = 0;
        ASSERT_TRUE(ZV_Airspeed_DroneCAN::registered_node(0, bus, node_id));
        EXPECT_EQ(bus, 0);
        EXPECT_EQ(node_id, 71);
        // Only the pitot node registers as an airspeed sensor; the lidar on the same bus must not
        // take a second entry.
        EXPECT_FALSE(ZV_Airspeed_DroneCAN::registered_node(1, bus, node_id));

        // A silent sensor has no data after half a second.
        lidar.detach();
        pass_ms(600);
        rangefinder.update();
        EXPECT_EQ(rangefinder.status_orient(ROTATION_PITCH_270), RangeFinder::Status::NoData);
    });
}
