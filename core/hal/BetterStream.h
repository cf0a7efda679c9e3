#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/hal/ZV_HAL_Namespace.h"

#define ZV_FORMAT_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// A character stream: serial ports, the console and the bounded text printer.
class ZV_HAL::BetterStream {
public:
    virtual ~BetterStream() {}

    virtual void printf(const char *fmt, ...) ZV_FORMAT_PRINTF(2, 3);
    virtual void vprintf(const char *fmt, va_list ap);

    // Each returns the number of bytes written.
    virtual size_t write(uint8_t c) = 0;
    virtual size_t write(const uint8_t *buffer, size_t size) = 0;
    virtual size_t write(const char *str);

    // Bytes that can be read now.
    virtual uint32_t available() = 0;
    // The next byte, or -1 when there is none.
    virtual int16_t read();
    virtual bool read(uint8_t &b) = 0;
    // Drops unread input.
    virtual bool discard_input() = 0;
    // Reads up to count bytes; returns how many were read.
    virtual ssize_t read(uint8_t *buffer, uint16_t count);

    // Bytes that can be written without blocking.
    virtual uint32_t txspace() = 0;
};
