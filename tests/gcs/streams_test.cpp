// Telemetry streams: SRn_ rates, REQUEST_DATA_STREAM, message intervals and the buckets.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mcu/chip.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/gcs/support/world.h"

namespace {

// Counts arrivals from from_us up to but not including to_us, so a packet on the border between
// two adjoining windows counts once.
size_t count_between(const ScriptedPeer &peer, uint32_t msgid, uint64_t from_us, uint64_t to_us)
{
    size_t n = 0;
    for (const Received *r : peer.of(msgid)) {
        n += (r->at_us >= from_us && r->at_us < to_us) ? 1 : 0;
    }
    return n;
}

// Asks system 2, component 1 for one stream. The rate is in Hz; start_stop is 1 to start and 0 to
// stop.
mavlink_request_data_stream_t data_stream(uint8_t stream, uint16_t rate, uint8_t start_stop)
{
    mavlink_request_data_stream_t r{};
    r.target_system = 2;
    r.target_component = 1;
    r.req_stream_id = stream;
    r.req_message_rate = rate;
    r.start_stop = start_stop;
    return r;
}

// Returns the latest acknowledgement of this command, or null if there is none. Acknowledgements
// of other commands are skipped.
const Received *last_ack(const ScriptedPeer &peer, uint16_t command)
{
    const Received *ret = nullptr;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_COMMAND_ACK)) {
        if (mavlink_msg_command_ack_get_command(&r->msg) == command) {
            ret = r;
        }
    }
    return ret;
}

} // namespace

TEST(GcsStreams, RequestDataStreamSetsTheRateOfOneStreamOnThatLink)
{
    run_scenario([](World &w) {
        // Lets start-up and the initial delay pass, so the window below sees the steady rate.
        w.run_for(2000);
        // SR defaults: EXTENDED_STATUS at 1 Hz.
        uint64_t t0 = w.now_us();
        w.run_for(4000);
        // 1 Hz over 4 s gives four; one more or less depends on where the window's edges fall.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us())), 4.0, 1.0);

        w.gcs_peer.send(mavlink_msg_request_data_stream_encode_status,
                        data_stream(MAV_DATA_STREAM_EXTENDED_STATUS, 5, 1));
        // Gives the new rate a second to take effect, so packets sent at the old one stay out of
        // the count.
        w.run_for(1000);
        t0 = w.now_us();
        w.run_for(4000);
        // 5 Hz over 4 s gives 20.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us())), 20.0, 2.0);
        // MEMINFO belongs to the same stream, which shows that the request changes the whole group
        // and not just one message.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_MEMINFO, t0, w.now_us())), 20.0, 2.0);
        // The rate also lands in this link's stream rate parameter.
        EXPECT_EQ(w.gcs().chan_parameters[0].streamRates[GCS_MAVLINK::STREAM_EXTENDED_STATUS].get(), 5);
        // Other links keep their own rates.
        EXPECT_NEAR(double(count_between(w.vehicle_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us())), 4.0, 1.0);

        w.gcs_peer.send(mavlink_msg_request_data_stream_encode_status,
                        data_stream(MAV_DATA_STREAM_EXTENDED_STATUS, 5, 0));
        // The stop request still carries a rate of 5; with start_stop at 0 that rate has no
        // effect.
        w.run_for(1000);
        t0 = w.now_us();
        w.run_for(3000);
        EXPECT_EQ(count_between(w.gcs_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us()), 0u);
        // The heartbeat is no stream member.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_HEARTBEAT, t0, w.now_us())), 3.0, 1.0);
    });
}

// The message id and the interval are floats because a COMMAND_LONG carries its parameters that
// way. NaN, fractions and huge numbers can therefore arrive and have to be converted or refused.
struct IntervalCase {
    float msgid;
    float interval_us;
    MAV_RESULT result;
    uint16_t interval_ms;  // SYS_STATUS afterwards (0: not scheduled)
};

class GcsSetMessageInterval : public testing::TestWithParam<IntervalCase> {};

