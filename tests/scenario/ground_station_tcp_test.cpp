// A ground station on TCP to the whole firmware, as an outside program sees it: the host
// program runs as a child process in real time (sped up, since an outside peer cannot keep up
// with lock-step) with its USB port connecting to the test's socket. The station hears the
// unit's heartbeat, downloads every parameter, sets one, and finds it again after a reboot.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/math/crc.h"
#include "lib/mavlink/mavlink.h"
#include "tests/fs/support/host_tools.h"

namespace {

// Two scenarios talk MAVLink to a forked child over a loopback socket on which the test is the
// server. The fixture listens before it forks, each test accepts the child's connection and hands
// the descriptor to a Station, which encodes requests and filters the incoming stream for the
// answers. One test goes through heartbeat, parameter download, set, disarm and reboot, then
// accepts a second connection on the same listening socket. The other writes a file through the
// ftp helpers, then stops the child and reads the card image with host tools. Requests go out one
// at a time, because a wait discards the messages it does not want.
constexpr uint8_t UNIT_SYSID = 2;
constexpr uint8_t GCS_SYSID = 255;
constexpr uint8_t GCS_COMPID = 190;
// Host seconds an answer may take; kernel time runs ten times faster.
constexpr double ANSWER_S = 5.0;

// The monotonic clock does not jump when the system's date is adjusted, so deadlines computed from
// it hold.
double host_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A listening socket on the loopback address with a port of the system's choosing.
int listen_loopback(uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Returns the connected descriptor, which the caller then owns, or -1 when nothing connects in
// time or poll fails. The timeout goes to poll in milliseconds, so 5.0 s becomes 5000.
int accept_within(int server, double seconds)
{
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000)) != 1) {
        return -1;
    }
    return accept(server, nullptr, nullptr);
}

// The station's end of one connection, framing with our codec.
class Station {
public:
    // Takes ownership of the descriptor, closed in the destructor. The parser state of
    // MAVLINK_COMM_0 belongs to the library and outlives a Station, so it is reset here; otherwise
    // half a frame from the connection before a reboot could spoil the first one of the next.
    explicit Station(int fd) : _fd(fd) { mavlink_reset_channel_status(MAVLINK_COMM_0); }
    ~Station() { close(_fd); }

    template <typename T>
    void send(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const T *),
              const T &payload)
    {
        mavlink_message_t msg{};
        encode(GCS_SYSID, GCS_COMPID, &_tx, &msg, &payload);
        uint8_t buf[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
        ASSERT_EQ(write(_fd, buf, n), ssize_t(n));
    }

    // The next message from the unit for which `want` holds, within `seconds`; false at the end.
    bool wait_for(const std::function<bool(const mavlink_message_t &)> &want, mavlink_message_t &out,
                  double seconds = ANSWER_S)
    {
        const double end = host_now() + seconds;
        while (host_now() < end) {
            while (_pos < _n) {
                mavlink_status_t status;
                // The parser returns nonzero only at the end of a complete frame, so `want` is not
                // called on partial messages.
                if (mavlink_parse_char(MAVLINK_COMM_0, _buf[_pos++], &out, &status) && out.sysid == UNIT_SYSID &&
                    want(out)) {
                    return true;
                }
            }
            pollfd p{_fd, POLLIN, 0};
            // Waits in slices of 50 ms so that a silent peer cannot hold the loop long past its
            // deadline.
            if (poll(&p, 1, 50) == 1) {
                const ssize_t got = read(_fd, _buf, sizeof(_buf));
                // Zero means the peer closed the connection, as it does when the process ends;
                // waiting on would be pointless.
                if (got <= 0) {
                    return false;
                }
                _n = size_t(got);
                _pos = 0;
            }
        }
        return false;
    }

    bool wait_for_id(uint32_t msgid, mavlink_message_t &out, double seconds = ANSWER_S)
    {
        return wait_for([msgid](const mavlink_message_t &m) { return m.msgid == msgid; }, out, seconds);
    }

    void command(uint16_t cmd, float param1)
    {
        mavlink_command_long_t c{};
        c.target_system = UNIT_SYSID;
        c.target_component = 1;
        c.command = cmd;
        c.param1 = param1;
        send(mavlink_msg_command_long_encode_status, c);
    }

    // PARAM_VALUE of a name, asked for by PARAM_REQUEST_READ.
    bool read_param(const char *name, mavlink_param_value_t &value)
    {
        mavlink_param_request_read_t r{};
        r.target_system = UNIT_SYSID;
        r.target_component = 1;
        // An index of -1 asks for the lookup by name. The name field has 16 bytes and no
        // terminator when the name fills it, which is why strncpy and strncmp are bounded by its
        // size.
        r.param_index = -1;
        strncpy(r.param_id, name, sizeof(r.param_id));
        send(mavlink_msg_param_request_read_encode_status, r);
        return wait_param(name, value);
    }

    // Matches on the name alone, whatever index the unit puts in the message. `value` is decoded
    // for each PARAM_VALUE that passes, so after a false return it may hold some other parameter.
    bool wait_param(const char *name, mavlink_param_value_t &value)
    {
        mavlink_message_t m;
        const bool got = wait_for(
            [&](const mavlink_message_t &msg) {
                if (msg.msgid != MAVLINK_MSG_ID_PARAM_VALUE) {
                    return false;
                }
                mavlink_msg_param_value_decode(&msg, &value);
                return strncmp(value.param_id, name, sizeof(value.param_id)) == 0;
            },
            m);
        return got;
    }

private:
    int _fd;
    // Sending state, kept apart from the receiving channel; the encoders take the packet sequence
    // number from it, so it must last as long as the connection.
    mavlink_status_t _tx{};
    uint8_t _buf[4096];
    // Bytes from _pos up to _n are received but not yet parsed; equal values mean the buffer is
    // used up and may be refilled.
    size_t _n = 0;
    size_t _pos = 0;
};

