/*
 * Independent watchdog, clocked by the 32 kHz low-speed oscillator. Once started it cannot
 * be stopped: the chip resets, with the watchdog reset flag set, when no pat came for the
 * timeout.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace watchdog {

constexpr uint32_t CLOCK_HZ = 32000;

// prescaler_code 0..6 divides the clock by 4 << code; reload is 12 bits. Starting a running
// watchdog applies the new timeout and pats it.
void start(uint8_t prescaler_code, uint16_t reload);
void pat();
bool is_running();

// Time from a pat to the reset, at the nominal clock.
constexpr uint32_t timeout_us(uint8_t prescaler_code, uint16_t reload)
{
    return uint32_t((uint64_t(reload & 0xFFFu) + 1u) * (4u << (prescaler_code > 6 ? 6 : prescaler_code)) *
                    1000000u / CLOCK_HZ);
}

} // namespace watchdog
} // namespace mcu
