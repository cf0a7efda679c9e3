/*
 * RTC backup registers: twenty 32-bit words in the backup domain. They keep their contents
 * across a software or watchdog reset and are lost when the unit loses power.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace backup {

constexpr unsigned REGISTER_COUNT = 20;

// An index past the last register reads 0 and writes nothing.
uint32_t read(unsigned index);
void write(unsigned index, uint32_t value);

} // namespace backup
} // namespace mcu