// One file-transfer exchange: the request, and the reply to its sequence number.
struct FtpReply {
    bool got = false;
    uint8_t opcode = 0;
    uint8_t size = 0;
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    uint8_t nak() const { return opcode == 129 && !data.empty() ? data[0] : 0; }
};

// Builds the 12-byte header by hand: sequence number low byte first, session, opcode, size, then
// the offset at byte 8 and the data at byte 12. The offset is copied in host byte order, which
// matches the protocol on a little-endian host. On a timeout the reply comes back with `got` false
// and opcode 0, so a comparison with 128 fails.
FtpReply ftp(Station &gcs, uint16_t seq, uint8_t opcode, const void *data, uint8_t size, uint32_t offset = 0)
{
    mavlink_file_transfer_protocol_t p{};
    p.target_system = UNIT_SYSID;
    p.target_component = 1;
    p.payload[0] = uint8_t(seq);
    p.payload[1] = uint8_t(seq >> 8);
    p.payload[2] = 1;
    p.payload[3] = opcode;
    p.payload[4] = size;
    memcpy(&p.payload[8], &offset, 4);
    if (data != nullptr) {
        memcpy(&p.payload[12], data, size);
    }
    gcs.send(mavlink_msg_file_transfer_protocol_encode_status, p);
    FtpReply r;
    mavlink_message_t m;
    r.got = gcs.wait_for(
        [&](const mavlink_message_t &msg) {
            if (msg.msgid != MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL) {
                return false;
            }
            mavlink_file_transfer_protocol_t t;
            mavlink_msg_file_transfer_protocol_decode(&msg, &t);
            // A reply carries the request's number plus one: request 10 is answered by 11. The
            // cast makes 65535 wrap to 0, and replies to other requests are passed over.
            if (uint16_t(t.payload[0] | t.payload[1] << 8) != uint16_t(seq + 1)) {
                return false;
            }
            r.opcode = t.payload[3];
            r.size = t.payload[4];
            memcpy(&r.offset, &t.payload[8], 4);
            // The payload is 251 bytes, of which 12 are header, so at most 239 can be data; a
            // larger size byte is cut to that.
            r.data.assign(&t.payload[12], &t.payload[12] + (r.size < 239 ? r.size : 239));
            return true;
        },
        m);
    return r;
}

// The path travels without its terminating null; the size byte gives its length.
FtpReply ftp_path(Station &gcs, uint16_t seq, uint8_t opcode, const std::string &path, uint32_t offset = 0)
{
    return ftp(gcs, seq, opcode, path.c_str(), uint8_t(path.size()), offset);
}

// strnlen stops at the field's end, since a 16-character name has no null.
std::string param_name(const mavlink_param_value_t &v)
{
    return std::string(v.param_id, strnlen(v.param_id, sizeof(v.param_id)));
}

class GroundStationOverTcp : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zv-gcs-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        _dir = name;
        // Listening starts before the fork, so the child's connection is queued even if it comes
        // before the test calls accept.
        _server = listen_loopback(_port);
        ASSERT_GE(_server, 0);
        _child = fork();
        ASSERT_GE(_child, 0);
        if (_child == 0) {
            const std::string url = "tcp:127.0.0.1:" + std::to_string(_port);
            execl(ZAVIK_BIN, ZAVIK_BIN, "--speedup", "10", "--duration", "600", "--state", _dir.c_str(), "--wipe",
                  "--serial0", url.c_str(), "--vehicle", "none", "--status", "0", static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit leaves without running the test program's exit
            // handlers in the forked copy.
            _exit(127);
        }
    }

    void TearDown() override
    {
        if (_child > 0) {
            kill(_child, SIGTERM);
            // The child is reaped before its state folder is removed, so it cannot still be
            // writing there.
            waitpid(_child, nullptr, 0);
        }
        if (_server >= 0) {
            close(_server);
        }
        std::filesystem::remove_all(_dir);
    }

    int connection() { return accept_within(_server, ANSWER_S); }

    std::string _dir;
    // Stays open for the whole test, so the program can connect again after a reboot.
    int _server = -1;
    uint16_t _port = 0;
    pid_t _child = -1;
};

