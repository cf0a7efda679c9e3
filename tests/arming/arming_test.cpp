// The arming checks on the board in lock-step kernel time: each check's cause is set up in the
// real services (outputs, RC channels, serial ports, internal errors) or, for services this
// build does not have, through the arming hooks; the texts are read where the ground station
// reads them, on its link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/ZV_Arming.h"
#include "core/frame/ZV_InternalError.h"
#include "core/param/ZV_Param.h"
#include "core/rc/RC_Channels.h"
#include "core/servo/SRV_Channels.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "sensors/other/RangeFinder.h"
#include "sensors/compass/ZV_Declination.h"
#include "tests/compass/support/param_poke.h"
#include "tests/gcs/support/world.h"

namespace {

// Typed copies of the MAVLink enum values, to compare with the uint8_t severities that texts()
// returns.
constexpr uint8_t SEVERITY_CRITICAL = MAV_SEVERITY_CRITICAL;
constexpr uint8_t SEVERITY_DEBUG = MAV_SEVERITY_DEBUG;

// Answers the arming code's questions from plain fields and keeps what it is told in vectors and a
// counter. The defaults describe a unit with nothing wrong: no logger, a card inserted, the loop
// rate unknown. A test sets one field to create one cause.
class Hooks : public ZV_Arming_Hooks {
public:
    bool radio_failsafe_on = false;
    bool rc_calibrating_on = false;
    bool mode_needs_mission = false;
    bool logger = false;
    bool log_failed = false;
    bool card = true;
    bool downloading = false;
    bool loop_known = false;
    float loop_hz = 50.0f;
    uint16_t safety_options = 0;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> events;
    std::vector<bool> keep_logging;
    int arming_failures = 0;

    bool radio_failsafe() const override { return radio_failsafe_on; }
    bool rc_calibrating() const override { return rc_calibrating_on; }
    bool current_mode_requires_mission() const override { return mode_needs_mission; }
    bool logger_present() const override { return logger; }
    bool logger_failed() const override { return log_failed; }
    bool logger_card_inserted() const override { return card; }
    bool logger_in_log_download() const override { return downloading; }
    // Both rates are filled in even while loop_known is false; the return value alone tells the
    // caller that they are unknown.
    bool loop_rates(float &filtered_hz, uint16_t &configured_hz) const override
    {
        filtered_hz = loop_hz;
        configured_hz = 50;
        return loop_known;
    }
    uint16_t board_safety_options() const override { return safety_options; }
    void logger_arming_failed(uint32_t now_ms) override { arming_failures++; }
    void logger_set_keep_logging_after_disarm(bool keep) override { keep_logging.push_back(keep); }
    // The bytes are copied, because the tests look at them long after the caller's record is gone.
    // The size includes the three header bytes.
    void write_critical_log_record(const void *record, uint8_t size) override
    {
        const uint8_t *b = static_cast<const uint8_t *>(record);
        records.emplace_back(b, b + size);
    }
    void write_event(uint8_t id) override { events.push_back(id); }
};

// The arming class with its settings and inner checks in reach.
class TestArming : public ZV_Arming {
public:
    void set_check(int32_t v) { checks_to_perform.set(v); }
    void set_require(int8_t v) { require.set(v); }
    void set_options(int32_t v) { options.set(v); }
    void set_mission_items(int32_t v) { required_mission_items.set(v); }
    void set_magthresh(int16_t v) { magfield_error_threshold.set(v); }
    using ZV_Arming::ins_accels_consistent;
    using ZV_Arming::ins_gyros_consistent;
    using ZV_Arming::mag_field_matches_model;
};

class TestChannel : public RC_Channel {
public:
    void limits(int16_t min, int16_t trim, int16_t max)
    {
        _radio_min.set(min);
        _radio_trim.set(trim);
        _radio_max.set(max);
    }
    void set_option(uint16_t o) { _option.set(int16_t(o)); }
};

class TestRC : public RC_Channels {
public:
    // Indexes count from zero while the texts count from one: ch[2] is RC3. An index past the end
    // gives null.
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &ch[chan] : nullptr; }
    int8_t flight_mode_channel_number() const override { return 1; }
    TestChannel ch[NUM_RC_CHANNELS];
};

