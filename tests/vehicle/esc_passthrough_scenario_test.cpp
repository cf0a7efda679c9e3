// A configuration tool on the ground station's port (serial 0, a MAVLink link): its MSP and
// 4-way bytes reach the ESC pass-through ahead of MAVLink, and through it the boot loader of
// the ESC model on output 4, over the bit-banged line on that output's pin. Each case boots a
// unit of its own in a child process.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/math/crc.h"
#include "core/servo/SRV_Channels.h"
#include "sim/esc/BootloaderEsc.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zavik::esc::BootloaderEsc;

// Counted from 1, like the SERVO4_ parameters. The mask has bit 3 for it (1 << 3 = 8), and
// hal.rcout counts from 0, hence ESC_OUTPUT - 1 further down.
constexpr uint8_t ESC_OUTPUT = 4;
// Output 4 in a timer group apart from pan and tilt, at its idle width of 1000 us.
const std::string ESC_ON_OUTPUT_4 = "SERVO_BLH_MASK 8\n"
                                    "SERVO4_FUNCTION 134\n"
                                    "SERVO4_MIN 1000\n";

enum MspCommand : uint8_t {
    MSP_API_VERSION = 1,
    MSP_FC_VARIANT = 2,
    MSP_SET_PASSTHROUGH = 245,
};

enum FourWayCommand : uint8_t {
    InterfaceTestAlive = 0x30,
    InterfaceGetName = 0x32,
    InterfaceExit = 0x34,
    DeviceReset = 0x35,
    DeviceInitFlash = 0x37,
    DevicePageErase = 0x39,
    DeviceRead = 0x3A,
    DeviceWrite = 0x3B,
    DeviceReadEEprom = 0x3D,
    DeviceWriteEEprom = 0x3E,
    DeviceVerify = 0x40,
};

constexpr uint8_t ACK_OK = 0;
constexpr uint8_t ACK_INVALID_CMD = 2;
constexpr uint8_t ACK_VERIFY_ERROR = 4;

ZV_BLHeli &blheli()
{
    return *SRV_Channels::blheli();
}

// The tool's side of the ground-station port: frames out, and each reply picked from what the
// port carried since, MAVLink the unit sent before the pass-through took over included.
class ConfigTool {
public:
    // The preset ack 0xEE differs from every ack code the tests compare with, so a reply that was
    // never filled in cannot pass as a good one.
    struct Reply {
        uint8_t command = 0;
        uint16_t address = 0;
        Bytes params;
        uint8_t ack = 0xEE;
    };

    explicit ConfigTool(VehicleWorld &w) : _w(w) {}
    // Sends every frame with its last check byte spoiled from now on.
    void spoil_frames() { _spoil = true; }

    // Sends one MSP request and returns the data of the matching reply, or nothing after the
    // timeout. The length is a single byte, so data may hold at most 255 bytes.
    std::optional<Bytes> msp(uint8_t cmd, const Bytes &data = {}, uint32_t timeout_ms = 500)
    {
        Bytes f = {'$', 'M', '<', uint8_t(data.size()), cmd};
        f.insert(f.end(), data.begin(), data.end());
        uint8_t x = 0;
        // The check byte is the XOR of length, command and data, without the three header
        // characters. For MSP_API_VERSION without data it is 0 ^ 1 = 1.
        for (size_t i = 3; i < f.size(); i++) {
            x ^= f[i];
        }
        f.push_back(x);
        std::optional<Bytes> reply;
        send_and_wait(f, timeout_ms, [&](const Bytes &raw, size_t i) {
            // Six bytes is the smallest reply: three header characters, length, command and check
            // byte. False means either no frame at this offset or one still incomplete, and the
            // offset may be offered again later.
            if (raw.size() < i + 6 || raw[i] != '$' || raw[i + 1] != 'M' || raw[i + 2] != '>' || raw[i + 4] != cmd) {
                return false;
            }
            const size_t n = raw[i + 3];
            if (raw.size() < i + 6 + n) {
                return false;
            }
            uint8_t c = 0;
            // Covers length, command and n data bytes. With n = 3 that is i + 3 to i + 7, and the
            // check byte is at i + 8.
            for (size_t k = i + 3; k < i + 5 + n; k++) {
                c ^= raw[k];
            }
            if (c != raw[i + 5 + n]) {
                return false;
            }
            reply = Bytes(raw.begin() + long(i + 5), raw.begin() + long(i + 5 + n));
            return true;
        });
        return reply;
    }