TEST_P(GcsSetMessageInterval, ConvertsTheRequestAndAnswers)
{
    const IntervalCase c = GetParam();
    run_scenario([c](World &w) {
        // A short wait is enough here: acknowledgements are direct replies and aren't held back in
        // the first second.
        w.run_for(100);
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_SET_MESSAGE_INTERVAL, 2, c.msgid, c.interval_us));
        w.run_for(200);
        const Received *ack = last_ack(w.gcs_peer, MAV_CMD_SET_MESSAGE_INTERVAL);
        // Stops the test if there was no answer, as the pointer is used next.
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(mavlink_msg_command_ack_get_result(&ack->msg), c.result);
        uint16_t interval = 0;
        // A message counts as scheduled only if the lookup succeeds and gives a nonzero interval;
        // both other outcomes are shown as 0 in the table.
        const bool scheduled = w.link(0).get_zv_message_interval(MSG_SYS_STATUS, interval) && interval != 0;
        EXPECT_EQ(scheduled ? interval : 0, c.interval_ms);
    });
}

// Microseconds become milliseconds and are then held between 25 and 60,000. The lower limit lies
// just above the 20 ms of a 50 Hz loop, so 500 us becomes 1 ms and then 25. Only -1 stops the
// message: -1e12 saturates to another negative number and ends at the lower limit. The denied rows
// leave SYS_STATUS at the 1,000 ms of its stream.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsSetMessageInterval,
    testing::Values(IntervalCase{1, 200000, MAV_RESULT_ACCEPTED, 200},       // 5 Hz
                    IntervalCase{1, -1, MAV_RESULT_ACCEPTED, 0},             // stop
                    IntervalCase{1, 0, MAV_RESULT_ACCEPTED, 1000},           // back to its stream
                    IntervalCase{1, 500, MAV_RESULT_ACCEPTED, 25},           // 1 ms, then the loop limit
                    IntervalCase{1, 10000, MAV_RESULT_ACCEPTED, 25},         // 10 ms at a 50 Hz loop
                    IntervalCase{1, 1e12f, MAV_RESULT_ACCEPTED, 60000},      // saturates, then capped
                    IntervalCase{1, -1e12f, MAV_RESULT_ACCEPTED, 25},        // saturates: a negative
                    IntervalCase{1, NAN, MAV_RESULT_DENIED, 1000},           // no integer value
                    IntervalCase{NAN, 200000, MAV_RESULT_DENIED, 1000},
                    IntervalCase{1e12f, 200000, MAV_RESULT_DENIED, 1000},    // no such message
                    IntervalCase{-5, 200000, MAV_RESULT_DENIED, 1000}));

