// The ground station reaching into the unit's hardware: chip registers over the buses, a
// serial port taken over through SERIAL_CONTROL, and repeated servo and relay commands, each
// read back from the models on the simulated board.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <limits>

#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "platform/board/hwdef.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/peripherals/ZV_Relay.h"
#include "sensors/gps/ZV_GPS.h"
#include "tests/gcs/support/peer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

// Each test schedules MAVLink messages and sampling callbacks on the simulated world's clock, runs
// the unit to the end with run_unit, and then checks the recorded replies and samples. Messages go
// out through a ScriptedPeer, which also keeps what the unit sends back. The results are compared
// with the board's models: chip registers, servo pulses, relay edges, receiver output and bytes on
// a serial port. Peers, callbacks and watchers have to be in place before run_unit, and the locals
// they refer to must live until it returns.
extern const ZV_HAL::HAL &hal;
namespace chips = zavik::chips;

namespace {

// The command and device operation helpers below address their messages to this system id.
constexpr uint8_t UNIT_SYSID = 2;

// The duration has to reach past the last scheduled send or sample of a test, since the checks
// rely on all of them having run.
ScenarioSettings settings(double duration_s)
{
    return scenario::unit_settings("circle:300,100,20", duration_s);
}

// The packet is captured by value, so callers may pass a temporary or change their copy
// afterwards. The peer is captured by reference and must outlive the run. Packet is deduced from
// both the encoder and the data, so a mismatched pair does not compile.
template <typename Packet>
void send_at(Scenario &s, ScriptedPeer &gcs, double t_s,
             uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const Packet *),
             const Packet &packet)
{
    s.world().at(t_s, [&gcs, encode, packet] { gcs.send(encode, packet); });
}

// Parameters 5 to 7 stay zero from the value initialisation. The order of the parameters depends
// on the command: a servo repeat takes output, pulse, count and period, a relay repeat takes relay
// number, count and period.
mavlink_command_long_t command(uint16_t id, float p1, float p2, float p3 = 0, float p4 = 0)
{
    mavlink_command_long_t c{};
    c.command = id;
    c.target_system = UNIT_SYSID;
    c.target_component = 1;
    c.param1 = p1;
    c.param2 = p2;
    c.param3 = p3;
    c.param4 = p4;
    return c;
}

// An I2C chip is picked by bus and address with an empty name, an SPI device by its name with bus
// and address left at 0.
mavlink_device_op_read_t read_request(uint32_t id, uint8_t bustype, uint8_t bus, uint8_t address,
                                      const char *name, uint8_t reg, uint8_t count)
{
    mavlink_device_op_read_t r{};
    r.target_system = UNIT_SYSID;
    r.target_component = 1;
    r.request_id = id;
    r.bustype = bustype;
    r.bus = bus;
    r.address = address;
    // strncpy fills the rest of the field with zeros but adds no terminator to a name that fills
    // it completely. The names used here are far shorter.
    strncpy(r.busname, name, sizeof(r.busname));
    r.regstart = reg;
    r.count = count;
    return r;
}

// Decodes the recorded messages of one id in the order the peer holds them, which lets a test
// match replies to requests by index when the requests were sent apart in time.
template <typename Reply, typename Decode>
std::vector<Reply> replies(const ScriptedPeer &gcs, uint32_t msgid, Decode decode)
{
    std::vector<Reply> out;
    for (const Received *r : gcs.of(msgid)) {
        Reply p;
        decode(&r->msg, &p);
        out.push_back(p);
    }
    return out;
}

