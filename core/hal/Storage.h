#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

// Size of the persistent storage image in bytes.
#define HAL_STORAGE_SIZE 15360

class ZV_HAL::Storage {
public:
    virtual ~Storage() {}

    virtual void init() = 0;
    // Writes zeros over the whole image.
    virtual bool erase();
    virtual void read_block(void *dst, uint16_t src, size_t n) = 0;
    virtual void write_block(uint16_t dst, const void *src, size_t n) = 0;
    virtual void _timer_tick(void) = 0;
    virtual bool healthy(void) = 0;
    // Exposes the RAM image; false when there is none.
    virtual bool get_storage_ptr(void *&ptr, size_t &size) = 0;
};
