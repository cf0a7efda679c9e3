// The unit's status on the radio link: a GHST receiver decodes the unit's telemetry frames,
// and a radio on an SPort passthrough line reads and writes parameters and sends commands
// over MAVlite.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"
#include "core/param/ZV_Param.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sensors/gps/ZV_GPS.h"
#include "sim/rc/GhstReceiver.h"
#include "sim/world/Battery.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

// Tests the unit's radio telemetry from the far end of the line: a simulated peer sits on USART3,
// and what it decodes is compared with the unit's own figures, parameters and mode. The scenarios
// wait here for AUTO before they use the link. SPortRadio polls from a kernel timer event while
// the test script runs, so both share its queues under one mutex. Uplink chunks pass from
// send_message to poll, and finished messages from take_answer to receive. A peer is a local
// object, so it is detached before its scope ends, except where the run ends in a reset.
void wait_for_main_loop(VehicleWorld &w)
{
    ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
}

// SERIAL2 (USART3) carries the receiver in both scenarios.
// The analog battery monitor scaled as the pack model senses it.
constexpr const char *GHST_DEFAULTS = "SERIAL2_PROTOCOL 23\nBATT_MONITOR 4\nBATT_VOLT_MULT 11\nBATT_AMP_PERVLT 17\n";

TEST(RadioTelemetryScenario, AGhstReceiverDecodesTheUnitsFigures)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::world::Battery pack{zavik::world::BatterySettings()};
            pack.feed_adc();
            w.start_gps(-35.3632, 149.1652, 584.0);
            wait_for_main_loop(w);
            // The telemetry is set up only while the servos are disarmed.
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
            zavik::GhstReceiver rx;
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &rx);
            rx.power_on();
            const ZV_GPS &gps = *ZV_GPS::get_singleton();
            ASSERT_TRUE(w.wait_for([&] { return gps.status() >= ZV_GPS::GPS_OK_FIX_3D; }, 20000));
            w.sleep_ms(2000);
            // Frames gathered before the fix settled are dropped, so the counts below start from
            // fresh figures.
            rx.clear_telemetry();
            ASSERT_TRUE(w.wait_for(
                [&] {
                    // More than two frames of all four kinds must arrive, which shows that the
                    // unit keeps cycling through them.
                    const zavik::GhstReceiver::Telemetry t = rx.telemetry();
                    return t.battery_frames > 2 && t.gps_primary_frames > 2 && t.gps_secondary_frames > 2 &&
                           t.magbaro_frames > 2;
                },
                10000));
            const zavik::GhstReceiver::Telemetry t = rx.telemetry();
            EXPECT_EQ(t.bad_frames, 0u);

            const ZV_BattMonitor &battery = *ZV_BattMonitor::get_singleton();
            ASSERT_GT(battery.voltage(0), 10.0f);
            // The unit's figure is read a little after the frame was sent, so this and the
            // following comparisons allow for rounding and for a small change in between.
            EXPECT_NEAR(t.battery.voltage, battery.voltage(0), 0.02f);
            float amps = 0;
            ASSERT_TRUE(battery.current_amps(amps, 0));
            EXPECT_NEAR(t.battery.current_a, amps, 0.02f);
            float mah = 0;
            // Two seconds at 2 A are 4 ampere-seconds, about 1.1 mAh, which fits within the 1.5
            // mAh allowed.
            ASSERT_TRUE(battery.consumed_mah(mah, 0));
            // the charge drawn since the last battery frame, at most two seconds at 2 A
            EXPECT_NEAR(t.battery.consumed_mah, mah, 1.5f);
            EXPECT_NEAR(t.battery.board_voltage, hal.analogin->board_voltage(), 0.1f);

            const Location &loc = gps.location();
            EXPECT_NEAR(t.gps_primary.lat_e7, loc.lat, 2);
            EXPECT_NEAR(t.gps_primary.lng_e7, loc.lng, 2);
            // loc.alt is in centimetres and the integer division drops the fraction, hence the
            // tolerance of one metre.
            EXPECT_NEAR(t.gps_primary.alt_m, loc.alt / 100, 1);
            EXPECT_EQ(t.gps_secondary.num_sats, gps.num_sats());
            EXPECT_TRUE(t.gps_secondary.fix_2d);
            EXPECT_NEAR(t.gps_secondary.ground_speed_mps, gps.ground_speed(), 0.05f);

            const ZV_AHRS &ahrs = *ZV_AHRS::get_singleton();
            const float heading = degrees(Compass::get_singleton()->calculate_heading(ahrs.get_rotation_body_to_ned()));
            // The difference is wrapped so that headings on either side of north compare as close:
            // 359 against 1 gives 358, which wraps to -2.
            EXPECT_LE(fabsf(wrap_180(float(t.magbaro.heading_deg) - heading)), 2.0f);
            // The frame is expected to carry 0 for an altitude below the reference, so a negative
            // reading is compared as 0.
            EXPECT_NEAR(t.magbaro.baro_alt_m, ZV_Baro::get_singleton()->get_altitude() < 0 ? 0 : ZV_Baro::get_singleton()->get_altitude(), 1.0f);
            EXPECT_EQ(t.magbaro.flags, 3);

            // The link statistics report no telemetry mode: the frames stop.
            rx.set_rf_mode(7);
            // Half a second lets the unit take in the new link rate. Frames sent until then are
            // cleared, and the full second after that must bring none.
            w.sleep_ms(500);
            rx.clear_telemetry();
            w.sleep_ms(1000);
            const zavik::GhstReceiver::Telemetry off = rx.telemetry();
            EXPECT_EQ(off.battery_frames + off.gps_primary_frames + off.gps_secondary_frames + off.magbaro_frames, 0u);
            EXPECT_TRUE(w.gcs.saw_text("GHST: RSSI now displays normally"));
            EXPECT_TRUE(w.gcs.saw_text("GHST: Link rate 55Hz, Telemetry ON"));
            EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text("GHST: Link rate 250Hz, Telemetry OFF"); }, 6000));
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, nullptr);
        },
        GHST_DEFAULTS);
}

