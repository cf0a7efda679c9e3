// The unit runs from the world's battery: a ground station on the USB port watches the
// voltage, current and consumption the analog monitor reports, and sees the failsafes and the
// pre-arm check as the pack runs down.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "tests/gcs/support/peer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

// The board's sensing as the world wires it, told to the monitor.
const char BATTERY_DEFAULTS[] = "BATT_MONITOR 4\nBATT_VOLT_MULT 11\nBATT_AMP_PERVLT 17\n";

struct PackSample {
    double t_s;
    double voltage;
    double current;
    double consumed_mah;
    double consumed_wh;
};

struct Watched {
    double t_s;
    mavlink_battery_status_t status;
};

// The pack as the world has it, every 100 ms of the run.
std::vector<PackSample> *sample_pack(Scenario &s, double duration_s)
{
    auto *samples = new std::vector<PackSample>;
    for (double t = 0.1; t < duration_s; t += 0.1) {
        s.world().at(t, [&s, samples, t] {
            const Battery &b = *s.world().battery();
            samples->push_back({t, b.voltage(), b.current(), b.consumed_mah(), b.consumed_wh()});
        });
    }
    return samples;
}

const PackSample &at_time(const std::vector<PackSample> &samples, double t_s)
{
    size_t best = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        if (fabs(samples[i].t_s - t_s) < fabs(samples[best].t_s - t_s)) {
            best = i;
        }
    }
    return samples[best];
}

std::vector<Watched> battery_status(const ScriptedPeer &gcs)
{
    std::vector<Watched> out;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_BATTERY_STATUS)) {
        Watched w{double(r->at_us) * 1e-6, {}};
        mavlink_msg_battery_status_decode(&r->msg, &w.status);
        out.push_back(w);
    }
    return out;
}

double pack_mv(const mavlink_battery_status_t &m)
{
    double mv = 0;
    for (uint16_t c : m.voltages) {
        if (c != UINT16_MAX) {
            mv += c;
        }
    }
    return mv;
}

void send_command_at(Scenario &s, ScriptedPeer &gcs, double t_s, uint16_t command)
{
    s.world().at(t_s, [&gcs, command] {
        mavlink_command_long_t c{};
        c.command = command;
        c.target_system = 2;
        c.target_component = 1;
        gcs.send(mavlink_msg_command_long_encode_status, c);
    });
}

size_t index_of(const std::vector<std::string> &texts, const std::string &text)
{
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return texts.size();
}

} // namespace