    // Sends one 4-way command and returns the reply to it, or nothing after the timeout. Replies
    // start with 0x2E and requests with 0x2F, and the command byte must match, so an answer to a
    // different command is passed over.
    std::optional<Reply> four_way(uint8_t cmd, uint16_t address, const Bytes &params, uint32_t timeout_ms = 10000)
    {
        send_and_wait(four_way_frame(cmd, address, params), timeout_ms, [&](const Bytes &raw, size_t i) {
            if (raw.size() < i + 8 || raw[i] != 0x2E || raw[i + 1] != cmd) {
                return false;
            }
            // The count is one byte and 0 stands for 256. A whole reply is n + 8 bytes: five of
            // header, n parameters, the ack and two of CRC.
            const size_t n = raw[i + 4] == 0 ? 256 : raw[i + 4];
            if (raw.size() < i + n + 8) {
                return false;
            }
            // The CRC covers header, parameters and ack, and is sent high byte first. With n = 32
            // that is 38 bytes, the ack being at i + 37 and the CRC at i + 38 and i + 39.
            const uint16_t crc = crc_xmodem(&raw[i], uint16_t(n + 6));
            if (crc != uint16_t((raw[i + n + 6] << 8) | raw[i + n + 7])) {
                return false;
            }
            _reply = Reply {raw[i + 1], uint16_t((raw[i + 2] << 8) | raw[i + 3]),
                            Bytes(raw.begin() + long(i + 5), raw.begin() + long(i + 5 + n)), raw[i + 5 + n]};
            return true;
        });
        // Swapping with an empty optional clears _reply, so a later command that times out returns
        // nothing instead of this reply.
        std::optional<Reply> r;
        r.swap(_reply);
        return r;
    }

    // params must hold 1 to 256 bytes: 256 wraps to a count of 0, which is how the protocol writes
    // it. An empty list would give the same 0 and announce 256 bytes that never follow, which is
    // why commands without an argument pass {0}.
    static Bytes four_way_frame(uint8_t cmd, uint16_t address, const Bytes &params)
    {
        Bytes f = {0x2F, cmd, uint8_t(address >> 8), uint8_t(address), uint8_t(params.size())};
        f.insert(f.end(), params.begin(), params.end());
        const uint16_t crc = crc_xmodem(f.data(), uint16_t(f.size()));
        f.push_back(uint8_t(crc >> 8));
        f.push_back(uint8_t(crc));
        return f;
    }

private:
    VehicleWorld &_w;
    std::optional<Reply> _reply;
    bool _spoil = false;

    // Sends the frame, then offers match each offset of the bytes received since, until it accepts
    // one or time runs out. Trying each offset lets a reply be found behind MAVLink bytes.
    template <typename Match>
    void send_and_wait(const Bytes &frame, uint32_t timeout_ms, Match match)
    {
        // Taken before sending, so replies to earlier commands are never looked at.
        const size_t from = _w.gcs.raw.size();
        Bytes out = frame;
        // The last byte is the MSP check byte or the low byte of the 4-way CRC. XOR with 0x5A
        // always changes it, so a spoiled frame is well formed except for its check.
        out.back() = uint8_t(out.back() ^ (_spoil ? 0x5A : 0));
        _w.gcs.send(out);
        // After a fruitless pass this steps back at most 300 bytes, more than the longest reply of
        // 256 + 8 = 264, so a frame that was cut short is tried again from its start.
        size_t next = from;
        _w.wait_for(
            [&] {
                const Bytes &raw = _w.gcs.raw;
                for (; next < raw.size(); next++) {
                    if (match(raw, next)) {
                        return true;
                    }
                }
                // A frame may still be arriving at the end: look at it again next time.
                next = raw.size() > from + 300 ? raw.size() - 300 : from;
                return false;
            },
            timeout_ms);
    }
};

