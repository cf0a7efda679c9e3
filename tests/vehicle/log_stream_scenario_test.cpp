// A ground station streams the unit's live log: it starts the stream, acknowledges the blocks
// it receives (leaving some unanswered and asking for others again), and puts the log back
// together from the block numbers; the log reader must parse it from its FMT records alone.
#include <gtest/gtest.h>

#include <map>
#include <string.h>

#include "sensors/imu/ZV_InertialSensor.h"
#include "tests/logger/support/log_reader.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint8_t UNIT = 2;
constexpr uint8_t LOG_COMPONENT = 155;
constexpr uint32_t START_STREAMING = 0x7ffffffe;
constexpr uint32_t STOP_STREAMING = 0x7ffffffd;

void block_status(VehicleWorld &w, uint32_t seqno, uint8_t status)
{
    mavlink_remote_log_block_status_t s{};
    s.seqno = seqno;
    s.target_system = UNIT;
    s.target_component = 1;
    s.status = status;
    w.gcs.send(mavlink_msg_remote_log_block_status_encode_status, s);
}

// What the ground station saw of the stream.
struct Stream {
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    std::map<uint32_t, int> times_received;
    std::vector<uint8_t> packet_seq;
    uint32_t wrong_ids = 0;
    uint32_t wrong_targets = 0;

    // The blocks from 0 on, as long as none is missing.
    std::vector<uint8_t> log() const
    {
        std::vector<uint8_t> out;
        for (uint32_t n = 0; blocks.count(n) != 0; n++) {
            out.insert(out.end(), blocks.at(n).begin(), blocks.at(n).end());
        }
        return out;
    }
};

// Receives for ms; a block is answered on its first arrival unless drop says to leave it
// (then it must come again by itself) or nack says to ask for it again; repeats are acknowledged.
void take_blocks(VehicleWorld &w, Stream &s, size_t &seen, uint32_t ms, bool (*drop)(uint32_t),
                 bool (*nack)(uint32_t))
{
    for (uint32_t t = 0; t < ms; t += 20) {
        w.sleep_ms(20);
        const std::vector<Received> &rx = w.gcs.received;
        for (; seen < rx.size(); seen++) {
            const mavlink_message_t &m = rx[seen].msg;
            if (m.msgid != MAVLINK_MSG_ID_REMOTE_LOG_DATA_BLOCK) {
                continue;
            }
            mavlink_remote_log_data_block_t b;
            mavlink_msg_remote_log_data_block_decode(&m, &b);
            s.wrong_ids += m.sysid != UNIT || m.compid != LOG_COMPONENT;
            s.wrong_targets += b.target_system != w.gcs.sysid() || b.target_component != w.gcs.compid();
            s.packet_seq.push_back(m.seq);
            const int n = ++s.times_received[b.seqno];
            s.blocks[b.seqno].assign(b.data, b.data + sizeof(b.data));
            if (n == 1 && drop(b.seqno)) {
                continue;
            }
            block_status(w, b.seqno, n == 1 && nack(b.seqno) ? 0 : 1);
        }
    }
}

// The log up to its last whole record, parsed.
void parse(const std::vector<uint8_t> &log, logger_test::LogReader &reader)
{
    std::vector<uint8_t> bytes = log;
    std::string error;
    if (!reader.parse(bytes, error)) {
        // The stream stops at a block's end, which may cut its last record.
        const std::string cut = "record cut short at ";
        ASSERT_EQ(error.rfind(cut, 0), 0u) << error;
        bytes.resize(std::stoul(error.substr(cut.size())));
        ASSERT_TRUE(reader.parse(bytes, error)) << error;
    }
}

void start_stream(VehicleWorld &w)
{
    ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
    w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
    w.gcs.clear();
    block_status(w, START_STREAMING, 1);
}

bool never(uint32_t)
{
    return false;
}

} // namespace