TEST(GcsStreams, BucketsShareIntervalsAndFreeThemselves)
{
    run_scenario([](World &w) {
        w.run_for(100);
        // The link is called directly, so intervals can be set that the command's own conversion
        // would change first.
        GCS_MAVLINK &link = w.link(1);
        uint16_t interval = 0;

        // The parameter stream's interval has its own bounds.
        EXPECT_TRUE(link.set_zv_message_interval(MSG_NEXT_PARAM, 0));
        ASSERT_TRUE(link.get_zv_message_interval(MSG_NEXT_PARAM, interval));
        // For this entry 0 doesn't mean removal: it is raised to the lower bound of 100 ms, just
        // as 5,000 is cut to 1,000 below.
        EXPECT_EQ(interval, 100);
        EXPECT_TRUE(link.set_zv_message_interval(MSG_NEXT_PARAM, 5000));
        ASSERT_TRUE(link.get_zv_message_interval(MSG_NEXT_PARAM, interval));
        EXPECT_EQ(interval, 1000);

        // Every stream member starts in the one 1,000 ms bucket; ten intervals then fill the
        // ten buckets.
        const zv_message ids[] = {MSG_SYS_STATUS, MSG_MEMINFO, MSG_POWER_STATUS, MSG_HWSTATUS, MSG_SYSTEM_TIME,
                                  MSG_EXTENDED_SYS_STATE, MSG_MISSION_ITEM_REACHED, MSG_ATTITUDE, MSG_AHRS,
                                  MSG_VIBRATION, MSG_RPM};
        // Takes all eleven out of their buckets, so the intervals set next don't depend on where
        // the messages started. On this call 0 removes a message; it doesn't return it to its
        // stream.
        for (const zv_message id : ids) {
            link.set_zv_message_interval(id, 0);
        }
        // Intervals of 100, 200 and so on up to 1,000 ms, one message in each.
        for (uint8_t i = 0; i < 10; i++) {
            ASSERT_TRUE(link.set_zv_message_interval(ids[i], uint16_t(100 * (i + 1))));
        }
        // An eleventh interval joins the bucket nearest to it.
        ASSERT_TRUE(link.set_zv_message_interval(ids[10], 620));
        ASSERT_TRUE(link.get_zv_message_interval(ids[10], interval));
        // 620 is 20 away from 600 and 80 away from 700. The message takes on its bucket's
        // interval, so 600 is read back and not the 620 that was asked for.
        EXPECT_EQ(interval, 600);

        // Removing a bucket's last member frees it for a new interval.
        EXPECT_TRUE(link.set_zv_message_interval(ids[0], 0));
        // The message was alone in the 100 ms bucket, so that bucket is empty now.
        EXPECT_FALSE(link.get_zv_message_interval(ids[0], interval));
        ASSERT_TRUE(link.set_zv_message_interval(ids[0], 1234));
        ASSERT_TRUE(link.get_zv_message_interval(ids[0], interval));
        // The exact value shows that a bucket was free. With all ten still taken the message would
        // have joined the nearest, at 1,000 ms.
        EXPECT_EQ(interval, 1234);
    });
}

TEST(GcsStreams, ParameterDownloadSlowsTheStreamsFourTimes)
{
    run_scenario([](World &w) {
        w.gcs_peer.send(mavlink_msg_request_data_stream_encode_status,
                        data_stream(MAV_DATA_STREAM_EXTENDED_STATUS, 10, 1));
        w.run_for(1000);
        uint64_t t0 = w.now_us();
        w.run_for(1000);
        // The reference before the download: 10 Hz over one second.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us())), 10.0, 1.0);

        // Slow the download itself so that it lasts: one parameter a second.
        w.gcs_peer.send(mavlink_msg_request_data_stream_encode_status, data_stream(MAV_DATA_STREAM_ALL, 0, 1));
        // The request just sent turns the streams off, so other telemetry doesn't compete for the
        // link. It has to be handled before the two intervals are set, or it would undo the second
        // one.
        w.run_for(200);
        w.link(0).set_zv_message_interval(MSG_NEXT_PARAM, 1000);
        // Puts SYS_STATUS back at the 10 Hz measured above, as the only message whose slowing is
        // counted.
        w.link(0).set_zv_message_interval(MSG_SYS_STATUS, 100);
        mavlink_param_request_list_t list{2, 1};
        w.gcs_peer.send(mavlink_msg_param_request_list_encode_status, list);
        // Lets the download begin before the counting starts. With more than forty parameters at
        // one a second it outlasts the window.
        w.run_for(500);
        t0 = w.now_us();
        w.run_for(2000);
        // Four times 100 ms is 400 ms, which fits five times into 2 s.
        EXPECT_NEAR(double(count_between(w.gcs_peer, MAVLINK_MSG_ID_SYS_STATUS, t0, w.now_us())), 5.0, 1.0);
    });
}

