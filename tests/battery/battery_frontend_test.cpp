/*
 * Drives ZV_BattMonitor through battery slots whose inputs are voltages the test puts on fake
 * analog pins. A test chooses slot types, calls init() to create the backends, sets the
 * parameters, then repeatedly advances the fake clock and calls read(). From those readings come
 * voltage, current, consumption, a resistance estimate, sums over slots, failsafe levels and the
 * arming verdict. Slot types must be set before init() and backend parameters after it. Two of the
 * suites take their cases from tables, one row to a test.
 */
#include <math.h>
#include <string.h>

#include "tests/battery/battery_support.h"

using batt_test::BatteryFixture;
using FailsafeLevel = ZV_BattMonitor::FailsafeLevel;

namespace {

class AnalogBattery : public BatteryFixture {
protected:
    // Slot 1 analog with current on pins 10 (voltage) and 15 (current).
    void start(int8_t type = 4)
    {
        // init() creates a backend from the type it finds, so the type has to be set first. Type 4
        // measures voltage and current, type 3 voltage alone.
        mon->params(0)._type.set(type);
        mon->init();
        ASSERT_EQ(mon->num_instances(), 1);
    }
    // The clock moves before each reading, so every reading covers step_ms of consumption,
    // provided an earlier one has stamped the time.
    void run_for_ms(uint32_t ms, uint32_t step_ms = 100)
    {
        for (uint32_t t = 0; t < ms; t += step_ms) {
            cb_test::advance_ms(step_ms);
            mon->read();
        }
    }
};

TEST_F(AnalogBattery, ScalesVoltageAndCurrentAndIntegratesConsumption)
{
    start();
    set_backend_param(0, "_VOLT_MULT", 10.0f);
    set_backend_param(0, "_VLT_OFFSET", 0.1f);
    set_backend_param(0, "_AMP_PERVLT", 20.0f);
    set_backend_param(0, "_AMP_OFFSET", 0.5f);
    // The offset is taken off before scaling: (1.3 - 0.1) * 10 is 12 V, and on the current pin
    // (1.0 - 0.5) * 20 is 10 A.
    analog.volts[10] = 1.3f;
    analog.volts[15] = 1.0f;
    mon->read(); // first reading only stamps the time
    run_for_ms(3600); // 36 readings of 100 ms at 10 A

    EXPECT_TRUE(mon->healthy(0));
    EXPECT_NEAR(mon->voltage(0), 12.0f, 1e-4f);
    float amps = 0, mah = 0, wh = 0;
    ASSERT_TRUE(mon->current_amps(amps, 0));
    EXPECT_NEAR(amps, 10.0f, 1e-4f);
    ASSERT_TRUE(mon->consumed_mah(mah, 0));
    EXPECT_NEAR(mah, 10.0f, 0.02f); // 10 A for 3.6 s
    ASSERT_TRUE(mon->consumed_wh(wh, 0));
    // 10 mAh at 12 V is 0.12 Wh.
    EXPECT_NEAR(wh, 0.12f, 0.001f);

    // A gap of 2 s or more adds nothing.
    cb_test::advance_ms(2000);
    mon->read();
    float after = 0;
    ASSERT_TRUE(mon->consumed_mah(after, 0));
    // Compared for equality: charging the gap at 10 A would have added more than 5 mAh.
    EXPECT_FLOAT_EQ(after, mah);

    // A current pin the board does not have makes the battery unhealthy.
    analog.volts.erase(15);
    mon->read();
    EXPECT_FALSE(mon->healthy(0));
    EXPECT_FALSE(mon->healthy());
}

TEST_F(AnalogBattery, VoltageOnlyReportsNoCurrent)
{
    start(3);
    analog.volts[10] = 1.2f;
    mon->read();
    float v;
    EXPECT_TRUE(mon->healthy(0));
    EXPECT_NEAR(mon->voltage(0), 1.2f, 1e-5f);
    // A false return means there is no value, so v is never read. The remaining percentage below
    // depends on consumption and is refused as well.
    EXPECT_FALSE(mon->current_amps(v, 0));
    EXPECT_FALSE(mon->consumed_mah(v, 0));
    EXPECT_FALSE(mon->consumed_wh(v, 0));
    uint8_t pct;
    EXPECT_FALSE(mon->capacity_remaining_pct(pct, 0));
}

TEST_F(AnalogBattery, ResistanceEstimateRaisesTheRestingVoltage)
{
    start();
    // 0.05 ohm pack of 12.6 V at rest: alternate between 2 A and 20 A.
    const float r = 0.05f;
    for (int i = 0; i < 200; i++) {
        // Ten readings at 2 A, then ten at 20 A. Resistance only shows when the current changes:
        // the pack sags to 12.5 V and then 11.6 V, and 0.9 V over 18 A is 0.05 ohm.
        const float amps = (i / 10) % 2 ? 20.0f : 2.0f;
        analog.volts[15] = amps;
        analog.volts[10] = 12.6f - amps * r;
        cb_test::advance_ms(100);
        mon->read();
    }
    EXPECT_NEAR(mon->get_resistance(0), r, 0.01f);
    // The loop ends on a 20 A block, so the measured 11.6 V must be raised by about 20 * 0.05 = 1
    // V.
    EXPECT_NEAR(mon->voltage_resting_estimate(0), 12.6f, 0.15f);
    EXPECT_GE(mon->voltage_resting_estimate(0), mon->voltage(0));
}

// One row of settings, a steady reading and the level it must lead to. A threshold of 0 switches
// that check off, volt_source 0 compares the raw voltage and 1 the resting estimate, and low_timer
// is in seconds while run_ms is in milliseconds.
struct FailsafeCase {
    const char *name;
    int8_t volt_source;
    int8_t low_timer;
    float low_volt, crt_volt, low_mah, crt_mah;
    float volts, amps;     // steady reading
    float consumed_pct;    // set through a reset of the remaining capacity
    uint32_t run_ms;
    FailsafeLevel expected;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Failsafes : public AnalogBattery, public ::testing::WithParamInterface<FailsafeCase> {};

TEST_P(Failsafes, LevelFromTheChosenVoltageAndCapacity)
{
    const FailsafeCase &c = GetParam();
    start();
    // Build a resistance estimate of about 0.1 ohm first, unarmed.
    for (int i = 0; i < 200; i++) {
        const float amps = (i / 10) % 2 ? 20.0f : 2.0f;
        analog.volts[15] = amps;
        analog.volts[10] = 12.6f - amps * 0.1f;
        cb_test::advance_ms(100);
        mon->read();
    }
    // The mask selects slot 1 through bit 0, and the call takes the percentage remaining. With the
    // 3300 mAh capacity, 80 % used leaves 660 mAh, under the low limit of 1000, and 90 % leaves
    // 330 mAh, under the critical limit of 500.
    mon->reset_remaining_mask(1, 100.0f - c.consumed_pct);
    ZV_BattMonitor_Params &p = mon->params(0);
    p._failsafe_voltage_source.set(c.volt_source);
    p._low_voltage_timeout.set(c.low_timer);
    p._low_voltage.set(c.low_volt);
    p._critical_voltage.set(c.crt_volt);
    p._low_capacity.set(c.low_mah);
    p._critical_capacity.set(c.crt_mah);
    p._failsafe_low_action.set(1);
    p._failsafe_critical_action.set(2);

    analog.volts[10] = c.volts;
    analog.volts[15] = c.amps;
    cb_test::set_armed(true);
    // Voltage has to stay low for the whole timeout, hence rows of 9000 and 11000 ms around a 10 s
    // timer. Capacity has no timer, so 200 ms is enough for those rows.
    run_for_ms(c.run_ms);
    EXPECT_EQ(mon->failsafe_level(0), c.expected) << c.name;
    if (c.expected == FailsafeLevel::NONE) {
        EXPECT_TRUE(failsafe_calls.empty());
    } else {
        ASSERT_FALSE(failsafe_calls.empty());
        // Only the last call is compared, so a low call ahead of a critical one is accepted.
        EXPECT_STREQ(failsafe_calls.back().first.c_str(), c.expected == FailsafeLevel::LOW ? "low" : "critical");
        EXPECT_TRUE(hooks.battery_failsafe);
    }
    // The armed state belongs to the shared fakes, not to this monitor, so it is put back.
    cb_test::set_armed(false);
}

// 11.0 V raw at 10 A is about 12.0 V at rest with the 0.1 ohm estimate.
const FailsafeCase failsafe_cases[] = {
    {"raw_low_after_timer", 0, 10, 11.5f, 0, 0, 0, 11.0f, 10.0f, 0, 11000, FailsafeLevel::LOW},
    {"raw_low_before_timer", 0, 10, 11.5f, 0, 0, 0, 11.0f, 10.0f, 0, 9000, FailsafeLevel::NONE},
    {"resting_above_low", 1, 10, 11.5f, 0, 0, 0, 11.0f, 10.0f, 0, 11000, FailsafeLevel::NONE},
    {"resting_below_critical", 1, 10, 13.0f, 12.5f, 0, 0, 11.0f, 10.0f, 0, 11000, FailsafeLevel::CRITICAL},
    {"raw_critical", 0, 10, 11.5f, 11.2f, 0, 0, 11.0f, 10.0f, 0, 11000, FailsafeLevel::CRITICAL},
    {"timer_zero_disables_voltage", 0, 0, 11.5f, 11.2f, 0, 0, 11.0f, 10.0f, 0, 20000, FailsafeLevel::NONE},
    {"timer_zero_capacity_at_once", 0, 0, 11.5f, 0, 1000, 0, 11.0f, 1.0f, 80, 200, FailsafeLevel::LOW},
    {"critical_capacity", 0, 10, 0, 0, 1000, 500, 12.0f, 1.0f, 90, 200, FailsafeLevel::CRITICAL},
};
// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Battery, Failsafes, ::testing::ValuesIn(failsafe_cases),
                         [](const ::testing::TestParamInfo<FailsafeCase> &i) { return std::string(i.param.name); });

TEST_F(AnalogBattery, LevelsOnlyRiseAndTheTimerRestarts)
{
    start();
    ZV_BattMonitor_Params &p = mon->params(0);
    p._low_voltage.set(11.5f);
    p._critical_voltage.set(11.0f);
    p._low_capacity.set(1000.0f);
    // With no current there is no sag to correct, so the voltage on the pin is the resting voltage
    // too.
    analog.volts[15] = 0.0f;
    cb_test::set_armed(true);

    // Critical for 9 s, back up, critical again for 9 s: never triggers.
    analog.volts[10] = 10.8f;
    run_for_ms(9000);
    // 12.0 V is above both thresholds and restarts the timing. Without this break the two 9 s
    // stretches would add up to 18 s and trigger.
    analog.volts[10] = 12.0f;
    run_for_ms(200);
    analog.volts[10] = 10.8f;
    run_for_ms(9000);
    EXPECT_EQ(mon->failsafe_level(0), FailsafeLevel::NONE);

    // Between the critical 11.0 V and the low 11.5 V, so only the low level can be reached.
    analog.volts[10] = 11.3f;
    run_for_ms(10500);
    EXPECT_EQ(mon->failsafe_level(0), FailsafeLevel::LOW);
    ASSERT_EQ(failsafe_calls.size(), 1u);
    // Low capacity on top adds no second low.
    mon->reset_remaining_mask(1, 10.0f);
    cb_test::set_armed(true);
    run_for_ms(500);
    EXPECT_EQ(failsafe_calls.size(), 1u);
    EXPECT_TRUE(cb_test::has_text("Battery 1 is low"));
    // The low level is reported as charge state 2, and the critical level further down as 3.
    EXPECT_EQ(mon->get_mavlink_charge_state(0), 2);

    analog.volts[10] = 10.8f;
    run_for_ms(10500);
    EXPECT_EQ(mon->failsafe_level(0), FailsafeLevel::CRITICAL);
    // Going from low to critical is a rise, so it makes a second call.
    EXPECT_EQ(failsafe_calls.size(), 2u);
    EXPECT_EQ(mon->get_mavlink_charge_state(0), 3);
    cb_test::set_armed(false);
}

TEST_F(BatteryFixture, SlotsInUseCountTheHighestConfiguredSlot)
{
    mon->params(0)._type.set(3);
    mon->params(2)._type.set(3);
    mon->init();
    // Slot 2 is empty but still counted, because the number follows the highest slot in use.
    // Callers looping up to it must expect slots without a backend.
    EXPECT_EQ(mon->num_instances(), 3);
    EXPECT_FALSE(mon->has_backend(1));
    analog.volts[10] = 5.0f;
    mon->read();
    EXPECT_EQ(mon->voltage(1), 0.0f);
    EXPECT_FALSE(mon->healthy(1));
    // Without an index the answer is not pulled down by the empty slot, which is itself unhealthy
    // and reads 0 V.
    EXPECT_TRUE(mon->healthy());
    // Indexes at or past the count of 3 get neutral answers: no capacity, charge state 0 and
    // unknown cells.
    EXPECT_EQ(mon->pack_capacity_mah(9), 0);
    EXPECT_EQ(mon->get_mavlink_charge_state(3), 0);
    EXPECT_EQ(mon->get_cell_voltages(12).cells[0], ZV_BattMonitor::CELL_UNKNOWN);
}

TEST_F(BatteryFixture, SumCombinesTheLaterHealthySlots)
{
    // Slot 3 sums with mask 0: slots 4 and 5 only, never slot 1.
    mon->params(0)._type.set(4);
    // Type 10 measures nothing itself and combines other slots.
    mon->params(2)._type.set(10);
    mon->params(3)._type.set(4);
    mon->params(4)._type.set(4);
    mon->init();
    // Every analog slot gets its own pair of pins; left on the default pins they would all read
    // the same voltages.
    set_backend_param(0, "_VOLT_PIN", 1);
    set_backend_param(0, "_CURR_PIN", 2);
    set_backend_param(3, "_VOLT_PIN", 3);
    set_backend_param(3, "_CURR_PIN", 4);
    set_backend_param(4, "_VOLT_PIN", 5);
    set_backend_param(4, "_CURR_PIN", 6);
    analog.volts = {{1, 20.0f}, {2, 50.0f}, {3, 12.0f}, {4, 3.0f}, {5, 11.0f}, {6, 4.0f}};
    for (int i = 0; i < 12; i++) {
        cb_test::advance_ms(100);
        mon->read();
    }
    float amps = 0, mah = 0;
    EXPECT_TRUE(mon->healthy(2));
    // Voltages are averaged and currents added: (12 + 11) / 2 is 11.5 V and 3 + 4 is 7 A. Slot 1's
    // 20 V and 50 A would show at once if it were counted.
    EXPECT_NEAR(mon->voltage(2), 11.5f, 1e-4f);
    ASSERT_TRUE(mon->current_amps(amps, 2));
    EXPECT_NEAR(amps, 7.0f, 1e-4f);
    ASSERT_TRUE(mon->consumed_mah(mah, 2));
    EXPECT_GT(mah, 0.0f);

    // An unhealthy member drops out.
    analog.volts.erase(6);
    mon->read();
    // The second read makes sure the sum sees slot 5 as unhealthy, even if the first worked out
    // the sum before it reached slot 5.
    mon->read();
    EXPECT_NEAR(mon->voltage(2), 12.0f, 1e-4f);
    ASSERT_TRUE(mon->current_amps(amps, 2));
    EXPECT_NEAR(amps, 3.0f, 1e-4f);
}

// One row of limits and the text that arming must give. A limit of 0 leaves its check out, so most
// rows isolate a single failure.
struct ArmCase {
    const char *name;
    float arm_volt, low_volt, crt_volt, low_mah, crt_mah;
    int32_t arm_mah;
    bool unhealthy;
    const char *expected; // nullptr: passes
};

class ArmingChecks : public AnalogBattery, public ::testing::WithParamInterface<ArmCase> {};

// The checks run in a fixed order and only the first failure is reported. The arm_voltage row
// shows it: 12.0 V is below both the 12.5 V arming minimum and the 12.2 V low limit, yet only the
// arming minimum is named.
TEST_P(ArmingChecks, FirstFailureGivesTheText)
{
    const ArmCase &c = GetParam();
    start();
    ZV_BattMonitor_Params &p = mon->params(0);
    p._arming_minimum_voltage.set(c.arm_volt);
    p._low_voltage.set(c.low_volt);
    p._critical_voltage.set(c.crt_volt);
    p._low_capacity.set(c.low_mah);
    p._critical_capacity.set(c.crt_mah);
    p._arming_minimum_capacity.set(c.arm_mah);
    analog.volts[10] = 12.0f;
    // Without an entry for pin 15 the current cannot be read, which makes a type 4 battery
    // unhealthy. That is reported ahead of the 13.0 V minimum, which also fails.
    if (!c.unhealthy) {
        analog.volts[15] = 0.0f;
    }
    mon->read();
    char buf[64] = {};
    const bool ok = mon->arming_checks(sizeof(buf), buf);
    if (c.expected == nullptr) {
        EXPECT_TRUE(ok) << buf;
    } else {
        EXPECT_FALSE(ok);
        // The last two rows compare the limits with each other: 500 against 500 already fails, as
        // critical must be strictly below low, and 10.5 V over 10.0 V fails although the 12 V pack
        // is above both.
        EXPECT_STREQ(buf, c.expected);
    }
}

// Capacity 3300 mAh, nothing used, 12 V.
const ArmCase arm_cases[] = {
    {"passes", 11.0f, 11.5f, 11.0f, 500, 200, 3000, false, nullptr},
    {"unhealthy_first", 13.0f, 0, 0, 0, 0, 0, true, "Battery 1 unhealthy"},
    {"arm_voltage", 12.5f, 12.2f, 0, 0, 0, 0, false, "Battery 1 below minimum arming voltage"},
    {"arm_capacity", 0, 0, 0, 0, 0, 3500, false, "Battery 1 below minimum arming capacity"},
    {"low_voltage", 0, 12.2f, 12.1f, 0, 0, 0, false, "Battery 1 low voltage failsafe"},
    {"low_capacity", 0, 0, 0, 3400, 0, 0, false, "Battery 1 low capacity failsafe"},
    {"critical_voltage", 0, 0, 12.1f, 0, 0, 0, false, "Battery 1 critical voltage failsafe"},
    {"critical_capacity", 0, 0, 0, 0, 3400, 0, false, "Battery 1 critical capacity failsafe"},
    {"capacity_order", 0, 0, 0, 500, 500, 0, false, "Battery 1 capacity failsafe critical >= low"},
    {"voltage_order", 0, 10.0f, 10.5f, 0, 0, 0, false, "Battery 1 voltage failsafe critical >= low"},
};
// Each row runs as a test of its own with a new fixture object, so one row's limits do not carry
// over to the next.
INSTANTIATE_TEST_SUITE_P(Battery, ArmingChecks, ::testing::ValuesIn(arm_cases),
                         [](const ::testing::TestParamInfo<ArmCase> &i) { return std::string(i.param.name); });

} // namespace
