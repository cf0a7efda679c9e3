/*
 * Checks the front end of the UART driver: its options, its write and read lock keys and its limit
 * on read sizes. The public calls run on a port whose back end only counts or records what reaches
 * it, so a refused call shows up as an untouched counter as well as a return value. The empty
 * driver is checked separately for the answers it gives as a port with nothing behind it.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/common/ExpandingString.h"
#include "core/hal/Empty_UARTDriver.h"
#include "tests/hal/support/test_hal.h"

namespace {

// A port whose back end records each call.
class RecordingUART : public ZV_HAL::UARTDriver {
public:
    int begins = 0, ends = 0, flushes = 0;
    uint16_t last_read_count = 0;
    std::string written;

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 100; }
    void uart_info(ExpandingString &str) override {}

protected:
    void _begin(uint32_t b, uint16_t rxS, uint16_t txS) override { begins++; }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        written.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
    // Supplies at most one byte however many are asked for, and keeps the requested count so that
    // tests can see what the front end passed down.
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        last_read_count = count;
        if (count > 0) {
            buffer[0] = 'r';
        }
        return count > 0 ? 1 : 0;
    }
    void _end() override { ends++; }
    void _flush() override { flushes++; }
    uint32_t _available() override { return 7; }
    bool _discard_input() override { return true; }
};

TEST(UARTDriver, OptionsAreStoredButOnlyZeroIsAccepted)
{
    RecordingUART port;
    EXPECT_TRUE(port.set_options(0));
    // The false result does not mean that nothing changed: the value is still stored and read back
    // below.
    EXPECT_FALSE(port.set_options(0x400));
    EXPECT_EQ(0x400, port.get_options());
}

TEST(UARTDriver, LockKeys)
{
    // Each row runs on a port whose write and read locks start with the given keys.
    struct Row {
        // Key 0 stands for unlocked, both as a starting state and as a request.
        uint32_t held_write, held_read;
        uint32_t new_write, new_read;
        bool accepted;
    } rows[] = {
        {0, 0, 5, 5, true},     // free port
        {5, 5, 5, 5, true},     // same owner again
        {5, 5, 6, 0, false},    // another owner's write key
        {5, 5, 0, 6, false},    // another owner's read key
        {5, 0, 5, 6, true},     // read lock free
        {5, 5, 0, 0, true},     // anyone may release
    };
    for (const Row &r : rows) {
        RecordingUART port;
        ASSERT_TRUE(port.lock_port(r.held_write, r.held_read));
        EXPECT_EQ(r.accepted, port.lock_port(r.new_write, r.new_read))
            << r.held_write << "/" << r.held_read << " -> " << r.new_write << "/" << r.new_read;
        // A refused request must leave both locks as they were. For 5/5 -> 6/0 the write lock
        // stays held and the read lock is not released by the 0.
        EXPECT_EQ(r.accepted ? r.new_write != 0 : r.held_write != 0, port.is_write_locked());
        EXPECT_EQ(r.accepted ? r.new_read != 0 : r.held_read != 0, port.is_read_locked());
    }
}

TEST(UARTDriver, LockedPortRefusesUnkeyedUse)
{
    RecordingUART port;
    const uint8_t data[] = {'a', 'b'};
    uint8_t buf[4];

    ASSERT_TRUE(port.lock_port(9, 9));
    EXPECT_EQ(0U, port.write(data, 2));
    EXPECT_EQ(0U, port.write('x'));
    EXPECT_EQ(0U, port.write_locked(data, 2, 8));
    EXPECT_EQ(0, port.read(buf, 4));
    EXPECT_EQ(0, port.read_locked(buf, 4, 8));
    // The single-byte read reports refusal as -1, while the buffer reads above return 0.
    EXPECT_EQ(-1, port.read());
    EXPECT_EQ(0U, port.available());
    EXPECT_FALSE(port.discard_input());
    port.begin(115200);
    port.end();
    port.flush();
    // The calls above return nothing to check, so the counters show that they stopped before the
    // back end.
    EXPECT_EQ(0, port.begins);
    EXPECT_EQ(0, port.ends);
    EXPECT_EQ(0, port.flushes);
    EXPECT_EQ("", port.written);

    // The key holder still gets through.
    EXPECT_EQ(2U, port.write_locked(data, 2, 9));
    // One byte although four were asked for, because that is all the back end supplies.
    EXPECT_EQ(1, port.read_locked(buf, 4, 9));
    port.begin_locked(115200, 0, 0, 9);
    EXPECT_EQ(1, port.begins);
    EXPECT_EQ("ab", port.written);

    // Releasing both locks makes the unkeyed calls work again on the same port, so the new text
    // follows the "ab" already written.
    ASSERT_TRUE(port.lock_port(0, 0));
    port.printf("%d", 42);
    EXPECT_EQ("ab42", port.written);
    EXPECT_EQ(7U, port.available());
    EXPECT_EQ('r', port.read());
}

TEST(UARTDriver, ReadCountIsClampedNotWrapped)
{
    RecordingUART port;
    static uint8_t big[70000];
    // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464. Both must arrive as 65535,
    // the largest count the back end can take.
    port.read_locked(big, 65536, 0);
    EXPECT_EQ(65535, port.last_read_count);
    port.read_locked(big, 70000, 0);
    EXPECT_EQ(65535, port.last_read_count);
    port.read_locked(big, 300, 0);
    EXPECT_EQ(300, port.last_read_count);
}

TEST(EmptyUARTDriver, SwallowsWritesAndReadsNothing)
{
    // Clears knobs an earlier test may have left set, such as a heap limit.
    test_hal::reset();
    Empty::UARTDriver port;
    const uint8_t data[] = {1, 2, 3};
    uint8_t b;
    // All three bytes are reported as written although they go nowhere, so a caller does not keep
    // retrying.
    EXPECT_EQ(3U, port.write(data, 3));
    EXPECT_EQ(0U, port.available());
    EXPECT_FALSE(port.read(b));
    EXPECT_EQ(1U, port.txspace());
    EXPECT_FALSE(port.is_initialized());
    EXPECT_FALSE(port.tx_pending());
    EXPECT_EQ(5760U, port.bw_in_bytes_per_second());

    ExpandingString info;
    port.uart_info(info);
    EXPECT_EQ(std::string("EMPTY\n"), std::string(info.get_string(), info.get_length()));
}

} // namespace
