#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/mcu/SerialPort.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/mcu/mcu_test_support.h"
#include "tests/mcu/support/serial_recorder.h"

using mcu::Parity;
using mcu::SerialId;

namespace {

using Recorder = serial_test::SerialRecorder;
using serial_test::is_pattern;
using serial_test::pattern;

// Wakes a thread on port events.
struct Waiter {
    zk::BinarySemaphore sem{true};
    uint32_t events = 0;
    static void callback(void *arg, uint32_t ev)
    {
        Waiter *w = static_cast<Waiter *>(arg);
        w->events |= ev;
        w->sem.signal_i();
    }
    void attach(mcu::SerialPort &port) { port.set_callback(callback, this); }
};

// Writes the pattern, keeping the output queue full, then waits until the line is quiet.
void feed(mcu::SerialPort &port, Waiter &waiter, size_t total)
{
    uint8_t buf[mcu::SERIAL_QUEUE_BYTES];
    size_t sent = 0;
    while (sent < total) {
        size_t n = std::min(port.tx_space(), total - sent);
        for (size_t i = 0; i < n; i++) {
            buf[i] = pattern(sent + i);
        }
        sent += port.write(buf, n);
        if (port.tx_space() == 0) {
            waiter.sem.wait(100000);
        }
    }
    while (port.tx_pending() > 0) {
        waiter.sem.wait(100000);
    }
}

// Reads until total bytes came or the time is up; stamps[i] is byte i's arrival time.
void drain(mcu::SerialPort &port, Waiter &waiter, size_t total, std::vector<uint8_t> &bytes,
           std::vector<uint64_t> &stamps, uint64_t limit_us = 5000000)
{
    uint64_t end = zk::now_us64() + limit_us;
    while (bytes.size() < total && zk::now_us64() < end) {
        uint8_t b;
        uint64_t at;
        while (port.read(&b, 1, &at) == 1) {
            bytes.push_back(b);
            stamps.push_back(at);
        }
        waiter.sem.wait(10000);
    }
}

struct Line {
    SerialId id;
    uint32_t baud;
    Parity parity;
    uint8_t stop_bits;
    size_t bytes_per_second;
    size_t tolerance;  // one stretch of line time
};

const Line LINES[] = {
    {SerialId::USART6, 57600, Parity::NONE, 1, 5760, 1},
    {SerialId::USART1, 115200, Parity::EVEN, 1, 10472, 1},
    {SerialId::USART3, 100000, Parity::EVEN, 2, 8333, 1},
    {SerialId::USART2, 921600, Parity::NONE, 1, 92160, 9},
    {SerialId::USB_OTG1, 0, Parity::NONE, 1, 1000000, 100},
};

mcu::SerialConfig config_of(const Line &l)
{
    mcu::SerialConfig c;
    c.baud = l.baud;
    c.parity = l.parity;
    c.stop_bits = l.stop_bits;
    return c;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override { mcu_test::power_up(""); }
    void TearDown() override { mcu_test::power_up(""); }
};

// One socket end of a TCP binding, driven from kernel threads without blocking.
struct Client {
    int fd = -1;
    ~Client()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    void connect_to(uint16_t port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    }
    // What has arrived so far; -1 when the server closed.
    long take(std::vector<uint8_t> &out, size_t max = 1 << 20)
    {
        uint8_t buf[4096];
        long got = 0;
        while (size_t(got) < max) {
            ssize_t r = recv(fd, buf, std::min(sizeof(buf), max - size_t(got)), MSG_DONTWAIT);
            if (r == 0) {
                return -1;
            }
            if (r < 0) {
                break;
            }
            out.insert(out.end(), buf, buf + r);
            got += r;
        }
        return got;
    }
};

// Lock-step serves outside peers between steps, on the host's clock, so what depends on a
// socket becoming ready is waited for with a bound in host time.
bool eventually(const std::function<bool()> &condition, double host_seconds = 10.0)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(host_seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        zk::sleep_us(1000);
    }
    return true;
}