// The unit with its servos disarmed and the ground station quiet for long enough that the
// port's bytes are offered to the pass-through.
void disarm_and_go_quiet(VehicleWorld &w)
{
    ASSERT_TRUE(booted(w));
    ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
    ASSERT_FALSE(hal.util->get_soft_armed());
    // The silence has to come after the disarm command, because that command is itself MAVLink
    // traffic from the ground station.
    w.sleep_ms(4500);
}

// Whether the unit speaks MAVLink on the port again within timeout_ms of a ground station that
// greets it every half second.
bool mavlink_back(VehicleWorld &w, uint32_t timeout_ms = 12000)
{
    // Only frames from here on count; a heartbeat received before the call proves nothing.
    const size_t from = w.gcs.received.size();
    for (uint32_t t = 0; t < timeout_ms; t += 500) {
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        w.sleep_ms(500);
        for (size_t k = from; k < w.gcs.received.size(); k++) {
            if (w.gcs.received[k].msg.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
                return true;
            }
        }
    }
    return false;
}

// Bytes rise by 7 and wrap at 256. The 32 bytes from 0x11 end in 0xEA and those from 0x80 in 0x59.
// The two blocks differ at every index and neither contains 0xFF, so old, new and erased settings
// cannot be confused.
Bytes pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(first + 7 * i);
    }
    return b;
}

// Where each kind of boot loader keeps the ESC's settings, and how a tool rewrites them.
struct EscKind {
    const char *name;
    uint8_t device_high;
    uint8_t device_low;
    // Expected as the last byte of the DeviceInitFlash reply. The value 4 also marks the kind
    // whose loader can verify.
    uint8_t interface_mode;
    bool in_eeprom;
    uint16_t settings_address;
    // settings_address divided by the page size: 0x1A00 / 0x200 = 0x0D for SiLabs and 0x7C00 /
    // 0x400 = 0x1F for Arm. It is not used when the settings are in EEPROM.
    uint8_t settings_page;
};

const EscKind KINDS[] = {
    {"SiLabs", 0xE8, 0xB2, 1, false, 0x1A00, 0x0D},
    {"Atmel", 0x93, 0x07, 2, true, 0x0000, 0},
    {"Arm", 0x1F, 0x06, 4, false, 0x7C00, 0x1F},
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const EscKind &k, std::ostream *os)
{
    *os << k.name;
}

class EscPassThroughScenario : public ::testing::TestWithParam<EscKind> {};

