/*
 * Unpacking of gzip streams (DEFLATE data), as the read-only file table stores its files.
 * The output never grows past the given room: a stream that would need more fails.
 */
#pragma once

#include <stdint.h>

namespace zv_inflate {

enum class Result : uint8_t {
    OK = 0,
    BAD_HEADER,     // not a gzip stream of DEFLATE data
    BAD_DATA,       // a block or code that DEFLATE does not allow
    TRUNCATED,      // the input ends inside the stream
    OUTPUT_FULL,    // the data unpacks to more than the room given
    NO_MEMORY,      // no room for the decoding tables
};

// Unpacks a DEFLATE stream into out (room bytes); out_len is the unpacked length.
// used (when not null) is the number of input bytes the stream took.
Result inflate(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t room, uint32_t &out_len,
               uint32_t *used = nullptr);

// Unpacks a gzip stream: header, DEFLATE data, and a trailer whose size field must match.
Result gunzip(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t room, uint32_t &out_len);

// The unpacked size a gzip stream's trailer gives (its last four bytes); 0 when too short.
uint32_t gzip_size(const uint8_t *in, uint32_t in_len);

} // namespace zv_inflate
