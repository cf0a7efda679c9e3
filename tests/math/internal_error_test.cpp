/*
 * Checks the register that collects internal errors as a bit mask, with a total count and the line
 * of the latest error. A mirror callback captures what the register passes on, and as_string wraps
 * the text output in a guarded buffer so that its length limit can be tested. The tests use
 * registers of their own, so they neither see nor disturb errors recorded elsewhere in the
 * process.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "core/frame/ZV_InternalError.h"

namespace {

using Kind = ZV_InternalError::error_t;

// Holds the arguments of the latest callback and the number of calls. It is global because the
// callback is a plain function without context, so a test must clear it before use.
struct Mirrored {
    uint32_t mask;
    uint16_t count, line;
    int calls;
} mirrored;

void mirror(uint32_t mask, uint16_t count, uint16_t line)
{
    mirrored.mask = mask;
    mirrored.count = count;
    mirrored.line = line;
    mirrored.calls++;
}

std::string as_string(const ZV_InternalError &reg, size_t length)
{
    char buf[512];
    // The filler makes stray writes visible and ensures that a terminator found later was written
    // by the call.
    memset(buf, 'X', sizeof(buf));
    reg.errors_as_string(buf, length);
    // Nothing beyond the given length is touched.
    for (size_t i = length; i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], 'X') << "written past " << length;
    }
    // With length 0 not even a terminator may be written, so the buffer cannot be read as a
    // string.
    if (length == 0) {
        return "";
    }
    EXPECT_NE(memchr(buf, '\0', length), nullptr) << "not terminated within " << length;
    return std::string(buf);
}

} // namespace

TEST(InternalError, RecordsMaskCountLineAndMirrors)
{
    ZV_InternalError reg;
    mirrored = {};
    reg.set_mirror(mirror);
    reg.error(Kind::panic, 17);
    reg.error(Kind::watchdog_rst, 99);
    reg.error(Kind::panic, 1234);
    // panic was recorded twice but has a single bit, so the mask shows two kinds while the count
    // reaches 3.
    EXPECT_EQ(reg.errors(), 0x20U | 0x800U);
    EXPECT_EQ(reg.count(), 3U);
    EXPECT_EQ(reg.last_error_line(), 1234);
    EXPECT_EQ(mirrored.calls, 3);
    EXPECT_EQ(mirrored.mask, 0x820U);
    EXPECT_EQ(mirrored.count, 3);
    EXPECT_EQ(mirrored.line, 1234);
}

TEST(InternalError, KindsHaveTheirFixedBitsAndNames)
{
    struct Case {
        Kind kind;
        uint32_t bit;
        const char *name;
    };
    const Case cases[] = {
        {Kind::mapfailure, 0x1, "mapfailure"},
        {Kind::cnstring_nan, 0x400, "cnstring_nan"},
        {Kind::main_loop_stk, 0x8000, "main_loop_stk"},
        {Kind::flow_of_ctrl, 0x100000, "flow_of_ctrl"},
        {Kind::bad_rotation, 0x400000, "bad_rotation"},
        {Kind::stack_ovrflw, 0x800000, "stack_ovrflw"},
        {Kind::params_restored, 0x10000000, "params_restored"},
        {Kind::invalid_arguments, 0x20000000, "invalid arguments"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uint32_t(c.kind), c.bit);
        EXPECT_STREQ(ZV_InternalError::name(c.kind), c.name);
    }
    // 0x3 has two bits set and so is not a single kind; it has no name.
    EXPECT_EQ(ZV_InternalError::name(Kind(0x3)), nullptr);
}

TEST(InternalError, ErrorsAsStringJoinsLowestFirstAndTruncatesSafely)
{
    ZV_InternalError none;
    EXPECT_EQ(as_string(none, 50), "");

    ZV_InternalError two;
    two.error(Kind::watchdog_rst, 1);
    two.error(Kind::panic, 2);
    // The names follow the bit order, not the order of recording: watchdog_rst came first but has
    // the higher bit.
    EXPECT_EQ(as_string(two, 50), "panic,watchdog_rst");
    const std::string full = "panic,watchdog_rst";
    for (size_t len = 0; len <= full.size() + 1; len++) {
        const std::string s = as_string(two, len);
        // One byte goes to the terminator: length 6 gives "panic", 7 gives "panic,", and 19 is the
        // first to hold all 18 characters.
        EXPECT_EQ(s, full.substr(0, len == 0 ? 0 : len - 1)) << len;
    }

    ZV_InternalError all;
    for (uint8_t i = 0; i < ZV_InternalError::NUM_KINDS; i++) {
        all.error(Kind(1U << i), i);
    }
    const std::string s = as_string(all, 512);
    // rfind starting at position 0 can match only there, so this tests the beginning of the text.
    EXPECT_EQ(s.rfind("mapfailure,miss_struct,", 0), 0u);
    const std::string tail = ",params_restored,invalid arguments";
    ASSERT_GT(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    EXPECT_EQ(as_string(all, 60).size(), 59u);
}