// The radio's side of an SPort passthrough line: it polls the unit's downlink sensor every
// 12 ms, sends queued uplink packets in place of polls, and puts together the MAVlite
// messages the unit sends down.
class SPortRadio : public mcu::sim::SerialDevice {
public:
    // The payload comes without the length, id and checksum bytes that surround it on the line.
    struct Message {
        uint8_t msgid;
        std::vector<uint8_t> payload;
    };

    // The first poll is due at once and tick then keeps rescheduling the event. The destructor
    // cancels it, or the callback would run on a destroyed object.
    SPortRadio() { zk::host::schedule(_event, zk::now_us64(), tick, this); }
    ~SPortRadio() override { zk::host::cancel(_event); }

    // A message cut into uplink packets; the length byte is the payload's unless given.
    void send_message(uint8_t msgid, const std::vector<uint8_t> &payload, int length_byte = -1)
    {
        // The stream is length, id and payload, followed by a checksum, cut into chunks of a
        // sequence byte and five stream bytes. A read request for the 13 letters of YAW_SLEW_TIME
        // makes 15 bytes plus the checksum, so the checksum opens the fourth chunk and zeros fill
        // the rest.
        std::vector<uint8_t> stream;
        stream.push_back(uint8_t(length_byte < 0 ? payload.size() : size_t(length_byte)));
        stream.push_back(msgid);
        stream.insert(stream.end(), payload.begin(), payload.end());
        uint8_t sum = 0;
        size_t pos = 0;
        // The lock is held for the whole message, so the chunks of two messages cannot mix in the
        // queue.
        std::lock_guard<std::mutex> hold(_lock);
        // The position may equal the stream's size, because that slot is where the checksum goes.
        for (uint8_t seq = 0; pos <= stream.size(); seq++) {
            uint8_t chunk[6] = {seq, 0, 0, 0, 0, 0};
            // The sequence byte is summed before the data, so a checksum that opens a chunk
            // already covers that chunk's number.
            sum = add_with_carry(sum, seq);
            for (uint8_t i = 1; i < 6 && pos <= stream.size(); i++, pos++) {
                chunk[i] = pos == stream.size() ? sum : stream[pos];
                if (pos < stream.size()) {
                    sum = add_with_carry(sum, chunk[i]);
                }
            }
            _uplink.push_back(std::vector<uint8_t>(chunk, chunk + 6));
        }
    }

