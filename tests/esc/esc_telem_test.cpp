/*
 * Feeds the ESC telemetry store through a fake protocol on a test-driven clock and checks what its
 * consumers get: interpolated rpm, single values, log records, MAVLink groups and the ESC battery
 * monitor. The store and the protocol are never handed to each other; reports written through one
 * simply show up in the other. Age decides what is readable, so the tests step the clock between
 * reports and past the timeouts. One test uses real threads to look for lost updates and mixed
 * copies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace {

using Data = ZV_ESC_Telem_Backend::TelemetryData;

// An ESC protocol as the store sees it.
class FakeEscProtocol : public ZV_ESC_Telem_Backend {
public:
    using ZV_ESC_Telem_Backend::update_rpm;
    using ZV_ESC_Telem_Backend::update_telem_data;
};

// Keeps the packets in memory and reports space until space_for of them have been sent. The
// requested size is ignored, so the limit counts packets, not bytes.
class RecordingSink : public ZV_ESC_Telem_Sink {
public:
    size_t space_for = 100;
    bool ran_out = false;
    std::vector<std::pair<uint8_t, Packet>> sent;

    bool has_space(uint16_t) override { return sent.size() < space_for; }
    void out_of_space() override { ran_out = true; }
    void send(uint8_t group, const Packet &p) override { sent.emplace_back(group, p); }
};

class LogCounter : public ZV_ESC_Telem_Hooks {
public:
    int records = 0;
    bool logging_enabled() const override { return true; }
    void write_log_record(const void *, uint8_t size) override
    {
        // The terms add up to 40 bytes; padding or a changed field in the record would break the
        // match.
        EXPECT_EQ(size, 3 + 8 + 1 + 4 * 4 + 2 + 4 + 2 + 4);
        records++;
    }
};

class EscTelem : public ::testing::Test {
protected:
    // gtest calls this after the fixture's members are built, so whatever telem and esc do in
    // their constructors happens before the reset.
    void SetUp() override { cb_test::reset(); }

    Data volts_and_amps(float v, float a) const
    {
        Data d{};
        d.voltage = v;
        d.current = a;
        return d;
    }

    // Declared before esc, so the store is built before the protocol and destroyed after it.
    ZV_ESC_Telem telem;
    FakeEscProtocol esc;
};

TEST_F(EscTelem, RpmIsInterpolatedAtTheReportRateAndExpiresAfterOneSecond)
{
    float rpm = 0;
    EXPECT_FALSE(telem.get_rpm(2, rpm));
    cb_test::advance_ms(10);
    esc.update_rpm(2, 1000.0f);
    cb_test::advance_us(5000);
    esc.update_rpm(2, 2000.0f);
    // Reports 5 ms apart give 200 Hz. Half a period after the second one, half of the step from
    // 1000 to 2000 has been applied, hence 1500, while the raw value is already 2000.
    EXPECT_FLOAT_EQ(telem.rpm_data(2).update_rate_hz, 200.0f);
    cb_test::advance_us(2500);
    ASSERT_TRUE(telem.get_rpm(2, rpm));
    EXPECT_NEAR(rpm, 1500.0f, 1.0f);
    ASSERT_TRUE(telem.get_raw_rpm(2, rpm));
    EXPECT_FLOAT_EQ(rpm, 2000.0f);
    // Past the next expected report the value stays at the last one.
    cb_test::advance_us(10000);
    ASSERT_TRUE(telem.get_rpm(2, rpm));
    EXPECT_FLOAT_EQ(rpm, 2000.0f);

    // With the 12.5 ms already gone since the last report, this passes the one-second limit.
    // get_rpm() must refuse even before update() has run; the valid flag is checked after it.
    cb_test::advance_ms(1001);
    EXPECT_FALSE(telem.get_rpm(2, rpm));
    telem.update();
    EXPECT_FALSE(telem.rpm_data(2).data_valid);
    esc.update_rpm(16, 5.0f);
    EXPECT_FALSE(telem.get_raw_rpm(16, rpm));
}

TEST_F(EscTelem, EachValueIsAvailableOnlyOnceItsTypeArrivedAndWhileFresh)
{
    using B = ZV_ESC_Telem_Backend;
    // All four values are filled in, so one that stays unavailable below is held back by the type
    // mask and not by missing data.
    Data d{};
    d.temperature_cdeg = 4500;
    d.voltage = 15.2f;
    d.current = 3.5f;
    d.consumption_mah = 120.0f;
    cb_test::advance_ms(100);

    // Only the voltage: the other values are unavailable.
    esc.update_telem_data(0, d, B::VOLTAGE);
    float f = 0;
    int16_t t = 0;
    EXPECT_TRUE(telem.get_voltage(0, f));
    EXPECT_FLOAT_EQ(f, 15.2f);
    EXPECT_FALSE(telem.get_temperature(0, t));
    EXPECT_FALSE(telem.get_current(0, f));

    // An external temperature alone fills the one temperature field.
    esc.update_telem_data(1, d, B::TEMPERATURE_EXTERNAL);
    ASSERT_TRUE(telem.get_temperature(1, t));
    EXPECT_EQ(t, 4500);

    // Nothing for an ESC beyond 16 or an empty mask.
    esc.update_telem_data(16, d, B::VOLTAGE);
    esc.update_telem_data(2, d, 0);
    EXPECT_FALSE(telem.get_voltage(2, f));
    // An empty mask must not even count as a report.
    EXPECT_EQ(telem.telemetry(2).count, 0);

    cb_test::advance_ms(5001);
    EXPECT_FALSE(telem.get_voltage(0, f));
}

TEST_F(EscTelem, UpdateLogsOneRecordPerChangedEsc)
{
    LogCounter log;
    telem.set_hooks(&log);
    cb_test::advance_ms(10);
    esc.update_telem_data(0, volts_and_amps(12.0f, 1.0f), ZV_ESC_Telem_Backend::VOLTAGE);
    esc.update_rpm(0, 100.0f);
    esc.update_rpm(3, 100.0f);
    telem.update();
    // ESC 0 changed twice, by telemetry and by rpm, and ESC 3 once, yet each gets a single record.
    // The second update() finds nothing new and adds none.
    EXPECT_EQ(log.records, 2);
    telem.update();
    EXPECT_EQ(log.records, 2);
    // log is a local and dies before the fixture's telem, so the store must let go of it here.
    telem.set_hooks(nullptr);
}

TEST_F(EscTelem, MavlinkGroupsStartAtTheOffsetAndResumeWhereSpaceRanOut)
{
    RecordingSink sink;
    telem.send_esc_telemetry_mavlink(sink);
    EXPECT_TRUE(sink.sent.empty());

    cb_test::advance_ms(10);
    for (uint8_t i = 0; i < 16; i++) {
        esc.update_telem_data(i, volts_and_amps(10.0f + i, 1.0f), ZV_ESC_Telem_Backend::VOLTAGE);
    }
    ASSERT_TRUE(cb_test::set_param(&telem, ZV_ESC_Telem::var_info, "_MAV_OFS", 14));
    telem.send_esc_telemetry_mavlink(sink);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].first, 0);
    const ZV_ESC_Telem_Sink::Packet &p = sink.sent[0].second;
    // With offset 14 the first two slots hold ESCs 14 and 15: 10 + 14 = 24 V is sent as 2400, in
    // hundredths of a volt. The other two slots lie past the last ESC and stay zero.
    EXPECT_EQ(p.voltage[0], 2400);
    EXPECT_EQ(p.voltage[1], 2500);
    EXPECT_EQ(p.voltage[2], 0);
    EXPECT_EQ(p.count[3], 0);

    ASSERT_TRUE(cb_test::set_param(&telem, ZV_ESC_Telem::var_info, "_MAV_OFS", 0));
    sink.sent.clear();
    // Sixteen ESCs at four to a packet make groups 0 to 3. Groups 0 and 1 fit, the third request
    // is refused, and the next call sends 2, 3, 0, 1.
    sink.space_for = 2;
    telem.send_esc_telemetry_mavlink(sink);
    ASSERT_EQ(sink.sent.size(), 2u);
    EXPECT_TRUE(sink.ran_out);
    sink.sent.clear();
    sink.space_for = 100;
    telem.send_esc_telemetry_mavlink(sink);
    // A whole pass from where it stopped.
    ASSERT_EQ(sink.sent.size(), 4u);
    EXPECT_EQ(sink.sent[0].first, 2);
    EXPECT_EQ(sink.sent[1].first, 3);
    // Slot 3 of group 3 is ESC 3 x 4 + 3 = 15, at 25 V.
    EXPECT_EQ(sink.sent[1].second.voltage[3], 2500);
    EXPECT_EQ(sink.sent[2].first, 0);
}

// Protocols writing from their threads while the main thread reads: no update is lost and
// no copy mixes two reports.
TEST_F(EscTelem, WritersAndReadersOnOtherThreadsNeverTearARecord)
{
    constexpr int REPORTS = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    auto writer = [&] {
        for (int k = 1; k <= REPORTS; k++) {
            Data d{};
            // The three fields carry the same k, so a reader that sees them differ has a copy
            // mixed from two reports. This holds even with two writers at different k.
            d.voltage = float(k);
            d.current = float(k);
            d.consumption_mah = float(k);
            esc.update_telem_data(5, d,
                                  ZV_ESC_Telem_Backend::VOLTAGE | ZV_ESC_Telem_Backend::CURRENT |
                                      ZV_ESC_Telem_Backend::CONSUMPTION);
        }
    };
    // Must run on one thread only: the rpm rises by exactly 1 per report, so rpm - prev_rpm is 1
    // in a consistent record. A second rpm writer would break that check.
    auto rpm_writer = [&] {
        for (int k = 1; k <= REPORTS; k++) {
            esc.update_rpm(5, float(k));
        }
    };
    auto reader = [&] {
        while (!done) {
            const Data d = telem.telemetry(5);
            if (d.voltage != d.current || d.current != d.consumption_mah) {
                torn++;
            }
            const ZV_ESC_Telem_Backend::RpmData r = telem.rpm_data(5);
            if (r.data_valid && r.rpm - r.prev_rpm != 1.0f) {
                torn++;
            }
            float rpm;
            // The result is not checked; the call adds the interpolating read path to the
            // contention.
            telem.get_rpm(5, rpm);
        }
    };
    std::thread r1(reader), r2(reader);
    std::thread w1(writer), w2(writer), w3(rpm_writer);
    w1.join();
    w2.join();
    w3.join();
    // The readers loop until this is set, so it has to come after the writers are joined and
    // before the readers are, or their join would never return.
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    // Two writers of 20000 reports make 40000, which still fits in 16 bits.
    EXPECT_EQ(telem.telemetry(5).count, uint16_t(2 * REPORTS));
    EXPECT_FLOAT_EQ(telem.rpm_data(5).rpm, float(REPORTS));
}

// The ESC battery monitor: the ESCs' voltages averaged, currents and consumption summed.
TEST_F(EscTelem, BatteryMonitorCombinesTheReportingEscs)
{
    ZV_BattMonitor mon(0x40, ZV_BattMonitor::battery_failsafe_handler_fn_t(), nullptr);
    mon.params(0)._type.set(int8_t(ZV_BattMonitor::Type::BLHeliESC));
    mon.init();
    mon.read();
    EXPECT_FALSE(mon.healthy(0));

    using B = ZV_ESC_Telem_Backend;
    cb_test::advance_ms(10);
    Data d = volts_and_amps(16.0f, 2.0f);
    d.consumption_mah = 100.0f;
    d.temperature_cdeg = 3000;
    esc.update_telem_data(0, d, B::VOLTAGE | B::CURRENT | B::CONSUMPTION | B::TEMPERATURE);
    d = volts_and_amps(15.0f, 3.0f);
    d.consumption_mah = 50.0f;
    esc.update_telem_data(3, d, B::VOLTAGE | B::CURRENT | B::CONSUMPTION);
    mon.read();
    EXPECT_TRUE(mon.healthy(0));
    // The mean of 16 and 15 V is 15.5 V; the sums are 2 + 3 = 5 A and 100 + 50 = 150 mAh. Only ESC
    // 0 sent a temperature, so its 3000 centidegrees read as 30 degrees, not averaged with ESC 3.
    EXPECT_FLOAT_EQ(mon.voltage(0), 15.5f);
    float value = 0;
    ASSERT_TRUE(mon.current_amps(value, 0));
    EXPECT_FLOAT_EQ(value, 5.0f);
    ASSERT_TRUE(mon.consumed_mah(value, 0));
    EXPECT_FLOAT_EQ(value, 150.0f);
    ASSERT_TRUE(mon.get_temperature(value, 0));
    EXPECT_FLOAT_EQ(value, 30.0f);

    // A reset to 50 % of 3300 mAh keeps counting on from there.
    ASSERT_TRUE(mon.reset_remaining_mask(1, 50.0f));
    // Half of 3300 mAh left means 1650 used. ESC 3 then goes from 50 to 60 mAh, so only the 10 mAh
    // of difference is added.
    d.consumption_mah = 60.0f;
    esc.update_telem_data(3, d, B::CONSUMPTION);
    mon.read();
    ASSERT_TRUE(mon.consumed_mah(value, 0));
    EXPECT_FLOAT_EQ(value, 1650.0f + 10.0f);
}

} // namespace