TEST(UnitOnBattery, GroundStationSeesTheVoltageCurrentAndConsumptionOfThePack)
{
    constexpr double DURATION_S = 60;
    constexpr double LOAD_STEP_S = 30;
    constexpr double RESET_S = 55;
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", DURATION_S);
    settings.defaults += BATTERY_DEFAULTS;
    settings.world.battery_pack.load_a = 30;
    Scenario s(settings);
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    std::vector<PackSample> *samples = sample_pack(s, DURATION_S);
    // The unit's draw rises half-way.
    s.world().at(LOAD_STEP_S, [&s] { s.world().battery()->set_load(45); });
    // A fresh pack: the ground station resets the first monitor to full.
    s.world().at(RESET_S, [&gcs] {
        mavlink_command_long_t c{};
        c.command = MAV_CMD_BATTERY_RESET;
        c.target_system = 2;
        c.target_component = 1;
        c.param1 = 1;
        c.param2 = 100;
        gcs.send(mavlink_msg_command_long_encode_status, c);
    });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<Watched> statuses = battery_status(gcs);
    ASSERT_GE(statuses.size(), 40u);
    const Watched *first = nullptr;
    const Watched *last = nullptr;
    for (const Watched &w : statuses) {
        // The monitor averages over its reads: allow it to settle after power-on and the step.
        if (w.t_s < 5 || fabs(w.t_s - LOAD_STEP_S) < 1 || w.t_s > RESET_S) {
            continue;
        }
        const PackSample &p = at_time(*samples, w.t_s);
        EXPECT_NEAR(pack_mv(w.status) * 0.001, p.voltage, 0.01 * p.voltage) << "at " << w.t_s << " s";
        EXPECT_NEAR(w.status.current_battery * 0.01, p.current, 0.01 * p.current) << "at " << w.t_s << " s";
        EXPECT_EQ(w.status.id, 0);
        EXPECT_EQ(w.status.charge_state, MAV_BATTERY_CHARGE_STATE_OK);
        EXPECT_EQ(w.status.temperature, INT16_MAX);
        first = first != nullptr ? first : &w;
        last = &w;
    }
    ASSERT_NE(first, nullptr);
    // Consumption integrates the pack's current: compare what both counted between two reports.
    const double model_mah = at_time(*samples, last->t_s).consumed_mah - at_time(*samples, first->t_s).consumed_mah;
    const double model_wh = at_time(*samples, last->t_s).consumed_wh - at_time(*samples, first->t_s).consumed_wh;
    EXPECT_NEAR(double(last->status.current_consumed - first->status.current_consumed), model_mah, 0.01 * model_mah);
    EXPECT_NEAR(double(last->status.energy_consumed - first->status.energy_consumed) / 36.0, model_wh,
                0.01 * model_wh);
    // Remaining of the default 3300 mAh.
    EXPECT_NEAR(last->status.battery_remaining, 100.0 * (1 - last->status.current_consumed / 3300.0), 1.0);

    // After the reset the count starts again from full.
    bool accepted = false;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_COMMAND_ACK)) {
        mavlink_command_ack_t ack;
        mavlink_msg_command_ack_decode(&r->msg, &ack);
        accepted |= ack.command == MAV_CMD_BATTERY_RESET && ack.result == MAV_RESULT_ACCEPTED;
    }
    EXPECT_TRUE(accepted);
    ASSERT_GT(statuses.back().t_s, RESET_S + 1);
    EXPECT_LT(statuses.back().status.current_consumed, 100);
    EXPECT_GE(statuses.back().status.battery_remaining, 97);

    // SYS_STATUS carries the same pack.
    size_t sys_status = 0;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_SYS_STATUS)) {
        const double t = double(r->at_us) * 1e-6;
        if (t < 5 || fabs(t - LOAD_STEP_S) < 1) {
            continue;
        }
        mavlink_sys_status_t m;
        mavlink_msg_sys_status_decode(&r->msg, &m);
        const PackSample &p = at_time(*samples, t);
        EXPECT_NEAR(m.voltage_battery * 0.001, p.voltage, 0.01 * p.voltage);
        EXPECT_NEAR(m.current_battery * 0.01, p.current, 0.01 * p.current);
        EXPECT_TRUE(m.onboard_control_sensors_enabled & MAV_SYS_STATUS_SENSOR_BATTERY);
        EXPECT_TRUE(m.onboard_control_sensors_health & MAV_SYS_STATUS_SENSOR_BATTERY);
        sys_status++;
    }
    EXPECT_GE(sys_status, 40u);
    delete samples;
}

TEST(UnitOnBattery, LowThenCriticalFailsafeAsThePackRunsDownAndPreArmFailsBelowTheArmingVoltage)
{
    constexpr double DURATION_S = 70;
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", DURATION_S);
    settings.defaults += BATTERY_DEFAULTS;
    settings.defaults += "BATT_CAPACITY 2000\nBATT_LOW_VOLT 12.8\nBATT_CRT_VOLT 12.3\nBATT_ARM_VOLT 14\n";
    BatterySettings &pack = settings.world.battery_pack;
    pack.capacity_mah = 2000;
    pack.charge_pct = 30;
    pack.load_a = 40;
    Scenario s(settings);
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    std::vector<PackSample> *samples = sample_pack(s, DURATION_S);
    send_command_at(s, gcs, 10, MAV_CMD_RUN_PREARM_CHECKS);
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<std::string> texts = gcs.texts();
    EXPECT_LT(index_of(texts, "PreArm: Battery 1 below minimum arming voltage"), texts.size());
    const size_t low = index_of(texts, "Battery 1 is low ");
    const size_t critical = index_of(texts, "Battery 1 is critical ");
    ASSERT_LT(low, texts.size());
    ASSERT_LT(critical, texts.size());
    EXPECT_LT(low, critical);

    // Each fired LOW_TIMER (10 s) after the pack's voltage first went below its threshold; one
    // count of the converter (9 mV of pack voltage) is about a second of this discharge.
    auto first_below = [&](double volts) {
        for (const PackSample &p : *samples) {
            if (p.voltage < volts) {
                return p.t_s;
            }
        }
        return 1e9;
    };
    auto text_time = [&](const std::string &text) {
        for (const Received *r : gcs.of(MAVLINK_MSG_ID_STATUSTEXT)) {
            char t[51] = {};
            mavlink_msg_statustext_get_text(&r->msg, t);
            if (std::string(t).find(text) != std::string::npos) {
                return double(r->at_us) * 1e-6;
            }
        }
        return 0.0;
    };
    EXPECT_NEAR(text_time("Battery 1 is low "), first_below(12.8) + 10, 1.5);
    EXPECT_NEAR(text_time("Battery 1 is critical "), first_below(12.3) + 10, 1.5);

    // The ground station sees the failsafe in the charge state and the sensor health.
    const std::vector<Watched> statuses = battery_status(gcs);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().status.charge_state, MAV_BATTERY_CHARGE_STATE_CRITICAL);
    const std::vector<const Received *> sys = gcs.of(MAVLINK_MSG_ID_SYS_STATUS);
    ASSERT_FALSE(sys.empty());
    mavlink_sys_status_t m;
    mavlink_msg_sys_status_decode(&sys.back()->msg, &m);
    EXPECT_FALSE(m.onboard_control_sensors_health & MAV_SYS_STATUS_SENSOR_BATTERY);
    delete samples;
}