// Follows a whole session in the order a tool needs: identify over MSP, take the port, connect to
// the boot loader, read, erase, write, verify, restart the ESC, leave. Both the tool's replies and
// the ESC model's own memory are checked.
TEST_P(EscPassThroughScenario, ToolRewritesTheEscSettingsAndGivesThePortBack)
{
    const EscKind kind = GetParam();
    run_vehicle_world_in_child(
        [kind](VehicleWorld &w) {
            // Static, so the model lives until the child process ends and not just until this
            // lambda returns.
            static BootloaderEsc esc(ESC_OUTPUT, 19200, kind.device_high, kind.device_low);
            // A reference into the model's memory, so later looks at store see what the boot
            // loader has really written.
            std::vector<uint8_t> &store = kind.in_eeprom ? esc.eeprom() : esc.flash();
            const Bytes old_settings = pattern(32, 0x11);
            std::copy(old_settings.begin(), old_settings.end(), store.begin() + kind.settings_address);
            disarm_and_go_quiet(w);
            ConfigTool tool(w);

            // MSP first, as the tool finds out what it talks to.
            EXPECT_EQ(tool.msp(MSP_API_VERSION), (Bytes {0x00, 0x01, 0x2A}));
            EXPECT_EQ(tool.msp(MSP_FC_VARIANT), (Bytes {'Z', 'A', 'V', 'K'}));
            EXPECT_EQ(tool.msp(MSP_SET_PASSTHROUGH), (Bytes {1})) << "one ESC";
            // Counted once the pass-through has the port. The comparison near the end relies on no
            // MAVLink frame arriving in between.
            const size_t mavlink_before = w.gcs.received.size();

            const auto name = tool.four_way(InterfaceGetName, 0, {0});
            ASSERT_TRUE(name.has_value());
            EXPECT_EQ(name->params, (Bytes {4, 'Z', 'A', 'V', 'K'}));

            const auto init = tool.four_way(DeviceInitFlash, 0, {0});
            ASSERT_TRUE(init.has_value());
            EXPECT_EQ(init->ack, ACK_OK);
            // The signature comes back low byte first: B2 E8 for the SiLabs entry.
            EXPECT_EQ(init->params, (Bytes {kind.device_low, kind.device_high, 0x64, kind.interface_mode}));

            const auto alive = tool.four_way(InterfaceTestAlive, 0, {0});
            ASSERT_TRUE(alive.has_value());
            EXPECT_EQ(alive->ack, ACK_OK);

            const uint8_t read_cmd = kind.in_eeprom ? DeviceReadEEprom : DeviceRead;
            const uint8_t write_cmd = kind.in_eeprom ? DeviceWriteEEprom : DeviceWrite;
            // For a read, the single parameter is the number of bytes wanted.
            const auto before = tool.four_way(read_cmd, kind.settings_address, {32});
            ASSERT_TRUE(before.has_value());
            EXPECT_EQ(before->ack, ACK_OK);
            EXPECT_EQ(before->address, kind.settings_address);
            EXPECT_EQ(before->params, old_settings);

            if (!kind.in_eeprom) {
                // Flash settings are erased as a page before they are written.
                const auto erase = tool.four_way(DevicePageErase, 0, {kind.settings_page});
                ASSERT_TRUE(erase.has_value());
                EXPECT_EQ(erase->ack, ACK_OK);
                // The last settings byte held 0xEA before, so 0xFF here shows that the erase
                // reached the end of the block.
                EXPECT_EQ(store[kind.settings_address + 31], 0xFF);
            }
            const Bytes new_settings = pattern(32, 0x80);
            const auto write = tool.four_way(write_cmd, kind.settings_address, new_settings);
            ASSERT_TRUE(write.has_value());
            EXPECT_EQ(write->ack, ACK_OK);

            const auto verify = tool.four_way(DeviceVerify, kind.settings_address, new_settings);
            ASSERT_TRUE(verify.has_value());
            // Verifying against the old settings must fail, or a loader that answers OK to
            // everything would pass.
            const auto wrong = tool.four_way(DeviceVerify, kind.settings_address, old_settings);
            ASSERT_TRUE(wrong.has_value());
            if (kind.interface_mode == 4) {
                EXPECT_EQ(verify->ack, ACK_OK);
                EXPECT_EQ(wrong->ack, ACK_VERIFY_ERROR);
            } else {
                // The other loaders refuse the verify command itself, whatever the data, so only
                // its ack is checked and the read-back below has to prove the write.
                EXPECT_EQ(verify->ack, ACK_INVALID_CMD);
            }

            const auto after = tool.four_way(read_cmd, kind.settings_address, {32});
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->params, new_settings);
            // Compared in the model as well, so the test does not rest only on what the
            // pass-through reports.
            EXPECT_EQ(Bytes(store.begin() + kind.settings_address, store.begin() + kind.settings_address + 32),
                      new_settings);
            EXPECT_EQ(esc.bad_crcs(), 0u);
            EXPECT_EQ(w.gcs.received.size(), mavlink_before) << "no MAVLink while the tool has the port";

            // The ESC runs its new settings.
            const auto reset = tool.four_way(DeviceReset, 0, {0});
            ASSERT_TRUE(reset.has_value());
            EXPECT_EQ(reset->ack, ACK_OK);
            EXPECT_TRUE(w.wait_for([&] { return esc.restarts() == 1; }, 200));
            EXPECT_FALSE(esc.connected());

            const auto exit = tool.four_way(InterfaceExit, 0, {0});
            ASSERT_TRUE(exit.has_value());
            EXPECT_EQ(exit->ack, ACK_OK);
            EXPECT_FALSE(blheli().uart_locked());
            EXPECT_TRUE(mavlink_back(w));
        },
        ESC_ON_OUTPUT_4.c_str());
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, and it must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(BootLoaders, EscPassThroughScenario, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<EscKind> &info) { return std::string(info.param.name); });