TEST_F(GroundStationOverTcp, HearsTheUnitListsItsParametersAndASetValueOutlivesAReboot)
{
    const int fd = connection();
    ASSERT_GE(fd, 0) << "the program never connected";
    {
        Station gcs(fd);
        mavlink_heartbeat_t hb{};
        hb.type = MAV_TYPE_GCS;
        hb.autopilot = MAV_AUTOPILOT_INVALID;
        gcs.send(mavlink_msg_heartbeat_encode_status, hb);

        // An antenna tracker of the vendor's autopilot kind.
        mavlink_message_t m;
        ASSERT_TRUE(gcs.wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, m)) << "no heartbeat";
        mavlink_heartbeat_t unit;
        mavlink_msg_heartbeat_decode(&m, &unit);
        EXPECT_EQ(unit.type, 5);
        EXPECT_EQ(unit.autopilot, 3);

        // The whole tree, each index once, with one count throughout.
        mavlink_param_request_list_t list{};
        list.target_system = UNIT_SYSID;
        list.target_component = 1;
        gcs.send(mavlink_msg_param_request_list_encode_status, list);
        std::map<uint16_t, std::string> by_index;
        std::map<std::string, float> values;
        std::set<uint16_t> counts;
        size_t repeats = 0;
        mavlink_param_value_t v{};
        // Runs until as many distinct indexes have come as the count announced in the messages.
        // Before the first entry there is no count, hence the test for empty.
        while (counts.empty() || by_index.size() < *counts.begin()) {
            ASSERT_TRUE(gcs.wait_for_id(MAVLINK_MSG_ID_PARAM_VALUE, m))
                << "the download stopped after " << by_index.size() << " parameters";
            mavlink_msg_param_value_decode(&m, &v);
            if (v.param_index == UINT16_MAX) {
                continue;  // a change announced, not an entry of the list
            }
            counts.insert(v.param_count);
            // Counted before the index is stored, so it adds 1 only for one seen earlier.
            repeats += by_index.count(v.param_index);
            by_index[v.param_index] = param_name(v);
            values[param_name(v)] = v.param_value;
        }
        EXPECT_EQ(counts.size(), 1u);
        EXPECT_EQ(repeats, 0u);
        // With N distinct indexes and a highest of N - 1 there can be no gap: three entries must
        // be 0, 1 and 2.
        EXPECT_EQ(by_index.rbegin()->first + 1u, *counts.begin());
        EXPECT_EQ(values.size(), by_index.size()) << "a name listed twice";
        printf("%zu parameters\n", values.size());
        // The vehicle's own, its controllers' and the front ends' groups.
        EXPECT_EQ(values.at("SYSID_THISMAV"), 2.0f);
        EXPECT_EQ(values.at("YAW_RANGE"), 360.0f);
        EXPECT_FLOAT_EQ(values.at("YAW2SRV_P"), 0.2f);
        EXPECT_FLOAT_EQ(values.at("PITCH2SRV_D"), 0.05f);
        EXPECT_EQ(values.at("YAW2SRV_SMAX"), 0.0f);
        EXPECT_EQ(values.count("AHRS_GPS_USE"), 1u);
        EXPECT_EQ(values.count("SERVO1_FUNCTION"), 1u);

        // A new gain: answered with its value, kept in storage.
        mavlink_param_set_t set{};
        set.target_system = UNIT_SYSID;
        set.target_component = 1;
        strncpy(set.param_id, "YAW2SRV_P", sizeof(set.param_id));
        set.param_value = 0.35f;
        set.param_type = MAV_PARAM_TYPE_REAL32;
        gcs.send(mavlink_msg_param_set_encode_status, set);
        ASSERT_TRUE(gcs.wait_param("YAW2SRV_P", v));
        EXPECT_FLOAT_EQ(v.param_value, 0.35f);

        // AUTO arms the servos, and an armed unit refuses to reboot: disarm, then reboot.
        gcs.command(MAV_CMD_COMPONENT_ARM_DISARM, 0.0f);
        // No other command has been sent yet, so any acknowledgement is taken as the one for
        // disarming.
        ASSERT_TRUE(gcs.wait_for_id(MAVLINK_MSG_ID_COMMAND_ACK, m));
        EXPECT_EQ(mavlink_msg_command_ack_get_result(&m), MAV_RESULT_ACCEPTED);
        gcs.command(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1.0f);
        // Here the command is checked too, so that a late acknowledgement of the disarm is not
        // mistaken for this one.
        ASSERT_TRUE(gcs.wait_for([](const mavlink_message_t &msg) {
            return msg.msgid == MAVLINK_MSG_ID_COMMAND_ACK &&
                   mavlink_msg_command_ack_get_command(&msg) == MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN;
        }, m));
        EXPECT_EQ(mavlink_msg_command_ack_get_result(&m), MAV_RESULT_ACCEPTED);
    }

    // The program starts again on its state folder and connects anew.
    const int again = connection();
    ASSERT_GE(again, 0) << "the program never came back";
    Station gcs(again);
    mavlink_message_t m;
    ASSERT_TRUE(gcs.wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, m));
    mavlink_param_value_t v{};
    ASSERT_TRUE(gcs.read_param("YAW2SRV_P", v));
    EXPECT_FLOAT_EQ(v.param_value, 0.35f);
    // A gain the test never set, to show that its neighbour's new value did not spread to it.
    ASSERT_TRUE(gcs.read_param("PITCH2SRV_P", v));
    EXPECT_FLOAT_EQ(v.param_value, 0.2f);
}