TEST(UnitOnBattery, SmartBatteryCellsAndRemainingCapacityReachTheGroundStationUntilItFallsSilent)
{
    constexpr double DURATION_S = 40;
    constexpr double SILENT_FROM_S = 25;
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", DURATION_S);
    settings.defaults += "BATT_MONITOR 7\n";
    settings.world.smart_battery = true;
    BatterySettings &pack = settings.world.smart_battery_pack;
    pack.capacity_mah = 4000;
    pack.charge_pct = 80;
    pack.cells = 4;
    pack.load_a = 12;
    Scenario s(settings);
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    struct Seen {
        double voltage, current, remaining_mah;
    };
    Seen before_silence{};
    // The world builds its chips when the run starts.
    s.world().at(SILENT_FROM_S, [&] {
        zavik::chips::SmartBattery &battery = *s.world().smart_battery();
        Battery &b = battery.pack();
        before_silence = {b.voltage(), b.current(), b.settings().capacity_mah - b.consumed_mah()};
        battery.set_answering(false);
    });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<Watched> statuses = battery_status(gcs);
    const Watched *last_healthy = nullptr;
    const Watched *last = nullptr;
    for (const Watched &w : statuses) {
        if (w.t_s < SILENT_FROM_S) {
            last_healthy = &w;
        }
        last = &w;
    }
    ASSERT_NE(last_healthy, nullptr);
    const mavlink_battery_status_t &m = last_healthy->status;
    // Four cells of a quarter of the pack each; the others unknown.
    for (int c = 0; c < 4; c++) {
        EXPECT_NEAR(m.voltages[c] * 0.001, before_silence.voltage / 4, 0.01) << "cell " << c + 1;
    }
    for (int c = 4; c < 10; c++) {
        EXPECT_EQ(m.voltages[c], UINT16_MAX) << "cell " << c + 1;
    }
    EXPECT_NEAR(m.current_battery * 0.01, before_silence.current, 0.05);
    // Reported in steps of 0.1 K.
    EXPECT_NEAR(m.temperature, 2500, 10);
    // The pack's own capacity replaces BATT_CAPACITY; remaining follows its remaining capacity.
    EXPECT_NEAR(m.battery_remaining, 100.0 * before_silence.remaining_mah / 4000.0, 1.0);
    // The last report is up to a second older than the silence: 3.3 mAh at this load.
    EXPECT_NEAR(double(m.current_consumed), 4000.0 - before_silence.remaining_mah, 5.0);
    EXPECT_EQ(m.charge_state, MAV_BATTERY_CHARGE_STATE_OK);

    // Silent for more than 5 s: unhealthy.
    ASSERT_NE(last, nullptr);
    EXPECT_GT(last->t_s, SILENT_FROM_S + 6);
    EXPECT_EQ(last->status.charge_state, MAV_BATTERY_CHARGE_STATE_UNHEALTHY);
    const std::vector<const Received *> sys = gcs.of(MAVLINK_MSG_ID_SYS_STATUS);
    ASSERT_FALSE(sys.empty());
    mavlink_sys_status_t st;
    mavlink_msg_sys_status_decode(&sys.back()->msg, &st);
    EXPECT_FALSE(st.onboard_control_sensors_health & MAV_SYS_STATUS_SENSOR_BATTERY);
}
