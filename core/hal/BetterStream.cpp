/*
 * Supplies the stream calls that can be built on the few primitives a derived stream provides.
 * Formatted text goes through print_vprintf with this stream as its target, C strings go to the
 * block write, and block reads repeat the single-byte read.
 */
#include "core/hal/BetterStream.h"

#include <string.h>

#include "core/hal/print_vprintf.h"

void ZV_HAL::BetterStream::printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void ZV_HAL::BetterStream::vprintf(const char *fmt, va_list ap)
{
    print_vprintf(this, fmt, ap);
}

size_t ZV_HAL::BetterStream::write(const char *str)
{
    return write(reinterpret_cast<const uint8_t *>(str), strlen(str));
}

int16_t ZV_HAL::BetterStream::read()
{
    uint8_t b;
    if (!read(b)) {
        // Outside 0..255, so a received 0xFF comes back as 255 and is not taken for the end of
        // input.
        return -1;
    }
    return b;
}

ssize_t ZV_HAL::BetterStream::read(uint8_t *buffer, uint16_t count)
{
    uint16_t offset = 0;
    while (count--) {
        const int16_t c = read();
        if (c == -1) {
            break;
        }
        buffer[offset++] = uint8_t(c);
    }
    return offset;
}