TEST_F(GroundStationOverTcp, FilesWrittenOverFtpAreOnTheCardImageForTheHostTools)
{
    const int fd = connection();
    ASSERT_GE(fd, 0) << "the program never connected";
    // 600 bytes make exactly three writes of 200, at offsets 0, 200 and 400, so the fixed size
    // never reads past the end.
    std::vector<uint8_t> content(600);
    for (size_t i = 0; i < content.size(); i++) {
        content[i] = uint8_t('a' + i % 26);
    }
    {
        Station gcs(fd);
        mavlink_message_t m;
        ASSERT_TRUE(gcs.wait_for_id(MAVLINK_MSG_ID_HEARTBEAT, m)) << "no heartbeat";
        uint16_t seq = 10;
        // Opcode 128 is the protocol's ACK. The number goes up with each request, so a reply can
        // be paired with its own.
        ASSERT_EQ(ftp_path(gcs, seq++, 6, "/ZVK/hello.txt").opcode, 128) << "CreateFile";
        for (uint32_t ofs = 0; ofs < content.size(); ofs += 200) {
            ASSERT_EQ(ftp(gcs, seq++, 7, &content[ofs], 200, ofs).opcode, 128) << "WriteFile at " << ofs;
        }
        ASSERT_EQ(ftp(gcs, seq++, 1, nullptr, 0).opcode, 128) << "TerminateSession";
        const FtpReply crc = ftp_path(gcs, seq++, 14, "/ZVK/hello.txt");
        ASSERT_EQ(crc.opcode, 128);
        uint32_t value = 0;
        memcpy(&value, crc.data.data(), 4);
        EXPECT_EQ(value, crc_crc32(0, content.data(), uint32_t(content.size())));

        // The listings of the card's folder and of the system files.
        const FtpReply zvk = ftp_path(gcs, seq++, 3, "/ZVK");
        ASSERT_EQ(zvk.opcode, 128);
        std::set<std::string> lines;
        // Entries are null-terminated strings laid end to end, and an empty one ends the list.
        // "Fhello.txt\t600" has 14 characters, so the next entry starts 15 bytes on. F marks a
        // file, and its size follows the tab.
        for (size_t i = 0; i < zvk.data.size() && zvk.data[i] != 0; i += strlen(reinterpret_cast<const char *>(&zvk.data[i])) + 1) {
            lines.insert(reinterpret_cast<const char *>(&zvk.data[i]));
        }
        EXPECT_EQ(lines.count("Fhello.txt\t600"), 1u);
        EXPECT_EQ(ftp_path(gcs, seq++, 3, "@SYS").opcode, 128);
        // Nothing outside the card's root.
        EXPECT_NE(ftp_path(gcs, seq++, 4, "/../../etc/passwd").opcode, 128);
    }
    // Stopped, the card image is clean, and the host's tools find the file.
    kill(_child, SIGTERM);
    // The image is examined only once the process has ended and can change it no more.
    waitpid(_child, nullptr, 0);
    // Tells TearDown there is no child left; the process number is already reaped and could be
    // given to another process.
    _child = -1;
    const std::string image = _dir + "/sdcard.img";
    const fs_test::CommandResult fsck = fs_test::fsck_check(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const fs_test::CommandResult type = fs_test::mtools("mtype", image, "::/ZVK/hello.txt");
    EXPECT_EQ(type.status, 0) << type.output;
    EXPECT_EQ(type.output, std::string(content.begin(), content.end()));
}

} // namespace