// Returns the first reply with this request id, or null if there is none. The pointer goes into
// the caller's vector, so it is valid only while that vector is unchanged.
const mavlink_device_op_read_reply_t *read_reply(const std::vector<mavlink_device_op_read_reply_t> &all, uint32_t id)
{
    for (const auto &r : all) {
        if (r.request_id == id) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// Every request has its own id and its own time, 0.1 s apart within the reads and within the
// writes, so each reply can be tied to one request.
TEST(GroundStationHardware, DeviceOperationsReadAndWriteTheChipsOnTheBuses)
{
    Scenario s(settings(6));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    // The compass on I2C bus 0 and the barometer on its SPI device, by their identity registers.
    send_at(s, gcs, 3.0, mavlink_msg_device_op_read_encode_status,
            read_request(1, 0, 0, chips::LIS3MDL::I2C_ADDRESS, "", chips::LIS3MDL::REG_WHO_AM_I, 1));
    send_at(s, gcs, 3.1, mavlink_msg_device_op_read_encode_status,
            read_request(2, 1, 0, 0, "bmp280", chips::BMP280::REG_ID, 1));
    // The errors: a bus type that does not exist, a count beyond the data field, no chip there.
    send_at(s, gcs, 3.2, mavlink_msg_device_op_read_encode_status, read_request(3, 2, 0, 0, "", 0, 1));
    // The data field of a reply holds 128 bytes, so 129 is the smallest count that does not fit.
    send_at(s, gcs, 3.3, mavlink_msg_device_op_read_encode_status,
            read_request(4, 0, 0, chips::LIS3MDL::I2C_ADDRESS, "", 0, 129));
    // The bus exists but no chip sits at this address, so the failure comes from the transfer
    // itself: result 4. The next request fails earlier, at finding a device of that name: result
    // 2.
    send_at(s, gcs, 3.4, mavlink_msg_device_op_read_encode_status, read_request(5, 0, 0, 0x7A, "", 0, 1));
    send_at(s, gcs, 3.5, mavlink_msg_device_op_read_encode_status, read_request(6, 1, 0, 0, "nosuch", 0, 1));

    // Writes: two control registers of the compass, then a range that would run past register 254.
    constexpr uint8_t FREE_REG = chips::LIS3MDL::REG_CTRL4;
    // This valid write is also the template for the two refused ones, each of which changes only
    // what should make it fail and its id.
    mavlink_device_op_write_t w{};
    w.target_system = UNIT_SYSID;
    w.target_component = 1;
    w.request_id = 10;
    w.bustype = 0;
    w.bus = 0;
    w.address = chips::LIS3MDL::I2C_ADDRESS;
    w.regstart = FREE_REG;
    w.count = 2;
    w.data[0] = 0x0C;
    w.data[1] = 0xC0;
    send_at(s, gcs, 4.0, mavlink_msg_device_op_write_encode_status, w);
    mavlink_device_op_write_t past_end = w;
    past_end.request_id = 11;
    // Two bytes from register 0xFE would cover 254 and 255. The request is expected to fail as a
    // whole with result 4.
    past_end.regstart = 0xFE;
    send_at(s, gcs, 4.1, mavlink_msg_device_op_write_encode_status, past_end);
    mavlink_device_op_write_t too_many = w;
    too_many.request_id = 12;
    too_many.count = 200;
    // A first byte different from the 0x0C already written makes a partly executed write visible:
    // the register would read 0x11 at the end.
    too_many.data[0] = 0x11;
    send_at(s, gcs, 4.2, mavlink_msg_device_op_write_encode_status, too_many);
    uint8_t after_write[2] = {};
    // 4.05 s lies between the good write at 4.0 s and the first refused one at 4.1 s, so the
    // sample shows the good write alone. It reads the chip model directly and does not depend on
    // the unit's own read path.
    s.world().at(4.05, [&s, &after_write] {
        after_write[0] = s.world().compass_chip()->peek(FREE_REG);
        after_write[1] = s.world().compass_chip()->peek(FREE_REG + 1);
    });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const auto reads = replies<mavlink_device_op_read_reply_t>(gcs, MAVLINK_MSG_ID_DEVICE_OP_READ_REPLY,
                                                               mavlink_msg_device_op_read_reply_decode);
    // What a read reply has to carry. For a refused request the count is 0 and the first data byte
    // stays 0, so nothing looks like a register value.
    struct Expect {
        uint32_t id;
        uint8_t result;
        uint8_t count;
        uint8_t value;
    };
    const Expect table[] = {
        {1, 0, 1, chips::LIS3MDL::WHO_AM_I},
        {2, 0, 1, chips::BMP280::CHIP_ID},
        {3, 1, 0, 0},
        {4, 5, 0, 0},
        {5, 4, 0, 0},
        {6, 2, 0, 0},
    };
    for (const Expect &e : table) {
        // Read replies are looked up by id and not by position, so a missing one is reported with
        // its request number.
        const mavlink_device_op_read_reply_t *r = read_reply(reads, e.id);
        ASSERT_NE(r, nullptr) << "request " << e.id;
        EXPECT_EQ(r->result, e.result) << "request " << e.id;
        EXPECT_EQ(r->count, e.count) << "request " << e.id;
        EXPECT_EQ(r->data[0], e.value) << "request " << e.id;
    }

    const auto writes = replies<mavlink_device_op_write_reply_t>(gcs, MAVLINK_MSG_ID_DEVICE_OP_WRITE_REPLY,
                                                                 mavlink_msg_device_op_write_reply_decode);
    ASSERT_EQ(writes.size(), 3u);
    // Only the first reply's id is checked. The other two are matched by order, which follows from
    // the writes being sent 0.1 s apart.
    EXPECT_EQ(writes[0].request_id, 10u);
    EXPECT_EQ(writes[0].result, 0);
    EXPECT_EQ(after_write[0], 0x0C);
    EXPECT_EQ(after_write[1], 0xC0);
    EXPECT_EQ(writes[1].result, 4) << "a range past the last register";
    EXPECT_EQ(writes[2].result, 5) << "a count beyond the data field";
    EXPECT_EQ(s.world().compass_chip()->peek(FREE_REG), 0x0C) << "the refused write changed nothing";
}

namespace {

// A peer on a serial port that records what the unit sends it and answers the first run of
// 'Q's with its own text.
class PortPeer : public mcu::sim::SerialDevice {
public:
    // Sent without its terminator, and compared with exactly the count of bytes in the unit's
    // reply.
    static constexpr const char *ANSWER = "port peer here";
    // Each received byte with its arrival time in microseconds of simulated time, in order of
    // arrival. Both counting methods below work from this record after the run.
    std::vector<std::pair<uint64_t, uint8_t>> bytes;

    // The first 'Q' triggers the answer at once, without waiting for the rest of the run. The flag
    // keeps it to a single answer however many follow, and recording goes on for all bytes.
    void on_receive(const uint8_t *data, size_t n) override
    {
        for (size_t i = 0; i < n; i++) {
            bytes.push_back({zk::now_us64(), data[i]});
            if (data[i] == 'Q' && !_answered) {
                _answered = true;
                send(reinterpret_cast<const uint8_t *>(ANSWER), strlen(ANSWER));
            }
        }
    }
    // Counts the bytes of a half-open interval: from 2 s to 4 s takes in 2,000,000 us up to
    // 3,999,999 us. Neighbouring intervals therefore never count a byte twice.
    size_t count_between(double from_s, double to_s) const
    {
        size_t n = 0;
        for (const auto &b : bytes) {
            n += (b.first >= uint64_t(from_s * 1e6) && b.first < uint64_t(to_s * 1e6)) ? 1 : 0;
        }
        return n;
    }
    // Any other byte resets the run, so "QQxQ" gives 2. This tells a block written through
    // SERIAL_CONTROL from single bytes of the same value in the MAVLink stream.
    size_t longest_run(uint8_t c) const
    {
        size_t best = 0;
        size_t run = 0;
        for (const auto &b : bytes) {
            run = b.second == c ? run + 1 : 0;
            best = run > best ? run : best;
        }
        return best;
    }

private:
    bool _answered = false;
};

// Translates a board pin number, as the relay parameter uses it, into the line the simulated pads
// are watched by. A number not in the board's table gives LINE_NONE.
mcu::gpio::Line pin_line(uint8_t pin)
{
    for (const ChibiOS::hwdef::GPIOPinDef &p : ChibiOS::hwdef::gpio_pins) {
        if (p.pin_num == pin) {
            return p.line;
        }
    }
    return mcu::gpio::LINE_NONE;
}

// The argument must point to a vector of exactly this pair type, as the cast cannot check it.
// Times are stored in seconds to compare directly with the schedule.
void record_edge(void *arg, mcu::gpio::Line, bool level)
{
    static_cast<std::vector<std::pair<double, bool>> *>(arg)->push_back({double(zk::now_us64()) * 1e-6, level});
}

// The data field is left zeroed for the caller to fill, and the baud rate stays 0, which in
// MAVLink means no change. The count is passed on unchecked, so a test can ask for more than the
// field holds.
mavlink_serial_control_t serial_control(uint8_t device, uint8_t flags, uint16_t timeout_ms, uint8_t count)
{
    mavlink_serial_control_t c{};
    c.device = device;
    c.flags = flags;
    c.timeout = timeout_ms;
    c.count = count;
    return c;
}

// Replies for different ports arrive on the same link under the same message id, so they are told
// apart by the device field.
std::vector<mavlink_serial_control_t> serial_replies(const ScriptedPeer &gcs, uint8_t device)
{
    std::vector<mavlink_serial_control_t> out;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_SERIAL_CONTROL)) {
        mavlink_serial_control_t c;
        mavlink_msg_serial_control_decode(&r->msg, &c);
        if (c.device == device) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// The port is taken at 4 s and released at 6 s by a message without flags. The peer's byte record
// then shows three phases: MAVLink, only the 'Q' block, and MAVLink again.
TEST(GroundStationHardware, SerialControlTakesOverAPortAndGivesItBack)
{
    // Device 101 is serial port 1, where the PortPeer is attached. The ground station itself talks
    // on port 0, so taking this port does not cut off its own link.
    constexpr uint8_t DEVICE_SERIAL1 = 101;
    constexpr uint8_t DEVICE_GPS1 = 2;
    constexpr double TAKE_S = 4.0;
    constexpr double GIVE_BACK_S = 6.0;
    Scenario s(settings(9));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    PortPeer peer;
    s.world().attach(1, peer);

    // The second link's port, exclusively: a count above the data field writes the field only.
    mavlink_serial_control_t take = serial_control(
        DEVICE_SERIAL1, SERIAL_CONTROL_FLAG_EXCLUSIVE | SERIAL_CONTROL_FLAG_RESPOND, 100, 200);
    // The whole 70-byte field is filled while the count says 200. A write of exactly the field
    // shows as a run of 70, and reading beyond it would not give that length of 'Q's by design.
    memset(take.data, 'Q', sizeof(take.data));
    send_at(s, gcs, TAKE_S, mavlink_msg_serial_control_encode_status, take);
    // A respond request without blocking on a port with nothing to say gets no reply.
    send_at(s, gcs, 5.0, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_SERIAL1, SERIAL_CONTROL_FLAG_EXCLUSIVE | SERIAL_CONTROL_FLAG_RESPOND, 0, 0));
    send_at(s, gcs, GIVE_BACK_S, mavlink_msg_serial_control_encode_status, serial_control(DEVICE_SERIAL1, 0, 0, 0));

    // The receiver's port: with the driver held off, its bytes wait for the ground station.
    send_at(s, gcs, 6.5, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_GPS1, SERIAL_CONTROL_FLAG_EXCLUSIVE, 0, 0));
    // The driver has been held off since 6.5 s, so half a second of receiver output can gather
    // before this request reads it.
    send_at(s, gcs, 7.0, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_GPS1, SERIAL_CONTROL_FLAG_EXCLUSIVE | SERIAL_CONTROL_FLAG_RESPOND, 50, 0));
    send_at(s, gcs, 7.2, mavlink_msg_serial_control_encode_status, serial_control(DEVICE_GPS1, 0, 0, 0));
    ASSERT_EQ(scenario::run_unit(s), 0);

    EXPECT_EQ(peer.longest_run('Q'), sizeof(take.data));
    EXPECT_GT(peer.count_between(2, TAKE_S), 0u) << "the link spoke MAVLink before";
    // The 0.1 s after taking the port leaves room for bytes already on their way and for the 'Q'
    // block itself.
    EXPECT_EQ(peer.count_between(TAKE_S + 0.1, GIVE_BACK_S), 0u) << "the link stays silent while taken";
    EXPECT_GT(peer.count_between(GIVE_BACK_S + 0.1, 9), 0u) << "and speaks again once given back";

    const auto port_replies = serial_replies(gcs, DEVICE_SERIAL1);
    // Three messages went to this port, but only the first is to be answered: the second finds
    // nothing to send and the release asks for no response.
    ASSERT_EQ(port_replies.size(), 1u);
    // The flags are compared as a whole, so the request's own EXCLUSIVE and RESPOND bits must not
    // come back in the reply.
    EXPECT_EQ(port_replies[0].flags, SERIAL_CONTROL_FLAG_REPLY);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(port_replies[0].data), port_replies[0].count),
              PortPeer::ANSWER);

    const auto gps_replies = serial_replies(gcs, DEVICE_GPS1);
    // Only the request at 7.0 s carries RESPOND. Taking the port and giving it back are silent.
    ASSERT_EQ(gps_replies.size(), 1u);
    EXPECT_GT(gps_replies[0].count, 0) << "the receiver's bytes wait for the ground station";
    EXPECT_LE(gps_replies[0].count, sizeof(gps_replies[0].data));
}

