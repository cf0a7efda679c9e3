#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/BetterStream.h"

// A stream into a bounded buffer: counts every byte, keeps those that fit.
class BufferPrinter : public ZV_HAL::BetterStream {
public:
    BufferPrinter(char *str, size_t size) : _offs(0), _str(str), _size(size) {}

    using ZV_HAL::BetterStream::write;
    size_t write(uint8_t c) override;
    size_t write(const uint8_t *buffer, size_t size) override;

    uint32_t available() override { return 0; }
    using ZV_HAL::BetterStream::read;
    bool read(uint8_t &b) override { return false; }
    uint32_t txspace() override { return 0; }
    bool discard_input() override { return false; }

    // Bytes produced, stored or not.
    size_t _offs;
    char *const _str;
    const size_t _size;
};
