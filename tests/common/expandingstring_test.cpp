/*
 * Checks how a growing text buffer allocates, fails, and switches to memory owned by the caller.
 * The fake platform records the size of each reallocation and can cap the heap, so the tests see
 * the growth steps as well as the resulting text. Those records are shared state, which the
 * fixture clears before each test.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/common/ExpandingString.h"
#include "tests/hal/support/test_hal.h"

namespace {

std::string text(const ExpandingString &s)
{
    // Takes the length from the object instead of looking for a terminator, because a caller's
    // buffer need not hold one.
    return std::string(s.get_string(), s.get_length());
}

class ExpandingStringTest : public ::testing::Test {
protected:
    void SetUp() override { test_hal::reset(); }
};

TEST_F(ExpandingStringTest, GrowsInStepsUntilTheTextFits)
{
    const std::string long_text(600, 'x');
    ExpandingString s;
    s.printf("%s", long_text.c_str());
    EXPECT_EQ(long_text, text(s));
    // 512 bytes first, then 512 * 5 / 4 + 512; each with a byte for the terminator.
    EXPECT_EQ((std::vector<size_t>{513, 1153}), test_hal::state().realloc_sizes);
    EXPECT_EQ('\0', s.get_string()[600]);

    s.printf("-%d", 7);
    EXPECT_EQ(long_text + "-7", text(s));
    EXPECT_EQ(2U, test_hal::state().realloc_calls);
}

TEST_F(ExpandingStringTest, AppendGrowsToWhatIsNeeded)
{
    ExpandingString s;
    const std::string big(2000, 'y');
    ASSERT_TRUE(s.append(big.data(), uint32_t(big.size())));
    EXPECT_EQ(big, text(s));
    EXPECT_EQ((std::vector<size_t>{2001}), test_hal::state().realloc_sizes);
    // A null source only moves the length on (over zero-filled bytes).
    ASSERT_TRUE(s.append(nullptr, 3));
    EXPECT_EQ(2003U, s.get_length());
    EXPECT_EQ('\0', s.get_string()[2001]);
}

TEST_F(ExpandingStringTest, FailedAllocationStopsEverything)
{
    ExpandingString s;
    s.printf("abc");
    test_hal::state().heap_limit = 600;
    const std::string big(700, 'z');
    s.printf("%s", big.c_str());
    EXPECT_TRUE(s.has_failed_allocation());
    EXPECT_EQ("abc", text(s));

    // The failure is remembered: one more byte would fit in the 513 already allocated for "abc",
    // yet it is refused.
    test_hal::state().heap_limit = 0;
    s.printf("more");
    EXPECT_FALSE(s.append("d", 1));
    EXPECT_EQ("abc", text(s));
}

TEST_F(ExpandingStringTest, ExternalBufferNeverGrows)
{
    char buf[8];
    memcpy(buf, "ab", 2);
    ExpandingString s;
    s.printf("own");
    s.set_buffer(buf, sizeof(buf), 2);
    EXPECT_EQ(0U, test_hal::state().realloc_sizes.back()); // its own buffer was released
    s.printf("cd");
    EXPECT_EQ("abcd", text(s));
    s.printf("0123456789");
    EXPECT_EQ("abcd", text(s));
    EXPECT_FALSE(s.append("0123456789", 10));
    // Four characters and three more fill seven of the eight bytes; the refused texts before them
    // left nothing behind.
    EXPECT_TRUE(s.append("efg", 3));
    EXPECT_EQ("abcdefg", text(s));
    EXPECT_FALSE(s.has_failed_allocation());
    // Counted after the string's own memory was released, so the steps below must not reach
    // realloc at all.
    const size_t calls = test_hal::state().realloc_calls;

    // A used length beyond the buffer is taken as a full buffer.
    s.set_buffer(buf, sizeof(buf), 100);
    EXPECT_EQ(8U, s.get_length());
    s.printf("x");
    EXPECT_EQ(8U, s.get_length());
    EXPECT_EQ(calls, test_hal::state().realloc_calls);
}

} // namespace