TEST(GroundStationHardware, RepeatedServoAndRelayCommandsRunTheirWholeSequence)
{
    constexpr uint8_t SERVO_OUTPUT = 3;
    constexpr uint8_t RELAY_PIN = 58;
    // One repeat runs at a time: the relay's follows the servo's. Both come once the unit runs
    // its main loop.
    constexpr double SERVO_START_S = 6.0;
    constexpr double RELAY_START_S = 8.0;
    Scenario s(settings(11));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    ZV_Relay *relay = ZV::relay();
    ASSERT_NE(relay, nullptr);
    // Index 0 is relay 1, the one a command addresses with relay number 0. The other relays stay
    // without a pin, which the refused command to number 3 relies on.
    relay->params(0).function.set(ZV_Relay_Params::FUNCTION_RELAY);
    relay->params(0).pin.set(RELAY_PIN);

    // Three cycles of 500 ms at 1,800 us on a free output, four cycles of 400 ms on relay 1.
    send_at(s, gcs, SERVO_START_S, mavlink_msg_command_long_encode_status,
            command(MAV_CMD_DO_REPEAT_SERVO, SERVO_OUTPUT, 1800, 3, 0.5f));
    send_at(s, gcs, RELAY_START_S, mavlink_msg_command_long_encode_status,
            command(MAV_CMD_DO_REPEAT_RELAY, 0, 4, 0.4f));
    // A relay without a pin is refused; so is a servo whose output the pointing drives.
    send_at(s, gcs, 10.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_SET_RELAY, 3, 1));
    send_at(s, gcs, 10.1, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_REPEAT_SERVO, 1, 1800, 3, 1));

    std::vector<std::pair<double, double>> widths;
    // Samples every 5 ms, starting 0.1 s before the command so that the first change has an
    // earlier value to differ from, and ending before the relay's turn. Each callback keeps its
    // own copy of t, since the loop variable moves on.
    for (double t = 5.9; t < 7.9; t += 0.005) {
        s.world().at(t, [&widths, t] { widths.push_back({t, World::pulse_us(SERVO_OUTPUT)}); });
    }
    std::vector<std::pair<double, bool>> relay_edges;
    // The relay is watched by edges and not sampled, so its switching times are exact. Watching
    // begins before the run so that no edge is missed.
    ASSERT_TRUE(mcu::sim::watch_pad(pin_line(RELAY_PIN), record_edge, &relay_edges));
    ASSERT_EQ(scenario::run_unit(s), 0);
    // The watcher holds a pointer to the local vector, so it is removed with the same callback and
    // argument that registered it.
    mcu::sim::unwatch_pad(pin_line(RELAY_PIN), record_edge, &relay_edges);

    // The output's changes: to 1,800 and back to its trim, three times, 250 ms apart.
    std::vector<std::pair<double, double>> changes;
    for (size_t i = 1; i < widths.size(); i++) {
        if (widths[i].second != widths[i - 1].second) {
            changes.push_back(widths[i]);
        }
    }
    // Three cycles with two steps each. A change carries the time of the first sample that shows
    // it, up to 5 ms after the output moved.
    ASSERT_EQ(changes.size(), 6u);
    for (size_t i = 0; i < changes.size(); i++) {
        EXPECT_NEAR(changes[i].second, i % 2 == 0 ? 1800 : 1500, 1) << "change " << i;
        if (i > 0) {
            // Half of the 500 ms period. The tolerance of 25 ms has room for one 20 ms output step
            // at 50 Hz plus one 5 ms sampling step.
            EXPECT_NEAR(changes[i].first - changes[i - 1].first, 0.25, 0.025) << "change " << i;
        }
    }
    EXPECT_LT(changes[0].first - SERVO_START_S, 0.05) << "the first step comes with the command";

    const auto servo_acks = gcs.acks(MAV_CMD_DO_REPEAT_SERVO);
    // Acknowledgements come in sending order: the repeat on free output 3 first, then the one on
    // output 1, which the pointing drives.
    ASSERT_EQ(servo_acks.size(), 2u);
    EXPECT_EQ(servo_acks[0].result, MAV_RESULT_ACCEPTED);
    EXPECT_EQ(servo_acks[1].result, MAV_RESULT_FAILED);
    const std::vector<std::string> texts = gcs.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ServoRelayEvent: Channel 1 is already in use"), texts.end());
    const auto relay_acks = gcs.acks(MAV_CMD_DO_REPEAT_RELAY);
    ASSERT_EQ(relay_acks.size(), 1u);
    EXPECT_EQ(relay_acks[0].result, MAV_RESULT_ACCEPTED);
    const auto set_relay_acks = gcs.acks(MAV_CMD_DO_SET_RELAY);
    ASSERT_EQ(set_relay_acks.size(), 1u);
    EXPECT_EQ(set_relay_acks[0].result, MAV_RESULT_FAILED);

    // The relay: on and off four times, 200 ms apart.
    ASSERT_EQ(relay_edges.size(), 8u);
    for (size_t i = 0; i < relay_edges.size(); i++) {
        // Even edges switch on, so the relay has to be off at the start and ends off after the
        // eighth edge.
        EXPECT_EQ(relay_edges[i].second, i % 2 == 0) << "edge " << i;
        if (i > 0) {
            EXPECT_NEAR(relay_edges[i].first - relay_edges[i - 1].first, 0.2, 0.025) << "edge " << i;
        }
    }
    EXPECT_LT(relay_edges[0].first - RELAY_START_S, 0.05);
}