// How many HEARTBEATs the ground station got from frame number from on.
size_t heartbeats_since(const VehicleWorld &w, size_t from)
{
    size_t n = 0;
    for (size_t k = from; k < w.gcs.received.size(); k++) {
        n += w.gcs.received[k].msg.msgid == MAVLINK_MSG_ID_HEARTBEAT ? 1 : 0;
    }
    return n;
}

// Each entry breaks one condition for taking over the port and keeps the others, so a failure
// points to the gate concerned.
struct Gate {
    const char *name;
    const char *defaults;
    bool disarm;
    bool spoiled_frames;
};

const Gate GATES[] = {
    // No outputs given to the pass-through: the port is MAVLink's alone.
    {"NoMask", "SERVO4_FUNCTION 134\nSERVO4_MIN 1000\n", true, false},
    // Armed servos keep every byte with MAVLink.
    {"Armed", "SERVO_BLH_MASK 8\nSERVO4_FUNCTION 134\nSERVO4_MIN 1000\n", false, false},
    // Frames that fail their checks take nothing over.
    {"BadChecks", "SERVO_BLH_MASK 8\nSERVO4_FUNCTION 134\nSERVO4_MIN 1000\n", true, true},
};

void PrintTo(const Gate &g, std::ostream *os)
{
    *os << g.name;
}

class EscPassThroughGate : public ::testing::TestWithParam<Gate> {};

TEST_P(EscPassThroughGate, ToolGetsNoAnswerAndMavlinkGoesOn)
{
    const Gate gate = GetParam();
    run_vehicle_world_in_child(
        [gate](VehicleWorld &w) {
            static BootloaderEsc esc(ESC_OUTPUT, 19200, 0xE8, 0xB2);
            ASSERT_TRUE(booted(w));
            // The command is sent in the armed case too, so each case has the same traffic before
            // the silence.
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, gate.disarm ? 0.0f : 1.0f), MAV_RESULT_ACCEPTED);
            ASSERT_EQ(hal.util->get_soft_armed(), !gate.disarm);
            // The same quiet time as in disarm_and_go_quiet, so it is the gate under test that
            // keeps the tool out and not recent MAVLink traffic.
            w.sleep_ms(4500);
            const size_t from = w.gcs.received.size();
            ConfigTool tool(w);
            if (gate.spoiled_frames) {
                tool.spoil_frames();
            }

            EXPECT_FALSE(tool.msp(MSP_API_VERSION).has_value());
            EXPECT_FALSE(tool.msp(MSP_SET_PASSTHROUGH).has_value());
            EXPECT_FALSE(tool.four_way(DeviceInitFlash, 0, {0}, 3000).has_value());
            EXPECT_FALSE(blheli().uart_locked());
            EXPECT_FALSE(esc.connected()) << "the ESC never heard";
            // The three unanswered requests wait 500 + 500 + 3000 ms, about 4 s in which the
            // heartbeats must have gone on.
            EXPECT_GE(heartbeats_since(w, from), 3u);
        },
        gate.defaults);
}