void wait_connected(SerialId id)
{
    ASSERT_TRUE(eventually([&] { return mcu::sim::serial_connected(id); }));
}

} // namespace

// The firmware keeps the output queue full: the device sees the line rate of the frame
// (start bit, 8 data bits, parity, stop bits), the first byte one frame after the write.
TEST_F(SerialTest, TransmitsAtTheLineRate)
{
    for (const Line &line : LINES) {
        mcu_test::power_up("");
        Recorder device;
        mcu::sim::attach_serial_device(line.id, &device);
        mcu::SerialPort &port = mcu::serial_port(line.id);
        uint64_t t0 = 0;
        mcu_test::run([&] {
            Waiter waiter;
            waiter.attach(port);
            port.start(config_of(line));
            t0 = zk::now_us64();
            feed(port, waiter, line.bytes_per_second + 300);
            port.set_callback(nullptr, nullptr);
        });
        SCOPED_TRACE(int(line.id));
        EXPECT_NEAR(double(device.count_until(t0 + 1000000)), double(line.bytes_per_second), double(line.tolerance));
        EXPECT_EQ(device.bytes.size(), line.bytes_per_second + 300);
        EXPECT_TRUE(is_pattern(device.bytes));
        EXPECT_EQ(device.config.baud, line.baud == 0 ? 57600u : line.baud);
        if (line.tolerance == 1) {
            double frame_us = 1e6 / double(line.bytes_per_second);
            EXPECT_NEAR(double(device.at[0] - t0), frame_us, 1.5);
        }
    }
}

// The device sends a burst: it reaches the firmware at the line rate, each byte stamped with
// its own arrival time.
TEST_F(SerialTest, ReceivesAtTheLineRateWithArrivalStamps)
{
    for (const Line &line : LINES) {
        mcu_test::power_up("");
        Recorder device;
        mcu::sim::attach_serial_device(line.id, &device);
        mcu::SerialPort &port = mcu::serial_port(line.id);
        const size_t total = line.bytes_per_second + 300;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> stamps;
        uint64_t t0 = 0;
        mcu_test::run([&] {
            Waiter waiter;
            waiter.attach(port);
            port.start(config_of(line));
            t0 = zk::now_us64();
            device.send_pattern(total);
            drain(port, waiter, total, bytes, stamps);
            port.set_callback(nullptr, nullptr);
        });
        SCOPED_TRACE(int(line.id));
        ASSERT_EQ(bytes.size(), total);
        EXPECT_TRUE(is_pattern(bytes));
        EXPECT_EQ(port.rx_overruns(), 0u);
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
        size_t by_one_second = size_t(std::upper_bound(stamps.begin(), stamps.end(), t0 + 1000000) - stamps.begin());
        EXPECT_NEAR(double(by_one_second), double(line.bytes_per_second), 1.0);
        EXPECT_EQ(device.send_pending(), 0u);
    }
}

// Nobody reads for a while: a UART loses what does not fit in its input queue (and says
// so); the USB bus holds it back and nothing is lost.
TEST_F(SerialTest, FullInputQueue)
{
    struct Case {
        SerialId id;
        uint32_t overruns;
    } cases[] = {{SerialId::USART1, 1000 - uint32_t(mcu::SERIAL_QUEUE_BYTES)}, {SerialId::USB_OTG1, 0}};
    for (const Case &c : cases) {
        mcu_test::power_up("");
        Recorder device;
        mcu::sim::attach_serial_device(c.id, &device);
        mcu::SerialPort &port = mcu::serial_port(c.id);
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> stamps;
        Waiter waiter;
        mcu_test::run([&] {
            mcu::SerialConfig config;
            config.baud = 921600;
            port.start(config);
            device.send_pattern(1000);
            zk::sleep_us(50000);
            EXPECT_EQ(port.rx_available(), mcu::SERIAL_QUEUE_BYTES);
            waiter.attach(port);
            drain(port, waiter, 1000 - c.overruns, bytes, stamps, 100000);
            port.set_callback(nullptr, nullptr);
        });
        SCOPED_TRACE(int(c.id));
        EXPECT_EQ(port.rx_overruns(), c.overruns);
        EXPECT_EQ(bytes.size(), 1000 - c.overruns);
        EXPECT_TRUE(is_pattern(bytes));
        EXPECT_EQ(port.rx_available(), 0u);
    }
}

