/*
 * Collects text in one block of memory that grows on demand: vprintf and append write at used, and
 * expand reallocates when the rest is too small. A buffer given to set_buffer never grows, so text
 * that does not fit there is not counted in used. A failed allocation sets a flag that stops later
 * writes until set_buffer clears it.
 */
#include "core/common/ExpandingString.h"

#include <string.h>

#include "core/hal/ZV_HAL.h"

ExpandingString::ExpandingString(char *s, uint32_t total_len)
{
    set_buffer(s, total_len, 0);
}

ExpandingString::~ExpandingString()
{
    if (!external_buffer && buf != nullptr) {
        hal.util->std_realloc(buf, 0);
    }
}

bool ExpandingString::expand(uint32_t min_needed)
{
    if (external_buffer) {
        return false;
    }
    // Grows by a quarter plus 512, or to the exact need if that is more: an empty string asked for
    // 1000 bytes gets 1000, not 512.
    uint32_t newsize = (buflen * 5U / 4U) + 512U;
    if (newsize - used < min_needed) {
        newsize = used + min_needed;
    }
    // One more byte for the terminator.
    void *newbuf = hal.util->std_realloc(buf, newsize + 1);
    if (newbuf == nullptr) {
        allocation_failed = true;
        return false;
    }
    buf = static_cast<char *>(newbuf);
    memset(&buf[used], 0, newsize + 1 - used);
    buflen = newsize;
    return true;
}

void ExpandingString::printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

void ExpandingString::vprintf(const char *format, va_list ap)
{
    if (allocation_failed) {
        return;
    }
    if (buflen == used && !expand(0)) {
        return;
    }
    for (;;) {
        va_list cpy;
        // vsnprintf uses up its argument list, so each try works on a copy and ap stays fit for
        // the next.
        va_copy(cpy, ap);
        const int n = ZV_HAL::Util::vsnprintf(&buf[used], buflen - used, format, cpy);
        va_end(cpy);
        if (n < 0) {
            return;
        }
        // When n equals the free space, the terminator has displaced the last character, so the
        // test is strict.
        if (uint32_t(n) < buflen - used) {
            used += uint32_t(n);
            return;
        }
        if (!expand(uint32_t(n) + 1)) {
            return;
        }
    }
}

bool ExpandingString::append(const char *s, uint32_t len)
{
    if (allocation_failed) {
        return false;
    }
    if (buflen - used < len && !expand(len)) {
        return false;
    }
    if (s != nullptr) {
        memcpy(&buf[used], s, len);
    }
    used += len;
    return true;
}

void ExpandingString::set_buffer(char *buffer, uint32_t buffer_length, uint32_t used_length)
{
    if (!external_buffer && buf != nullptr) {
        hal.util->std_realloc(buf, 0);
    }
    external_buffer = true;
    buf = buffer;
    buflen = buffer_length;
    // More used than the buffer holds would leave a negative free space.
    used = used_length < buffer_length ? used_length : buffer_length;
    allocation_failed = false;
}