TEST(GroundStationHardware, APortTakenAndForgottenReturnsToItsOwner)
{
    constexpr uint8_t DEVICE_SERIAL1 = 101;
    constexpr double TAKE_S = 4.0;
    // Half a second is left free on both sides of the expected return: silence is checked from 4.1
    // s to 33.5 s, and traffic from 34.5 s to the end at 40 s.
    constexpr double LOCK_TIMEOUT_S = 30.0;
    Scenario s(settings(40));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    PortPeer peer;
    s.world().attach(1, peer);
    // The ground station takes the second link's port and is never heard of again.
    send_at(s, gcs, TAKE_S, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_SERIAL1, SERIAL_CONTROL_FLAG_EXCLUSIVE, 0, 0));
    ASSERT_EQ(scenario::run_unit(s), 0);

    EXPECT_GT(peer.count_between(2, TAKE_S), 0u);
    EXPECT_EQ(peer.count_between(TAKE_S + 0.1, TAKE_S + LOCK_TIMEOUT_S - 0.5), 0u);
    EXPECT_GT(peer.count_between(TAKE_S + LOCK_TIMEOUT_S + 0.5, 40), 0u) << "the link speaks again";
}

TEST(GroundStationHardware, ALongSerialControlWaitHoldsTheMainLoopBriefly)
{
    constexpr uint8_t DEVICE_SERIAL1 = 101;
    constexpr double ASK_S = 4.0;
    // The request's wait is far longer than the run of 8 s, so a reply at all already shows that
    // it was shortened.
    constexpr uint16_t ASKED_WAIT_MS = 60000;
    Scenario s(settings(8));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    PortPeer peer;
    s.world().attach(1, peer);
    // A wait of a minute for a port that never speaks, blocking.
    send_at(s, gcs, ASK_S, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_SERIAL1, SERIAL_CONTROL_FLAG_RESPOND | SERIAL_CONTROL_FLAG_BLOCKING,
                           ASKED_WAIT_MS, 0));
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<const Received *> replies = gcs.of(MAVLINK_MSG_ID_SERIAL_CONTROL);
    ASSERT_EQ(replies.size(), 1u);
    mavlink_serial_control_t reply;
    mavlink_msg_serial_control_decode(&replies[0]->msg, &reply);
    EXPECT_EQ(reply.count, 0);
    EXPECT_LT(double(replies[0]->at_us) * 1e-6, ASK_S + 0.5) << "the wait is cut short";
    // The reply must still carry more than 59,500 ms in its timeout field, so less than 500 ms of
    // the 60,000 asked for may have been used up.
    EXPECT_GT(reply.timeout, ASKED_WAIT_MS - 500);
    // The main loop went on: the unit's heartbeats never paused for longer than their period
    // and the hold together.
    uint64_t last_us = 0;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_HEARTBEAT)) {
        // Zero marks that no heartbeat has been seen yet, so the first one is not measured against
        // the start of the run.
        if (last_us != 0) {
            EXPECT_LT(r->at_us - last_us, 1400000u) << "at " << double(r->at_us) * 1e-6 << " s";
        }
        last_us = r->at_us;
    }
    // The loop only measures gaps between heartbeats. Without this check a link that fell silent
    // for good after the wait would pass.
    EXPECT_GT(last_us, uint64_t(7e6));
}