// A new rate applies from the next byte on; the bytes already on the line keep their time.
TEST_F(SerialTest, NewSettingsApplyFromTheNextByte)
{
    Recorder device;
    mcu::sim::attach_serial_device(SerialId::USART1, &device);
    mcu::SerialPort &port = mcu::serial_port(SerialId::USART1);
    mcu_test::run([&] {
        mcu::SerialConfig config;
        config.baud = 9600;
        port.start(config);
        uint8_t data[20];
        for (size_t i = 0; i < sizeof(data); i++) {
            data[i] = pattern(i);
        }
        port.write(data, sizeof(data));
        zk::sleep_us(5000);
        config.baud = 115200;
        port.start(config);
        zk::sleep_us(10000);
    });
    ASSERT_EQ(device.bytes.size(), 20u);
    EXPECT_TRUE(is_pattern(device.bytes));
    // Four bytes at 9600 baud by 5 ms, the fifth finishing at its old pace, the rest at 115200.
    EXPECT_EQ(device.count_until(5000), 4u);
    EXPECT_NEAR(double(device.at[4] - device.at[3]), 1041.7, 1.0);
    for (size_t i = 6; i < 20; i++) {
        EXPECT_NEAR(double(device.at[i] - device.at[i - 1]), 86.8, 1.0) << i;
    }
}

// On one wire the receiver hears nothing while the transmitter sends.
TEST_F(SerialTest, HalfDuplexIsDeafWhileSending)
{
    Recorder device;
    mcu::sim::attach_serial_device(SerialId::USART6, &device);
    mcu::SerialPort &port = mcu::serial_port(SerialId::USART6);
    std::vector<uint8_t> got;
    mcu_test::run([&] {
        mcu::SerialConfig config;
        config.baud = 115200;
        config.half_duplex = true;
        port.start(config);
        const uint8_t request[10] = {};
        port.write(request, sizeof(request));
        device.send_pattern(3);  // arrives while the request is still going out
        zk::sleep_us(2000);
        device.send_pattern(3);  // the line is quiet now
        zk::sleep_us(2000);
        uint8_t buf[16];
        got.assign(buf, buf + port.read(buf, sizeof(buf)));
    });
    EXPECT_EQ(device.bytes.size(), 10u);
    EXPECT_EQ(got, (std::vector<uint8_t>{pattern(0), pattern(1), pattern(2)}));
}

TEST_F(SerialTest, UsbConnectionAndLineCoding)
{
    Recorder device;
    mcu::UsbSerial &usb = mcu::usb_serial();
    EXPECT_EQ(&usb, &mcu::serial_port(SerialId::USB_OTG1));
    mcu_test::run([&] {
        Waiter waiter;
        waiter.attach(usb);
        usb.start(mcu::SerialConfig());
        EXPECT_FALSE(usb.connected());
        EXPECT_EQ(usb.line_coding_baud(), 0u);

        mcu::sim::attach_serial_device(SerialId::USB_OTG1, &device);
        EXPECT_TRUE(usb.connected());
        EXPECT_NE(waiter.events & mcu::SERIAL_EVENT_LINK, 0u);
        EXPECT_EQ(usb.line_coding_baud(), 115200u);

        waiter.events = 0;
        mcu::sim::set_usb_line_coding(9600);
        EXPECT_NE(waiter.events & mcu::SERIAL_EVENT_LINK, 0u);
        EXPECT_EQ(usb.line_coding_baud(), 9600u);

        waiter.events = 0;
        mcu::sim::attach_serial_device(SerialId::USB_OTG1, nullptr);
        EXPECT_FALSE(usb.connected());
        EXPECT_NE(waiter.events & mcu::SERIAL_EVENT_LINK, 0u);
        usb.stop();
        usb.set_callback(nullptr, nullptr);
    });
}

