#pragma once

#include <stdint.h>

#include "core/hal/BetterStream.h"

/*
 * Free functions of the hardware interface. The board implements them.
 */
namespace ZV_HAL {

void init();

// Prints the text for ever; never returns.
[[noreturn]] void panic(const char *errormsg, ...) ZV_FORMAT_PRINTF(1, 2);

// System clock: the 1 MHz timer extended to 32 and 64 bits.
uint32_t micros();
uint32_t millis();
uint16_t micros16();
uint16_t millis16();
uint64_t micros64();
uint64_t millis64();

// True when the caller is the main thread (the thread that runs setup and loop).
bool in_main_thread();
// Stores the source line of the semaphore the main thread waits for in the persistent record
// (0 when it holds none), so a stall can be traced to its lock.
void set_persistent_sem_line(uint16_t line);

// Sends a status text (MAVLink severity 0..7) to the ground stations. Defined by the link
// layer, which owns the ground-station links; the hardware-interface helpers report through it.
void send_status_text(uint8_t severity, const char *fmt, ...) ZV_FORMAT_PRINTF(2, 3);

} // namespace ZV_HAL