// The unit's services for one scenario, with every check passing.
struct Unit {
    // Declared before arming, so that it outlives the object that is handed its address.
    Hooks hooks;
    TestArming arming;
    TestRC rc;
    ZV_ESC_Telem esc_telem;
    // The tests work on the outputs through static functions of SRV_Channels, not through this
    // member.
    SRV_Channels servos;
    RangeFinder rangefinder;

    explicit Unit(World &w)
    {
        arming.set_hooks(&hooks);
        // With the safety on, the switch check would fail in every scenario; tests that want that
        // failure switch it on themselves.
        hal.rcout->force_safety_off();
        // The ground station's link becomes active, so that texts go to it.
        w.gcs_peer.send(mavlink_msg_heartbeat_encode_status, mavlink_heartbeat_t{});
        // Simulated time must pass for the heartbeat to be handled. Whatever the peer received
        // meanwhile is then dropped, so a test starts with an empty list.
        w.run_for(200);
        w.gcs_peer.clear();
    }
};

// The STATUSTEXTs the peer got, with their severities.
std::vector<std::pair<uint8_t, std::string>> texts(const ScriptedPeer &peer)
{
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_STATUSTEXT)) {
        // A full MAVLink text of 50 characters carries no terminator; the 51st byte stays zero and
        // ends the string. The buffer is cleared anew for each message.
        char text[51] = {};
        mavlink_msg_statustext_get_text(&r->msg, text);
        out.emplace_back(mavlink_msg_statustext_get_severity(&r->msg), text);
    }
    return out;
}

// Runs the pre-arm checks with reporting; the result and what the ground station received.
bool checks(World &w, ZV_Arming &arming, std::vector<std::pair<uint8_t, std::string>> &seen)
{
    // Clearing first and running 200 ms afterwards ties the texts to this one call: older ones are
    // gone and new ones have time to cross the link. The caller's list is replaced, not extended.
    w.gcs_peer.clear();
    const bool ok = arming.pre_arm_checks(true);
    w.run_for(200);
    seen = texts(w.gcs_peer);
    return ok;
}

void set_serial_protocol(uint8_t port, int protocol)
{
    // The longest name, SERIAL255_PROTOCOL, takes 18 characters and a terminator, which fits.
    char name[20];
    snprintf(name, sizeof(name), "SERIAL%u_PROTOCOL", unsigned(port));
    // A failed ASSERT returns from this helper, not from the test that called it; the same holds
    // for set_servo().
    ASSERT_TRUE(ZV_Param::set_and_save_by_name(name, float(protocol))) << name;
}

void set_servo(uint8_t index, const char *name, float value)
{
    // The index counts from zero, so 1 is SERVO2 and 6 is SERVO7.
    ASSERT_TRUE(cb_test::set_param(SRV_Channels::srv_channel(index), SRV_Channel::var_info, name, value)) << name;
}

} // namespace

