/*
 * Checks how the text naming a serial port is turned into a kind, host and port, and how a port is
 * bound from such text. Two tables feed SerialUrl::parse directly, one with texts it must accept
 * and one with texts it must refuse with an error. The last test goes through bind_serial after a
 * power_up, so the parser's error and the socket's own error both have to reach the caller's
 * string.
 */
#include <gtest/gtest.h>

#include "platform/mcu/sim/SerialUrl.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/mcu/mcu_test_support.h"

using mcu::sim::SerialUrl;
using Kind = SerialUrl::Kind;

TEST(SerialUrl, GoodUrls)
{
    struct Case {
        const char *text;
        Kind kind;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"none", Kind::NONE, "", 0},
        {"stdio", Kind::STDIO, "", 0},
        {"tcp:5760", Kind::TCP_LISTEN, "127.0.0.1", 5760},
        {"tcp:1", Kind::TCP_LISTEN, "127.0.0.1", 1},
        {"tcp:65535", Kind::TCP_LISTEN, "127.0.0.1", 65535},
        {"tcp:127.0.0.1:14550", Kind::TCP_CONNECT, "127.0.0.1", 14550},
        {"tcp:localhost:5762", Kind::TCP_CONNECT, "127.0.0.1", 5762},
        {"tcp:[::1]:5763", Kind::TCP_CONNECT, "::1", 5763},
        {"tcp:::1:5764", Kind::TCP_CONNECT, "::1", 5764},
        {"udp:14550", Kind::UDP_LISTEN, "127.0.0.1", 14550},
        {"udp:127.0.0.1:14551", Kind::UDP_CONNECT, "127.0.0.1", 14551},
    };
    for (const Case &c : cases) {
        SerialUrl url;
        std::string error;
        ASSERT_TRUE(SerialUrl::parse(c.text, url, error)) << c.text << ": " << error;
        EXPECT_EQ(url.kind, c.kind) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
    }
}

TEST(SerialUrl, BadUrlsGiveOneLineErrorNamingTheUrl)
{
    struct Case {
        const char *text;
        const char *why;
    } cases[] = {
        {"", "expected none, stdio"},
        {"serial:/dev/ttyS0", "expected none, stdio"},
        {"TCP:5760", "expected none, stdio"},
        {"tcp:", "port must be"},
        {"tcp:0", "port must be"},
        {"tcp:65536", "port must be"},
        {"tcp:57x", "port must be"},
        {"tcp:-1", "port must be"},
        {"tcp:127.0.0.1:", "port must be"},
        {"udp:1234567", "port must be"},
        {"tcp:ground.example:5760", "host must be"},
        {"tcp::5760", "host must be"},
        {"udp:300.1.1.1:5", "host must be"},
    };
    for (const Case &c : cases) {
        SerialUrl url;
        std::string error;
        EXPECT_FALSE(SerialUrl::parse(c.text, url, error)) << c.text;
        // The refused text must stand in quotes inside the message, so the empty URL has to show
        // up as a bare pair of quotes.
        EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The binding refuses a bad URL with the parser's error, and a port already listened on.
TEST(SerialUrl, BindRefusesBadUrlAndBusyPort)
{
    mcu_test::power_up("");
    std::string error;
    EXPECT_FALSE(mcu::sim::bind_serial(mcu::SerialId::USART1, "tcp:99999", error));
    EXPECT_NE(error.find("port must be"), std::string::npos) << error;

    std::string port = std::to_string(mcu_test::free_tcp_port());
    ASSERT_TRUE(mcu::sim::bind_serial(mcu::SerialId::USART1, "tcp:" + port, error)) << error;
    // USART1 still holds the listening port, so the same URL on another serial port must fail with
    // the socket error.
    EXPECT_FALSE(mcu::sim::bind_serial(mcu::SerialId::USART2, "tcp:" + port, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + port + ": Address already in use");
    mcu_test::power_up("");
}
