/*
 * Maps page numbers to addresses, and erases or programs the chip's flash through the mcu::flash
 * controller. Each erase or write takes the kernel lock, unlocks the controller, does its work and
 * then undoes both in reverse order. Results are checked by reading the flash back. While
 * keep_unlocked is set, the inner unlock and lock steps do nothing.
 */
#include "platform/board/flash_driver.h"

#include <string.h>

#include "core/hal/system.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/flash.h"

namespace {

namespace mf = mcu::flash;

constexpr uint32_t FLASH_END = mf::BASE + mf::SIZE;
constexpr uint32_t RECENT_ERASE_MS = 3000;

bool keep_unlocked;
volatile bool erased_once;
volatile uint32_t erase_start_ms;
volatile uint32_t erase_end_ms;

// Page 4 follows four pages of 16 KB, so it starts at 0x08010000; page 5, after another 64 KB,
// starts at 0x08020000.
uint32_t page_address(uint32_t page)
{
    // Accumulated once from the sizes.
    static uint32_t addresses[mf::SECTOR_COUNT];
    static bool ready;
    if (!ready) {
        uint32_t a = mf::BASE;
        for (unsigned s = 0; s < mf::SECTOR_COUNT; s++) {
            addresses[s] = a;
            a += mf::sector_size(s);
        }
        ready = true;
    }
    return page < mf::SECTOR_COUNT ? addresses[page] : 0;
}

// The controller's operations complete before they return; the barrier keeps the stores
// that started them in order with what follows.
void wait_idle()
{
    __sync_synchronize();
}

void unlock_controller()
{
    if (keep_unlocked) {
        return;
    }
    wait_idle();
    if (mf::is_locked()) {
        mf::unlock();
    }
}

void lock_controller()
{
    if (keep_unlocked) {
        return;
    }
    wait_idle();
    mf::lock();
}

// Programs one word or half-word and reads it back.
bool program_unit(uint32_t addr, const uint8_t *src, uint8_t size)
{
    // Starting from zero keeps the upper half clear for a half-word; back starts the same way, so
    // the full 32-bit comparison holds for both sizes.
    uint32_t value = 0;
    memcpy(&value, src, size);
    const mf::Status status =
        size == 4 ? mf::program_word(addr, value) : mf::program_halfword(addr, uint16_t(value));
    wait_idle();
    uint32_t back = 0;
    if (!mf::read(addr, &back, size)) {
        return false;
    }
    return status == mf::Status::OK && back == value;
}

} // namespace

uint32_t stm32_flash_getpageaddr(uint32_t page)
{
    return page_address(page);
}

uint32_t stm32_flash_getpagesize(uint32_t page)
{
    return page < mf::SECTOR_COUNT ? mf::sector_size(page) : 0;
}

uint32_t stm32_flash_getnumpages(void)
{
    return mf::SECTOR_COUNT;
}

bool stm32_flash_ispageerased(uint32_t page)
{
    if (page >= mf::SECTOR_COUNT) {
        return false;
    }
    const uint8_t *p = mf::pointer(page_address(page));
    const uint32_t size = mf::sector_size(page);
    for (uint32_t ofs = 0; ofs < size; ofs += 4) {
        uint32_t word;
        memcpy(&word, p + ofs, sizeof(word));
        if (word != 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

bool stm32_flash_erasepage(uint32_t page)
{
    if (page >= mf::SECTOR_COUNT) {
        return false;
    }
    // The start time is stored before the flag, so a reader that sees the flag set never meets an
    // unset start time.
    erase_start_ms = ZV_HAL::millis();
    erased_once = true;
    const zk::syssts_t sts = zk::sys_get_status_and_lock();
    wait_idle();
    unlock_controller();
    mf::erase_sector(page);
    wait_idle();
    lock_controller();
    zk::sys_restore_status(sts);
    erase_end_ms = ZV_HAL::millis();
    return stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t addr, const void *buf, uint32_t count)
{
    // A half-word program at an odd address faults the controller, and nothing below the
    // flash may be programmed.
    if ((count & 1U) != 0 || (addr & 1U) != 0 || addr < mf::BASE || addr > FLASH_END || count > FLASH_END - addr) {
        return false;
    }
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    bool ok = true;
    const zk::syssts_t sts = zk::sys_get_status_and_lock();
    unlock_controller();
    // Words are used while the address is 4-aligned: 6 bytes at 0x08010000 become one word and one
    // half-word. From 0x08010002 this loop never starts and all 6 go as half-words. A failed unit
    // stops both loops, leaving the earlier units programmed.
    while (ok && count >= 4 && (addr & 3U) == 0) {
        ok = program_unit(addr, src, 4);
        addr += 4;
        src += 4;
        count -= 4;
    }
    while (ok && count >= 2) {
        ok = program_unit(addr, src, 2);
        addr += 2;
        src += 2;
        count -= 2;
    }
    lock_controller();
    zk::sys_restore_status(sts);
    return ok;
}

void stm32_flash_keep_unlocked(bool set)
{
    if (set) {
        // Clearing the flag first lets unlock_controller act even if the flag was already set;
        // otherwise it would return at once.
        keep_unlocked = false;
        unlock_controller();
        keep_unlocked = true;
    } else {
        keep_unlocked = false;
        lock_controller();
    }
}

bool stm32_flash_recent_erase(void)
{
    if (!erased_once) {
        return false;
    }
    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction survives the millisecond counter's wrap: from 0xFFFFFF00 to 0x00000100
    // it gives 512, still under 3000.
    return now - erase_start_ms < RECENT_ERASE_MS || now - erase_end_ms < RECENT_ERASE_MS;
}
