#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/storage/ZV_FlashStorage.h"

/*
 * The storage image in RAM and the writer that carries its changes to flash, for a board
 * whose storage lives in flash sectors (the board supplies the flash callbacks and calls
 * write_pending from its storage thread).
 *
 * Flash always holds the image as it was after some earlier write_block: each write_block
 * is queued with a copy of the lines it touched, and the queue is written oldest first, each
 * entry as one flash line (at most 64 bytes, a larger write is split). So a power cut leaves
 * the image as it was between two writes, and a user that orders its writes so that every
 * step leaves a valid image (the parameter records do) survives any cut. A change that
 * touches the lines of the newest entry is folded into it, which keeps lines few and large.
 *
 * The flash image (what flash holds now) is kept apart from the RAM image, so that the
 * rewrite of a sector switch carries only what flash already holds.
 *
 * When the queue is full, further changes only mark their lines (the order is then lost
 * until everything is written); the queue covers any burst of parameter saves.
 */
class ZV_FlashImage {
public:
    static constexpr uint16_t size = ZV_FlashStorage::storage_size;
    static constexpr uint8_t line_size = ZV_FlashStorage::block_size;
    static constexpr uint16_t num_lines = size / line_size;
    static constexpr uint8_t max_entry_lines = ZV_FlashStorage::max_write / line_size;
    static constexpr uint8_t queue_length = 32;

    ZV_FlashImage(uint32_t sector_size, ZV_FlashStorage::FlashWrite flash_write, ZV_FlashStorage::FlashRead flash_read,
                  ZV_FlashStorage::FlashErase flash_erase, ZV_FlashStorage::FlashEraseOK flash_erase_ok);
    ZV_FlashImage(const ZV_FlashImage &) = delete;
    ZV_FlashImage &operator=(const ZV_FlashImage &) = delete;

    // Rebuilds both images from flash; false when the flash cannot be read or erased.
    bool init();

    // Out-of-range requests are ignored (false).
    bool read_block(void *dst, uint16_t offset, size_t n) const;
    bool write_block(uint16_t offset, const void *src, size_t n);

    // Writes the oldest pending change to flash; true when one was written.
    bool write_pending();
    // Changes not yet in flash.
    bool pending() const;

    // Erases both sectors; the RAM image stays, so only later changes reach flash.
    bool erase();
    // Erases both sectors and writes back what flash held.
    bool re_initialise();

    const uint8_t *image() const { return _image; }
    const ZV_FlashStorage &flash() const { return _flash; }

private:
    struct Change {
        uint16_t first_line;
        uint8_t nlines;
        uint8_t data[ZV_FlashStorage::max_write];
    };

    uint8_t _image[size];
    uint8_t _flash_image[size];

    Change _queue[queue_length];
    uint8_t _head = 0;
    uint8_t _count = 0;
    bool _head_in_flight = false;

    uint32_t _dirty[(num_lines + 31) / 32];
    uint16_t _dirty_count = 0;

    // Guards the RAM image, the queue and the dirty mask.
    mutable HAL_Semaphore _sem;
    // Serialises flash work and guards the flash image.
    HAL_Semaphore _flash_sem;

    ZV_FlashStorage _flash;

    void queue_change(uint16_t first, uint16_t last);
    bool merge_into_newest(uint16_t first, uint8_t n);
    void mark_dirty(uint16_t first, uint16_t last);
    bool is_dirty(uint16_t line) const { return (_dirty[line / 32] >> (line % 32)) & 1U; }
    void clear_dirty(uint16_t line);
    uint16_t highest_dirty() const;
};