INSTANTIATE_TEST_SUITE_P(Gates, EscPassThroughGate, ::testing::ValuesIn(GATES),
                         [](const ::testing::TestParamInfo<Gate> &info) { return std::string(info.param.name); });

// Both times count from the tool's last command and lie on either side of the expected limit: 1500
// and 3200 ms around a time-out of 2 s, 500 and 2200 ms around 1 s.
struct Timeout {
    const char *name;
    const char *defaults;
    uint32_t still_held_ms;  // after the tool's last command
    uint32_t given_back_ms;  // 0: never
};

// The last entry borrows its text from ESC_ON_OUTPUT_4, which must stay defined above this table
// so that it is initialised first.
const Timeout TIMEOUTS[] = {
    {"IdleTimeOut", "SERVO_BLH_MASK 8\nSERVO_BLH_TMOUT 2\nSERVO4_FUNCTION 134\nSERVO4_MIN 1000\n", 1500, 3200},
    // The motor on output 4 held at its maximum counts as running: 1 s of silence ends it.
    {"RunningMotor", "SERVO_BLH_MASK 8\nSERVO4_FUNCTION 136\n", 500, 2200},
    {"NoTimeOut", ESC_ON_OUTPUT_4.c_str(), 15000, 0},
};

void PrintTo(const Timeout &t, std::ostream *os)
{
    *os << t.name;
}

class EscPassThroughTimeout : public ::testing::TestWithParam<Timeout> {};

TEST_P(EscPassThroughTimeout, SilenceEndsTheSessionOnlyAsSet)
{
    const Timeout c = GetParam();
    run_vehicle_world_in_child(
        [c](VehicleWorld &w) {
            disarm_and_go_quiet(w);
            ConfigTool tool(w);
            ASSERT_TRUE(tool.msp(MSP_API_VERSION).has_value());
            const uint64_t last_us = w.now_us();
            // Sleeps up to a moment counted from last_us, so time spent on checks does not add up.
            // For 1500 and then 3200 ms the second sleep is about 1700 ms. The comparison also
            // keeps the unsigned difference from wrapping when the moment has passed.
            const auto sleep_until = [&](uint32_t ms) {
                const uint64_t at = last_us + uint64_t(ms) * 1000u;
                if (w.now_us() < at) {
                    w.sleep_ms(uint32_t((at - w.now_us()) / 1000u));
                }
            };
            sleep_until(c.still_held_ms);
            EXPECT_TRUE(blheli().uart_locked());
            if (c.given_back_ms == 0) {
                EXPECT_FALSE(mavlink_back(w, 5000)) << "the port stays the tool's";
                // The ground station's frames hold the port's bytes from the pass-through a while.
                w.sleep_ms(4500);
                // Without a time-out, only the tool's own exit command releases the port, and the
                // check below needs it released.
                ASSERT_TRUE(tool.four_way(InterfaceExit, 0, {0}).has_value());
            } else {
                sleep_until(c.given_back_ms);
                EXPECT_FALSE(blheli().uart_locked());
            }
            EXPECT_TRUE(mavlink_back(w));
        },
        c.defaults);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, EscPassThroughTimeout, ::testing::ValuesIn(TIMEOUTS),
                         [](const ::testing::TestParamInfo<Timeout> &info) { return std::string(info.param.name); });

