/*
 * Unpacks raw DEFLATE data and gzip files from one memory buffer into another. inflate allocates
 * the Huffman tables and runs a Decoder block by block; gunzip steps over the header, passes the
 * data to inflate and compares the result with the trailer. Inside the decoder, bits feeds decode,
 * build prepares the tables, and codes writes literals and copies. Earlier output serves as the
 * history for copies, so the whole result must fit in the one output buffer. Running out of input
 * sets a lasting flag, which run reports as TRUNCATED.
 */
#include "lib/inflate/inflate.h"

#include <new>
#include <string.h>

namespace zv_inflate {

namespace {

constexpr uint8_t MAX_BITS = 15;
constexpr uint16_t MAX_LIT_CODES = 288;
constexpr uint16_t MAX_DIST_CODES = 30;
constexpr uint16_t MAX_CODE_LENGTHS = 19;

constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CODE_LENGTH_ORDER[MAX_CODE_LENGTHS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
    // Entry 0 counts the symbols that have no code. decode starts at length 1 and never uses it.
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[MAX_LIT_CODES];
};

// Kept off the stack: the threads that open files have small ones.
struct Tables {
    Huffman lit;
    Huffman dist;
    // Holds the literal lengths with the distance lengths directly behind them, in the layout
    // dynamic reads them.
    uint8_t lengths[MAX_LIT_CODES + MAX_DIST_CODES];
};

class Decoder {
public:
    Decoder(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t room)
        : _in(in), _in_len(in_len), _out(out), _room(room)
    {
    }

    Result run(Tables &t)
    {
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            const uint32_t type = bits(2);
            // Block type 3 matches no branch and keeps this result.
            Result r = Result::BAD_DATA;
            if (type == 0) {
                r = stored();
            } else if (type == 1) {
                r = fixed(t);
            } else if (type == 2) {
                r = dynamic(t);
            }
            // This is tested before r, because missing input makes decode return -1, which codes
            // reports as BAD_DATA. The flag tells a short input from a damaged one.
            if (_truncated) {
                return Result::TRUNCATED;
            }
            if (r != Result::OK) {
                return r;
            }
        }
        return Result::OK;
    }

    uint32_t produced() const { return _out_pos; }
    // Whole bytes taken, counting a partly used last byte.
    uint32_t consumed() const { return _in_pos; }

private:
    const uint8_t *_in;
    uint32_t _in_len;
    uint32_t _in_pos = 0;
    // Bits read but not yet used, the next one lowest. Bytes are loaded only when needed, so fewer
    // than 8 bits remain between calls.
    uint32_t _bitbuf = 0;
    uint8_t _bitcnt = 0;
    bool _truncated = false;
    uint8_t *_out;
    uint32_t _room;
    uint32_t _out_pos = 0;

    // Takes bits from the low end of each byte. From 0xB5, bits(1) gives 1 and then bits(2) gives
    // 2, which run reads as the last block with type 2. A need of 0 returns 0 without reading. On
    // missing input it also returns 0, so callers must look at _truncated.
    uint32_t bits(uint8_t need)
    {
        while (_bitcnt < need) {
            if (_in_pos >= _in_len) {
                _truncated = true;
                return 0;
            }
            _bitbuf |= uint32_t(_in[_in_pos++]) << _bitcnt;
            _bitcnt += 8;
        }
        const uint32_t v = _bitbuf & ((1u << need) - 1u);
        _bitbuf >>= need;
        _bitcnt -= need;
        return v;
    }

