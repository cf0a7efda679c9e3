// The host program end to end: run as a child process in lock-step on a state folder of the
// test's own, with the console on standard output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct Result {
    int status = -1;
    std::string out;
};

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

Result run_zavik(const std::string &args)
{
    const std::string cmd = shell_quote(ZAVIK_BIN) + " " + args + " </dev/null 2>&1";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        n++;
    }
    return n;
}

class Program : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char name[] = "/tmp/zv-board-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string common() const { return "--lockstep --serial0 stdio --state " + shell_quote(dir); }
};

TEST_F(Program, AHungLoopWithTheWatchdogOnResetsAndTheNextRunReportsIt)
{
    const Result r = run_zavik(common() + " --hang 1 --duration 12");
    EXPECT_EQ(r.status, 0) << r.out;
    // The first run hangs, the watchdog resets it, the second runs its 12 s to the end.
    EXPECT_EQ(count(r.out, "Init Vanemast"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "main loop stopped"), 1u) << r.out;
    // The record of the hung run survived the reset: the task and lock it was stuck in, and
    // the stall the monitor saw (main_loop_stk, 0x8000) among its internal errors.
    const size_t wdg = r.out.find("WDG: T7 SL1234 ");
    ASSERT_NE(wdg, std::string::npos) << r.out;
    const std::string line = r.out.substr(wdg, r.out.find('\n', wdg) - wdg);
    const size_t ie = line.find(" IE");
    ASSERT_NE(ie, std::string::npos) << line;
    EXPECT_NE(strtoul(line.c_str() + ie + 3, nullptr, 10) & 0x8000u, 0u) << line;
    // The new run records the watchdog reset itself (watchdog_rst, 0x800) and says so.
    EXPECT_NE(r.out.find("Internal Errors 0x800"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir + "/flash.bin"));
}

TEST_F(Program, WithTheWatchdogOffAHungLoopStaysHung)
{
    const std::string defaults = dir + "/defaults.parm";
    FILE *f = fopen(defaults.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("BRD_OPTIONS 0\n", f);
    fclose(f);
    const Result r = run_zavik(common() + " --defaults " + shell_quote(defaults) + " --hang 1 --duration 12");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Init Vanemast"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "main loop stopped"), 1u) << r.out;
    EXPECT_EQ(r.out.find("WDG:"), std::string::npos) << r.out;
}

TEST_F(Program, ARunWithoutTroubleEndsAfterItsDuration)
{
    const Result r = run_zavik(common() + " --duration 8");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Init Vanemast"), 1u) << r.out;
    EXPECT_NE(r.out.find("Zavik Ready"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Internal Errors"), std::string::npos) << r.out;
}

TEST_F(Program, InLockStepTheConsoleIsOnStandardOutputUnlessBoundElsewhere)
{
    const Result r = run_zavik("--lockstep --duration 8 --state " + shell_quote(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Zavik Ready"), std::string::npos) << r.out;
}

// A listening socket on the loopback address with a port of the system's choosing.
int listen_loopback(uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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

std::string read_to_end(int fd)
{
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

TEST_F(Program, TheConsoleTextReachesAPeerOnTheUsbPortOverTcp)
{
    uint16_t port = 0;
    const int server = listen_loopback(port);
    ASSERT_GE(server, 0);
    // The program connects as a client; what it sent waits in the connection for the accept.
    const Result r = run_zavik("--lockstep --duration 8 --state " + shell_quote(dir) + " --serial0 tcp:127.0.0.1:" +
                               std::to_string(port));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Init Vanemast"), std::string::npos) << "nothing of the console on stdout: " << r.out;
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the program never connected";
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string console = read_to_end(peer);
    close(peer);
    close(server);
    // The banner names the firmware and its version.
    EXPECT_NE(console.find("\n\nInit Vanemast V"), std::string::npos) << console;
    EXPECT_NE(console.find("\n\nFree RAM: "), std::string::npos) << console;
    EXPECT_NE(console.find("Zavik Ready"), std::string::npos) << console;
}

TEST_F(Program, BadOptionsAndUrlsGiveOneLineNamingThemAndStatus2)
{
    struct Case {
        const char *args;
        const char *named;
    } cases[] = {
        {"--bogus", "--bogus"},
        {"--duration", "--duration"},
        {"--duration soon", "--duration"},
        {"--speedup 0", "--speedup"},
        {"--hang soon", "--hang"},
        {"--serial1 bogus:1", "--serial1"},
        {"--sport 0", "--sport"},
        {"--frsky-hub 9", "--frsky-hub"},
    };
    for (const Case &c : cases) {
        const Result r = run_zavik(std::string(c.args) + " --state " + shell_quote(dir));
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.out;
        EXPECT_EQ(count(r.out, "\n"), 1u) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.named), std::string::npos) << c.args << ": " << r.out;
    }
    const Result help = run_zavik("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *opt : {"--state", "--wipe", "--lockstep", "--speedup", "--duration", "--serial0", "--serial3"}) {
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    }
}

// The radio receivers of the world read what the unit sends back; the status line counts it.
TEST_F(Program, RadioReceiversOnTheCommandLineHearTheUnitsTelemetry)
{
    struct Case {
        const char *args;
        const char *defaults;
        const char *heard;
    } cases[] = {
        // GHST telemetry starts only while the servos are disarmed, as they are in STOP
        {"--rc ghst@2 --vehicle-serial 1", "SERIAL2_PROTOCOL 23\nINITIAL_MODE 1\n", "ghst telemetry "},
        {"--rc fport@1", "SERIAL1_PROTOCOL 23\n", "rc replies "},
        {"--sport 1", "SERIAL1_PROTOCOL 4\n", "sport answers "},
        {"--sport 1", "SERIAL1_PROTOCOL 10\n", "sport answers "},
        {"--frsky-hub 1", "SERIAL1_PROTOCOL 3\n", "hub values "},
    };
    for (const Case &c : cases) {
        const std::string defaults = dir + "/defaults.parm";
        FILE *f = fopen(defaults.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.defaults, f);
        fclose(f);
        const Result r = run_zavik(common() + " --wipe --duration 15 --status 15 --defaults " +
                                   shell_quote(defaults) + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.out;
        const size_t at = r.out.rfind(c.heard);
        ASSERT_NE(at, std::string::npos) << c.args << ": " << r.out;
        EXPECT_GT(strtoul(r.out.c_str() + at + strlen(c.heard), nullptr, 10), 10u) << c.args;
    }
}

} // namespace