// SERVO_BLH_TEST asks for one connection test to the ESC of a motor, with the outputs
// disarmed; a value left stored does not run one at start.
TEST(EscConnectionTestScenario, PassesWithTheEscFailsWithoutAndRefusesABadMotorOrArmedOutputs)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            // An optional, so that the ESC can be taken off the line in the middle of the test.
            static std::optional<BootloaderEsc> esc;
            esc.emplace(ESC_OUTPUT, 19200, 0xE8, 0xB2);
            ASSERT_TRUE(booted(w));
            // The defaults store SERVO_BLH_TEST as 1. These 2 s give a test wrongly started by it
            // time to show, and the value must also read 0 by then.
            w.sleep_ms(2000);
            EXPECT_FALSE(w.gcs.saw_text_containing("ESC: Running test"));
            zv_var_type type = ZV_PARAM_NONE;
            ZV_Param *test = ZV_Param::find("SERVO_BLH_TEST", &type);
            ASSERT_NE(test, nullptr);
            EXPECT_EQ(test->cast_to_float(type), 0.0f);

            // Old texts are cleared before the parameter is set, so the verdict and the checks
            // after each call concern this run only. The unit itself has to put the parameter back
            // to 0, also when it refuses.
            const auto run = [&](float value, const char *verdict) {
                w.gcs.clear();
                set_param(w, "SERVO_BLH_TEST", value);
                EXPECT_TRUE(w.wait_for([&] { return w.gcs.saw_text(verdict); }, 40000)) << verdict;
                EXPECT_EQ(test->cast_to_float(type), 0.0f) << "a test runs once";
            };
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 1.0f), MAV_RESULT_ACCEPTED);
            run(1, "ESC: Test refused while armed");
            EXPECT_FALSE(esc->connected());
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);

            run(1, "ESC: Test PASSED");
            EXPECT_TRUE(w.gcs.saw_text("ESC: Running test on channel 0"));
            EXPECT_GE(esc->restarts(), 1u) << "the boot loader is told to run the ESC afterwards";
            // The parameter counts motors from 1 and the texts count from 0. The mask holds a
            // single output, so 2 asks for channel 1, which does not exist, and no test may start.
            run(2, "ESC: bad channel 1");
            EXPECT_FALSE(w.gcs.saw_text_containing("ESC: Running test"));

            // With the model destroyed nothing answers on the line, so the same request that
            // passed before must now fail.
            esc.reset();
            run(1, "ESC: Test FAILED");
        },
        (ESC_ON_OUTPUT_4 + "SERVO_BLH_TEST 1\n").c_str());
}


struct SafetyCase {
    const char *name;
    const char *defaults;
    // The width expected at the output itself; 0 means that the safety switch holds it back.
    uint16_t width_us;
};

const SafetyCase SAFETY_CASES[] = {
    // Safety on holds every output outside BRD_SAFETY_MASK, the tool's motors too.
    {"SafetyOn", "", 0},
    {"SafetyOnOutputInMask", "BRD_SAFETY_MASK 8\n", 1200},
    {"SafetyOff", "BRD_SAFETY_DEFLT 0\n", 1200},
};

void PrintTo(const SafetyCase &c, std::ostream *os)
{
    *os << c.name;
}

class EscPassThroughSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(EscPassThroughSafety, ToolSpinsAMotorOnlyPastTheSafetySwitch)
{
    const SafetyCase c = GetParam();
    run_vehicle_world_in_child(
        [c](VehicleWorld &w) {
            disarm_and_go_quiet(w);
            // The motor value is sent low byte first: 0xB0, 0x04 is 0x04B0 = 1200.
            ConfigTool tool(w);
            // MSP_SET_MOTOR: motor 1 at 1200 us.
            ASSERT_TRUE(tool.msp(214, {0xB0, 0x04}).has_value());
            // The requested width is 1200 in each case, which shows that the tool's command got
            // through. Only the width read at the output depends on the safety switch and its
            // mask, where bit 3 (value 8) is output 4.
            EXPECT_EQ(hal.rcout->read_last_sent(ESC_OUTPUT - 1), 1200);
            EXPECT_EQ(hal.rcout->read(ESC_OUTPUT - 1), c.width_us);
        },
        (ESC_ON_OUTPUT_4 + c.defaults).c_str());
}

INSTANTIATE_TEST_SUITE_P(Safety, EscPassThroughSafety, ::testing::ValuesIn(SAFETY_CASES),
                         [](const ::testing::TestParamInfo<SafetyCase> &info) { return std::string(info.param.name); });

} // namespace