TEST(Arming, EachCheckFailsWithItsOwnTextAndPassesWithoutItsCause)
{
    run_scenario([](World &w) {
        // Static, so that the row lambdas below can use it without capturing it, as in the
        // scenarios that follow.
        static Unit u(w);
        struct Row {
            const char *text;
            std::function<void(bool)> cause;
        };
        // Each cause is called with true to create the failure and with false to remove it. It
        // must leave a state that passes, since the later rows run on the same unit and expect one
        // text each.
        const Row rows[] = {
            {"Hardware safety switch",
             [](bool on) { on ? (void)hal.rcout->force_safety_on() : hal.rcout->force_safety_off(); }},
            {"Radio failsafe on", [](bool on) { u.hooks.radio_failsafe_on = on; }},
            {"RC3_MIN is greater than RC3_TRIM",
             [](bool on) {
                 // A minimum of 1600 lies above the trim of 1500; switched off, 1100, 1500 and
                 // 1900 are in order again.
                 u.rc.ch[2].set_override(1500, 0);
                 u.rc.ch[2].limits(on ? 1600 : 1100, 1500, 1900);
             }},
            {"RC4_MAX is less than RC4_TRIM",
             [](bool on) {
                 // Here the maximum breaks the order: 1400 lies below the trim of 1500.
                 u.rc.ch[3].set_override(1500, 0);
                 u.rc.ch[3].limits(1100, 1500, on ? 1400 : 1900);
             }},
            {"RC calibrating", [](bool on) { u.hooks.rc_calibrating_on = on; }},
            {"Logging failed",
             [](bool on) {
                 // The failure needs a logger that is present, so both flags go on and off
                 // together.
                 u.hooks.logger = on;
                 u.hooks.log_failed = on;
             }},
            {"No SD card",
             [](bool on) {
                 // The logger stays present after this row, now with its card in, which the later
                 // rows pass.
                 u.hooks.logger = true;
                 u.hooks.card = !on;
             }},
            {"Downloading logs", [](bool on) { u.hooks.downloading = on; }},
            {"No mission library present", [](bool on) { u.arming.set_mission_items(on ? 1 : 0); }},
            {"Mode requires mission", [](bool on) { u.hooks.mode_needs_mission = on; }},
            {"SERVO2_MIN is greater than SERVO2_TRIM",
             [](bool on) {
                 // The minimum stays wrong in both cases. Taking the function away is what ends
                 // the failure, which shows that an output without a function is not held to its
                 // limits.
                 set_servo(1, "FUNCTION", on ? 1.0f : 0.0f);
                 set_servo(1, "MIN", 1600.0f);
             }},
            {"SERVO7_MAX is less than SERVO7_TRIM",
             [](bool on) {
                 // The other way round from servo 2: the function stays and the maximum is put
                 // right, so an output in use passes with good limits.
                 set_servo(6, "FUNCTION", 1.0f);
                 set_servo(6, "MAX", on ? 1400.0f : 1900.0f);
             }},
            {"Main loop slow (40Hz < 50Hz)",
             [](bool on) {
                 // The rate stays known when the cause is off, so the comparison still runs: 45.5
                 // of 50 Hz is 91 % and passes, while 40 Hz is 80 % and fails.
                 u.hooks.loop_known = true;
                 u.hooks.loop_hz = on ? 40.0f : 45.5f;
             }},
            {"Multiple SERIAL ports configured for RC input",
             [](bool on) {
                 // Both ports must take part for the failure; switched off, neither is left on
                 // protocol 23.
                 set_serial_protocol(2, on ? 23 : 2);
                 set_serial_protocol(3, on ? 23 : 5);
             }},
            {"Disarm Switch on",
             [](bool on) {
                 // The channel keeps its disarm function and the switch position alone decides:
                 // 1900 is on, 1100 is off.
                 u.rc.ch[5].set_option(uint16_t(RC_Channel::AUX_FUNC::DISARM));
                 u.rc.ch[5].set_radio_in(on ? 1900 : 1100);
             }},
            {"Motors Emergency Stopped", [](bool on) { SRV_Channels::set_emergency_stop(on); }},
            // A DroneCAN range finder whose node never reported.
            {"Rangefinder 1: Not Detected",
             [](bool on) {
                 // Setting the type is enough to fail, since no message has arrived to create the
                 // sensor; NONE withdraws the expectation.
                 const RangeFinder::Type type = on ? RangeFinder::Type::DRONECAN : RangeFinder::Type::NONE;
                 u.rangefinder.params(0).type.set(int8_t(type));
             }},
        };

        std::vector<std::pair<uint8_t, std::string>> seen;
        // The unit must pass before the first row, or a failure left by the set-up would be blamed
        // on a row.
        ASSERT_TRUE(checks(w, u.arming, seen));
        EXPECT_TRUE(seen.empty());
        for (const Row &r : rows) {
            SCOPED_TRACE(r.text);
            r.cause(true);
            EXPECT_FALSE(checks(w, u.arming, seen));
            // Exactly one text proves that no earlier cause is still active, and it guards the
            // index below. The cut matters for the serial port row: prefix and text make 53
            // characters, so the peer sees it end in "RC in".
            ASSERT_EQ(seen.size(), 1u);
            // A status text holds 50 characters.
            EXPECT_EQ(seen[0].second, (std::string("PreArm: ") + r.text).substr(0, 50));
            EXPECT_EQ(seen[0].first, SEVERITY_CRITICAL);
            r.cause(false);
            EXPECT_TRUE(checks(w, u.arming, seen));
            EXPECT_TRUE(seen.empty());
        }

        // An internal error stays until reset.
        ZV::internalerror().error(ZV_InternalError::error_t::cnstring_nan, 321);
        // Placed after the rows because this failure has no off step: every later check would
        // report it too.
        EXPECT_FALSE(checks(w, u.arming, seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].second, "PreArm: Internal errors 0x400 l:321 cnstring_nan");
    });
}

