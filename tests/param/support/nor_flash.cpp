/*
 * Models NOR flash in a byte vector with its sectors laid end to end. Writes and erases draw on
 * one shared operation budget, so a test can cut the power between two of them; reads cost nothing
 * and still work after the cut. Broken flash rules raise a gtest failure, while a spent budget
 * only returns false. The callbacks are bound to this object, which must outlive them and stay at
 * its address.
 */
#include "tests/param/support/nor_flash.h"

#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

NorFlash::NorFlash(uint32_t size, uint8_t sectors) : sector_size(size), mem(size_t(size) * sectors, 0xFF) {}

bool NorFlash::spend()
{
    if (ops_left == 0) {
        return false;
    }
    // UINT64_MAX means unlimited and is not counted down. After cut_after(2) two operations pass
    // and the third is refused.
    if (ops_left != UINT64_MAX) {
        ops_left--;
    }
    return true;
}

bool NorFlash::write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length)
{
    if (uint64_t(sector + 1) * sector_size > mem.size() || offset + length > sector_size) {
        ADD_FAILURE() << "write outside sector " << int(sector) << " at " << offset << " for " << length;
        return false;
    }
    if (!spend()) {
        return false;
    }
    // The budget was charged above, so a write refused here has still used one operation. At 0 the
    // counter stays put and later writes fail too.
    if (fail_writes_after != UINT64_MAX) {
        if (fail_writes_after == 0) {
            return false;
        }
        fail_writes_after--;
    }
    uint8_t *p = &mem[size_t(sector) * sector_size + offset];
    for (uint16_t i = 0; i < length; i++) {
        // The whole range is checked before a byte changes, so a rejected write leaves the flash
        // as it was. Over 0xF0, data 0x30 passes and 0x0F fails.
        if ((data[i] & ~p[i]) != 0) {
            ADD_FAILURE() << "programming sets bits at sector " << int(sector) << " offset " << offset + i;
            return false;
        }
    }
    for (uint16_t i = 0; i < length; i++) {
        p[i] &= data[i];
    }
    writes++;
    return true;
}

bool NorFlash::read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length)
{
    if (uint64_t(sector + 1) * sector_size > mem.size() || offset + length > sector_size) {
        ADD_FAILURE() << "read outside sector " << int(sector) << " at " << offset;
        return false;
    }
    memcpy(data, &mem[size_t(sector) * sector_size + offset], length);
    return true;
}

bool NorFlash::erase(uint8_t sector)
{
    // Checked before spend(), so a forbidden erase uses no operation.
    if (!erase_allowed) {
        ADD_FAILURE() << "erase while erasing is not allowed";
        return false;
    }
    if (!spend()) {
        return false;
    }
    memset(&mem[size_t(sector) * sector_size], 0xFF, sector_size);
    erases++;
    return true;
}

uint32_t NorFlash::word(uint8_t sector, uint32_t offset) const
{
    const uint8_t *p = &mem[size_t(sector) * sector_size + offset];
    // Little-endian: bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

ZV_FlashStorage::FlashWrite NorFlash::write_cb()
{
    return FUNCTOR_BIND(this, &NorFlash::write, bool, uint8_t, uint32_t, const uint8_t *, uint16_t);
}

ZV_FlashStorage::FlashRead NorFlash::read_cb()
{
    return FUNCTOR_BIND(this, &NorFlash::read, bool, uint8_t, uint32_t, uint8_t *, uint16_t);
}

ZV_FlashStorage::FlashErase NorFlash::erase_cb()
{
    return FUNCTOR_BIND(this, &NorFlash::erase, bool, uint8_t);
}

ZV_FlashStorage::FlashEraseOK NorFlash::erase_ok_cb()
{
    return FUNCTOR_BIND(this, &NorFlash::erase_ok, bool);
}

void NorFlash::blank()
{
    std::fill(mem.begin(), mem.end(), 0xFF);
    writes = 0;
    erases = 0;
    ops_left = UINT64_MAX;
    fail_writes_after = UINT64_MAX;
    erase_allowed = true;
}