namespace {

// The latest heartbeat before the given time decides. Without one the result is UINT32_MAX, which
// equals none of the modes a test compares with.
uint32_t last_custom_mode(const ScriptedPeer &gcs, double before_s)
{
    uint32_t mode = UINT32_MAX;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_HEARTBEAT)) {
        if (r->at_us < uint64_t(before_s * 1e6)) {
            mode = mavlink_msg_heartbeat_get_custom_mode(&r->msg);
        }
    }
    return mode;
}

} // namespace

// Each accepted command is sampled 0.4 s later and before the next one is sent. The last sample at
// 8.5 s follows the three refused commands, so it shows whether any of them moved an output.
TEST(GroundStationHardware, SetServoTestsThePanAndTiltOutputs)
{
    constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
    constexpr uint8_t MODE_SERVO_TEST = 3;
    Scenario s(settings(9));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    // Pan to 1,700; tilt beyond its range; then outputs that are not the pointing's, and a NaN.
    send_at(s, gcs, 6.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_SET_SERVO, 1, 1700));
    send_at(s, gcs, 6.5, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_SET_SERVO, 2, 2500));
    send_at(s, gcs, 7.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_SET_SERVO, 3, 1200));
    // NaN is tried in both places: here as the output number, then as the pulse for the valid
    // output 1.
    send_at(s, gcs, 7.1, mavlink_msg_command_long_encode_status,
            command(MAV_CMD_DO_SET_SERVO, NOT_A_NUMBER, 1200));
    send_at(s, gcs, 7.2, mavlink_msg_command_long_encode_status,
            command(MAV_CMD_DO_SET_SERVO, 1, NOT_A_NUMBER));
    double pan_before = 0;
    double pan_set = 0;
    double tilt_set = 0;
    double pan_after = 0;
    double tilt_after = 0;
    double other_after = 0;
    s.world().at(5.9, [&pan_before] { pan_before = World::pulse_us(1); });
    s.world().at(6.4, [&pan_set] { pan_set = World::pulse_us(1); });
    s.world().at(6.9, [&tilt_set] { tilt_set = World::pulse_us(2); });
    s.world().at(8.5, [&] {
        pan_after = World::pulse_us(1);
        tilt_after = World::pulse_us(2);
        other_after = World::pulse_us(3);
    });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const auto a = gcs.acks(MAV_CMD_DO_SET_SERVO);
    ASSERT_EQ(a.size(), 5u);
    const uint8_t expected[] = {MAV_RESULT_ACCEPTED, MAV_RESULT_ACCEPTED, MAV_RESULT_FAILED, MAV_RESULT_FAILED,
                                MAV_RESULT_FAILED};
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].result, expected[i]) << "command " << i;
    }
    // If the pan already stood at 1,700, the next check would prove nothing about the command.
    EXPECT_NE(pan_before, 1700);
    EXPECT_NEAR(pan_set, 1700, 1);
    // SRV_Channels counts from 0 while the commands count outputs from 1, so index 1 is the tilt
    // on output 2.
    const SRV_Channel *tilt = SRV_Channels::srv_channel(1);
    ASSERT_NE(tilt, nullptr);
    EXPECT_NEAR(tilt_set, tilt->get_output_max(), 1) << "held to the output's range";
    EXPECT_NEAR(pan_after, 1700, 1) << "the refused commands moved nothing";
    EXPECT_NEAR(tilt_after, tilt_set, 1);
    EXPECT_NE(other_after, 1200);
    EXPECT_EQ(last_custom_mode(gcs, 9), MODE_SERVO_TEST) << "the unit stays in its servo test";
}

