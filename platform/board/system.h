/*
 * Board-level system services beside the ZV_HAL free functions: the UTC offset kept next to
 * the system clock, the file system's clock, the fault trace in the persistent record and the
 * stack checks.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/kernel.h"

// UTC in microseconds. A UTC below the current system time is ignored.
void stm32_set_utc_usec(uint64_t time_utc_usec);
// System time plus the offset; the bare system time while no UTC was set.
uint64_t stm32_get_utc_usec();

// The FAT clock: date and time packed as (year - 1980) << 25 | month << 21 | day << 16 |
// hour << 11 | minute << 5 | second / 2. 1980-01-01 00:00:00 while no UTC is known.
extern "C" uint32_t get_fattime(void);
// The packing of get_fattime for a UTC in microseconds, clamped to 1980-01-01 00:00:00 and
// 2107-12-31 23:59:58, the range the 7-bit year field holds.
uint32_t fattime_from_utc_usec(uint64_t utc_usec);

// Copies at most n characters, with a terminator only when src is shorter (thread names in
// fixed fields).
void copy_name_noterm(char *dst, const char *src, size_t n);

// Fault types of the persistent record: the exception number, or this for a stack overflow.
constexpr uint8_t FAULT_TYPE_STACK_OVERFLOW = 42;

// Leaves the first fault of a run in the persistent record and saves the record at once, for
// the next start to report. Only while the watchdog option is on.
void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_addr, uint32_t lr, uint32_t icsr = 0);

// Kernel hook: a thread's stack was found overrun.
void stack_overflow(zk::Thread *thread);
// Bytes at the bottom of a thread's stack that still hold the fill pattern.
uint32_t stack_free(const zk::Thread *thread);
// Every stack must keep this many bytes of the fill pattern.
constexpr uint32_t STACK_MIN_FREE = 64;
// Records stack_ovrflw for the interrupt stack (line 0xFFFF) or a thread (its base priority)
// that kept less than STACK_MIN_FREE bytes untouched.
void check_stack_free();
