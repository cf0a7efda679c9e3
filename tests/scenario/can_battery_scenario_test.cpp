// A smart pack and a solar charger on the unit's CAN bus: a ground station watching the
// battery status sees the pack's cells, its scaled current and time remaining, and the
// charger's faults; the charger's output is switched off at start-up as the unit is told.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sensors/battery/ZV_BattMonitor.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/gcs/support/peer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

// Keeps only the reports whose id field matches, in the order gcs.of() gives them, so back() is
// the latest one. The result is empty if that monitor never reported, so callers must check before
// using back().
std::vector<mavlink_battery_status_t> battery_status(const ScriptedPeer &gcs, uint8_t id)
{
    std::vector<mavlink_battery_status_t> out;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_BATTERY_STATUS)) {
        mavlink_battery_status_t m;
        mavlink_msg_battery_status_decode(&r->msg, &m);
        if (m.id == id) {
            out.push_back(m);
        }
    }
    return out;
}

bool text_seen(const ScriptedPeer &gcs, const char *text)
{
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_STATUSTEXT)) {
        // The message's text field holds 50 characters and has no terminator when full; the zeroed
        // 51st byte ends the string for strcmp, which needs the whole text to match.
        char t[51] = {};
        mavlink_msg_statustext_get_text(&r->msg, t);
        if (strcmp(t, text) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(CanBattery, PackCellsAndChargerFaultsReachTheGroundStation)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 14);
    // BATT_SERIAL_NUM 5 pairs the first monitor with the pack's battery_id, and BATT2_SERIAL_NUM
    // 64 pairs the second with the charger's node. They report as ids 0 and 1.
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\n"
                         "BATT_MONITOR 8\nBATT_SERIAL_NUM 5\nBATT_CURR_MULT 2\n"
                         "BATT2_MONITOR 8\nBATT2_SERIAL_NUM 64\nBATT2_OPTIONS 16\n";
    Scenario s(settings);
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);

    zavik::can::DroneCANPeer pack(63);
    pack.attach(300000);
    pack.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::zavik_equipment_power_BatteryInfoAux aux = {};
            aux.voltage_cell.len = 4;
            for (uint8_t i = 0; i < 4; i++) {
                // Steps of 1/16 V are exact in a float: 4.0, 4.0625, 4.125 and 4.1875 V, which add
                // up to the 16.375 V sent as the pack voltage below.
                aux.voltage_cell.data[i] = 4.0f + 0.0625f * float(i);
            }
            aux.cycle_count = 42;
            aux.nominal_voltage = 16.0f;
            aux.battery_id = 5;
            n.broadcast(aux);
            dsdl::uavcan_equipment_power_BatteryInfo b = {};
            b.voltage = 16.375f;
            b.current = 2.0f;
            b.temperature = 303.15f;
            b.remaining_capacity_wh = 40.0f;
            b.full_charge_capacity_wh = 80.0f;
            b.state_of_health_pct = 127;
            b.state_of_charge_pct = 50;
            b.battery_id = 5;
            n.broadcast(b);
        },
        100000, 400000);
    // The charger's battery id is its node id.
    zavik::can::DroneCANPeer charger(64);
    charger.attach(300000);
    charger.feed(
        [](zavik::can::DroneCANPeer &n) {
            dsdl::mppt_Stream m = {};
            m.fault_flags = dsdl::mppt_Stream::UV_FAULT;
            m.temperature = 35;
            m.output_voltage = 13.5f;
            m.output_current = 0.5f;
            n.broadcast(m);
        },
        200000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<mavlink_battery_status_t> pack_status = battery_status(gcs, 0);
    ASSERT_FALSE(pack_status.empty());
    const mavlink_battery_status_t &p = pack_status.back();
    // Whole millivolts with the fraction dropped: 4.0625 V is 4062.5 mV and arrives as 4062.
    const uint16_t cells[4] = {4000, 4062, 4125, 4187};
    for (uint8_t i = 0; i < 4; i++) {
        EXPECT_EQ(p.voltages[i], cells[i]) << "cell " << int(i);
    }
    EXPECT_EQ(p.voltages[4], UINT16_MAX);
    EXPECT_EQ(p.current_battery, 400);     // 2 A times BATT_CURR_MULT
    // (80 - 40) Wh / 16 V is 2.5 Ah. The divisor is the nominal voltage; the measured 16.375 V
    // would give about 2443 mAh.
    EXPECT_EQ(p.current_consumed, 2500);   // 40 of 80 Wh at 16 V
    // That is 0.625 h, or 2250 s. The scaled current counts here: the raw 2 A would give 4500 s.
    EXPECT_EQ(p.time_remaining, 2250);     // 40 Wh / 16 V / 4 A
    EXPECT_EQ(p.battery_remaining, 50);
    uint16_t cycles = 0;
    // BATTERY_STATUS has no field for the cycle count, so it is read from the monitor itself.
    ASSERT_TRUE(ZV::battery().get_cycle_count(0, cycles));
    EXPECT_EQ(cycles, 42);

    const std::vector<mavlink_battery_status_t> charger_status = battery_status(gcs, 1);
    ASSERT_FALSE(charger_status.empty());
    EXPECT_EQ(charger_status.back().fault_bitmask, 64u);
    // 0.5 A in hundredths of an ampere; BATT_CURR_MULT scales the first monitor only.
    EXPECT_EQ(charger_status.back().current_battery, 50);
    EXPECT_TRUE(text_seen(gcs, "Battery 2: powering OFF"));
    // Read from the node, so the switch-off must have reached it over the bus and not just been
    // announced.
    EXPECT_FALSE(charger.mppt_output_on());
}