TEST(GroundStationHardware, RepeatCountsAndPeriodsOutOfRangeSaturate)
{
    constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
    constexpr uint8_t SERVO_OUTPUT = 3;
    constexpr double FIRST_S = 6.0;
    // With a step every 200 ms, changes fall at 0, 0.2 and so on up to 1.2 s after the command:
    // seven in a row's 1.3 s, or six if the last slips into the next row.
    constexpr double ROW_S = 1.3;
    // Each row replaces the one before. Periods of 400 ms step every 200 ms; a period of 0
    // steps with every output step (50 Hz); a long one saturates at 65.5 s.
    struct Row {
        // Neighbouring rows use different pulses, so a row's first step is a visible change
        // whatever level the row before left on the output.
        float pulse;
        float count;
        float period_s;
        size_t min_changes;
        size_t max_changes;
        // Longest time allowed between a row's first and last change. Two repeats without a period
        // make four steps 20 ms apart, some 60 ms in all, which fits in 0.1 s.
        double max_span_s;
        const char *what;
    };
    const Row rows[] = {
        {1700, NOT_A_NUMBER, 0.4f, 0, 0, 0, "a NaN count is none"},
        {1800, 1e9f, 0.4f, 6, 7, 1.25, "a huge count saturates, starting on the pulse"},
        {1900, -1, 0.4f, 6, 7, 1.25, "a negative count repeats without end"},
        {1700, 2, NOT_A_NUMBER, 4, 4, 0.1, "a NaN period is none"},
        {1800, 2, -1, 4, 4, 0.1, "a negative period is none"},
        {1900, 1, 1e6f, 1, 1, 0, "a huge period saturates"},
    };
    constexpr size_t ROWS = sizeof(rows) / sizeof(rows[0]);
    // Six rows of 1.3 s from 6 s end at 13.8 s, and the half second after that keeps the last
    // samples inside the run.
    Scenario s(settings(FIRST_S + ROWS * ROW_S + 0.5));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    ZV_Relay *relay = ZV::relay();
    ASSERT_NE(relay, nullptr);
    relay->params(0).function.set(ZV_Relay_Params::FUNCTION_RELAY);
    // Relay 0 gets a working pin so that a bad number taken for 0 would be accepted and really
    // switch it, instead of failing for lack of a pin.
    relay->params(0).pin.set(58);
    for (size_t i = 0; i < ROWS; i++) {
        send_at(s, gcs, FIRST_S + double(i) * ROW_S, mavlink_msg_command_long_encode_status,
                command(MAV_CMD_DO_REPEAT_SERVO, SERVO_OUTPUT, rows[i].pulse, rows[i].count, rows[i].period_s));
    }
    // A negative or NaN relay number is no relay at all, not the first one.
    send_at(s, gcs, 5.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_REPEAT_RELAY, -1, 2, 0.2f));
    send_at(s, gcs, 5.2, mavlink_msg_command_long_encode_status, command(MAV_CMD_DO_SET_RELAY, NOT_A_NUMBER, 1));
    std::vector<std::pair<double, double>> widths;
    for (double t = FIRST_S - 0.1; t < FIRST_S + ROWS * ROW_S; t += 0.005) {
        s.world().at(t, [&widths, t] { widths.push_back({t, World::pulse_us(SERVO_OUTPUT)}); });
    }
    bool relay_on = false;
    // Read after both relay commands, at 5.0 s and 5.2 s, and before the servo rows begin.
    s.world().at(5.5, [&relay_on, relay] { relay_on = relay->get(0); });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const auto servo_acks = gcs.acks(MAV_CMD_DO_REPEAT_SERVO);
    ASSERT_EQ(servo_acks.size(), ROWS);
    for (size_t i = 0; i < ROWS; i++) {
        SCOPED_TRACE(rows[i].what);
        // Odd counts and periods are accepted and limited, not refused. Even the NaN count is
        // acknowledged, though it moves nothing.
        EXPECT_EQ(servo_acks[i].result, MAV_RESULT_ACCEPTED);
        const double from = FIRST_S + double(i) * ROW_S;
        std::vector<std::pair<double, double>> changes;
        for (size_t k = 1; k < widths.size(); k++) {
            // A change belongs to the row in whose window its sample falls, with the start
            // included and the end left to the next row.
            if (widths[k].first >= from && widths[k].first < from + ROW_S && widths[k].second != widths[k - 1].second) {
                changes.push_back(widths[k]);
            }
        }
        EXPECT_GE(changes.size(), rows[i].min_changes);
        EXPECT_LE(changes.size(), rows[i].max_changes);
        // The row with the NaN count has no changes, so there is no first step to look at.
        if (!changes.empty()) {
            EXPECT_NEAR(changes[0].second, rows[i].pulse, 1) << "the first step goes to the pulse";
            EXPECT_LT(changes[0].first - from, 0.05);
            EXPECT_LE(changes.back().first - changes[0].first, rows[i].max_span_s);
        }
    }
    for (uint16_t id : {uint16_t(MAV_CMD_DO_REPEAT_RELAY), uint16_t(MAV_CMD_DO_SET_RELAY)}) {
        const auto a = gcs.acks(id);
        ASSERT_EQ(a.size(), 1u) << id;
        EXPECT_EQ(a[0].result, MAV_RESULT_FAILED) << id;
    }
    EXPECT_FALSE(relay_on);
}

