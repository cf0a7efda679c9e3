/*
 * Wraps the flash driver so that page queries, erases and writes exclude one another through one
 * semaphore. An erase therefore holds up the other locked calls until it returns. The file system
 * hook and the recent-erase query call the driver without that semaphore.
 */
#include "platform/board/Flash.h"

#include "core/filesystem/ZV_Filesystem.h"
#include "platform/board/Storage.h"
#include "platform/board/flash_driver.h"
#include "platform/mcu/flash.h"

namespace ChibiOS {

void Flash::attach_filesystem()
{
    namespace mf = mcu::flash;
    // Offsets from the flash base, covering two consecutive pages as one range. If these were 16
    // KB pages at offsets 0x4000 and 0x8000, the range would start at 0x4000 and be 0x8000 long.
    const uint32_t first = stm32_flash_getpageaddr(Storage::FIRST_PAGE) - mf::BASE;
    const uint32_t end = stm32_flash_getpageaddr(Storage::FIRST_PAGE + 1) + stm32_flash_getpagesize(Storage::FIRST_PAGE + 1) - mf::BASE;
    const ZV_Filesystem_Sys::Range storage_pages = {first, end - first};
    ZV::FS().sys().set_flash(mf::pointer(mf::BASE), mf::SIZE, &storage_pages, 1);
}

uint32_t Flash::getpageaddr(uint32_t page)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_getpageaddr(page);
}

uint32_t Flash::getpagesize(uint32_t page)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_getpagesize(page);
}

uint32_t Flash::getnumpages(void)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_getnumpages();
}

bool Flash::erasepage(uint32_t page)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_erasepage(page);
}

bool Flash::write(uint32_t addr, const void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_write(addr, buf, count);
}

void Flash::keep_unlocked(bool set)
{
    WITH_SEMAPHORE(_sem);
    stm32_flash_keep_unlocked(set);
}

bool Flash::ispageerased(uint32_t page)
{
    WITH_SEMAPHORE(_sem);
    return stm32_flash_ispageerased(page);
}

bool Flash::recent_erase()
{
    // Read from the stall monitor, which must not wait behind an erase.
    return stm32_flash_recent_erase();
}

} // namespace ChibiOS
