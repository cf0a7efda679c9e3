/*
 * Provides the board's clocks, panic handling, FAT timestamps and fault bookkeeping. A 64-bit
 * microsecond time base plus one stored offset gives UTC, which get_fattime packs for the file
 * system. Fault and stack overflow handling share hal.util->persistent_data: stack_overflow marks
 * the record, while save_fault_watchdog fills it for the first fault and copies it to the backup
 * registers. Stack checks report through the internal error recorder, and panic does so before it
 * prints.
 */
#include "platform/board/system.h"

#include <stdarg.h>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/board_options.h"
#include "platform/board/watchdog.h"

namespace {

// UTC minus the 64-bit system time; 0 while unknown.
uint64_t utc_time_offset;

constexpr uint16_t PANIC_ERROR_LINE = 330;
constexpr uint16_t STACK_OVERFLOW_ERROR_LINE = 124;
// Month 1 << 21 plus day 1 << 16; the year and time fields are zero.
constexpr uint32_t FAT_TIME_MIN = 0x00210000u;  // 1980-01-01 00:00:00
constexpr uint32_t FAT_YEAR_MIN = 1980;
constexpr uint32_t FAT_YEAR_MAX = 2107;

// Gregorian date of a count of days since 1970-01-01.
void civil_from_days(uint64_t days, uint32_t &year, uint32_t &month, uint32_t &day)
{
    // Eras of 400 years (146,097 days) counted from 0000-03-01.
    const uint64_t z = days + 719468u;
    const uint64_t era = z / 146097u;
    const uint32_t doe = uint32_t(z - era * 146097u);
    // The divisions take out the leap days, which keeps the result in 0..399. Day 0 (z = 719468)
    // gives era 4, doe 135080, yoe 369 and doy 306.
    const uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u;
    const uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);
    // Months count from March = 0, which puts the leap day last, and five months from March span
    // 153 days. doy 306 gives mp 10, hence day 1 and month 1.
    const uint32_t mp = (5u * doy + 2u) / 153u;
    day = doy - (153u * mp + 2u) / 5u + 1u;
    month = mp < 10u ? mp + 3u : mp - 9u;
    // January and February end a year that began the March before, so they need one more: 369 +
    // 1600 + 1 = 1970.
    const uint64_t y = uint64_t(yoe) + era * 400u + (month <= 2u ? 1u : 0u);
    // Clamped, not truncated, so that a huge count cannot wrap round to a plausible year.
    year = y > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(y);
}

} // namespace

void ZV_HAL::init() {}

uint64_t ZV_HAL::micros64()
{
    return zk::now_us64();
}

// Every clock comes from the one 64-bit time base, so the 32-bit and millisecond forms never
// drift apart from it.
uint32_t ZV_HAL::micros()
{
    return uint32_t(micros64());
}

uint32_t ZV_HAL::millis()
{
    // Divides before narrowing: this wraps after about 49.7 days, whereas micros() / 1000 would
    // jump back to 0 every 71.6 minutes.
    return uint32_t(micros64() / 1000u);
}

uint64_t ZV_HAL::millis64()
{
    return micros64() / 1000u;
}

uint16_t ZV_HAL::millis16()
{
    return uint16_t(millis());
}

uint16_t ZV_HAL::micros16()
{
    return zk::systimer_count();
}

bool ZV_HAL::in_main_thread()
{
    const zk::Thread *main = get_main_thread();
    return main != nullptr && zk::self() == main;
}

void ZV_HAL::set_persistent_sem_line(uint16_t line)
{
    hal.util->persistent_data.semaphore_line = line;
}

void ZV_HAL::panic(const char *errormsg, ...)
{
    ZV::internalerror().error(ZV_InternalError::error_t::panic, PANIC_ERROR_LINE);
    va_list ap;
    va_start(ap, errormsg);
    hal.console->vprintf(errormsg, ap);
    va_end(ap);
    if (zk::self() == nullptr || zk::is_isr_context()) {
        // Nothing here may sleep: stop the whole system with the text.
        char text[128];
        va_start(ap, errormsg);
        ZV_HAL::Util::vsnprintf(text, sizeof(text), errormsg, ap);
        va_end(ap);
        zk::sys_halt(text);
    }
    hal.scheduler->delay_microseconds(10000);
    for (;;) {
        // Each pass needs its own va_start, because vprintf uses the argument list up.
        va_start(ap, errormsg);
        hal.console->vprintf(errormsg, ap);
        va_end(ap);
        hal.scheduler->delay(500);
    }
}