TEST(Arming, GroupsOutsideCheckReportAtDebugOrNotAtAll)
{
    // The causes here have no off step; each row starts a scenario of its own instead.
    struct Row {
        int32_t check;
        void (*cause)(Unit &);
        bool passes;
        uint8_t severity;  // of the one text, when it fails
    };
    const Row rows[] = {
        // RC calibration is always checked, at debug level outside its group.
        {0, [](Unit &u) { u.hooks.rc_calibrating_on = true; }, false, SEVERITY_DEBUG},
        {ZV_Arming::ARMING_CHECK_RC, [](Unit &u) { u.hooks.rc_calibrating_on = true; }, false, SEVERITY_CRITICAL},
        {ZV_Arming::ARMING_CHECK_ALL, [](Unit &u) { u.hooks.rc_calibrating_on = true; }, false, SEVERITY_CRITICAL},
        // The safety switch only within its group.
        {ZV_Arming::ARMING_CHECK_BARO, [](Unit &u) { hal.rcout->force_safety_on(); }, true, 0},
        {ZV_Arming::ARMING_CHECK_SWITCH, [](Unit &u) { hal.rcout->force_safety_on(); }, false, SEVERITY_CRITICAL},
        // Checks without a group always count.
        {0, [](Unit &u) { SRV_Channels::set_emergency_stop(true); }, false, SEVERITY_CRITICAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.check);
        run_scenario([&r](World &w) {
            static Unit u(w);
            // Mask 0 selects no group at all. The baro row selects a group that has nothing to do
            // with the safety switch, so that failure goes unreported and the checks pass.
            u.arming.set_check(r.check);
            r.cause(u);
            std::vector<std::pair<uint8_t, std::string>> seen;
            EXPECT_EQ(checks(w, u.arming, seen), r.passes);
            ASSERT_EQ(seen.size(), r.passes ? 0u : 1u);
            if (!r.passes) {
                EXPECT_EQ(seen[0].first, r.severity);
            }
        });
    }
}

TEST(Arming, NotRequiredMeansArmedAndSilent)
{
    run_scenario([](World &w) {
        static Unit u(w);
        // This would fail the switch check if arming were required, so passing without a text
        // shows that the checks are bypassed.
        hal.rcout->force_safety_on();
        u.arming.set_require(0);
        EXPECT_TRUE(u.arming.is_armed());
        std::vector<std::pair<uint8_t, std::string>> seen;
        EXPECT_TRUE(checks(w, u.arming, seen));
        EXPECT_TRUE(seen.empty());
    });
}