    // Waits for the next message with this id; false at the time-out.
    bool receive(VehicleWorld &w, uint8_t msgid, Message &out, uint32_t timeout_ms = 3000)
    {
        return w.wait_for(
            [&] {
                std::lock_guard<std::mutex> hold(_lock);
                // Messages with another id are taken off the queue and dropped, so waiting for an
                // acknowledgement also discards a parameter value that came before it.
                while (!_messages.empty()) {
                    const Message m = _messages.front();
                    _messages.pop_front();
                    if (m.msgid == msgid) {
                        out = m;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
    }

    void on_receive(const uint8_t *data, size_t n) override
    {
        std::lock_guard<std::mutex> hold(_lock);
        for (size_t i = 0; i < n; i++) {
            uint8_t b = data[i];
            // 0x7D announces that the next byte was changed by XOR with 0x20, so 0x7D 0x5E stands
            // for 0x7E. The flag is a member because the pair may be split between two calls.
            if (b == 0x7D) {
                _escaped = true;
                continue;
            }
            if (_escaped) {
                b ^= 0x20;
                _escaped = false;
            }
            if (_answer.size() < 8) {
                _answer.push_back(b);
            }
            // An answer is parsed only when its eight bytes are there; a shorter one is thrown
            // away by the next poll.
            if (_answer.size() == 8) {
                take_answer();
            }
        }
    }

private:
    static constexpr uint8_t START = 0x7E;
    // Sensor ids with their parity bits: physical ids 13 (uplink) and 27 (downlink).
    static constexpr uint8_t UPLINK_ID = 0x0D;
    static constexpr uint8_t DOWNLINK_ID = 0x1B;
    static constexpr uint32_t POLL_INTERVAL_US = 12000;

    // Adds bytes with the carry folded back in: 0xF0 + 0x20 is 0x110, which becomes 0x11. The
    // packet checksum and the MAVlite message checksum both use it.
    static uint8_t add_with_carry(uint8_t sum, uint8_t b)
    {
        const unsigned s = unsigned(sum) + b;
        return uint8_t(s > 0xFF ? (s & 0xFF) + 1 : s);
    }

    // The scheduler takes a plain function and an argument, so the object comes in through arg.
    // The next poll is timed from the end of this one.
    static void tick(void *arg)
    {
        SPortRadio &r = *static_cast<SPortRadio *>(arg);
        r.poll();
        zk::host::schedule(r._event, zk::now_us64() + POLL_INTERVAL_US, tick, arg);
    }

    void poll()
    {
        std::vector<uint8_t> bytes{START};
        {
            std::lock_guard<std::mutex> hold(_lock);
            // Leftovers of the last answer must go before a new request, or a cut-off answer would
            // run into the next one.
            _answer.clear();
            _escaped = false;
            if (_uplink.empty()) {
                bytes.push_back(DOWNLINK_ID);
            } else {
                const std::vector<uint8_t> chunk = _uplink.front();
                _uplink.pop_front();
                // The packet is 0x30, the six chunk bytes and a checksum that brings the carry sum
                // of all eight to 0xFF, the same condition take_answer checks on the way down.
                uint8_t packet[8] = {0x30};
                memcpy(&packet[1], chunk.data(), 6);
                uint8_t sum = 0;
                for (uint8_t i = 0; i < 7; i++) {
                    sum = add_with_carry(sum, packet[i]);
                }
                packet[7] = uint8_t(0xFF - sum);
                bytes.push_back(UPLINK_ID);
                for (uint8_t b : packet) {
                    // Only the packet bytes are escaped, the checksum among them; the start byte
                    // and the sensor id go out as they are. The checksum was formed before
                    // escaping.
                    if (b == 0x7E || b == 0x7D) {
                        bytes.push_back(0x7D);
                        b ^= 0x20;
                    }
                    bytes.push_back(b);
                }
            }
        }
        // The lock is released by now, since on_receive takes the same non-recursive mutex and
        // would block if sending led straight back into it.
        send(bytes.data(), bytes.size());
    }

    // A downlink answer: frame, application id, data, checksum.
    void take_answer()
    {
        // Runs with the lock already held by on_receive, so it must not take it again.
        uint8_t sum = 0;
        for (uint8_t b : _answer) {
            sum = add_with_carry(sum, b);
        }
        if (sum != 0xFF || _answer[0] != 0x32) {
            return;
        }
        const uint8_t *chunk = &_answer[1];
        const uint8_t seq = chunk[0] & 0x3F;
        // Sequence 0 starts a message at any time and discards an unfinished one.
        if (seq == 0) {
            _stream.clear();
            _sum = 0;
            _expect = 0;
        } else if (seq != _expect) {
            // 0xFF can never equal a six-bit sequence number, so after a gap the chunks are
            // ignored until the next sequence 0.
            _expect = 0xFF;
            return;
        }
        _expect = uint8_t(seq + 1);
        _sum = add_with_carry(_sum, chunk[0]);
        for (uint8_t i = 1; i < 6; i++) {
            // A message is complete at its payload length plus two bytes. This is tested before a
            // byte is stored, so the byte after the last payload byte is taken as the checksum,
            // even when it opens the next chunk: a payload of 3 fills the five bytes of the first.
            const bool complete = !_stream.empty() && _stream.size() == size_t(_stream[0]) + 2;
            if (complete) {
                if (chunk[i] == _sum) {
                    _messages.push_back(Message{_stream[1], std::vector<uint8_t>(_stream.begin() + 2, _stream.end())});
                }
                // Whatever follows the checksum is padding, and a message whose checksum differs
                // is dropped without notice.
                _expect = 0xFF;
                return;
            }
            _stream.push_back(chunk[i]);
            _sum = add_with_carry(_sum, chunk[i]);
        }
    }

    zk::host::Event _event;
    // Guards the uplink and message queues and the parser state, which the script and the line
    // callbacks both reach.
    std::mutex _lock;
    std::deque<std::vector<uint8_t>> _uplink;
    std::vector<uint8_t> _answer;
    bool _escaped = false;
    std::vector<uint8_t> _stream;
    uint8_t _sum = 0;
    uint8_t _expect = 0xFF;
    std::deque<Message> _messages;
};

// MAVlite uses the ids of the MAVLink messages with the same names.
constexpr uint8_t PARAM_REQUEST_READ = 20;
constexpr uint8_t PARAM_VALUE = 22;
constexpr uint8_t PARAM_SET = 23;
constexpr uint8_t COMMAND_LONG = 76;
constexpr uint8_t COMMAND_ACK = 77;

// The name goes out without a terminator; its length follows from the payload's length.
std::vector<uint8_t> name_payload(const char *name)
{
    return std::vector<uint8_t>(name, name + strlen(name));
}

std::vector<uint8_t> with_float(float value, const std::vector<uint8_t> &rest)
{
    std::vector<uint8_t> p(4);
    memcpy(p.data(), &value, 4);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// The command number goes low byte first, then the parameter count, then four bytes per float.
// Command 246 with {1, 0} starts F6 00 02 and is 11 bytes long.
std::vector<uint8_t> command_payload(uint16_t cmd, const std::vector<float> &params)
{
    std::vector<uint8_t> p{uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(params.size())};
    for (float f : params) {
        uint8_t b[4];
        memcpy(b, &f, 4);
        p.insert(p.end(), b, b + 4);
    }
    return p;
}

// A payload too short for a float gives NAN, which equals no expected value, so the comparison
// fails instead of reading past the end.
float value_of(const SPortRadio::Message &m)
{
    float v = NAN;
    if (m.payload.size() >= 4) {
        memcpy(&v, m.payload.data(), 4);
    }
    return v;
}

std::string name_of(const SPortRadio::Message &m)
{
    return m.payload.size() > 4 ? std::string(m.payload.begin() + 4, m.payload.end()) : std::string();
}

// Looks the value up in the unit's own parameter table, so a test can check a write without
// relying on the radio's answer.
float param(const char *name)
{
    zv_var_type type;
    ZV_Param *vp = ZV_Param::find(name, &type);
    return vp != nullptr ? vp->cast_to_float(type) : NAN;
}

// The unit's COMMAND_ACK result for a MAVlite command; -1 without one.
int mavlite_command(VehicleWorld &w, SPortRadio &radio, uint16_t cmd, const std::vector<float> &params)
{
    radio.send_message(COMMAND_LONG, command_payload(cmd, params));
    SPortRadio::Message ack;
    // An acknowledgement needs three bytes, the command number low byte first and then the result,
    // before they may be indexed.
    if (!radio.receive(w, COMMAND_ACK, ack) || ack.payload.size() < 3) {
        return -1;
    }
    EXPECT_EQ(ack.payload[0] | ack.payload[1] << 8, cmd);
    return ack.payload[2];
}

TEST(RadioTelemetryScenario, MavliteReadsAndWritesParametersAndCommandsTheUnit)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            SPortRadio radio;
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &radio);
            wait_for_main_loop(w);
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);

            SPortRadio::Message m;
            radio.send_message(PARAM_REQUEST_READ, name_payload("YAW_SLEW_TIME"));
            ASSERT_TRUE(radio.receive(w, PARAM_VALUE, m));
            EXPECT_EQ(name_of(m), "YAW_SLEW_TIME");
            EXPECT_FLOAT_EQ(value_of(m), 2.0f);

            // A write takes and keeps the value, and the ground stations hear of it.
            w.gcs.clear();
            radio.send_message(PARAM_SET, with_float(3.5f, name_payload("YAW_SLEW_TIME")));
            ASSERT_TRUE(radio.receive(w, PARAM_VALUE, m));
            EXPECT_FLOAT_EQ(value_of(m), 3.5f);
            // The new value is checked in the table and in the vehicle's own member, so an answer
            // that merely echoes the request would not pass.
            EXPECT_FLOAT_EQ(param("YAW_SLEW_TIME"), 3.5f);
            EXPECT_FLOAT_EQ(w.vehicle().g.yaw_slew_time.get(), 3.5f);
            EXPECT_TRUE(w.wait_for([&] { return w.gcs.count(MAVLINK_MSG_ID_PARAM_VALUE) > 0; }, 2000));

            // A read-only parameter is refused, and an unknown one has no answer but a text.
            radio.send_message(PARAM_SET, with_float(9.0f, name_payload("PITCH_SLEW_TIME")));
            // A refused write is still answered with PARAM_VALUE, which carries the unchanged 3.0
            // from the defaults and not the 9.0 sent.
            ASSERT_TRUE(radio.receive(w, PARAM_VALUE, m));
            EXPECT_FLOAT_EQ(value_of(m), 3.0f);
            EXPECT_FLOAT_EQ(param("PITCH_SLEW_TIME"), 3.0f);
            EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text("Param write denied (PITCH_SLEW_TIME)"); }, 2000));
            radio.send_message(PARAM_REQUEST_READ, name_payload("NO_SUCH_PARAM"));
            EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text("Param read failed (NO_SUCH_PARAM)"); }, 2000));

            // A length byte beyond the payload's room drops the message; the next one is heard.
            radio.send_message(PARAM_SET, with_float(7.0f, name_payload("YAW_SLEW_TIME")), 40);
            // The length byte says 40 while the real payload is 4 + 13 = 17 bytes. Silence is the
            // expected outcome, so the wait is cut to one second.
            EXPECT_FALSE(radio.receive(w, PARAM_VALUE, m, 1000));
            EXPECT_FLOAT_EQ(param("YAW_SLEW_TIME"), 3.5f);
            radio.send_message(PARAM_REQUEST_READ, name_payload("YAW_SLEW_TIME"));
            ASSERT_TRUE(radio.receive(w, PARAM_VALUE, m));
            EXPECT_FLOAT_EQ(value_of(m), 3.5f);

            // Commands: what is refused while the servos are armed, and a mode change.
            ASSERT_TRUE(hal.util->get_soft_armed());
            // The results are MAV_RESULT numbers: 0 accepted, 2 denied, 3 unsupported, 4 failed.
            EXPECT_EQ(mavlite_command(w, radio, 241, {0, 0, 1}), 2);
            EXPECT_EQ(mavlite_command(w, radio, 246, {1, 0}), 4);
            w.sleep_ms(500);
            EXPECT_EQ(w.vehicle().current_mode().number(), Mode::Number::AUTO) << "the unit did not reboot";
            EXPECT_EQ(mavlite_command(w, radio, 207, {1.0f}), 3);
            EXPECT_EQ(mavlite_command(w, radio, 31000, {}), 3);
            EXPECT_EQ(mavlite_command(w, radio, 176, {77.0f}), 4);
            EXPECT_EQ(mavlite_command(w, radio, 176, {float(Mode::Number::STOP)}), 0);
            EXPECT_EQ(w.vehicle().current_mode().number(), Mode::Number::STOP);
            EXPECT_EQ(w.vehicle().last_mode_reason(), 42);

            // STOP leaves the servos disarmed: the barometer may be calibrated.
            ASSERT_FALSE(hal.util->get_soft_armed());
            w.gcs.clear();
            // The same request was denied above while the servos were armed; only the arming state
            // has changed the answer.
            EXPECT_EQ(mavlite_command(w, radio, 241, {0, 0, 1}), 0);
            EXPECT_TRUE(w.gcs.saw_text("Updating barometer calibration"));
            EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text("Barometer calibration complete"); }, 2000));
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, nullptr);
        },
        "SERIAL2_PROTOCOL 10\nPITCH_SLEW_TIME 3 @READONLY\n");
}

// Runs a world in a child process that must end in a reset of the chip.
void expect_world_resets(const std::function<void(VehicleWorld &)> &script, const char *defaults)
{
    // Buffered output would be copied into the child by fork and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        EXPECT_EQ(run_vehicle_world(script, defaults), mcu::sim::STOP_RESET) << "the unit did not reboot";
        fflush(stdout);
        // The parent cannot see the child's test results, so they travel in the exit status. _exit
        // skips the exit handlers inherited from the parent and flushes nothing, hence the flush
        // before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has not exited normally, so a crash counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed (messages above)";
}

TEST(RadioTelemetryScenario, AMavliteRebootWhileDisarmedIsAcknowledgedAndRestartsTheUnit)
{
    expect_world_resets(
        [](VehicleWorld &w) {
            SPortRadio radio;
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &radio);
            wait_for_main_loop(w);
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
            // The acknowledgement must come through before the reset, or the helper returns -1.
            // While armed, the same command is answered with 4.
            EXPECT_EQ(mavlite_command(w, radio, 246, {1, 0}), 0);
            // the run ends in the reset before this wait does
            w.sleep_ms(5000);
        },
        "SERIAL2_PROTOCOL 10\n");
}

} // namespace
