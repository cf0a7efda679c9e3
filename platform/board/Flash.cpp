#include "platform/board/Flash.h"

#include "platform/board/flash_driver.h"

namespace ChibiOS {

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
