/*
 * Runs the hardware watchdog, remembers why the chip last reset, and moves words to and from the
 * RTC backup registers. The reset cause must be saved before it is cleared, because later queries
 * use only the saved copy. The persistent record goes through a word array into registers 1 to 19,
 * clear of the boot request in register 0.
 */
#include "platform/board/watchdog.h"

#include <string.h>

#include "platform/mcu/backup.h"
#include "platform/mcu/chip.h"
#include "platform/mcu/watchdog.h"

namespace {

constexpr uint8_t WATCHDOG_PRESCALER_CODE = 2;  // /16
// The counter runs through 4096 steps: 4096 x 16 / 32000 Hz = 2.048 s.
constexpr uint16_t WATCHDOG_RELOAD = 4095;
constexpr uint8_t RECORD_FIRST_REGISTER = 1;

bool watchdog_enabled;
bool reason_saved;
uint32_t reset_reason;

// The record functions copy 19 x 4 = 76 bytes, so another size would be cut short or overrun.
static_assert(sizeof(ZV_HAL::Util::PersistentData) == PERSISTENT_RECORD_WORDS * 4, "record is 19 words");

} // namespace

void stm32_watchdog_init()
{
    // Once started, the independent watchdog runs until the next reset, so patting must continue
    // from here on.
    mcu::watchdog::start(WATCHDOG_PRESCALER_CODE, WATCHDOG_RELOAD);
    watchdog_enabled = true;
}

void stm32_watchdog_pat()
{
    if (watchdog_enabled) {
        mcu::watchdog::pat();
    }
}

bool stm32_watchdog_enabled()
{
    return watchdog_enabled;
}

void stm32_watchdog_save_reason()
{
    if (!reason_saved) {
        reset_reason = mcu::chip::reset_flags();
        reason_saved = true;
    }
}

void stm32_watchdog_clear_reason()
{
    mcu::chip::clear_reset_flags();
}

bool stm32_was_watchdog_reset()
{
    // False until stm32_watchdog_save_reason has run, as the saved flags start at zero.
    return (reset_reason & mcu::chip::RESET_FLAG_WATCHDOG) != 0;
}

uint32_t stm32_reset_reason()
{
    return reset_reason;
}

void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        mcu::backup::write(first + i, words[i]);
    }
}

void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        words[i] = mcu::backup::read(first + i);
    }
}

void stm32_watchdog_save(const uint32_t *words, uint32_t nwords)
{
    // The count is narrowed to 8 bits and not checked against the registers available.
    set_rtc_backup(RECORD_FIRST_REGISTER, words, uint8_t(nwords));
}

void stm32_watchdog_load(uint32_t *words, uint32_t nwords)
{
    get_rtc_backup(RECORD_FIRST_REGISTER, words, uint8_t(nwords));
}

// The record is packed: move it through an aligned copy.
void stm32_watchdog_save_record(const ZV_HAL::Util::PersistentData &record)
{
    uint32_t words[PERSISTENT_RECORD_WORDS];
    memcpy(words, &record, sizeof(words));
    stm32_watchdog_save(words, PERSISTENT_RECORD_WORDS);
}

void stm32_watchdog_load_record(ZV_HAL::Util::PersistentData &record)
{
    uint32_t words[PERSISTENT_RECORD_WORDS];
    stm32_watchdog_load(words, PERSISTENT_RECORD_WORDS);
    memcpy(&record, words, sizeof(words));
}

void set_fast_reboot(uint32_t value)
{
    // Reading first spares a write when the request is already in place.
    if (mcu::backup::read(0) != value) {
        mcu::backup::write(0, value);
    }
}

uint32_t check_fast_reboot()
{
    return mcu::backup::read(0);
}