void stm32_set_utc_usec(uint64_t time_utc_usec)
{
    const uint64_t now = ZV_HAL::micros64();
    // The offset is unsigned, so a UTC before the system time would wrap to an enormous value.
    if (time_utc_usec < now) {
        return;
    }
    utc_time_offset = time_utc_usec - now;
}

uint64_t stm32_get_utc_usec()
{
    return ZV_HAL::micros64() + utc_time_offset;
}

uint32_t fattime_from_utc_usec(uint64_t utc_usec)
{
    const uint64_t secs = utc_usec / 1000000u;
    uint32_t year, month, day;
    civil_from_days(secs / 86400u, year, month, day);
    if (year < FAT_YEAR_MIN) {
        return FAT_TIME_MIN;
    }
    uint32_t sod = uint32_t(secs % 86400u);
    if (year > FAT_YEAR_MAX) {
        year = FAT_YEAR_MAX;
        month = 12;
        day = 31;
        // Packs as 58 seconds, since the field counts steps of two seconds.
        sod = 86399u;
    }
    const uint32_t hour = sod / 3600u;
    const uint32_t minute = (sod / 60u) % 60u;
    const uint32_t second = sod % 60u;
    // 2024-02-29 12:34:56 gives 44, 2, 29, 12, 34 and 28 for the fields, packed as 0x585D645C.
    return (year - FAT_YEAR_MIN) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2u;
}

uint32_t get_fattime(void)
{
    if (utc_time_offset == 0) {
        return FAT_TIME_MIN;
    }
    return fattime_from_utc_usec(stm32_get_utc_usec());
}

void copy_name_noterm(char *dst, const char *src, size_t n)
{
    if (src == nullptr) {
        return;
    }
    // With n = 4, "main" fills the field without a terminator, while "io" writes two letters and
    // one zero and leaves the fourth byte as it was. A null src leaves dst untouched.
    size_t len = 0;
    while (len < n && src[len] != 0) {
        dst[len] = src[len];
        len++;
    }
    if (len < n) {
        dst[len] = 0;
    }
}

void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_addr, uint32_t lr, uint32_t icsr)
{
    if (!ChibiOS::board_option_watchdog()) {
        return;
    }
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    if (pd.fault_type == 0) {
        // The first fault of a run is the one that explains the rest.
        pd.fault_line = line;
        pd.fault_type = fault_type;
        pd.fault_addr = fault_addr;
        const zk::Thread *t = zk::self();
        if (t != nullptr) {
            pd.fault_thd_prio = zk::priority(t);
            if (pd.thread_name4[0] == 0) {
                copy_name_noterm(pd.thread_name4, zk::name(t), sizeof(pd.thread_name4));
            }
        }
        pd.fault_icsr = icsr;
        pd.fault_lr = lr;
    }
    // Runs for later faults as well, so other fields changed since the first save still reach the
    // backup registers.
    stm32_watchdog_save_record(pd);
}

void stack_overflow(zk::Thread *thread)
{
    const char *name = zk::name(thread);
    ZV::internalerror().error(ZV_InternalError::error_t::stack_ovrflw, STACK_OVERFLOW_ERROR_LINE);
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    if (pd.thread_name4[0] == 0) {
        copy_name_noterm(pd.thread_name4, name, sizeof(pd.thread_name4));
    }
    // Being non-zero, this makes a later save_fault_watchdog keep the fault fields as they are.
    pd.fault_type = FAULT_TYPE_STACK_OVERFLOW;
    // Armed, a stopped system is worse than one running on a damaged stack.
    if (!hal.util->get_soft_armed()) {
        ZV_HAL::panic("stack overflow %s\n", name);
    }
}

uint32_t stack_free(const zk::Thread *thread)
{
    // Counts untouched fill pattern, so it reflects the deepest use so far and not the current
    // depth.
    return uint32_t(zk::stack_unused(thread));
}

void check_stack_free()
{
    if (zk::isr_stack_unused() < STACK_MIN_FREE) {
        ZV::internalerror().error(ZV_InternalError::error_t::stack_ovrflw, 0xFFFF);
    }
    // Reports each short stack separately; the interrupt stack belongs to no thread and was
    // therefore tested above.
    for (zk::Thread *t = zk::registry_first(); t != nullptr; t = zk::registry_next(t)) {
        if (stack_free(t) < STACK_MIN_FREE) {
            ZV::internalerror().error(ZV_InternalError::error_t::stack_ovrflw, zk::base_priority(t));
        }
    }
}