// Over a TCP listener: 5,760 bytes per kernel second at 57,600 baud each way, the client's
// bytes taken from the socket only as fast as the line carries them.
TEST_F(SerialTest, TcpCarriesBothWaysAtTheLineRate)
{
    const uint16_t tcp_port = mcu_test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(mcu::sim::bind_serial(SerialId::USART6, "tcp:" + std::to_string(tcp_port), error)) << error;
    mcu::SerialPort &port = mcu::serial_port(SerialId::USART6);
    Client client;
    mcu_test::run([&] {
        Waiter waiter;
        waiter.attach(port);
        port.start(mcu::SerialConfig());
        client.connect_to(tcp_port);
        wait_connected(SerialId::USART6);

        std::vector<uint8_t> burst(2000);
        for (size_t i = 0; i < burst.size(); i++) {
            burst[i] = pattern(i);
        }
        ASSERT_EQ(send(client.fd, burst.data(), burst.size(), 0), ssize_t(burst.size()));
        std::vector<uint8_t> got;
        std::vector<uint64_t> stamps;
        ASSERT_TRUE(eventually([&] {
            drain(port, waiter, burst.size(), got, stamps, 1000);
            return got.size() == burst.size();
        }));
        EXPECT_EQ(got, burst);
        // Once the burst is seen it is taken from the socket one frame time per byte.
        for (size_t i = 0; i < stamps.size(); i += 97) {
            EXPECT_NEAR(double(stamps[i] - stamps[0]), double(i) * 1e6 / 5760.0, 1.0) << i;
        }

        std::function<void()> writer = [&] { feed(port, waiter, 8000); };
        uint64_t t0 = zk::now_us64();
        mcu_test::spawn("writer", writer);
        zk::sleep_us(1000000);
        std::vector<uint8_t> out;
        client.take(out);
        uint64_t t1 = zk::now_us64();
        EXPECT_NEAR(double(out.size()), double(t1 - t0) * 5760.0 / 1e6, 2.0);
        EXPECT_TRUE(eventually([&] {
            client.take(out);
            return out.size() >= 8000;
        }));
        EXPECT_EQ(out.size(), 8000u);
        EXPECT_TRUE(is_pattern(out));
        port.stop();
        port.set_callback(nullptr, nullptr);
    });
}

// A client that reads slowly through a small receive buffer: the transmitter is held back
// (the firmware's writes wait) and every byte arrives, in order.
TEST_F(SerialTest, SlowTcpReaderLosesNothing)
{
    const uint16_t tcp_port = mcu_test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(mcu::sim::bind_serial(SerialId::USART2, "tcp:" + std::to_string(tcp_port), error)) << error;
    mcu::SerialPort &port = mcu::serial_port(SerialId::USART2);
    const size_t total = 256 * 1024;
    const size_t buffered = 64 * 1024; // at most in socket buffers between the two ends
    Client client;
    std::vector<uint8_t> out;
    size_t read_when_done = 0;
    uint64_t took_us = 0;
    mcu_test::run([&] {
        Waiter waiter;
        waiter.attach(port);
        mcu::SerialConfig config;
        config.baud = 921600;
        port.start(config);
        client.connect_to(tcp_port, 4096);
        wait_connected(SerialId::USART2);
        bool done = false;
        std::function<void()> reader = [&] {
            while (!done || out.size() < total) {
                zk::sleep_us(20000);
                if (client.take(out, 1024) < 0) {
                    break;
                }
            }
        };
        mcu_test::spawn("reader", reader, 80);
        uint64_t t0 = zk::now_us64();
        feed(port, waiter, total);
        took_us = zk::now_us64() - t0;
        read_when_done = out.size();
        done = true;
        EXPECT_TRUE(eventually([&] { return out.size() >= total; }, 30.0));
        port.stop();
        port.set_callback(nullptr, nullptr);
    });
    EXPECT_EQ(out.size(), total);
    EXPECT_TRUE(is_pattern(out));
    EXPECT_GE(read_when_done + buffered, total);
    // 51,200 bytes per second read against 92,160 on the line.
    EXPECT_GT(double(took_us), double(total - buffered) / 51200.0 * 1e6);
}

