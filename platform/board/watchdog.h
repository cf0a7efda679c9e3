/*
 * The independent watchdog, the reset cause and the RTC backup registers: register 0 holds the
 * boot loader's request word, registers 1..19 the persistent record that survives a watchdog
 * reset.
 */
#pragma once

#include <stdint.h>

#include "core/hal/Util.h"

// Prescaler /16, reload 4095: about 2 s at the nominal 32 kHz.
void stm32_watchdog_init();
// Pats the watchdog when it runs.
void stm32_watchdog_pat();
bool stm32_watchdog_enabled();

// Captures the reset flags (the first call wins); clearing resets them in the chip so that
// the next start sees only its own cause.
void stm32_watchdog_save_reason();
void stm32_watchdog_clear_reason();
bool stm32_was_watchdog_reset();
uint32_t stm32_reset_reason();

constexpr uint8_t PERSISTENT_RECORD_WORDS = 19;
// Words to and from backup registers 1..19.
void stm32_watchdog_save(const uint32_t *words, uint32_t nwords);
void stm32_watchdog_load(uint32_t *words, uint32_t nwords);
void stm32_watchdog_save_record(const ZV_HAL::Util::PersistentData &record);
void stm32_watchdog_load_record(ZV_HAL::Util::PersistentData &record);

void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t count);
void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t count);

// Boot loader request in backup register 0.
constexpr uint32_t RTC_BOOT_HOLD = 0x5A4B0001u;  // stay in the boot loader
constexpr uint32_t RTC_BOOT_FAST = 0x5A4B0002u;  // boot straight into the firmware
// Writes the register only when it differs.
void set_fast_reboot(uint32_t value);
uint32_t check_fast_reboot();