TEST(Arming, ANewFailureShowsWithinSecondsThenEveryThirtySeconds)
{
    run_scenario([](World &w) {
        static Unit u(w);
        std::vector<uint64_t> shown_ms;
        uint64_t failed_at_ms = 0;
        // One update a second for 110 s: healthy until 40, failing from then on, hidden from 80.
        // If the first text comes at 45, the second is due near 76, before the display is switched
        // off, and a third would fall near 107. The loop runs long enough for that third one to
        // show if the option did not hide it.
        for (int s = 0; s < 110; s++) {
            if (s == 40) {
                hal.rcout->force_safety_on();
                failed_at_ms = w.now_us() / 1000;
            }
            if (s == 80) {
                // Hidden failures: ARMING_OPTIONS 0x1.
                u.arming.set_options(ZV_Arming::OPTION_DISABLE_PREARM_DISPLAY);
            }
            w.gcs_peer.clear();
            u.arming.update();
            w.run_for(1000);
            for (const auto &t : texts(w.gcs_peer)) {
                if (t.second == "PreArm: Hardware safety switch") {
                    // Stamped after the second has run, so the time can be up to a second late;
                    // the tolerances below allow for that.
                    shown_ms.push_back(w.now_us() / 1000);
                }
            }
        }
        ASSERT_EQ(shown_ms.size(), 2u);
        EXPECT_LE(shown_ms[0] - failed_at_ms, 5000u);
        // Accepts 30 to 32 s between the two texts: the repeat interval meets updates that come
        // once a second.
        EXPECT_NEAR(double(shown_ms[1] - shown_ms[0]), 31000.0, 1000.0);
    });
}

TEST(Arming, ArmingRecordsAndForcedArmingStillNeedsTheMandatoryChecks)
{
    run_scenario([](World &w) {
        static Unit u(w);
        ZV_Arming &a = u.arming;
        std::vector<std::pair<uint8_t, std::string>> seen;

        // Forced, during RC calibration: refused, with the arming prefix.
        hal.rcout->force_safety_on();
        u.hooks.rc_calibrating_on = true;
        w.gcs_peer.clear();
        // The first try asks for checks and meets both failures; the second skips them but still
        // meets the mandatory one. Hence three texts in this order, with the safety switch missing
        // from the second try.
        EXPECT_FALSE(a.arm(ZV_Arming::Method::MAVLINK, false));
        EXPECT_FALSE(a.arm(ZV_Arming::Method::MAVLINK, true));
        w.run_for(200);
        seen = texts(w.gcs_peer);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].second, "Arm: RC calibrating");
        EXPECT_EQ(seen[1].second, "Arm: Hardware safety switch");
        EXPECT_EQ(seen[2].second, "Arm: RC calibrating");
        // Counted once for each refused try, not for each text: two tries, three texts. A refusal
        // writes no ARM record.
        EXPECT_EQ(u.hooks.arming_failures, 2);
        EXPECT_TRUE(u.hooks.records.empty());

        // Forced, calibration over: armed despite the safety switch.
        u.hooks.rc_calibrating_on = false;
        EXPECT_TRUE(a.arm(ZV_Arming::Method::MAVLINK, false));
        EXPECT_TRUE(a.is_armed());
        // Already armed, so the call is refused; it adds no record and no event, as the counts
        // below show.
        EXPECT_FALSE(a.arm(ZV_Arming::Method::MAVLINK, false));
        EXPECT_EQ(a.last_arm_method(), ZV_Arming::Method::MAVLINK);

        // ARM records: TimeUS, ArmState, ArmChecks, Forced, Method after the 3 header bytes.
        u.hooks.safety_options = 0x8;
        // Released first, so that the disarmed state found below must come from the disarm itself.
        hal.rcout->force_safety_off();
        EXPECT_TRUE(a.disarm(ZV_Arming::Method::CRASH, true));
        EXPECT_FALSE(a.disarm(ZV_Arming::Method::CRASH, true));
        EXPECT_EQ(hal.util->safety_switch_state(), ZV_HAL::Util::SAFETY_DISARMED) << "BRD_SAFETYOPTION 0x8";
        ASSERT_EQ(u.hooks.records.size(), 2u);
        // Arm and disarm records share these three header bytes; the byte at offset 11 tells them
        // apart.
        const std::vector<uint8_t> armed_rec = {0xA3, 0x95, 186};
        for (const auto &rec : u.hooks.records) {
            // The 18 bytes give the offsets used below: time at 3 to 10, state at 11, checks at 12
            // to 15, forced at 16, method at 17.
            ASSERT_EQ(rec.size(), 3u + 8u + 1u + 4u + 1u + 1u);
            EXPECT_TRUE(std::equal(armed_rec.begin(), armed_rec.end(), rec.begin()));
        }
        const std::vector<uint8_t> &arm_rec = u.hooks.records[0];
        const std::vector<uint8_t> &disarm_rec = u.hooks.records[1];
        EXPECT_EQ(arm_rec[11], 1);                           // armed
        EXPECT_EQ(arm_rec[12], 1);                           // ARMING_CHECK 1, little-endian
        // Forced is 1 because the successful arm() was called without checks; disarm() was called
        // with true, so its record holds 0.
        EXPECT_EQ(arm_rec[16], 1);                           // forced
        EXPECT_EQ(arm_rec[17], 1);                           // MAVLink
        EXPECT_EQ(disarm_rec[11], 0);
        // A disarm record carries no check mask. The OR is zero only if all four bytes are.
        EXPECT_EQ(disarm_rec[12] | disarm_rec[13] | disarm_rec[14] | disarm_rec[15], 0);
        EXPECT_EQ(disarm_rec[16], 0);
        EXPECT_EQ(disarm_rec[17], 12);
        // One event for each change of state, 10 on arming and 11 on disarming, in that order;
        // refused calls leave none.
        EXPECT_EQ(u.hooks.events, (std::vector<uint8_t>{10, 11}));
        EXPECT_EQ(u.hooks.keep_logging, std::vector<bool>{true}) << "a crash keeps the log running";

        // Checks asked for but none enabled.
        u.arming.set_check(0);
        w.gcs_peer.clear();
        // The crash disarm has put the safety back on, yet this succeeds: with mask 0 the switch
        // group is off. The ground station gets a warning instead of a refusal.
        EXPECT_TRUE(a.arm(ZV_Arming::Method::RUDDER, true));
        w.run_for(200);
        seen = texts(w.gcs_peer);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].second, "Warning: Arming Checks Disabled");
    });
}

