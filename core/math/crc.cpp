/*
 * Computes CRCs of 4 to 32 bits, an FNV-1a hash, a carry-folding sum and a parity bit. The CRCs
 * either shift a register bit by bit or look up the effect of eight shifts in a table built at
 * compile time. Functions that take a running value keep no state of their own, so a long message
 * can be fed in pieces by passing each result to the next call.
 */
#include "core/math/crc.h"

namespace {

// Tables are built by the compiler so that they can never drift from their polynomial.
template <typename T, size_t N>
struct Table {
    T v[N];
};

constexpr Table<uint8_t, 256> make_crc8_table(uint8_t poly)
{
    Table<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint8_t crc = uint8_t(i);
        for (uint8_t b = 0; b < 8; b++) {
            // Entry 1 is shifted up to 0x80 in seven steps; the eighth pushes the bit out and
            // leaves the polynomial, 0x07.
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ poly) : uint8_t(crc << 1);
        }
        t.v[i] = crc;
    }
    return t;
}

constexpr Table<uint16_t, 256> make_crc16_table(uint16_t poly)
{
    Table<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint16_t crc = uint16_t(i << 8);
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ poly) : uint16_t(crc << 1);
        }
        t.v[i] = crc;
    }
    return t;
}

constexpr Table<uint32_t, 256> make_crc32_table(uint32_t poly)
{
    Table<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (uint8_t b = 0; b < 8; b++) {
            // The reflected form shifts right and tests bit 0, so here entry 0x80 is the one that
            // equals the polynomial.
            crc = (crc & 1U) ? ((crc >> 1) ^ poly) : (crc >> 1);
        }
        t.v[i] = crc;
    }
    return t;
}

constexpr Table<uint8_t, 256> crc8_table = make_crc8_table(0x07);
constexpr Table<uint16_t, 256> crc16_table = make_crc16_table(0x1021);
constexpr Table<uint32_t, 256> crc32_table = make_crc32_table(0xEDB88320U);

} // namespace

uint16_t crc_crc4(uint16_t *data)
{
    uint16_t rem = 0;
    for (uint8_t cnt = 0; cnt < 16; cnt++) {
        const uint16_t word = data[cnt >> 1];
        // Even counts take the high byte of a word and odd counts the low byte, whatever the byte
        // order of the processor.
        rem ^= (cnt & 1) ? uint16_t(word & 0x00FF) : uint16_t(word >> 8);
        for (uint8_t bit = 0; bit < 8; bit++) {
            rem = (rem & 0x8000) ? uint16_t((rem << 1) ^ 0x3000) : uint16_t(rem << 1);
        }
    }
    // 0x3000 changes only bits 12 and 13, so the four-bit remainder builds up in the top nibble.
    return uint16_t((rem >> 12) & 0xF);
}

uint8_t crc_crc8(const uint8_t *p, uint8_t len)
{
    uint8_t crc = 0;
    for (uint8_t i = 0; i < len; i++) {
        crc = crc8_table.v[crc ^ p[i]];
    }
    return crc;
}

// Here seed is the polynomial, while crc is the running register: crc 0, a 1 and seed 0xD5 give
// 0xD5.
uint8_t crc8_dvb(uint8_t crc, uint8_t a, uint8_t seed)
{
    crc ^= a;
    for (uint8_t i = 0; i < 8; i++) {
        crc = (crc & 0x80) ? uint8_t((crc << 1) ^ seed) : uint8_t(crc << 1);
    }
    return crc;
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t a)
{
    return crc8_dvb(crc, a, 0xD5);
}

uint8_t crc8_dvb_s2_update(uint8_t crc, const void *data, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; i++) {
        crc = crc8_dvb_s2(crc, p[i]);
    }
    return crc;
}

uint16_t crc_xmodem_update(uint16_t crc, uint8_t data)
{
    crc ^= uint16_t(data) << 8;
    for (uint8_t i = 0; i < 8; i++) {
        crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Gives the same result as crc16_ccitt() started from 0, without using the table.
uint16_t crc_xmodem(const uint8_t *data, uint16_t len)
{
    uint16_t crc = 0;
    for (uint16_t i = 0; i < len; i++) {
        crc = crc_xmodem_update(crc, data[i]);
    }
    return crc;
}

uint16_t crc16_ccitt(const uint8_t *buf, uint32_t len, uint16_t crc)
{
    for (uint32_t i = 0; i < len; i++) {
        crc = uint16_t((crc << 8) ^ crc16_table.v[((crc >> 8) ^ buf[i]) & 0xFF]);
    }
    return crc;
}

// For the common CRC-32, pass 0xFFFFFFFF and invert the final result. crc32_small() returns the
// same values, so the two can be swapped even in the middle of a message.
uint32_t crc_crc32(uint32_t crc, const uint8_t *buf, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++) {
        crc = crc32_table.v[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t crc32_small(uint32_t crc, const uint8_t *buf, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++) {
        crc ^= buf[i];
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 1U) ? ((crc >> 1) ^ 0xEDB88320U) : (crc >> 1);
        }
    }
    return crc;
}

uint32_t crc_crc24(const uint8_t *bytes, uint16_t len)
{
    uint32_t crc = 0;
    for (uint16_t i = 0; i < len; i++) {
        crc ^= uint32_t(bytes[i]) << 16;
        for (uint8_t b = 0; b < 8; b++) {
            crc <<= 1;
            // The constant includes bit 24, so the XOR also clears the bit just shifted out: a
            // single byte 0x01 ends as 0x864CFB.
            if (crc & 0x1000000U) {
                crc ^= 0x1864CFBU;
            }
        }
    }
    return crc & 0xFFFFFFU;
}

// The XOR must come before the multiplication, which wraps modulo 2^64. An empty buffer leaves
// *hash unchanged.
void hash_fnv_1a(uint32_t len, const uint8_t *buf, uint64_t *hash)
{
    for (uint32_t i = 0; i < len; i++) {
        *hash ^= uint64_t(buf[i]);
        *hash *= FNV_1A_PRIME_64;
    }
}

uint8_t crc_sum8_with_carry(const uint8_t *p, uint8_t len)
{
    uint16_t sum = 0;
    for (uint8_t i = 0; i < len; i++) {
        sum = uint16_t(sum + p[i]);
        // One fold per byte is enough: at worst 0xFF + 0xFF = 0x1FE becomes 0xFE + 1 = 0xFF. The
        // bytes 0xFF and 0x02 sum to 0x101, fold to 0x02 and return 0xFD.
        sum = uint16_t((sum & 0xFF) + (sum >> 8));
    }
    return uint8_t(0xFF - sum);
}

uint8_t parity(uint8_t byte)
{
    uint8_t p = 0;
    while (byte != 0) {
        p ^= 1;
        // Clears the lowest set bit, so the loop runs once per set bit: 0x0B takes three rounds
        // and returns 1.
        byte &= uint8_t(byte - 1);
    }
    return p;
}
