#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/Flash.h"
#include "core/hal/Storage.h"
#include "core/storage/ZV_FlashImage.h"
#include "platform/board/Semaphores.h"

namespace ChibiOS {

/*
 * The storage image in RAM, carried to flash pages 1 and 2 by the storage thread's tick.
 * Every read and write is served from RAM; the image is opened (rebuilt from flash) on
 * first use.
 */
class Storage : public ZV_HAL::Storage {
public:
    static constexpr uint8_t FIRST_PAGE = 1;
    static constexpr uint8_t FLASH_ATTEMPTS = 5;
    static constexpr uint32_t HEALTHY_MS = 2000;
    static constexpr uint32_t REINIT_INTERVAL_MS = 5000;
    static constexpr const char *BACKUP_DIR = "/ZVK/STRG_BAK";
    static constexpr uint8_t BACKUP_COUNT = 100;

    explicit Storage(ZV_HAL::Flash &flash);
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;

    void init() override {}
    // Erases both pages and empties the image, as a start-up on blank pages would find it.
    bool erase() override;
    void read_block(void *dst, uint16_t src, size_t n) override;
    void write_block(uint16_t dst, const void *src, size_t n) override;
    void _timer_tick(void) override;
    bool healthy(void) override;
    bool get_storage_ptr(void *&ptr, size_t &size) override;

    bool is_open() const { return __atomic_load_n(&_open, __ATOMIC_ACQUIRE); }
    // Changes not yet in flash.
    bool pending() const { return _image.pending(); }

    // The number of the next image copy on the SD card, from the counter file's text (null
    // when it could not be read): the one after a counter of 0..99, else 0.
    static uint8_t next_backup_number(const char *counter_text);
    // "/ZVK/STRG_BAK/STRG<n>.bak"; false when it does not fit.
    static bool backup_file_name(char *buf, size_t size, uint8_t n);

private:
    ZV_HAL::Flash &_flash;
    ZV_FlashImage _image;

    // Guards opening, reads and writes of the image, and erasing.
    Semaphore _sem;
    // Keeps the writer tick out of an erase.
    Semaphore _writer_sem;

    bool _open = false;
    volatile uint32_t _last_empty_ms = 0;
    uint32_t _last_reinit_ms = 0;

    // A flash write failed every attempt; the tick acts on it.
    volatile bool _write_failed = false;
    // The last re-initialisation failed part-way: the pages may lack their headers.
    bool _reinit_failed = false;
    uint8_t _failed_sector = 0;
    uint32_t _failed_offset = 0;
    uint16_t _failed_length = 0;

    void open_locked();
    void backup_to_sd();
    void reinit_after_failure();

    // The image to an open file, the signing key's area as zeros.
    void write_masked_image(int fd);
    bool flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length);
    bool flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length);
    bool flash_erase(uint8_t sector);
    bool flash_erase_ok();
};

} // namespace ChibiOS
