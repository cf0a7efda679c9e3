/*
 * The internal flash of the STM32F405: twelve pages (sectors) of 16, 16, 16, 16, 64 and then
 * seven of 128 KB from 0x08000000. Programming and erasing hold the kernel lock for their
 * whole duration. Callers serialise these calls (ChibiOS::Flash does).
 */
#pragma once

#include <stdint.h>

// The page's address, 0 for a page past the last.
uint32_t stm32_flash_getpageaddr(uint32_t page);
// The page's size, 0 for a page past the last.
uint32_t stm32_flash_getpagesize(uint32_t page);
uint32_t stm32_flash_getnumpages(void);
// Every word of the page reads 0xFFFFFFFF; false for a page past the last.
bool stm32_flash_ispageerased(uint32_t page);
// Erases one page; true when it reads erased afterwards.
bool stm32_flash_erasepage(uint32_t page);
// Programs count bytes at addr, each word or half-word read back. Refuses an odd address or
// count, and a range outside the flash.
bool stm32_flash_write(uint32_t addr, const void *buf, uint32_t count);
// While set, the controller stays unlocked between operations.
void stm32_flash_keep_unlocked(bool set);
// Within 3 s of the start or the end of the last page erase.
bool stm32_flash_recent_erase(void);