TEST(Arming, DisarmMethodDecidesWhetherTheLogKeepsRunning)
{
    struct Row {
        uint8_t method;
        bool decided;
        bool keep;
    };
    // The numbers are cast to ZV_Arming::Method; 12 is CRASH, as the record test above shows.
    // Method 50 is one the function does not decide, so its keep value is not examined.
    const Row rows[] = {{0, true, false}, {1, true, false}, {5, true, true},  {12, true, true},
                        {17, true, false}, {34, true, true}, {35, true, false}, {50, false, false},
                        {100, true, false}};
    for (const Row &r : rows) {
        // Starts as the opposite of the expected answer, so a function that reports a decision
        // without writing it fails.
        bool keep = !r.keep;
        EXPECT_EQ(ZV_Arming::method_keeps_logging(ZV_Arming::Method(r.method), keep), r.decided) << int(r.method);
        if (r.decided) {
            EXPECT_EQ(keep, r.keep) << int(r.method);
        }
    }
}

TEST(Arming, SensorsMustAgreeForTenSeconds)
{
    run_scenario([](World &w) {
        static Unit u(w);
        TestArming &a = u.arming;
        const bool both[2] = {true, true};
        const Vector3f primary(0.0f, 0.0f, -9.8f);
        // Agreement within ARMING_ACCTHRESH 0.75, a vertical difference counting half.
        const Vector3f close[2] = {primary, primary + Vector3f(0.4f, 0.0f, 1.2f)};
        // The close pair differs by 0.4 and 1.2; with the vertical part halved the length of (0.4,
        // 0, 0.6) is 0.72, inside 0.75. Unhalved it would be 1.26. Here 0.8 sideways is outside.
        const Vector3f apart[2] = {primary, primary + Vector3f(0.8f, 0.0f, 0.0f)};

        // Agreement is not accepted at once: refused at the first call and at 9.9 s, accepted at
        // 10.1 s.
        EXPECT_FALSE(a.ins_accels_consistent(2, close, both, primary));
        w.run_for(9900);
        EXPECT_FALSE(a.ins_accels_consistent(2, close, both, primary));
        w.run_for(200);
        EXPECT_TRUE(a.ins_accels_consistent(2, close, both, primary));
        // A single disagreement fails immediately, without any waiting time.
        EXPECT_FALSE(a.ins_accels_consistent(2, apart, both, primary));
        EXPECT_FALSE(a.ins_accels_consistent(2, close, both, primary)) << "the ten seconds start again";
        // A sensor not in use, or a single one, is not compared.
        const bool first_only[2] = {true, false};
        // Lets the restarted ten seconds run out, so that only a comparison with the deviating
        // sensor could make the next two calls fail.
        w.run_for(10100);
        EXPECT_TRUE(a.ins_accels_consistent(2, apart, first_only, primary));
        EXPECT_TRUE(a.ins_accels_consistent(1, apart, both, primary));

        const Vector3f gyro0;
        const Vector3f gyros_close[2] = {gyro0, Vector3f(0.08f, 0.0f, 0.0f)};
        // The two values enclose the limit: 0.08 rad/s is about 4.6 degrees per second and agrees,
        // 0.09 is about 5.2 and does not.
        const Vector3f gyros_apart[2] = {gyro0, Vector3f(0.0f, 0.0f, 0.09f)};
        // Gyros have a waiting time of their own: refused here although the accelerometers have
        // already agreed long enough.
        EXPECT_FALSE(a.ins_gyros_consistent(2, gyros_close, both, gyro0));
        w.run_for(10100);
        EXPECT_TRUE(a.ins_gyros_consistent(2, gyros_close, both, gyro0));
        EXPECT_FALSE(a.ins_gyros_consistent(2, gyros_apart, both, gyro0));
    });
}