TEST(GroundStationHardware, SerialControlReadsTheReceiverAndGivesTheDriverItsPortBack)
{
    constexpr uint8_t DEVICE_GPS1 = 2;
    constexpr uint8_t DEVICE_SHELL = 10;
    // The receiver has its fix after some 16 s.
    constexpr double TAKE_S = 20.0;
    constexpr double READ_S = 21.0;
    constexpr double GIVE_BACK_S = 21.2;
    constexpr double SHELL_S = 21.5;
    Scenario s(settings(25));
    ScriptedPeer gcs(255, 190);
    s.world().attach(0, gcs);
    // The receiver's output from before the port is taken until it is given back.
    std::vector<uint8_t> sent;
    // Recording starts 0.2 s before the port is taken, so bytes that were already waiting at that
    // moment are in the record too.
    s.world().at(TAKE_S - 0.2, [&s] { s.world().gps()->record_output(true); });
    s.world().at(GIVE_BACK_S, [&s, &sent] { sent = s.world().gps()->recorded_output(); });
    send_at(s, gcs, TAKE_S, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_GPS1, SERIAL_CONTROL_FLAG_EXCLUSIVE, 0, 0));
    send_at(s, gcs, READ_S, mavlink_msg_serial_control_encode_status,
            serial_control(DEVICE_GPS1, SERIAL_CONTROL_FLAG_EXCLUSIVE | SERIAL_CONTROL_FLAG_RESPOND, 50, 0));
    send_at(s, gcs, GIVE_BACK_S, mavlink_msg_serial_control_encode_status, serial_control(DEVICE_GPS1, 0, 0, 0));
    // Bytes for a shell that does not exist: nothing answers and nothing runs.
    mavlink_serial_control_t shell = serial_control(
        DEVICE_SHELL, SERIAL_CONTROL_FLAG_EXCLUSIVE | SERIAL_CONTROL_FLAG_RESPOND, 20, 7);
    // Seven bytes, matching the count, without the terminator.
    memcpy(shell.data, "reboot\n", 7);
    send_at(s, gcs, SHELL_S, mavlink_msg_serial_control_encode_status, shell);

    uint8_t before_status = 0;
    // Taken just before the port is, to establish that the driver had a fix to lose. Otherwise the
    // checks after the return would say little.
    s.world().at(TAKE_S - 0.1, [&before_status] { before_status = uint8_t(ZV_GPS::get_singleton()->status(0)); });
    uint32_t held_ms[2] = {};
    uint32_t back_ms = 0;
    uint8_t back_status = 0;
    s.world().at(TAKE_S + 0.1, [&held_ms] { held_ms[0] = ZV_GPS::get_singleton()->last_message_time_ms(0); });
    // Together with the sample at 20.1 s this spans almost the whole hold. Equal message times
    // mean that the driver parsed nothing in between, not even after the read at 21.0 s.
    s.world().at(GIVE_BACK_S - 0.05, [&held_ms] { held_ms[1] = ZV_GPS::get_singleton()->last_message_time_ms(0); });
    // Some 3.6 s after the port is given back, which leaves the driver time to pick up the stream
    // and report its fix again.
    s.world().at(24.8, [&back_ms, &back_status] {
        back_ms = ZV_GPS::get_singleton()->last_message_time_ms(0);
        back_status = uint8_t(ZV_GPS::get_singleton()->status(0));
    });
    ASSERT_EQ(scenario::run_unit(s), 0);

    ASSERT_GE(before_status, uint8_t(ZV_GPS::GPS_OK_FIX_3D));
    const auto gps_replies = serial_replies(gcs, DEVICE_GPS1);
    ASSERT_EQ(gps_replies.size(), 1u);
    const mavlink_serial_control_t &reply = gps_replies[0];
    ASSERT_EQ(reply.count, sizeof(reply.data)) << "a full field waited while the driver was held off";
    // The search wants all bytes of the reply as one unbroken stretch, so a lost, repeated or
    // reordered byte makes it fail.
    EXPECT_NE(std::search(sent.begin(), sent.end(), reply.data, reply.data + reply.count), sent.end())
        << "the reply carries the receiver's own bytes, in order";
    EXPECT_EQ(held_ms[0], held_ms[1]) << "the driver read nothing while the port was taken";
    EXPECT_GT(back_ms, uint32_t(GIVE_BACK_S * 1000)) << "the driver reads its port again";
    EXPECT_GE(back_status, uint8_t(ZV_GPS::GPS_OK_FIX_3D));

    EXPECT_TRUE(serial_replies(gcs, DEVICE_SHELL).empty());
    size_t heartbeats_after = 0;
    for (const Received *r : gcs.of(MAVLINK_MSG_ID_HEARTBEAT)) {
        // Counts from 0.1 s after the shell request. Had the exclusive flag taken the ground
        // station's own link, its heartbeats would have stopped there.
        heartbeats_after += r->at_us > uint64_t((SHELL_S + 0.1) * 1e6) ? 1 : 0;
    }
    EXPECT_GT(heartbeats_after, 0u) << "the link was not taken for it";
}

