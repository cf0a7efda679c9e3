/*
 * Compares the checksum functions with known results, mostly for the nine ASCII digits 1 to 9, the
 * customary check input for CRCs. Further tests show that a running value can be carried from one
 * buffer or byte to the next, and cover the 64-bit FNV-1a hash, a 4-bit CRC over eight words, a
 * complemented sum with carry, and bit parity.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "core/math/crc.h"

namespace {

// The literal also has a terminating zero, which is not part of the message, so callers pass a
// length of 9.
const uint8_t *check_bytes() { return reinterpret_cast<const uint8_t *>("123456789"); }
const uint8_t *abc() { return reinterpret_cast<const uint8_t *>("abc"); }

} // namespace

TEST(Crc, StandardCheckValues)
{
    struct Case {
        const char *name;
        uint32_t value, expected;
    };
    const uint8_t *c = check_bytes();
    // crc_crc32 leaves out the final inversion. Its 0x340BC6D9 is the bitwise complement of the
    // usual CRC-32 result 0xCBF43926, so the table lists both forms and the bitwise variant.
    const Case cases[] = {
        {"crc8 0x07", crc_crc8(c, 9), 0xF4},
        {"crc8 dvb-s2", crc8_dvb_s2_update(0, c, 9), 0xBC},
        {"crc8 dvb-s2 abc", crc8_dvb_s2_update(0, abc(), 3), 0x5A},
        {"xmodem", crc_xmodem(c, 9), 0x31C3},
        {"xmodem abc", crc_xmodem(abc(), 3), 0x9DD6},
        {"ccitt from 0", crc16_ccitt(c, 9, 0), 0x31C3},
        {"ccitt from 0xFFFF", crc16_ccitt(c, 9, 0xFFFF), 0x29B1},
        {"crc32 no inversion", crc_crc32(0xFFFFFFFFU, c, 9), 0x340BC6D9},
        {"crc32 inverted", ~crc_crc32(0xFFFFFFFFU, c, 9), 0xCBF43926},
        {"crc32 bitwise", ~crc32_small(0xFFFFFFFFU, c, 9), 0xCBF43926},
        {"crc24q", crc_crc24(c, 9), 0xCDE703},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(k.value, k.expected) << k.name;
    }
}

TEST(Crc, SplitBuffersContinue)
{
    const uint8_t *c = check_bytes();
    // The result for the first 4 bytes is the starting value for the other 5. This works because
    // the function returns its raw state; an inverted result could not be fed back as it is.
    EXPECT_EQ(crc_crc32(crc_crc32(0xFFFFFFFFU, c, 4), c + 4, 5), crc_crc32(0xFFFFFFFFU, c, 9));
    EXPECT_EQ(crc16_ccitt(c + 3, 6, crc16_ccitt(c, 3, 0xFFFF)), 0x29B1);
    uint16_t x = 0;
    for (int i = 0; i < 9; i++) {
        x = crc_xmodem_update(x, c[i]);
    }
    EXPECT_EQ(x, 0x31C3);
    // The general step with polynomial 0x07 is the table CRC-8.
    uint8_t crc = 0;
    for (int i = 0; i < 9; i++) {
        crc = crc8_dvb(crc, c[i], 0x07);
    }
    EXPECT_EQ(crc, 0xF4);
}

TEST(Crc, Fnv1a64)
{
    struct Case {
        const char *text;
        uint64_t expected;
    };
    const Case cases[] = {
        {"", 0xCBF29CE484222325ULL},
        {"a", 0xAF63DC4C8601EC8CULL},
        {"foobar", 0x85944171F73967E8ULL},
    };
    for (const Case &c : cases) {
        uint64_t hash = FNV_1A_OFFSET_BASIS_64;
        // The hash is read and updated through the pointer, so it must hold the offset basis
        // before the call.
        hash_fnv_1a(uint32_t(strlen(c.text)), reinterpret_cast<const uint8_t *>(c.text), &hash);
        EXPECT_EQ(hash, c.expected) << c.text;
    }
}

TEST(Crc, Crc4OfBarometerProm)
{
    // Expected values from long division of the message times x^8 by x^12 (x^4 + x + 1).
    struct Case {
        uint16_t prom[8];
        uint16_t expected;
    };
    Case cases[] = {
        {{0x0000, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x1357, 0x2468, 0xACE0}, 0x1},
        {{0x3132, 0x3334, 0x3536, 0x3738, 0x3940, 0x4142, 0x4344, 0x4500}, 0xB},
        {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFF0}, 0xF},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0x0},
    };
    for (Case &c : cases) {
        EXPECT_EQ(crc_crc4(c.prom), c.expected) << std::hex << c.prom[1];
    }
}

TEST(Crc, SumWithCarryAndParity)
{
    const uint8_t a[] = {0xFF, 0x02};
    // 0xFF + 0x02 is 0x101; the carry is added back to give 0x02, and the complement 0xFD is
    // returned.
    EXPECT_EQ(crc_sum8_with_carry(a, 2), 0xFF - 0x02);
    const uint8_t b[] = {0x10, 0x20, 0x30};
    EXPECT_EQ(crc_sum8_with_carry(b, 3), 0xFF - 0x60);
    const uint8_t c[] = {0x80, 0x80, 0x80};
    // The three bytes add up to 0x180, which folds to 0x81. Dropping the carry would leave 0x80
    // and fail here.
    EXPECT_EQ(crc_sum8_with_carry(c, 3), 0xFF - 0x81);
    // With no bytes the sum is 0, so its complement 0xFF comes back.
    EXPECT_EQ(crc_sum8_with_carry(a, 0), 0xFF);

    // Parity is 1 for an odd number of set bits: 0xFE has seven, 0xFF has eight.
    const struct {
        uint8_t b, p;
    } parities[] = {{0x00, 0}, {0x01, 1}, {0x03, 0}, {0x80, 1}, {0xFF, 0}, {0xFE, 1}};
    for (const auto &p : parities) {
        EXPECT_EQ(parity(p.b), p.p) << int(p.b);
    }
}
