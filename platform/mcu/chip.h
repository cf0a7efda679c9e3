/*
 * Chip-wide services: the reset flags of the reset and clock controller, the system reset
 * request, and the factory-programmed unique device id.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {
namespace chip {

// Reset flags, at their positions in the controller's status register. A power-on sets
// POWER_ON, BROWNOUT and PIN; a software reset SOFTWARE and PIN; a watchdog reset WATCHDOG
// and PIN. Flags add up over resets until they are cleared.
constexpr uint32_t RESET_FLAG_BROWNOUT = 1u << 25;
constexpr uint32_t RESET_FLAG_PIN = 1u << 26;
constexpr uint32_t RESET_FLAG_POWER_ON = 1u << 27;
constexpr uint32_t RESET_FLAG_SOFTWARE = 1u << 28;
constexpr uint32_t RESET_FLAG_WATCHDOG = 1u << 29;
constexpr uint32_t RESET_FLAG_WINDOW_WATCHDOG = 1u << 30;
constexpr uint32_t RESET_FLAG_LOW_POWER = 1u << 31;

uint32_t reset_flags();
void clear_reset_flags();

// Resets the whole chip. Thread context.
[[noreturn]] void system_reset();

constexpr size_t UNIQUE_ID_BYTES = 12;
// The 12 bytes of the unique device id, in memory order.
void unique_id(uint8_t out[UNIQUE_ID_BYTES]);

} // namespace chip
} // namespace mcu