    // Symbol of the next code, or -1 for a code the table lacks.
    int decode(const Huffman &h)
    {
        // The code grows by one bit per length; first is the lowest code of that length and index
        // the place of its symbol. With lengths A 1, B 2, C 2, the bits 1, 0 fail at length 1,
        // then first is 2, index 1 and code 2, which selects symbol[1], B.
        int code = 0;
        int first = 0;
        int index = 0;
        for (uint8_t len = 1; len <= MAX_BITS; len++) {
            code |= int(bits(1));
            if (_truncated) {
                return -1;
            }
            const int count = h.count[len];
            if (code - count < first) {
                return h.symbol[index + (code - first)];
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }

    // False for an over-subscribed set of lengths; an incomplete set is allowed (a single
    // distance code is legal), its missing codes fail when met.
    static bool build(Huffman &h, const uint8_t *length, uint16_t n)
    {
        memset(h.count, 0, sizeof(h.count));
        for (uint16_t s = 0; s < n; s++) {
            // Lengths must not exceed MAX_BITS. The callers keep to this, since they pass
            // constants, 3-bit fields or symbols below 16.
            h.count[length[s]]++;
        }
        // No symbol has a code, as in a block without distances. decode then returns -1 for any
        // input.
        if (h.count[0] == n) {
            return true;
        }
        // Counts the codes still unassigned at each length. Three codes of length 1 give 2 - 3 =
        // -1, which no prefix code can satisfy.
        int left = 1;
        for (uint8_t len = 1; len <= MAX_BITS; len++) {
            left <<= 1;
            left -= h.count[len];
            if (left < 0) {
                return false;
            }
        }
        // The start of each length's group in symbol. Filling in rising symbol order gives the
        // canonical order: lengths 2, 1, 2 for symbols 0, 1, 2 store 1, 0, 2.
        uint16_t offs[MAX_BITS + 1];
        offs[1] = 0;
        for (uint8_t len = 1; len < MAX_BITS; len++) {
            offs[len + 1] = uint16_t(offs[len] + h.count[len]);
        }
        for (uint16_t s = 0; s < n; s++) {
            if (length[s] != 0) {
                h.symbol[offs[length[s]]++] = s;
            }
        }
        return true;
    }

    Result put(uint8_t b)
    {
        if (_out_pos >= _room) {
            return Result::OUTPUT_FULL;
        }
        _out[_out_pos++] = b;
        return Result::OK;
    }

    Result stored()
    {
        // Stored data starts at the next byte boundary. The bits left over belong to a byte
        // already taken, so _in_pos points there once they are dropped.
        _bitbuf = 0;
        _bitcnt = 0;
        if (_in_len - _in_pos < 4) {
            _truncated = true;
            return Result::TRUNCATED;
        }
        const uint16_t len = uint16_t(_in[_in_pos] | _in[_in_pos + 1] << 8);
        const uint16_t nlen = uint16_t(_in[_in_pos + 2] | _in[_in_pos + 3] << 8);
        _in_pos += 4;
        // The length is followed by its complement. A length of 5 is stored as 05 00 FA FF.
        if (uint16_t(~nlen) != len) {
            return Result::BAD_DATA;
        }
        if (_in_len - _in_pos < len) {
            _truncated = true;
            return Result::TRUNCATED;
        }
        // The block is copied whole or not at all. Subtracting from the room left avoids a sum
        // that could wrap.
        if (_room - _out_pos < len) {
            return Result::OUTPUT_FULL;
        }
        memcpy(_out + _out_pos, _in + _in_pos, len);
        _in_pos += len;
        _out_pos += len;
        return Result::OK;
    }

    Result codes(const Huffman &lit, const Huffman &dist)
    {
        for (;;) {
            const int sym = decode(lit);
            if (sym < 0) {
                return Result::BAD_DATA;
            }
            if (sym < 256) {
                const Result r = put(uint8_t(sym));
                if (r != Result::OK) {
                    return r;
                }
                continue;
            }
            if (sym == 256) {
                return Result::OK;
            }
            const int li = sym - 257;
            // The fixed code also has codes for symbols 286 and 287, which stand for no length and
            // lie outside the tables.
            if (li >= 29) {
                return Result::BAD_DATA;
            }
            // Symbol 266 gives li 9, base 13 and one extra bit, so the length is 13 or 14.
            const uint32_t len = LENGTH_BASE[li] + bits(LENGTH_EXTRA[li]);
            const int ds = decode(dist);
            if (ds < 0 || ds >= 30) {
                return Result::BAD_DATA;
            }
            const uint32_t d = DIST_BASE[ds] + bits(DIST_EXTRA[ds]);
            if (_truncated) {
                return Result::TRUNCATED;
            }
            // A copy may not reach back before the first byte of output.
            if (d > _out_pos) {
                return Result::BAD_DATA;
            }
            if (_room - _out_pos < len) {
                return Result::OUTPUT_FULL;
            }
            // Byte by byte: a copy may overlap the bytes it produces.
            for (uint32_t i = 0; i < len; i++) {
                // With d 1 and len 5 the last byte is repeated five times, each step reading what
                // the step before it wrote.
                _out[_out_pos] = _out[_out_pos - d];
                _out_pos++;
            }
        }
    }

    Result fixed(Tables &t)
    {
        uint16_t s = 0;
        for (; s < 144; s++) {
            t.lengths[s] = 8;
        }
        for (; s < 256; s++) {
            t.lengths[s] = 9;
        }
        for (; s < 280; s++) {
            t.lengths[s] = 7;
        }
        for (; s < MAX_LIT_CODES; s++) {
            t.lengths[s] = 8;
        }
        // The literal table must be built before the lengths are overwritten for the distances.
        // Thirty distance codes of 5 bits leave two of the 32 unused, which build accepts and
        // decode rejects when met.
        build(t.lit, t.lengths, MAX_LIT_CODES);
        memset(t.lengths, 5, MAX_DIST_CODES);
        build(t.dist, t.lengths, MAX_DIST_CODES);
        return codes(t.lit, t.dist);
    }

    Result dynamic(Tables &t)
    {
        const uint16_t nlen = uint16_t(bits(5) + 257);
        const uint16_t ndist = uint16_t(bits(5) + 1);
        const uint16_t ncode = uint16_t(bits(4) + 4);
        if (_truncated) {
            return Result::TRUNCATED;
        }
        // The fields can express up to 288 and 32, more than the format allows.
        if (nlen > 286 || ndist > MAX_DIST_CODES) {
            return Result::BAD_DATA;
        }
        uint8_t clen[MAX_CODE_LENGTHS] = {};
        for (uint16_t i = 0; i < ncode; i++) {
            // Lengths arrive in this fixed order. Those not sent stay 0, so their symbols have no
            // code.
            clen[CODE_LENGTH_ORDER[i]] = uint8_t(bits(3));
        }
        // The code-length code goes in the distance table until the real one is read.
        if (!build(t.dist, clen, MAX_CODE_LENGTHS)) {
            return Result::BAD_DATA;
        }
        uint16_t index = 0;
        // Literal and distance lengths form one sequence, so a repeat may run from the first set
        // into the second.
        while (index < nlen + ndist) {
            int sym = decode(t.dist);
            if (sym < 0) {
                return _truncated ? Result::TRUNCATED : Result::BAD_DATA;
            }
            if (sym < 16) {
                t.lengths[index++] = uint8_t(sym);
                continue;
            }
            uint8_t value = 0;
            uint32_t repeat = 0;
            // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
            // writes 11 to 138 zeros.
            if (sym == 16) {
                if (index == 0) {
                    return Result::BAD_DATA;
                }
                value = t.lengths[index - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            // Tested before writing, so a repeat cannot run past the announced number of lengths.
            if (index + repeat > uint32_t(nlen + ndist)) {
                return Result::BAD_DATA;
            }
            while (repeat-- > 0) {
                t.lengths[index++] = value;
            }
        }
        // Without a code for symbol 256 the block could never end properly.
        if (t.lengths[256] == 0) {
            return Result::BAD_DATA;
        }
        // The distance table held the code-length code until now, so it may be rebuilt only after
        // the last length has been decoded.
        if (!build(t.lit, t.lengths, nlen) || !build(t.dist, t.lengths + nlen, ndist)) {
            return Result::BAD_DATA;
        }
        return codes(t.lit, t.dist);
    }
};

constexpr uint8_t GZIP_ID1 = 0x1F;
constexpr uint8_t GZIP_ID2 = 0x8B;
constexpr uint8_t GZIP_DEFLATE = 8;
constexpr uint8_t FLAG_HCRC = 0x02;
constexpr uint8_t FLAG_EXTRA = 0x04;
constexpr uint8_t FLAG_NAME = 0x08;
constexpr uint8_t FLAG_COMMENT = 0x10;
constexpr uint8_t FLAG_RESERVED = 0xE0;
constexpr uint32_t GZIP_HEADER = 10;
constexpr uint32_t GZIP_TRAILER = 8;

// Past a NUL-terminated field; false when it runs to the end.
bool skip_text(const uint8_t *in, uint32_t len, uint32_t &pos)
{
    while (pos < len && in[pos] != 0) {
        pos++;
    }
    if (pos >= len) {
        return false;
    }
    pos++;
    return true;
}

// Offset of the DEFLATE data after a gzip header; 0 for a bad header.
uint32_t gzip_data_offset(const uint8_t *in, uint32_t len)
{
    // Zero can serve as the error value because a valid offset is at least 10. The minimum length
    // checked here also keeps the first subtraction below from wrapping.
    if (len < GZIP_HEADER + GZIP_TRAILER || in[0] != GZIP_ID1 || in[1] != GZIP_ID2 || in[2] != GZIP_DEFLATE ||
        (in[3] & FLAG_RESERVED) != 0) {
        return 0;
    }
    const uint8_t flags = in[3];
    uint32_t pos = GZIP_HEADER;
    if ((flags & FLAG_EXTRA) != 0) {
        if (len - pos < 2) {
            return 0;
        }
        const uint32_t xlen = uint32_t(in[pos] | in[pos + 1] << 8);
        pos += 2;
        if (len - pos < xlen) {
            return 0;
        }
        pos += xlen;
    }
    // The optional fields follow each other in this order, so each must be stepped over before the
    // next can be found.
    if ((flags & FLAG_NAME) != 0 && !skip_text(in, len, pos)) {
        return 0;
    }
    if ((flags & FLAG_COMMENT) != 0 && !skip_text(in, len, pos)) {
        return 0;
    }
    if ((flags & FLAG_HCRC) != 0) {
        pos += 2;
    }
    // The header checksum was stepped over without a bounds test, so pos may lie past the end
    // here. Requiring room for the trailer also keeps gunzip's length subtraction from wrapping.
    return pos + GZIP_TRAILER <= len ? pos : 0;
}

} // namespace

Result inflate(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t room, uint32_t &out_len, uint32_t *used)
{
    out_len = 0;
    Tables *t = new (std::nothrow) Tables;
    if (t == nullptr) {
        return Result::NO_MEMORY;
    }
    Decoder d(in, in_len, out, room);
    const Result r = d.run(*t);
    delete t;
    // Set on failure too, so the caller learns how many bytes were written before the error.
    out_len = d.produced();
    if (used != nullptr) {
        *used = d.consumed();
    }
    return r;
}

// Reads the last four bytes, low byte first: 00 04 00 00 is 1024. It is the size the data claims,
// modulo 2^32, and nothing is unpacked to confirm it. Input shorter than 4 bytes gives 0.
uint32_t gzip_size(const uint8_t *in, uint32_t in_len)
{
    if (in_len < 4) {
        return 0;
    }
    const uint8_t *p = in + in_len - 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Result gunzip(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t room, uint32_t &out_len)
{
    out_len = 0;
    const uint32_t start = gzip_data_offset(in, in_len);
    if (start == 0) {
        return Result::BAD_HEADER;
    }
    uint32_t used = 0;
    // The trailer is left out of the input, so a damaged stream cannot take its bytes as
    // compressed data.
    const Result r = inflate(in + start, in_len - start - GZIP_TRAILER, out, room, out_len, &used);
    if (r != Result::OK) {
        return r;
    }
    // The data must end where the trailer begins, and unpack to the size it gives.
    if (start + used + GZIP_TRAILER != in_len || gzip_size(in, in_len) != out_len) {
        // A second gzip member behind the first also ends here, because the decoder stops before
        // the final trailer. The unpacked bytes stay in out, and out_len still counts them.
        return Result::BAD_DATA;
    }
    return Result::OK;
}

} // namespace zv_inflate