// A second client takes over from the first, which is closed.
TEST_F(SerialTest, NewTcpClientReplacesTheOld)
{
    const uint16_t tcp_port = mcu_test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(mcu::sim::bind_serial(SerialId::USART3, "tcp:" + std::to_string(tcp_port), error)) << error;
    mcu::SerialPort &port = mcu::serial_port(SerialId::USART3);
    Client first, second;
    mcu_test::run([&] {
        port.start(mcu::SerialConfig());
        first.connect_to(tcp_port);
        wait_connected(SerialId::USART3);
        second.connect_to(tcp_port);
        std::vector<uint8_t> a, b;
        EXPECT_TRUE(eventually([&] { return first.take(a) < 0; }));
        port.write(reinterpret_cast<const uint8_t *>("hello"), 5);
        EXPECT_TRUE(eventually([&] {
            second.take(b);
            return b.size() >= 5;
        }));
        EXPECT_EQ(std::string(b.begin(), b.end()), "hello");
        EXPECT_TRUE(a.empty());
        port.stop();
    });
}

// tcp:HOST:PORT keeps trying until the peer listens, once a second of kernel time.
TEST_F(SerialTest, TcpClientRetriesUntilThePeerListens)
{
    const uint16_t tcp_port = mcu_test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(mcu::sim::bind_serial(SerialId::UART4, "tcp:127.0.0.1:" + std::to_string(tcp_port), error)) << error;
    mcu::SerialPort &port = mcu::serial_port(SerialId::UART4);
    mcu_test::run([&] {
        port.start(mcu::SerialConfig());
        zk::sleep_us(2500000);
        EXPECT_FALSE(mcu::sim::serial_connected(SerialId::UART4));

        int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        Client peer;
        EXPECT_TRUE(eventually([&] {
            peer.fd = accept(listener, nullptr, nullptr);
            return peer.fd >= 0;
        }));
        close(listener);
        ASSERT_GE(peer.fd, 0);
        wait_connected(SerialId::UART4);
        port.write(reinterpret_cast<const uint8_t *>("up"), 2);
        std::vector<uint8_t> got;
        EXPECT_TRUE(eventually([&] {
            peer.take(got);
            return got.size() >= 2;
        }));
        EXPECT_EQ(std::string(got.begin(), got.end()), "up");
        port.stop();
    });
}

// udp:PORT answers whoever wrote last.
TEST_F(SerialTest, UdpAnswersTheLastSender)
{
    const uint16_t udp_port = mcu_test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(mcu::sim::bind_serial(SerialId::UART5, "udp:" + std::to_string(udp_port), error)) << error;
    mcu::SerialPort &port = mcu::serial_port(SerialId::UART5);
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    mcu_test::run([&] {
        Waiter waiter;
        waiter.attach(port);
        port.start(mcu::SerialConfig());
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(udp_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 4);
        std::vector<uint8_t> got;
        std::vector<uint64_t> stamps;
        EXPECT_TRUE(eventually([&] {
            drain(port, waiter, 4, got, stamps, 1000);
            return got.size() >= 4;
        }));
        EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
        port.write(reinterpret_cast<const uint8_t *>("pong"), 4);
        char reply[16] = {};
        ssize_t n = 0;
        EXPECT_TRUE(eventually([&] { return (n = recv(peer, reply, sizeof(reply), MSG_DONTWAIT)) > 0; }));
        // The reply is one datagram: the line went quiet after it.
        EXPECT_EQ(n, 4);
        EXPECT_STREQ(reply, "pong");
        port.stop();
        port.set_callback(nullptr, nullptr);
    });
    close(peer);
}
