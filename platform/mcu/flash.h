/*
 * Internal flash controller: 1 MB of NOR flash in twelve sectors (four of 16 KB, one of
 * 64 KB, seven of 128 KB). Erasing sets a sector to 0xFF; programming can only clear bits.
 * Erase and program wait until the controller is done: the calling thread is busy for the
 * whole operation, as a core polling the busy flag would be.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {
namespace flash {

constexpr uint32_t BASE = 0x08000000u;
constexpr uint32_t SIZE = 1024u * 1024u;
constexpr unsigned SECTOR_COUNT = 12;

// 0 for a sector past the last.
constexpr uint32_t sector_size(unsigned sector)
{
    return sector < 4 ? 16u * 1024u : sector == 4 ? 64u * 1024u : sector < SECTOR_COUNT ? 128u * 1024u : 0u;
}

// 0 for a sector past the last.
constexpr uint32_t sector_address(unsigned sector)
{
    if (sector >= SECTOR_COUNT) {
        return 0;
    }
    uint32_t address = BASE;
    for (unsigned s = 0; s < sector; s++) {
        address += sector_size(s);
    }
    return address;
}

// The sector holding an address, or -1 outside the flash.
constexpr int sector_of(uint32_t address)
{
    for (unsigned s = 0; s < SECTOR_COUNT; s++) {
        if (address >= sector_address(s) && address - sector_address(s) < sector_size(s)) {
            return int(s);
        }
    }
    return -1;
}

enum class Status : uint8_t {
    OK,
    LOCKED,         // the controller is locked
    BAD_ADDRESS,    // outside the flash, misaligned, or no such sector
    PROGRAM_FAULT,  // the value needs a bit set that is clear; only the clearing took effect
    HALTED,         // the chip is going down (reset or power loss); nothing was done
};

void unlock();
void lock();
bool is_locked();

Status erase_sector(unsigned sector);
// Word programming needs a 4-byte aligned address, half-word programming a 2-byte aligned one.
Status program_word(uint32_t address, uint32_t value);
Status program_halfword(uint32_t address, uint16_t value);

// The memory-mapped contents at an address, null outside the flash.
const uint8_t *pointer(uint32_t address);
// Copies flash contents; false (nothing copied) when the range leaves the flash.
bool read(uint32_t address, void *dst, size_t n);

} // namespace flash
} // namespace mcu
