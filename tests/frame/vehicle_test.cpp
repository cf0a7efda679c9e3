// The vehicle frame and the board configuration's error loop, as a ground station on the USB
// port sees them, on the board in lock-step kernel time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/frame/ZV_BoardConfig.h"
#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "tests/frame/vehicle_world.h"

namespace {

constexpr uint64_t MS = 1000;

size_t count_in(const std::vector<uint8_t> &raw, const std::string &text)
{
    const std::string all(raw.begin(), raw.end());
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        n++;
    }
    return n;
}

std::vector<uint64_t> times_in(const ScriptedPeer &peer, uint32_t msgid, uint64_t from_us, uint64_t to_us)
{
    std::vector<uint64_t> times;
    for (const Received *r : peer.of(msgid)) {
        if (r->at_us >= from_us && r->at_us <= to_us) {
            times.push_back(r->at_us);
        }
    }
    return times;
}

// A 4 ms delay runs no callback; a 1,000 ms delay sends one HEARTBEAT, the start-up text, and
// keeps answering the ground station.
TEST(VehicleFrame, StartUpDelayKeepsTheLinkServiced)
{
    VehicleScenario s;
    s.duration_us = 8000 * MS;
    s.on_init = [] {
        sleep_until_ms(6000);
        hal.scheduler->delay(4);
        hal.scheduler->delay(1000);
    };
    s.script = [](ScriptedPeer &peer) {
        sleep_until_ms(6500);
        request_parameter(peer, "BRD_OPTIONS");
    };
    s.check = [](ScriptedPeer &peer) {
        EXPECT_TRUE(times_in(peer, MAVLINK_MSG_ID_HEARTBEAT, 0, 6000 * MS).empty());
        std::vector<uint64_t> heartbeats = times_in(peer, MAVLINK_MSG_ID_HEARTBEAT, 6000 * MS, 7004 * MS);
        // The card's mount attempts at start-up already ran the link's send step, so its own
        // 1 Hz heartbeat may fall due in the same pass as the callback's: one moment counts.
        heartbeats.erase(std::unique(heartbeats.begin(), heartbeats.end()), heartbeats.end());
        ASSERT_EQ(heartbeats.size(), 1u);
        EXPECT_GE(heartbeats[0], 6005 * MS) << "the 4 ms delay ran the callback";
        // SYS_STATUS is queued too, but the link sends only what keeps a connection during set-up.
        const std::vector<uint64_t> answers = param_value_times(peer, "BRD_OPTIONS");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_GT(answers[0], 6500 * MS);
        EXPECT_LT(answers[0], 7004 * MS) << "not answered during the delay";
        const std::vector<ReceivedText> texts = status_texts(peer);
        EXPECT_EQ(times_of(texts, "Initialising Zavik").size(), 1u);
        EXPECT_EQ(times_of(texts, "Zavik Ready").size(), 1u);
    };
    run_vehicle(s);
}

// Each new internal-error mask is reported once; the same error again changes nothing.
TEST(VehicleFrame, InternalErrorsAreReportedOncePerNewMask)
{
    VehicleScenario s;
    s.duration_us = 5000 * MS;
    s.script = [](ScriptedPeer &) {
        sleep_until_ms(2000);
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, 1);
        sleep_until_ms(3000);
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, 2);
        sleep_until_ms(4000);
        ZV::internalerror().error(ZV_InternalError::error_t::bad_rotation, 3);
    };
    s.check = [](ScriptedPeer &peer) {
        std::vector<std::string> reports;
        std::vector<uint64_t> at;
        for (const ReceivedText &t : status_texts(peer)) {
            if (t.text.rfind("Internal Errors", 0) == 0) {
                reports.push_back(t.text);
                at.push_back(t.at_us);
                EXPECT_EQ(t.severity, MAV_SEVERITY_CRITICAL);
            }
        }
        ASSERT_EQ(reports, (std::vector<std::string>{"Internal Errors 0x100000", "Internal Errors 0x500000"}));
        EXPECT_LT(at[0], 2100 * MS);
        EXPECT_GT(at[1], 4000 * MS);
        EXPECT_LT(at[1], 4100 * MS);
    };
    run_vehicle(s);
}

// An error raised 2 s after start-up reports at 5 s of system time and every 5 s after, cut
// to the report's size but whole up to the cut, while the ground station is still answered.
TEST(VehicleFrame, ConfigErrorRepeatsItsTextEveryFiveSecondsAndKeepsTheLinkServiced)
{
    const std::string full = "Config Error: magnetometer on bus 2 at 0x1E did not answer 100% of probes";
    const std::string cut = full.substr(0, ZV_BoardConfig::ERROR_TEXT_SIZE - 1);
    VehicleScenario s;
    s.duration_us = 16000 * MS;
    s.on_init = [] {
        sleep_until_ms(2000);
        ZV_BoardConfig::config_error("%s on bus %u at 0x%02x did not answer %u%% of probes", "magnetometer", 2u,
                                     0x1eu, 100u);
    };
    s.script = [](ScriptedPeer &peer) {
        sleep_until_ms(7000);
        request_parameter(peer, "BRD_OPTIONS");
    };
    s.check = [&](ScriptedPeer &peer) {
        const std::vector<ReceivedText> texts = status_texts(peer);
        const std::vector<uint64_t> reports = times_of(texts, cut);
        ASSERT_EQ(reports.size(), 3u) << "expected \"" << cut << "\"";
        for (size_t i = 0; i < reports.size(); i++) {
            EXPECT_GE(reports[i], (i + 1) * 5000 * MS) << i;
            EXPECT_LT(reports[i], (i + 1) * 5000 * MS + 100 * MS) << i;
        }
        for (const ReceivedText &t : texts) {
            if (t.text == cut) {
                EXPECT_EQ(t.severity, MAV_SEVERITY_CRITICAL);
            }
        }
        EXPECT_EQ(times_of(texts, "Config Error: fix problem then reboot").size(), 3u);
        EXPECT_TRUE(times_of(texts, "Zavik Ready").empty());
        EXPECT_EQ(count_in(peer.raw, cut), 3u) << "console reports";
        const std::vector<uint64_t> answers = param_value_times(peer, "BRD_OPTIONS");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_GT(answers[0], 7000 * MS);
        EXPECT_LT(answers[0], 7100 * MS);
    };
    run_vehicle(s);
}

// A parameter table that breaks a rule is a build defect: set-up stops before loading.
TEST(VehicleFrame, BadParameterTableStopsTheStartUp)
{
    VehicleScenario s;
    s.bad_table = true;
    s.duration_us = 3000 * MS;
    s.check = [](ScriptedPeer &peer) {
        EXPECT_EQ(count_in(peer.raw, "Init "), 1u);
        EXPECT_GE(count_in(peer.raw, "Bad parameter table"), 4u) << "the stop repeats its text";
        EXPECT_EQ(count_in(peer.raw, "Zavik Ready"), 0u);
        EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::panic), 0u);
    };
    run_vehicle(s);
}

} // namespace
