// The firmware version record outside tools look for, and the fixed-field copy.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/common/strncpy_noterm.h"
#include "core/frame/ZV_FWVersion.h"

namespace {

TEST(FWVersion, RecordStartsWithItsMarkerAndDescribesThisFirmware)
{
    const ZV_FWVersion &v = ZV::fwversion();
    // The comparison starts at the address of the record itself, so the marker has to stay its
    // first eight bytes.
    const uint8_t marker[8] = {0xfb, 0x72, 0x65, 0x76, 0x77, 0x66, 0x76, 0x7a};
    EXPECT_EQ(memcmp(&v, marker, sizeof(marker)), 0);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&v);
    // Record version 0x0200, little-endian, then the pointer size and a zero.
    EXPECT_EQ(raw[8], 0x00);
    EXPECT_EQ(raw[9], 0x02);
    EXPECT_EQ(raw[10], sizeof(void *));
    EXPECT_EQ(raw[11], 0);
    EXPECT_EQ(v.vehicle_type, 4);
    EXPECT_EQ(v.board_type, 10);
    // Read byte by byte, so both offset and byte order are pinned: 5009 is 0x1391, stored as 0x91
    // then 0x13.
    EXPECT_EQ(raw[14] | raw[15] << 8, 5009);
    EXPECT_EQ(v.fw_type, 255);
    EXPECT_EQ(v.os_sw_version, 0u);

    // Fatal on null, because building the std::string below from a null pointer is undefined.
    ASSERT_NE(v.fw_hash_str, nullptr);
    const std::string hash = v.fw_hash_str;
    // Eight hex digits are exactly 32 bits, so the cast of strtoul's result below drops nothing.
    ASSERT_EQ(hash.size(), 8u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << hash;
    EXPECT_EQ(v.fw_hash, uint32_t(strtoul(hash.c_str(), nullptr, 16)));

    // Built from the record's own numbers, so a version bump needs no edit here while the strings
    // must still agree with the fields.
    const std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                std::to_string(v.patch);
    EXPECT_EQ(std::string(v.fw_short_string), "Vanemast V" + version);
    EXPECT_EQ(std::string(v.fw_string), "Vanemast V" + version + " (" + hash + ")");
    EXPECT_EQ(v.os_name, nullptr);
    EXPECT_EQ(v.os_hash_str, nullptr);
    EXPECT_STREQ(v.middleware_name, "ChibiOS");
    ASSERT_NE(v.middleware_hash_str, nullptr);
    EXPECT_EQ(strlen(v.middleware_hash_str), 8u);
}

TEST(StrncpyNoterm, TerminatesOnlyWhenTheSourceIsShorter)
{
    struct Case {
        const char *src;
        size_t n;
        const char *field;  // the n bytes after the copy, then the byte after them
    } cases[] = {
        {"ab", 4, "ab\0##"},
        {"abcd", 4, "abcd#"},
        {"abcdef", 4, "abcd#"},
        {"", 4, "\0####"},
        {"abc", 0, "#"},
    };
    for (const Case &c : cases) {
        char dst[8];
        // The filler exposes every byte the copy leaves alone: "ab" with n = 4 gives a, b, one
        // zero, then '#', so the rest is not zero-padded.
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(strncpy_noterm(dst, c.src, c.n), dst);
        // Comparing n + 1 bytes catches a terminator written past the field; with n = 0 it checks
        // that dst[0] is untouched.
        EXPECT_EQ(memcmp(dst, c.field, c.n + 1), 0) << c.src << " " << c.n;
    }
}

} // namespace
