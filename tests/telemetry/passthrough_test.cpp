/*
 * Runs the S.Port passthrough telemetry against a simulated line and checks what a radio would
 * receive. Radio writes polls and byte-stuffed uplink packets into the line and decodes what comes
 * back. In the fixture, poll_for ties the two ends together: it queues a poll, moves the clock on
 * 10 ms, calls send and finally returns the decoded answers. MAVlite uplink is only queued by
 * send, so process_rx_queue has to run before its answer can be polled for. One test uses no line
 * and fetches packets directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string.h>
#include <string>
#include <vector>

#include "core/hal/UARTDriver.h"
#include "core/param/ZV_Param.h"
#include "link/telemetry/ZV_Frsky_SPort_Passthrough.h"
#include "link/telemetry/ZV_VideoTX.h"
#include "tests/telemetry/fake_uart.h"

using namespace ZV_Frsky_Encoding;

namespace {

// Half-duplex line as the radio sees it.
using Line = FakeUart;

// The radio's end: polls, sends uplink packets and decodes the unit's answers.
class Radio {
public:
    explicit Radio(Line &line) : _line(line) {}

    void poll(uint8_t sensor) { _line.to_unit.insert(_line.to_unit.end(), {SPORT_START, sensor}); }

    void uplink(const sport_packet_t &p)
    {
        // Stuffing can at most double the 8 bytes of a packet.
        uint8_t body[16];
        const size_t n = encode_sport_frame(p.frame, p.appid, p.data, body);
        poll(0x0D);
        _line.to_unit.insert(_line.to_unit.end(), body, body + n);
    }

    // Unstuffs and checks what the unit wrote since the last call.
    std::vector<sport_packet_t> answers()
    {
        std::vector<sport_packet_t> out;
        std::vector<uint8_t> raw;
        bool escaped = false;
        for (uint8_t b : _line.from_unit) {
            // The escape byte is dropped and the next one is XORed with 0x20, so 0x5E behind it is
            // read as 0x7E.
            if (b == SPORT_ESCAPE) {
                escaped = true;
                continue;
            }
            raw.push_back(escaped ? uint8_t(b ^ 0x20) : b);
            escaped = false;
            if (raw.size() == 8) {
                // The eighth byte is the checksum, chosen so that the sum with carry over all
                // eight comes to 0xFF.
                EXPECT_EQ(sum_with_carry(raw.data(), 8), 0xFF);
                sport_packet_t p{0, raw[0], uint16_t(raw[1] | (raw[2] << 8)),
                                 uint32_t(raw[3]) | (uint32_t(raw[4]) << 8) | (uint32_t(raw[5]) << 16) |
                                     (uint32_t(raw[6]) << 24)};
                out.push_back(p);
                raw.clear();
            }
        }
        EXPECT_TRUE(raw.empty());
        _line.from_unit.clear();
        return out;
    }

private:
    Line &_line;
};

ZV_Int16 format_version;
ZV_VideoTX *vtx_object;
const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP_PTR("VTX_", 2, vtx_object, ZV_VideoTX),
    ZV_ROOT_END,
};

class PassthroughTest : public ::testing::Test {
protected:
    // telem is given the address of line, which is declared before it and so is destroyed after
    // it.
    PassthroughTest() : telem(&line, ZV_Frsky_SPort_Passthrough::SensorIds{}), radio(line) {}

    void SetUp() override
    {
        vtx_object = &vtx;
        ASSERT_TRUE(telem.init());
        ZV_Frsky_State state{};
        state.num_batteries = 1;
        state.battery[0].voltage = 12.6f;
        state.battery[0].current = 5.5f;
        state.battery[0].consumed_mah = 1234;
        telem.set_state(state);
    }
    void TearDown() override { vtx_object = nullptr; }

    // Polls `sensor` every 10 ms for `ms`; returns the answers.
    std::vector<sport_packet_t> poll_for(uint8_t sensor, uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            radio.poll(sensor);
            // _now carries on from one call to the next, so the scheduler sees one continuous
            // clock within a test.
            telem.send(_now += 10);
        }
        return radio.answers();
    }

    ZV_Param params{root};
    ZV_VideoTX vtx;
    Line line;
    ZV_Frsky_SPort_Passthrough telem;
    Radio radio;
    uint32_t _now = 1000;
};

} // namespace

TEST_F(PassthroughTest, DownlinkPollsGetOnePacketEachOtherIdsNone)
{
    const auto answers = poll_for(0x1B, 10);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].frame, 0x10);
    EXPECT_TRUE(poll_for(0x22, 100).empty());
    EXPECT_TRUE(poll_for(0xFF, 100).empty());
}

TEST_F(PassthroughTest, DisabledDownlinkIdIsNotAnswered)
{
    Line other_line;
    ZV_Frsky_SPort_Passthrough::SensorIds ids;
    // A negative id switches that downlink off; 0x67 below belongs to another one, which must go
    // on answering.
    ids.downlink1 = -1;
    ZV_Frsky_SPort_Passthrough disabled(&other_line, ids);
    ASSERT_TRUE(disabled.init());
    Radio other(other_line);
    other.poll(0x34);
    disabled.send(2000);
    EXPECT_TRUE(other.answers().empty());
    other.poll(0x67);
    disabled.send(2010);
    EXPECT_EQ(other.answers().size(), 1u);
}

TEST_F(PassthroughTest, TextArrivesWholeInChunksWithItsSeverity)
{
    telem.queue_message(MAV_SEVERITY_WARNING, "Bad GPS Health");
    // every message that arrives, with its severity; the firmware text comes first
    std::vector<std::pair<std::string, uint8_t>> messages;
    std::string text;
    uint32_t previous = 0;
    for (const sport_packet_t &p : poll_for(0x1B, 4000)) {
        // Data equal to the previous text packet counts as a repeat of the same chunk, so its
        // letters are added once.
        if (p.appid != 0x5000 || p.data == previous) {
            continue;
        }
        previous = p.data;
        // A packet holds up to four 7-bit characters, the first in the top byte; zeros are
        // padding.
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char c = char((p.data >> shift) & 0x7F);
            if (c != 0) {
                text += c;
            }
        }
        // The last chunk carries the severity in the top bits of its lower three bytes. "Bad GPS
        // Health" has 14 characters, so its fourth chunk is "th" and two zeros, with severity 4
        // shown by bit 23. The check for a zero low byte also ends a text whose severity is 0.
        if ((p.data & ((1u << 23) | (1u << 15) | (1u << 7))) != 0 || (p.data & 0x7F) == 0) {
            messages.emplace_back(text, uint8_t(((p.data >> 21) & 4) | ((p.data >> 14) & 2) | ((p.data >> 7) & 1)));
            text.clear();
        }
    }
    const std::pair<std::string, uint8_t> ours{"Bad GPS Health", MAV_SEVERITY_WARNING};
    EXPECT_EQ(std::count(messages.begin(), messages.end(), ours), 1) << messages.size() << " messages";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().second, MAV_SEVERITY_INFO);
}

TEST_F(PassthroughTest, SchedulerSendsBatteryAndAttitudeAtTheirPeriods)
{
    const auto answers = poll_for(0x1B, 10000);
    size_t battery = 0, attitude = 0, gps = 0;
    for (const sport_packet_t &p : answers) {
        battery += p.appid == 0x5003;
        attitude += p.appid == 0x5006;
        gps += p.appid == 0x0800;
        if (p.appid == 0x5003) {
            // 12.6 V is 126 tenths from bit 0, and 1234 mAh starts at bit 17. The current of 55
            // tenths is stored one bit higher, as 110, which leaves bit 9 at 0.
            EXPECT_EQ(p.data, 126u | (110u << 9) | (1234u << 17));
        }
    }
    // attitude is the lightest slot, battery is held to its 500 ms minimum
    EXPECT_GT(attitude, battery * 3);
    // 10 s hold 20 periods of 500 ms, plus one for a packet sent at the start.
    EXPECT_LE(battery, 10000u / 500u + 1);
    EXPECT_GT(battery, 0u);
    EXPECT_GT(gps, 0u);
    // the GPS slots answer only the main downlink id
    for (const sport_packet_t &p : poll_for(0x34, 3000)) {
        EXPECT_NE(p.appid, 0x0800);
    }
}

TEST_F(PassthroughTest, MAVliteParameterWriteAndReadOverTheLine)
{
    ZV_Frsky_MAVlite_Message msg;
    msg.msgid = ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET;
    msg.set_float(500.0f, 0);
    msg.set_string("VTX_POWER", 4);
    sport_packet_t packets[8];
    const uint8_t n = ZV_Frsky_MAVlite_MAVliteToSPort::process(msg, packets, 8);
    for (uint8_t i = 0; i < n; i++) {
        // The encoder marks its packets with the downlink frame 0x32, while the radio sends with
        // 0x30.
        packets[i].frame = 0x30;
        radio.uplink(packets[i]);
        telem.send(_now += 10);
    }
    // send has only queued the packets: 13 payload bytes and 3 more make 4 of them. The parameter
    // is written once process_rx_queue runs.
    EXPECT_EQ(telem.rx_queue_count(), n);
    telem.process_rx_queue();
    EXPECT_EQ(vtx._power_mw.get(), 500);

    // the answer comes back in frame 0x32 packets and reassembles to PARAM_VALUE
    ZV_Frsky_MAVlite_SPortToMAVlite decoder;
    ZV_Frsky_MAVlite_Message answer;
    bool done = false;
    for (const sport_packet_t &p : poll_for(0x1B, 1000)) {
        if (p.frame == 0x32) {
            // The call stands before || so that each 0x32 packet still reaches the decoder once
            // done is true.
            done = decoder.process(answer, p) || done;
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(answer.msgid, ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_VALUE);
    float value;
    char name[17];
    ASSERT_TRUE(answer.get_float(value, 0));
    ASSERT_TRUE(answer.get_string(name, 4));
    EXPECT_EQ(value, 500.0f);
    EXPECT_STREQ(name, "VTX_POWER");
}

TEST(PassthroughExternal, FetchedPacketsAreDistinctAndUplinkIsQueued)
{
    ZV_Frsky_SPort_Passthrough telem(nullptr, ZV_Frsky_SPort_Passthrough::SensorIds{});
    ASSERT_TRUE(telem.init());
    sport_packet_t packets[32];
    uint8_t count = 0;
    ASSERT_TRUE(telem.get_telem_data(packets, count, 4, 1000));
    EXPECT_LE(count, 4);
    for (uint8_t i = 0; i < count; i++) {
        for (uint8_t j = 0; j < i; j++) {
            EXPECT_FALSE(packets[i].appid == packets[j].appid && packets[i].data == packets[j].data);
        }
    }
    // above 16: every ready slot once, the GPS slots included
    ASSERT_TRUE(telem.get_telem_data(packets, count, 32, 1100));
    size_t gps = 0;
    for (uint8_t i = 0; i < count; i++) {
        gps += packets[i].appid == 0x0800;
    }
    // Two slots send under the id 0x0800, and each is taken once.
    EXPECT_EQ(gps, 2u);

    EXPECT_TRUE(telem.set_telem_data(0x30, 0x0100, 0));
    EXPECT_TRUE(telem.set_telem_data(0x31, 0x0100, 1));
    EXPECT_FALSE(telem.set_telem_data(0x10, 0x0100, 2));
    // The refused frame 0x10 leaves no entry behind, so the count stays at two.
    EXPECT_EQ(telem.rx_queue_count(), 2);
}

TEST_F(PassthroughTest, StatusSecondBatteryAndParametersFollowTheState)
{
    // Keeps the newest data per id. Packets of 0x5007 take turns under one id, so they are also
    // sorted by the parameter id in their top byte, with the lower 24 bits as the value.
    auto collect = [&](uint32_t ms) {
        std::map<uint16_t, uint32_t> last;
        std::map<uint8_t, uint32_t> params;
        for (const sport_packet_t &p : poll_for(0x1B, ms)) {
            last[p.appid] = p.data;
            if (p.appid == 0x5007) {
                params[uint8_t(p.data >> 24)] = p.data & 0xFFFFFF;
            }
        }
        return std::make_pair(last, params);
    };
    // one battery, the vehicle still starting: no second battery, no status
    auto one = collect(6000);
    EXPECT_EQ(one.first.count(0x5008), 0u);
    EXPECT_EQ(one.first.count(0x5001), 0u);
    EXPECT_EQ(one.second.count(5), 0u);
    EXPECT_EQ(one.second.count(0), 1u) << "the very first parameter packet carries id 0";

    ZV_Frsky_State s{};
    s.initialised = true;
    s.mode = 10;
    s.armed = true;
    s.battery_failsafe = true;
    s.throttle_pct = 50;
    s.imu_temp_c = 45;
    s.num_batteries = 2;
    s.battery[0] = {12.6f, 5.5f, true, 1234, 5000, 50};
    s.battery[1] = {8.4f, 1.0f, true, 100, 2200, 90};
    s.climb_mps = -2.0f;
    s.ground_speed_mps = 5.0f;
    s.yaw_deg = 90;
    s.mav_type = 5;
    telem.set_state(s);
    auto two = collect(6000);
    // mode + 1, armed, battery failsafe and so any failsafe, throttle 31.5 -> 32, 45 degC - 19
    EXPECT_EQ(two.first[0x5001], 11u | (1u << 8) | (1u << 9) | (1u << 12) | (32u << 19) | (26u << 26));
    // The second battery has the layout of the first: 84 tenths of a volt, 10 tenths of an ampere
    // stored as 20, and 100 mAh.
    EXPECT_EQ(two.first[0x5008], 84u | (20u << 9) | (100u << 17));
    EXPECT_EQ(two.first[0x5003], 126u | (110u << 9) | (1234u << 17));
    // sinking 20 dm/s with its sign, 50 dm/s across, yaw 450 x 0.2 degrees
    EXPECT_EQ(two.first[0x5005], (40u | 0x100u) | (100u << 9) | (450u << 17));
    // The whole map is compared, so id 0 must not come up again after the first run; 5000 and 2200
    // come from the battery entries above.
    EXPECT_EQ(two.second, (std::map<uint8_t, uint32_t>{{1, 5}, {4, 5000}, {5, 2200}, {6, 1}}));
}

TEST_F(PassthroughTest, AnotherIdGetsOnlyThePacketWaitingForIt)
{
    ASSERT_TRUE(telem.queue_external_packet({0x22, 0x10, 0x0210, 42}));
    for (const sport_packet_t &p : poll_for(0x34, 50)) {
        EXPECT_NE(p.appid, 0x0210) << "a downlink id gets scheduled packets";
    }
    const auto answers = poll_for(0x22, 50);
    // Five polls bring one answer: the packet is handed out once and nothing else is sent to this
    // id.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].appid, 0x0210);
    EXPECT_EQ(answers[0].data, 42u);
}

TEST_F(PassthroughTest, AirspeedTakesTheSpeedFieldAndTakesTurnsWithTheOption)
{
    ZV_Frsky_State s{};
    s.ground_speed_mps = 5.0f;
    s.have_airspeed = true;
    s.airspeed_mps = 8.0f;
    telem.set_state(s);
    auto speeds = [&] {
        std::vector<uint32_t> out;
        for (const sport_packet_t &p : poll_for(0x1B, 3000)) {
            if (p.appid == 0x5005) {
                // The shift comes before the mask, leaving speed, yaw and the marker bit; yaw is 0
                // in this state, so an unmarked value is the speed alone.
                out.push_back(p.data >> 9 & 0xFFFFF);
            }
        }
        return out;
    };
    // 8 m/s is 80 dm/s, stored one bit higher as 160, and 5 m/s gives 100 likewise. Bit 19 here is
    // bit 28 of the packet.
    const uint32_t air = 160, ground = 100, marked = 1u << 19;
    for (uint32_t v : speeds()) {
        EXPECT_EQ(v, air) << "without the option an estimate is always used, unmarked";
    }
    telem.set_options(1);
    const std::vector<uint32_t> turns = speeds();
    // With fewer than two packets the loop below would compare nothing; four show the speeds
    // changing back and forth.
    ASSERT_GE(turns.size(), 4u);
    for (size_t i = 1; i < turns.size(); i++) {
        EXPECT_NE(turns[i], turns[i - 1]);
        EXPECT_TRUE(turns[i] == (air | marked) || turns[i] == ground) << turns[i];
    }
}
