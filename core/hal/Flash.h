/*
 * Interface to the internal flash. Callers look up a page's address and size by its number, erase
 * by page number, and write by address.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

// Pages of the internal flash.
class ZV_HAL::Flash {
public:
    virtual ~Flash() {}

    virtual uint32_t getpageaddr(uint32_t page) = 0;
    virtual uint32_t getpagesize(uint32_t page) = 0;
    virtual uint32_t getnumpages(void) = 0;
    virtual bool erasepage(uint32_t page) = 0;
    virtual bool write(uint32_t addr, const void *buf, uint32_t count) = 0;
    virtual void keep_unlocked(bool set) = 0;
    virtual bool ispageerased(uint32_t page) = 0;
};