TEST(Arming, MagneticFieldIsComparedWithTheModelAtTheLocation)
{
    struct Row {
        Vector3f error;  // mGauss, earth frame
        const char *text;  // null: passes
    };
    // North and east are each held to the threshold of 100, down to twice that. The third row
    // proves they are not combined: 90 and 90 have a length of 127 and still pass. The negative
    // errors show that the size counts and not the sign.
    const Row rows[] = {
        {Vector3f(150.0f, 0.0f, 0.0f), "PreArm: Check mag field (xy diff:150>100)"},
        {Vector3f(0.0f, -150.0f, 0.0f), "PreArm: Check mag field (xy diff:150>100)"},
        {Vector3f(90.0f, 90.0f, 150.0f), nullptr},
        {Vector3f(0.0f, 0.0f, -250.0f), "PreArm: Check mag field (z diff:250>200)"},
    };
    run_scenario([&rows](World &w) {
        static Unit u(w);
        u.arming.set_magthresh(100);
        const Location loc(475000000, 82500000, 40000, Location::AltFrame::ABSOLUTE);
        // The model comes in gauss; the errors and the threshold are in milligauss.
        const Vector3f model = ZV_Declination::get_earth_field_ga(loc) * 1000.0f;
        // Guards against an empty model, with which the rows would test nothing but the errors.
        ASSERT_GT(model.length(), 200.0f);
        // The unit yawed by 90 degrees: body x points east.
        Matrix3f body_to_ned;
        // With the unit level and facing north, body and earth axes would coincide, and a check
        // that forgot to rotate the measured field would still pass.
        body_to_ned.from_euler(0.0f, 0.0f, 1.5707964f);
        for (const Row &r : rows) {
            // The transpose takes the disturbed field from earth into body axes, the direction
            // opposite to the one the check must apply.
            const Vector3f field_body = body_to_ned.mul_transpose(model + r.error);
            w.gcs_peer.clear();
            const bool ok = u.arming.mag_field_matches_model(field_body, body_to_ned, loc, true);
            w.run_for(200);
            const auto seen = texts(w.gcs_peer);
            // The result is checked apart from the text, so a failure without a report or a report
            // without a failure is caught.
            EXPECT_EQ(ok, r.text == nullptr);
            if (r.text == nullptr) {
                EXPECT_TRUE(seen.empty());
            } else {
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].second, r.text);
            }
        }
    });
}
