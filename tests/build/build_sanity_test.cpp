#include <gtest/gtest.h>
#include <cstdint>

// The firmware assumes the host's basic types match the target's where it stores them.
TEST(BuildSanity, FixedWidthTypes)
{
    EXPECT_EQ(sizeof(float), 4u);
    EXPECT_EQ(sizeof(uint32_t), 4u);
}