TEST(GcsStreams, MessagesWithoutASenderAreReportedByTheirInternalNumber)
{
    run_scenario([](World &w) {
        // Nothing but direct replies goes out in the first second (telemetry delay 0).
        w.run_for(1100);
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_REQUEST_MESSAGE, 2, MAVLINK_MSG_ID_WIND));
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_REQUEST_MESSAGE, 2, MAVLINK_MSG_ID_AUTOPILOT_VERSION));
        w.run_for(300);
        const auto acks = w.gcs_peer.of(MAVLINK_MSG_ID_COMMAND_ACK);
        // One acknowledgement for each request, also for the message that can't be sent: accepted
        // means that the request was understood, not that the message went out.
        ASSERT_EQ(acks.size(), 2u);
        for (const Received *ack : acks) {
            EXPECT_EQ(mavlink_msg_command_ack_get_result(&ack->msg), MAV_RESULT_ACCEPTED);
        }
        const std::vector<std::string> texts = w.gcs_peer.texts();
        // The number in the text is the internal one and not the MAVLink id of WIND, which is 168.
        // Renumbering the internal list changes this text.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Sending unknown message (36)"), texts.end());

        // The chip id is shorter than uid2: the rest of the field is zero.
        const auto versions = w.gcs_peer.of(MAVLINK_MSG_ID_AUTOPILOT_VERSION);
        ASSERT_EQ(versions.size(), 1u);
        mavlink_autopilot_version_t v;
        mavlink_msg_autopilot_version_decode(&versions[0]->msg, &v);
        uint8_t chip[12];
        mcu::chip::unique_id(chip);
        EXPECT_EQ(memcmp(v.uid2, chip, sizeof(chip)), 0);
        // uid2 has 18 bytes and the chip id 12, so the last six are checked. Leftover memory there
        // would make the id unstable.
        for (size_t i = sizeof(chip); i < sizeof(v.uid2); i++) {
            EXPECT_EQ(v.uid2[i], 0) << i;
        }
        // Tests one bit of the mask; other capabilities may be set beside it.
        EXPECT_TRUE(v.capabilities & MAV_PROTOCOL_CAPABILITY_MAVLINK2);
    });
}

namespace {
// An ESC protocol reporting into the store.
class EscReports : public ZV_ESC_Telem_Backend {
public:
    using ZV_ESC_Telem_Backend::update_rpm;
    using ZV_ESC_Telem_Backend::update_telem_data;
};
} // namespace

TEST(GcsStreams, EscTelemetryGoesOutFourEscsAMessage)
{
    run_scenario([](World &w) {
        // Declared before the reporting object, so the store is destroyed after it.
        ZV_ESC_Telem telem;
        EscReports esc;
        w.run_for(1100);
        ZV_ESC_Telem_Backend::TelemetryData d{};
        d.voltage = 12.34f;
        d.current = 4.5f;
        d.consumption_mah = 120.0f;
        d.temperature_cdeg = 3550;
        const uint16_t types = ZV_ESC_Telem_Backend::VOLTAGE | ZV_ESC_Telem_Backend::CURRENT |
                               ZV_ESC_Telem_Backend::CONSUMPTION | ZV_ESC_Telem_Backend::TEMPERATURE;
        esc.update_telem_data(0, d, types);
        // Index 5 is the sixth ESC. It falls into the second message, at position 5 - 4 = 1.
        esc.update_telem_data(5, d, types);
        // Two reports: the rate they came at carries the value on to the second.
        esc.update_rpm(5, 3000.0f);
        w.run_for(20);
        esc.update_rpm(5, 3000.0f);
        // Only the first group is asked for by name, yet the request covers the other groups as
        // well.
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_REQUEST_MESSAGE, 2, MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4));
        w.run_for(300);
        const Received *ack = last_ack(w.gcs_peer, MAV_CMD_REQUEST_MESSAGE);
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(mavlink_msg_command_ack_get_result(&ack->msg), MAV_RESULT_ACCEPTED);

        // Groups with news only: ESCs 1-4 and 5-8.
        const auto first = w.gcs_peer.of(MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4);
        const auto second = w.gcs_peer.of(MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        // No ESC of the last two groups has reported, so their messages are left out and not sent
        // full of zeros.
        EXPECT_EQ(w.gcs_peer.count(MAVLINK_MSG_ID_ESC_TELEMETRY_9_TO_12), 0u);
        EXPECT_EQ(w.gcs_peer.count(MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16), 0u);
        mavlink_esc_telemetry_1_to_4_t a;
        mavlink_msg_esc_telemetry_1_to_4_decode(&first[0]->msg, &a);
        // Voltage and current go out in hundredths: 12.34 V becomes 1234 and 4.5 A becomes 450.
        EXPECT_EQ(a.voltage[0], 1234);
        EXPECT_EQ(a.current[0], 450);
        EXPECT_EQ(a.totalcurrent[0], 120);
        // 3550 hundredths of a degree become 35: the message holds whole degrees and the half is
        // dropped, not rounded up.
        EXPECT_EQ(a.temperature[0], 35);
        EXPECT_EQ(a.count[0], 1);
        // The second ESC never reported. Its place in the shared message is zero.
        EXPECT_EQ(a.voltage[1], 0);
        mavlink_esc_telemetry_5_to_8_t b;
        mavlink_msg_esc_telemetry_5_to_8_decode(&second[0]->msg, &b);
        EXPECT_EQ(b.voltage[1], 1234);
        EXPECT_EQ(b.rpm[1], 3000);
        // Index 4 is in the same message as the ESC that reported, and a silent neighbour must not
        // take over its speed.
        EXPECT_EQ(b.rpm[0], 0);
    });
}