TEST(LogStreamScenario, AGroundStationReassemblesTheStreamedLogThroughDropsAndResends)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_stream(w);
            Stream s;
            size_t seen = 0;
            bool (*drop)(uint32_t) = [](uint32_t n) { return n % 7 == 3; };
            bool (*nack)(uint32_t) = [](uint32_t n) { return n % 11 == 5; };
            take_blocks(w, s, seen, 3000, drop, nack);
            // A checked register of an IMU found changed, once the log's start is written.
            const ZV_HAL::Device::checkreg reg{1, 0x7c, 0x0e};
            w.vehicle().ins.hooks().write_register_change(0x00123456, reg);
            take_blocks(w, s, seen, 4700, drop, nack);
            // Blocks first sent from here on may not get their resend before the stop.
            const uint32_t last_resendable = s.blocks.empty() ? 0 : s.blocks.rbegin()->first;
            take_blocks(w, s, seen, 300, drop, nack);
            block_status(w, STOP_STREAMING, 1);
            // What was still on its way, and the resends of what was left unanswered.
            take_blocks(w, s, seen, 1000, never, never);

            ASSERT_GT(s.blocks.size(), 40u);
            EXPECT_EQ(s.wrong_ids, 0u);
            EXPECT_EQ(s.wrong_targets, 0u);
            // Every block left unanswered or asked for again came a second time.
            for (const auto &b : s.times_received) {
                if (b.first <= last_resendable && (b.first % 7 == 3 || b.first % 11 == 5)) {
                    EXPECT_GE(b.second, 2) << "block " << b.first;
                }
            }
            // The stream numbers its packets itself, one after the other.
            for (size_t i = 1; i < s.packet_seq.size(); i++) {
                ASSERT_EQ(uint8_t(s.packet_seq[i - 1] + 1), s.packet_seq[i]) << "packet " << i;
            }
            const std::vector<uint8_t> log = s.log();
            EXPECT_GE(log.size() + 200, s.blocks.size() * 200) << "a block is missing";

            logger_test::LogReader reader;
            parse(log, reader);
            ASSERT_FALSE(reader.records().empty());
            EXPECT_EQ(reader.records()[0].name, "FMT");
            EXPECT_FALSE(reader.named("PARM").empty());
            EXPECT_FALSE(reader.named("MODE").empty());
            // The stream's own figures: blocks sent, blocks asked for again, resends after silence.
            const std::vector<const logger_test::LogRecord *> dms = reader.named("DMS");
            ASSERT_FALSE(dms.empty());
            EXPECT_GT(dms.back()->num("N"), 40);
            EXPECT_GT(dms.back()->num("RT"), 0);
            EXPECT_GT(dms.back()->num("RS"), 0);
            const std::vector<const logger_test::LogRecord *> ireg = reader.named("IREG");
            ASSERT_EQ(ireg.size(), 1u);
            EXPECT_EQ(ireg[0]->num("DevID"), double(0x00123456));
            EXPECT_EQ(ireg[0]->num("Bank"), 1);
            EXPECT_EQ(ireg[0]->num("Reg"), 0x7c);
            EXPECT_EQ(ireg[0]->num("Val"), 0x0e);
            // The link's own packets kept their numbering beside the stream's.
            std::vector<uint8_t> link_seq;
            for (const Received &r : w.gcs.received) {
                if (r.msg.sysid == UNIT && r.msg.compid == 1) {
                    link_seq.push_back(r.msg.seq);
                }
            }
            ASSERT_GT(link_seq.size(), 5u);
            for (size_t i = 1; i < link_seq.size(); i++) {
                ASSERT_EQ(uint8_t(link_seq[i - 1] + 1), link_seq[i]) << "link packet " << i;
            }
        },
        "LOG_BACKEND_TYPE 2\nLOG_DISARMED 1\n");
}