// Both stations send the same disarm command over separate links, and only their system ids, 200
// and 255, and the time differ. The foreign one goes first, while the outputs are still armed, so
// its refusal can be seen in the armed state.
TEST(GroundStationHardware, OnlyTheOwnGroundStationDisarmsTheOutputs)
{
    Scenario s(settings(8));
    ScriptedPeer other(200, 190);
    s.world().attach(0, other);
    ScriptedPeer own(255, 190);
    s.world().attach(1, own);
    send_at(s, other, 6.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_COMPONENT_ARM_DISARM, 0, 0));
    send_at(s, own, 7.0, mavlink_msg_command_long_encode_status, command(MAV_CMD_COMPONENT_ARM_DISARM, 0, 0));
    // Both flags start opposite to what is expected, so a sample that never ran would fail the
    // test instead of passing unnoticed.
    bool armed_after_other = false;
    bool armed_after_own = true;
    s.world().at(6.5, [&armed_after_other] { armed_after_other = hal.util->get_soft_armed(); });
    s.world().at(7.5, [&armed_after_own] { armed_after_own = hal.util->get_soft_armed(); });
    ASSERT_EQ(scenario::run_unit(s), 0);

    const auto refused = other.acks(MAV_CMD_COMPONENT_ARM_DISARM);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].result, MAV_RESULT_DENIED);
    EXPECT_TRUE(armed_after_other);
    const auto taken = own.acks(MAV_CMD_COMPONENT_ARM_DISARM);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].result, MAV_RESULT_ACCEPTED);
    EXPECT_FALSE(armed_after_own);
}
