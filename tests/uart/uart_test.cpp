// The board's serial ports on the simulated chip, in lock-step kernel time: a simulated device
// on the far end of each port feeds and records the bytes at the line rate.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/ExpandingString.h"
#include "platform/board/UARTDriver.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/mcu/support/serial_recorder.h"

using ChibiOS::UARTDriver;

namespace {

using Device = serial_test::SerialRecorder;
using serial_test::is_pattern;
using serial_test::pattern;

// A kernel thread takes a plain function and a pointer, so the std::function travels as its
// address. The object has to outlive the thread that runs it.
void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Byte time in µs at a baud rate (10-bit frames).
double byte_us(uint32_t baud)
{
    // Ten bits times a million µs, over the baud rate: 57600 baud gives about 173.6 µs a byte, the
    // figure behind the sleeps in the tests below.
    return 10e6 / baud;
}

// Reads what is there into out.
void drain(UARTDriver &port, std::vector<uint8_t> &out)
{
    uint8_t buf[256];
    ssize_t n;
    // Ends on 0, when nothing is left, and also on -1, which a thread that does not own the port
    // gets.
    while ((n = port.read(buf, sizeof(buf))) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
}

// Returns the last thread of that name in registry order, or null if there is none. The count
// shows whether a name occurs more than once.
zk::Thread *find_thread(const char *name, int *count = nullptr)
{
    zk::Thread *found = nullptr;
    int n = 0;
    for (zk::Thread *t = zk::registry_first(); t != nullptr; t = zk::registry_next(t)) {
        if (strcmp(zk::name(t), name) == 0) {
            found = t;
            n++;
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return found;
}

class UartTest : public ::testing::Test {
protected:
    // Above the driver threads' normal 60, so a test body keeps the processor until it sleeps or
    // blocks. A thread at MAIN_PRIO + 1 runs ahead of it.
    static constexpr zk::prio_t MAIN_PRIO = 100;

    void SetUp() override
    {
        std::string error;
        // A failed ASSERT returns from SetUp, so no driver is built on a chip that did not start.
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        for (uint8_t i = 0; i < ChibiOS::NUM_BOARD_SERIAL; i++) {
            drivers[i].reset(new UARTDriver(ChibiOS::serial_table[i]));
            mcu::sim::attach_serial_device(ChibiOS::serial_table[i].id, &devices[i]);
        }
    }

    void TearDown() override
    {
        for (uint8_t i = 0; i < ChibiOS::NUM_BOARD_SERIAL; i++) {
            // The device is detached before the fixture goes away, so that the chip keeps no
            // pointer to a destroyed recorder.
            mcu::sim::attach_serial_device(ChibiOS::serial_table[i].id, nullptr);
            drivers[i].reset();
        }
    }

    UARTDriver &port(uint8_t n) { return *drivers[n]; }
    Device &device(uint8_t n) { return devices[n]; }

    // Runs body as the main thread in lock-step until it returns. The ports are ended
    // first, so that no transmit thread is left inside a transfer holding a stream lock.
    void run(std::function<void()> body)
    {
        std::function<void()> main = [&] {
            body();
            for (auto &d : drivers) {
                // A failed ASSERT can return from the body with a port still locked. Zero keys
                // unlock it, so that end() meets a free port.
                d->lock_port(0, 0);
                d->end();
            }
            // Ends the kernel run and lets run() return, so the checks after it see the final
            // state. What the ports hold must be copied out inside the body, since they are ended
            // by then.
            zk::host::stop(0);
        };
        zk::host::Config config;
        config.mode = zk::host::Mode::LOCKSTEP;
        zk::host::run(config, call_function, &main, 64 * 1024, MAIN_PRIO);
    }

    std::unique_ptr<UARTDriver> drivers[ChibiOS::NUM_BOARD_SERIAL];
    Device devices[ChibiOS::NUM_BOARD_SERIAL];
};

TEST_F(UartTest, BeginSizesRingsAndChoosesDma)
{
    struct Case {
        uint8_t port;
        uint32_t baud;
        uint16_t rx, tx, options;
        uint32_t rx_size, tx_size;
        bool rx_dma, tx_dma;
    };
    // The expected RX ring holds 25 ms of input but at least 512 bytes: 921600 baud is 92160 bytes
    // a second, so 2304, and 230400 gives 576, while 57600 would need just 144. A size asked for
    // above that is taken as it is.
    const Case cases[] = {
        {1, 57600, 0, 0, 0, 512, 512, false, true},
        {1, 921600, 0, 0, 0, 2304, 512, false, true},
        {1, 57600, 1000, 2000, 0, 1000, 2000, false, true},
        {0, 115200, 0, 0, 0, 512, 1024, false, false},
        // SERIAL2's TX stream is shared: no TX DMA up to 115200.
        {2, 57600, 0, 0, 0, 512, 512, true, false},
        {2, 115200, 0, 0, 0, 512, 512, true, false},
        {2, 230400, 0, 0, 0, 576, 512, true, true},
        {3, 57600, 0, 0, 0, 512, 512, true, true},
        {3, 57600, 0, 0, UARTDriver::OPTION_NODMA_RX, 512, 512, false, true},
        {3, 57600, 0, 0, UARTDriver::OPTION_NODMA_TX, 512, 512, true, false},
    };
    run([&] {
        for (const Case &c : cases) {
            UARTDriver &p = port(c.port);
            // Options come before begin(), which picks DMA from them. Ports appear in several rows
            // on purpose: begin() on a running port must also shrink a ring, as from 2304 to 1000,
            // and drop the DMA choice of the row before.
            EXPECT_TRUE(p.set_options(c.options));
            p.begin(c.baud, c.rx, c.tx);
            SCOPED_TRACE("SERIAL" + std::to_string(c.port) + " at " + std::to_string(c.baud));
            EXPECT_TRUE(p.is_initialized());
            EXPECT_EQ(p.get_baud_rate(), c.baud);
            EXPECT_EQ(p.rx_buffer_size(), c.rx_size);
            EXPECT_EQ(p.tx_buffer_size(), c.tx_size);
            EXPECT_EQ(p.rx_dma_enabled(), c.rx_dma);
            EXPECT_EQ(p.tx_dma_enabled(), c.tx_dma);
            EXPECT_EQ(p.is_dma_enabled(), c.rx_dma && c.tx_dma);
            // USB reports a fixed bandwidth whatever the baud rate; a UART moves a tenth of its
            // baud rate in bytes.
            EXPECT_EQ(p.bw_in_bytes_per_second(), c.port == 0 ? 204800u : c.baud / 10);
        }
    });
}

// Both directions of three ports at once for one kernel second, with and without DMA.
TEST_F(UartTest, PortMovesItsBaudRateInBothDirections)
{
    const struct {
        uint8_t port;
        uint32_t baud;
    } cases[] = {{1, 57600}, {3, 57600}, {2, 230400}};
    std::vector<uint8_t> got[ChibiOS::NUM_BOARD_SERIAL];
    uint32_t dropped[ChibiOS::NUM_BOARD_SERIAL] = {};
    uint64_t t0 = 0;
    run([&] {
        for (const auto &c : cases) {
            port(c.port).begin(c.baud);
        }
        // Taken after the begin() calls, so that the measured second holds transfer time alone.
        t0 = zk::now_us64();
        for (const auto &c : cases) {
            // A fifth of the baud rate is two seconds of bytes, so the far end cannot run dry
            // within the measured second: 11520 bytes at 57600, of which 5760 fit.
            device(c.port).send_pattern(c.baud / 5);
        }
        size_t sent[ChibiOS::NUM_BOARD_SERIAL] = {};
        std::vector<uint8_t> chunk(1024);
        while (zk::now_us64() < t0 + 1000000) {
            for (const auto &c : cases) {
                for (size_t i = 0; i < chunk.size(); i++) {
                    // The pattern continues from the bytes accepted so far. A write takes just
                    // what fits in the ring, and the refused tail is made again on the next round.
                    chunk[i] = pattern(sent[c.port] + i);
                }
                sent[c.port] += port(c.port).write(chunk.data(), chunk.size());
                drain(port(c.port), got[c.port]);
            }
            zk::sleep_us(1000);
        }
        for (const auto &c : cases) {
            // Read inside the body, before run() ends the ports.
            dropped[c.port] = port(c.port).rx_dropped();
        }
    });
    for (const auto &c : cases) {
        SCOPED_TRACE("SERIAL" + std::to_string(c.port) + " at " + std::to_string(c.baud));
        const size_t per_second = c.baud / 10;
        // Bytes that leave after the second, while the ports are being ended, are not counted.
        const size_t out = device(c.port).count_until(t0 + 1000000);
        // One percent is allowed for starting up, so 5702 of 5760 bytes are enough at 57600. The
        // upper limit leaves room for one byte on the edge of the second.
        EXPECT_GE(out, per_second * 99 / 100);
        EXPECT_LE(out, per_second + 1);
        EXPECT_TRUE(is_pattern(device(c.port).bytes));
        EXPECT_GE(got[c.port].size(), per_second * 99 / 100);
        EXPECT_LE(got[c.port].size(), per_second + 1);
        EXPECT_TRUE(is_pattern(got[c.port]));
        EXPECT_EQ(dropped[c.port], 0u);
    }
}

// A reader that falls behind: a UART keeps the oldest bytes it has room for and counts the
// rest; USB holds the host back and loses nothing. Writes stall instead of dropping.
TEST_F(UartTest, SlowReaderLosesNothingUnread)
{
    const struct {
        uint8_t port;
        bool lossless;
    } cases[] = {{1, false}, {3, false}, {0, true}};
    const size_t total = 2000;
    run([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE("SERIAL" + std::to_string(c.port));
            UARTDriver &p = port(c.port);
            Device &dev = device(c.port);
            p.begin(57600);
            dev.send_pattern(total);
            std::vector<uint8_t> out(total);
            for (size_t i = 0; i < total; i++) {
                out[i] = pattern(i);
            }
            size_t written = p.write(out.data(), total);
            // A ring keeps one place empty to tell full from empty, so 512 bytes of ring take 511.
            // The rest is refused and written further down.
            EXPECT_EQ(written, p.tx_buffer_size() - 1);
            // 2000 bytes at 57600 baud take about 347 ms, so all of them have arrived before the
            // first read.
            zk::sleep_us(500000);

            std::vector<uint8_t> got;
            drain(p, got);
            if (c.lossless) {
                // Reading makes room and the USB host then sends more. The limit of 1000 rounds
                // keeps a lost byte from hanging the test.
                for (int ms = 0; ms < 1000 && got.size() < total; ms++) {
                    zk::sleep_us(1000);
                    drain(p, got);
                }
                EXPECT_EQ(got.size(), total);
                EXPECT_EQ(p.rx_dropped(), 0u);
            } else {
                // The ring keeps the first 511 bytes and the other 1489 are counted as dropped, so
                // kept and dropped together account for all 2000.
                EXPECT_EQ(got.size(), p.rx_buffer_size() - 1);
                EXPECT_EQ(p.rx_dropped(), total - got.size());
                // Reception goes on once there is room again.
                dev.send_pattern(100, total);
                // The 100 new bytes need about 17 ms on the line. Their pattern starts at index
                // 2000, so old bytes left in the ring would show up as a mismatch.
                zk::sleep_us(30000);
                std::vector<uint8_t> more;
                drain(p, more);
                EXPECT_TRUE(is_pattern(more, total));
                EXPECT_EQ(more.size(), 100u);
            }
            EXPECT_TRUE(is_pattern(got));

            // Goes on until the whole text is accepted and the ring has emptied too, since the
            // last accepted bytes are still waiting to be sent.
            for (int ms = 0; ms < 2000 && (written < total || p.tx_pending()); ms++) {
                written += p.write(out.data() + written, total - written);
                zk::sleep_us(1000);
            }
            EXPECT_EQ(dev.bytes.size(), total);
            EXPECT_TRUE(is_pattern(dev.bytes));
        }
    });
}

TEST_F(UartTest, LockKeysBlockTheNormalCalls)
{
    UARTDriver &p = port(1);
    run([&] {
        p.begin(57600);
        device(1).send_pattern(10);
        zk::sleep_us(5000);
        // The first key is for writing and the second for reading, as the locked calls below show.
        ASSERT_TRUE(p.lock_port(11, 22));
        const uint8_t data[4] = {1, 2, 3, 4};
        uint8_t buf[16];
        // Ten bytes have arrived, yet the normal calls act as if there were none, and neither read
        // nor write reports an error.
        EXPECT_EQ(p.available(), 0u);
        EXPECT_EQ(p.read(buf, sizeof(buf)), 0);
        EXPECT_EQ(p.write(data, 4), 0u);
        // begin() is ignored under a lock, so whoever holds the port keeps its baud rate.
        p.begin(115200);
        EXPECT_EQ(p.get_baud_rate(), 57600u);
        EXPECT_FALSE(p.lock_port(33, 44));

        EXPECT_EQ(p.write_locked(data, 4, 11), 4u);
        EXPECT_EQ(p.write_locked(data, 4, 99), 0u);
        EXPECT_EQ(p.read_locked(buf, 4, 99), 0);
        // Takes four of the ten bytes, which leaves the six that available() gives after the
        // unlock.
        EXPECT_EQ(p.read_locked(buf, 4, 22), 4);

        // Zero keys remove the lock. The input that arrived under it is kept.
        ASSERT_TRUE(p.lock_port(0, 0));
        EXPECT_EQ(p.available(), 6u);
        EXPECT_EQ(p.write(data, 4), 4u);
        zk::sleep_us(5000);
    });
    EXPECT_EQ(device(1).bytes, std::vector<uint8_t>({1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST_F(UartTest, OnlyTheOwnerThreadReads)
{
    UARTDriver &p = port(3);
    // The starting values differ from the expected ones, so the checks also fail if the second
    // thread never ran.
    ssize_t other_read = 0, other_after_begin = 0, main_after = 0;
    uint32_t other_available = 1;
    std::function<void()> other = [&] {
        uint8_t buf[8];
        other_read = p.read(buf, sizeof(buf));
        other_available = p.available();
        // Makes the calling thread the owner. With a baud rate of 0 the waiting input is kept, so
        // the next read still finds four bytes.
        p.begin(0);
        other_after_begin = p.read(buf, 4);
    };
    run([&] {
        p.begin(57600);
        device(3).send_pattern(10);
        zk::sleep_us(5000);
        // Created above the main thread's priority, so it finishes before the read below. By then
        // ownership has moved and main gets -1.
        zk::thread_create("other", 64 * 1024, UartTest::MAIN_PRIO + 1, call_function, &other);
        uint8_t buf[8];
        main_after = p.read(buf, sizeof(buf));
    });
    EXPECT_EQ(other_read, -1);
    EXPECT_EQ(other_available, 0u);
    EXPECT_EQ(other_after_begin, 4);
    EXPECT_EQ(main_after, -1);
}

TEST_F(UartTest, ReceiveTimeConstraintGivesStartOfLastBytes)
{
    for (uint8_t n : {1, 3}) {
        SCOPED_TRACE("SERIAL" + std::to_string(n));
        UARTDriver &p = port(n);
        uint64_t t0 = 0, start = 0;
        run([&] {
            p.begin(57600);
            zk::sleep_us(1000);
            t0 = zk::now_us64();
            device(n).send_pattern(100);
            zk::sleep_us(25000);
            uint8_t buf[60];
            // Reads 60 of the 100 bytes, leaving 40 in the ring. The start time has to count back
            // over both: 100 byte times from the last arrival lead to t0, while 60 alone would
            // land about 6.9 ms late.
            ASSERT_EQ(p.read(buf, 60), 60);
            start = p.receive_time_constraint_us(60);
        });
        EXPECT_NEAR(double(start), double(t0), byte_us(57600));
    }
}

TEST_F(UartTest, UsbReceiveTimeIsTheLastArrival)
{
    UARTDriver &p = port(0);
    uint64_t sent_at = 0, constraint = 0;
    run([&] {
        p.begin(115200);
        device(0).send_pattern(10);
        sent_at = zk::now_us64();
        zk::sleep_us(5000);
        constraint = p.receive_time_constraint_us(10);
    });
    // The call comes 5 ms after sending, so a result within the first millisecond must be the
    // arrival time and not the time of the call.
    EXPECT_GT(constraint, sent_at);
    EXPECT_LT(constraint, sent_at + 1000);
}

TEST_F(UartTest, BaudChangeDropsInputExceptOnTheConsole)
{
    uint32_t console = 0, other = 0;
    run([&] {
        port(0).begin(115200);
        port(1).begin(57600);
        device(0).send_pattern(20);
        device(1).send_pattern(20);
        zk::sleep_us(10000);
        ASSERT_EQ(port(0).available(), 20u);
        ASSERT_EQ(port(1).available(), 20u);
        // Both ports change their baud rate with 20 unread bytes. Port 0 is the console and keeps
        // them, port 1 throws them away.
        port(0).begin(57600);
        port(1).begin(115200);
        console = port(0).available();
        other = port(1).available();
    });
    EXPECT_EQ(console, 20u);
    EXPECT_EQ(other, 0u);
}

TEST_F(UartTest, WaitTimeoutReturnsWhenTheBytesAreThere)
{
    for (uint8_t n : {1, 3}) {
        SCOPED_TRACE("SERIAL" + std::to_string(n));
        UARTDriver &p = port(n);
        bool got = false, missed = true;
        uint64_t t0 = 0, woke = 0, timed_out = 0;
        run([&] {
            p.begin(57600);
            t0 = zk::now_us64();
            device(n).send_pattern(50);
            // The arguments are a byte count and a limit in milliseconds. Fifty bytes need about
            // 8.7 ms, well within 100.
            got = p.wait_timeout(50, 100);
            woke = zk::now_us64();
            // Empties the ring and nothing more is sent, so the second wait has to use up its full
            // 20 ms.
            p.discard_input();
            const uint64_t t1 = zk::now_us64();
            missed = p.wait_timeout(10, 20);
            timed_out = zk::now_us64() - t1;
        });
        EXPECT_TRUE(got);
        // The last byte is in after 50 byte times; the receive tick adds at most a millisecond.
        EXPECT_GE(double(woke - t0), 50 * byte_us(57600) - 1);
        EXPECT_LE(double(woke - t0), 50 * byte_us(57600) + 1100);
        EXPECT_FALSE(missed);
        EXPECT_GE(timed_out, 20000u);
        EXPECT_LT(timed_out, 22000u);
    }
}

TEST_F(UartTest, OptionsTheBoardCannotDoAreRefused)
{
    const struct {
        uint8_t port;
        uint16_t options;
        bool accepted;
        bool half_duplex;
    } cases[] = {
        {0, 0, true, false},
        {0, UARTDriver::OPTION_RXINV, false, false},
        {0, UARTDriver::OPTION_HDPLEX, false, false},
        {1, UARTDriver::OPTION_RXINV, false, false},
        {2, UARTDriver::OPTION_TXINV, false, false},
        {3, UARTDriver::OPTION_SWAP, false, false},
        {3, UARTDriver::OPTION_PULLUP_RX | UARTDriver::OPTION_PULLDOWN_TX, true, false},
        {3, UARTDriver::OPTION_HDPLEX, true, true},
        {2, UARTDriver::OPTION_HDPLEX | UARTDriver::OPTION_RXINV, false, true},
    };
    run([&] {
        for (uint8_t i = 0; i < ChibiOS::NUM_BOARD_SERIAL; i++) {
            // At 230400 baud ports 2 and 3 use DMA both ways, so there is DMA for half duplex to
            // switch off.
            port(i).begin(230400);
        }
        ASSERT_TRUE(port(3).is_dma_enabled());
        for (const auto &c : cases) {
            SCOPED_TRACE("SERIAL" + std::to_string(c.port) + " options " + std::to_string(c.options));
            UARTDriver &p = port(c.port);
            EXPECT_EQ(p.set_options(c.options), c.accepted);
            // A refused word is still stored as given, and the parts the port can do take effect:
            // the last row is refused for its inversion but does go half duplex.
            EXPECT_EQ(p.get_options(), c.options);
            EXPECT_EQ(p.half_duplex(), c.half_duplex);
            if (c.half_duplex) {
                // DMA goes off with set_options() already, and the begin() that follows must not
                // bring it back.
                EXPECT_FALSE(p.is_dma_enabled());
                p.begin(230400);
                EXPECT_FALSE(p.rx_dma_enabled());
                EXPECT_FALSE(p.tx_dma_enabled());
            }
        }
    });
}

TEST_F(UartTest, FlowControlNeedsAnRtsLine)
{
    // A port with an RTS line, as another board would have; nothing else differs.
    ChibiOS::SerialDef with_rts = ChibiOS::serial_table[1];
    with_rts.serial_num = 9;
    with_rts.id = mcu::SerialId::USART2;
    with_rts.tx_dma_stream = ChibiOS::DMA_STREAM_NONE;
    with_rts.rts_line = 40;
    UARTDriver rts_port(with_rts);
    // Starts at DISABLE, so a port that never left that state fails both checks.
    UARTDriver::flow_control before_drain = UARTDriver::FLOW_CONTROL_DISABLE;
    UARTDriver::flow_control after_drain = UARTDriver::FLOW_CONTROL_DISABLE;
    run([&] {
        for (uint8_t i = 0; i < ChibiOS::NUM_BOARD_SERIAL; i++) {
            SCOPED_TRACE("SERIAL" + std::to_string(i));
            port(i).begin(57600);
            port(i).set_flow_control(UARTDriver::FLOW_CONTROL_AUTO);
            // Without an RTS line the request for AUTO has no effect.
            EXPECT_EQ(port(i).get_flow_control(), UARTDriver::FLOW_CONTROL_DISABLE);
            EXPECT_FALSE(port(i).set_RTS_pin(true));
            EXPECT_FALSE(port(i).set_CTS_pin(true));
        }
        rts_port.begin(57600);
        rts_port.set_flow_control(UARTDriver::FLOW_CONTROL_AUTO);
        EXPECT_FALSE(rts_port.set_RTS_pin(true));
        std::vector<uint8_t> data(300);
        rts_port.write(data.data(), data.size());
        // 300 bytes take about 52 ms at 57600 baud. After 2 ms most are still waiting, so the port
        // has not yet decided and reports AUTO.
        zk::sleep_us(2000);
        before_drain = rts_port.get_flow_control();
        // The line takes more than the transmitter's queue: the far end is listening.
        zk::sleep_us(60000);
        after_drain = rts_port.get_flow_control();
        // run() ends just the fixture's ports, so this one has to be ended here before the kernel
        // stops.
        rts_port.end();
    });
    EXPECT_EQ(before_drain, UARTDriver::FLOW_CONTROL_AUTO);
    EXPECT_EQ(after_drain, UARTDriver::FLOW_CONTROL_ENABLE);
}

// On one wire the transmit thread also does the reading.
TEST_F(UartTest, HalfDuplexPortSendsAndReceives)
{
    UARTDriver &p = port(3);
    std::vector<uint8_t> got;
    run([&] {
        p.set_options(UARTDriver::OPTION_HDPLEX);
        p.begin(115200);
        device(3).send_pattern(40);
        // The 40 bytes need about 3.5 ms, so the line is quiet again before the reply is written.
        zk::sleep_us(10000);
        drain(p, got);
        uint8_t reply[3] = {7, 8, 9};
        p.write(reply, 3);
        zk::sleep_us(5000);
    });
    EXPECT_EQ(got.size(), 40u);
    EXPECT_TRUE(is_pattern(got));
    EXPECT_EQ(device(3).bytes, std::vector<uint8_t>({7, 8, 9}));
}

TEST_F(UartTest, ThreadsAndTheirPriorities)
{
    int rx_threads = 0;
    unsigned tx_prio = 0, rx_prio = 0, usb_prio = 0, unbuffered_prio = 0, buffered_again = 0;
    run([&] {
        port(0).begin(115200);
        port(1).begin(57600);
        // A second begin() on a running port and the USB port's own begin() must not add another
        // receive thread, so the count stays 1.
        port(1).begin(115200);
        rx_prio = zk::priority(find_thread("UART_RX", &rx_threads));
        tx_prio = zk::priority(find_thread("UART6"));
        usb_prio = zk::priority(find_thread("OTG1"));
        EXPECT_TRUE(port(1).set_unbuffered_writes(true));
        // The sleep lets the transmit thread run before its priority is looked up.
        zk::sleep_us(2000);
        unbuffered_prio = zk::priority(find_thread("UART6"));
        port(1).set_unbuffered_writes(false);
        zk::sleep_us(2000);
        buffered_again = zk::priority(find_thread("UART6"));
    });
    EXPECT_EQ(rx_threads, 1);
    EXPECT_EQ(rx_prio, 60u);
    EXPECT_EQ(tx_prio, 60u);
    EXPECT_EQ(usb_prio, 60u);
    // One above the thread that asked for unbuffered writes, so that the transmit thread runs
    // ahead of it as soon as there is data.
    EXPECT_EQ(unbuffered_prio, UartTest::MAIN_PRIO + 1u);
    EXPECT_EQ(buffered_again, 60u);
}

TEST_F(UartTest, UnbufferedWriteLeavesAtOnce)
{
    UARTDriver &p = port(3);
    uint64_t written_at = 0;
    run([&] {
        p.begin(921600);
        p.set_unbuffered_writes(true);
        // Not a whole number of milliseconds, so that the write falls between two ticks and
        // waiting for the next one would exceed the 100 µs allowed below.
        zk::sleep_us(1500);
        const uint8_t b[1] = {0x5A};
        written_at = zk::now_us64();
        p.write(b, 1);
        zk::sleep_us(500);
    });
    ASSERT_EQ(device(3).bytes.size(), 1u);
    // One byte time at 921600 is about 11 µs; the 1 ms tick is not waited for.
    EXPECT_LT(device(3).at[0] - written_at, 100u);
}

TEST_F(UartTest, UartInfoReportsBytesAndRates)
{
    std::string first, second, usb;
    run([&] {
        port(0).begin(115200);
        port(1).begin(57600);
        char scratch[256];
        ExpandingString reset(scratch, sizeof(scratch));
        // uart_info() reports what has passed since the previous call, so this first one sets the
        // counters and the time base to zero.
        port(1).uart_info(reset);
        port(0).uart_info(reset);
        std::vector<uint8_t> data(288);
        port(1).write(data.data(), data.size());
        device(1).send_pattern(144);
        // Half a second of kernel time: 288 bytes become 576 a second, or 5760 baud at ten bits a
        // byte, and 144 become 2880.
        zk::sleep_us(500000);
        char buf[256];
        ExpandingString s1(buf, sizeof(buf));
        port(1).uart_info(s1);
        first.assign(s1.get_string(), s1.get_length());
        // A second call in the same millisecond must not divide by zero.
        char buf2[256];
        ExpandingString s2(buf2, sizeof(buf2));
        port(1).uart_info(s2);
        second.assign(s2.get_string(), s2.get_length());
        char buf3[256];
        ExpandingString s3(buf3, sizeof(buf3));
        port(0).uart_info(s3);
        usb.assign(s3.get_string(), s3.get_length());
    });
    // The star marks a direction that uses DMA: here TX but not RX, and neither on USB.
    EXPECT_EQ(first, "UART6 TX*=     288 RX =     144 TXBD=  5760 RXBD=  2880\n");
    EXPECT_EQ(second, "UART6 TX*=       0 RX =       0 TXBD=     0 RXBD=     0\n");
    EXPECT_EQ(usb, "OTG1  TX =       0 RX =       0 TXBD=     0 RXBD=     0\n");
}

TEST_F(UartTest, UsbServesOnlyAConnectedHost)
{
    UARTDriver &usb = port(0);
    uint32_t baud = 0, uart_baud = 1, connected_available = 0, gone_available = 1;
    ssize_t gone_read = 1;
    run([&] {
        usb.begin(115200);
        // The host's line coding differs from the rate given to begin(), which shows that
        // get_usb_baud() reports the host's. A UART port gives 0.
        mcu::sim::set_usb_line_coding(921600);
        device(0).send_pattern(10);
        zk::sleep_us(3000);
        baud = usb.get_usb_baud();
        port(1).begin(57600);
        uart_baud = port(1).get_usb_baud();
        connected_available = usb.available();
        // Taking the device away stands for unplugging the host. The ten bytes already received
        // can then no longer be read.
        mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, nullptr);
        uint8_t buf[4];
        gone_read = usb.read(buf, 4);
        gone_available = usb.available();
    });
    EXPECT_EQ(baud, 921600u);
    EXPECT_EQ(uart_baud, 0u);
    EXPECT_EQ(connected_available, 10u);
    EXPECT_TRUE(UARTDriver::usb_connected());
    EXPECT_EQ(gone_read, 0);
    EXPECT_EQ(gone_available, 0u);
}

TEST_F(UartTest, EndStopsThePortUntilTheNextBegin)
{
    UARTDriver &p = port(1);
    bool after_end = true, after_begin = false;
    uint32_t space_after_end = 1;
    size_t written_after_end = 1;
    run([&] {
        p.begin(57600);
        p.end();
        after_end = p.is_initialized();
        space_after_end = p.txspace();
        const uint8_t b[2] = {1, 2};
        // Refused and not stored for later: the device ends up with a single {1, 2}, the one
        // written after the second begin().
        written_after_end = p.write(b, 2);
        p.begin(57600);
        after_begin = p.is_initialized();
        p.write(b, 2);
        zk::sleep_us(5000);
    });
    EXPECT_FALSE(after_end);
    EXPECT_EQ(space_after_end, 0u);
    EXPECT_EQ(written_after_end, 0u);
    EXPECT_TRUE(after_begin);
    EXPECT_EQ(device(1).bytes, std::vector<uint8_t>({1, 2}));
}

} // namespace