// Cell voltages in millivolts with the pack voltage in volts, and what the two arrays of the
// battery message should hold.
struct CellCase {
    const char *what;
    std::vector<uint16_t> cells;  // empty: no cell data
    float pack_volts;
    // Ten values for the main array, followed by four for the extension array.
    std::vector<uint16_t> expect;  // 14 values
};

class GcsBatteryCells : public testing::TestWithParam<CellCase> {};

TEST_P(GcsBatteryCells, FillTheFourteenCellFields)
{
    const CellCase c = GetParam();
    uint16_t v[10];
    uint16_t ext[4];
    // An empty list is passed as an explicit null pointer, because data() of an empty vector
    // needn't be null and null is what stands for "no cell data".
    GCS_MAVLINK::battery_cell_voltages(c.cells.empty() ? nullptr : c.cells.data(), uint8_t(c.cells.size()),
                                       c.pack_volts, v, ext);
    // Joins both arrays into one list, so a row can state all fourteen fields in order.
    std::vector<uint16_t> got(v, v + 10);
    got.insert(got.end(), ext, ext + 4);
    EXPECT_EQ(got, c.expect) << c.what;
}

// Marks a cell without a measurement in the main fields and in the input.
constexpr uint16_t N = UINT16_MAX;

// In the first row the pack has 12,300 mV and the cells add up to 12,000, so each of the three
// valid cells gets 100 more. A reading of 0 isn't valid, so the second row has nothing to divide
// by and stays as it is. In the third, 7,500 is below the sum of 8,000 and nothing is taken away.
// Without cell data, 70,000 mV is split into 65,534 and 4,466, as 65,535 is the marker for no
// value. Extension fields beyond the given cells are 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsBatteryCells,
    testing::Values(
        CellCase{"surplus shared over the valid cells",
                 {4000, 4000, 4000, N, N, N, N, N, N, N, N, N},
                 12.3f,
                 {4100, 4100, 4100, N, N, N, N, N, N, N, N, N, 0, 0}},
        CellCase{"no valid cell: nothing to share",
                 {0, N, N, N, N, N, N, N, N, N, N, N},
                 12.3f,
                 {0, N, N, N, N, N, N, N, N, N, N, N, 0, 0}},
        CellCase{"pack below the cell sum: cells as measured",
                 {4000, 4000, N, N, N, N, N, N, N, N, N, N},
                 7.5f,
                 {4000, 4000, N, N, N, N, N, N, N, N, N, N, 0, 0}},
        CellCase{"no cell data: the pack in pieces", {}, 70.0f, {65534, 4466, N, N, N, N, N, N, N, N, 0, 0, 0, 0}}));
