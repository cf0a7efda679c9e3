#pragma once

#include <stdint.h>

#include <vector>

#include "core/storage/ZV_FlashStorage.h"

// Two flash sectors with NOR rules: erase sets 0xFF, programming only clears bits (an attempt
// to set one fails the test). Operations can be counted down to a power cut, after which
// nothing reaches the flash any more.
class NorFlash {
public:
    explicit NorFlash(uint32_t sector_size = 16384, uint8_t sectors = 2);

    bool write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length);
    bool read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length);
    bool erase(uint8_t sector);
    bool erase_ok() { return erase_allowed; }

    ZV_FlashStorage::FlashWrite write_cb();
    ZV_FlashStorage::FlashRead read_cb();
    ZV_FlashStorage::FlashErase erase_cb();
    ZV_FlashStorage::FlashEraseOK erase_ok_cb();

    // The power goes after this many more writes and erases (each one a boundary).
    void cut_after(uint64_t operations) { ops_left = operations; }
    void power_on() { ops_left = UINT64_MAX; }
    bool powered() const { return ops_left != 0; }

    uint32_t word(uint8_t sector, uint32_t offset) const;
    // Every byte erased, counters and power back to their start.
    void blank();

    const uint32_t sector_size;
    std::vector<uint8_t> mem;
    bool erase_allowed = true;
    uint64_t writes = 0;
    uint64_t erases = 0;
    uint64_t ops_left = UINT64_MAX;
    // Fails every write from this many writes on (counting from now).
    uint64_t fail_writes_after = UINT64_MAX;

private:
    bool spend();
};