// With INS_LOG_BAT_MASK 1 the log carries batches of the first IMU; decoded with their
// multipliers they give back what the still, level unit's chips measured.
TEST(LogStreamScenario, BatchSamplesDecodeToTheStillUnitsAccelerationAndRates)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_stream(w);
            Stream s;
            size_t seen = 0;
            take_blocks(w, s, seen, 6000, never, never);

            logger_test::LogReader reader;
            parse(s.log(), reader);
            const std::vector<const logger_test::LogRecord *> headers = reader.named("ISBH");
            const std::vector<const logger_test::LogRecord *> data = reader.named("ISBD");
            ASSERT_GE(headers.size(), 2u);
            ASSERT_GE(data.size(), 64u);
            const ZV_InertialSensor &ins = w.vehicle().ins;
            std::map<uint16_t, const logger_test::LogRecord *> by_batch;
            for (const logger_test::LogRecord *h : headers) {
                by_batch[uint16_t(h->num("N"))] = h;
                EXPECT_EQ(h->num("instance"), 0);
                EXPECT_EQ(h->num("smp_cnt"), 1024);
                const bool gyro = h->num("type") == 1;
                // The rate as measured at the batch's start.
                const float rate = gyro ? ins.get_gyro_raw_sample_rate_hz(0) : ins.get_accel_raw_sample_rate_hz(0);
                EXPECT_NEAR(float(h->num("smp_rate")), rate, rate * 0.01f);
            }
            // Accelerometer and gyro batches take turns.
            EXPECT_NE(headers[0]->num("type"), headers[1]->num("type"));
            size_t checked = 0;
            for (const logger_test::LogRecord *d : data) {
                const auto h = by_batch.find(uint16_t(d->num("N")));
                ASSERT_NE(h, by_batch.end()) << "ISBD before its ISBH";
                const float mul = float(int16_t(uint16_t(h->second->num("mul"))));
                ASSERT_GT(mul, 0.0f);
                const bool gyro = h->second->num("type") == 1;
                int16_t x[32], y[32], z[32];
                memcpy(x, d->raw("x").data(), sizeof(x));
                memcpy(y, d->raw("y").data(), sizeof(y));
                memcpy(z, d->raw("z").data(), sizeof(z));
                for (int j = 0; j < 32; j++) {
                    const Vector3f v = Vector3f(x[j], y[j], z[j]) / mul;
                    if (gyro) {
                        EXPECT_LT(v.length(), 0.02f) << "gyro sample " << j;
                    } else {
                        EXPECT_NEAR(v.x, 0.0f, 0.3f);
                        EXPECT_NEAR(v.y, 0.0f, 0.3f);
                        EXPECT_NEAR(v.z, -ZV_InertialSensor::GRAVITY_MSS, 0.3f);
                    }
                    checked++;
                }
            }
            EXPECT_GE(checked, 64u * 32u);
        },
        "LOG_BACKEND_TYPE 2\nLOG_DISARMED 1\nINS_LOG_BAT_MASK 1\n");
}

// On a link that signs, the stream's blocks are signed too, their timestamps running on with
// the link's own packets (never repeating one, which a station would take for a replay).
TEST(LogStreamScenario, BlocksOnASigningLinkAreSignedInTheLinksTimestampOrder)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            static const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
            constexpr uint64_t start_timestamp = 500000000000ULL;
            ASSERT_TRUE(
                w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
            // Signing is set up only with the servos disarmed, which AUTO arms.
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            mavlink_command_long_t disarm{};
            disarm.target_system = UNIT;
            disarm.target_component = 1;
            disarm.command = MAV_CMD_COMPONENT_ARM_DISARM;
            w.gcs.send(mavlink_msg_command_long_encode_status, disarm);
            ASSERT_TRUE(w.wait_for([] { return !hal.util->get_soft_armed(); }, 3000));
            mavlink_setup_signing_t setup{};
            setup.target_system = UNIT;
            setup.target_component = 1;
            setup.initial_timestamp = start_timestamp;
            memcpy(setup.secret_key, key, sizeof(key));
            w.gcs.send(mavlink_msg_setup_signing_encode_status, setup);
            w.sleep_ms(200);
            ASSERT_TRUE(gcs().chan(0)->signing_enabled());
            w.gcs.sign_with(key, start_timestamp + 100000, 0);
            start_stream(w);
            Stream s;
            size_t seen = 0;
            take_blocks(w, s, seen, 2000, never, never);

            ASSERT_GT(s.blocks.size(), 20u);
            uint64_t last = 0;
            size_t blocks = 0;
            for (const Received &r : w.gcs.received) {
                ASSERT_TRUE(r.is_signed) << "message " << r.msg.msgid;
                EXPECT_GT(r.signature_timestamp, last) << "message " << r.msg.msgid;
                last = r.signature_timestamp;
                blocks += r.msg.msgid == MAVLINK_MSG_ID_REMOTE_LOG_DATA_BLOCK;
            }
            EXPECT_GT(blocks, 20u);
        },
        "LOG_BACKEND_TYPE 2\nLOG_DISARMED 1\n");
}
