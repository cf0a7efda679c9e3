/*
 * Turns UTC reports from several sources into one shift that is added to the system time.
 * set_utc_usec() filters a report by source rank, permission, earliest valid time and direction
 * before it stores the shift; the reading methods derive UTC and the time of day from it. A
 * semaphore guards the 64-bit shift.
 */
#include "core/frame/ZV_RTC.h"

#include "core/hal/ZV_HAL.h"

ZV_RTC *ZV_RTC::_singleton;
ZV_RTC::SetHandlerFn ZV_RTC::_set_handler;

const ZV_Param::GroupInfo ZV_RTC::var_info[] = {
    // Only the GPS by default: any sender on any link may send SYSTEM_TIME.
    ZV_GROUPINFO("_TYPES", 1, ZV_RTC, allowed_types, ZV_RTC::ALLOW_GPS),
    ZV_GROUPINFO("_TZ_MIN", 2, ZV_RTC, tz_min, 0),
    ZV_GROUPEND,
};

ZV_RTC::ZV_RTC()
{
    ZV_Param::setup_object_defaults(this, var_info);
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

ZV_RTC::~ZV_RTC()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_RTC::set_utc_usec(uint64_t time_utc_usec, source_type type)
{
    // An equal rank is refused as well, so a source that has set the clock does not set it again;
    // after SYSTEM_TIME only the GPS can replace it.
    if (type >= _rtc_source_type) {
        return;
    }
    if ((uint8_t(allowed_types.get()) & (1U << type)) == 0) {
        return;
    }
    if (time_utc_usec < MIN_VALID_UTC_USEC) {
        return;
    }
    const int64_t shift = int64_t(time_utc_usec) - int64_t(ZV_HAL::micros64());
    // A smaller shift would move UTC backwards. The source type stays as it was, so a later report
    // can still succeed.
    if (shift < _rtc_shift) {
        return;
    }

    WITH_SEMAPHORE(_sem);
    _rtc_shift = shift;
    // The hardware clock follows every better source; it is never written from itself.
    if (type != SOURCE_HW) {
        hal.util->set_hw_rtc(time_utc_usec);
    }
    _rtc_source_type = type;
    if (_set_handler != nullptr) {
        _set_handler(time_utc_usec);
    }
}

bool ZV_RTC::get_utc_usec(uint64_t &usec) const
{
    if (_rtc_source_type == SOURCE_NONE) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    usec = uint64_t(int64_t(ZV_HAL::micros64()) + _rtc_shift);
    return true;
}

bool ZV_RTC::get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const
{
    uint64_t usec;
    if (!get_utc_usec(usec)) {
        return false;
    }
    clock_ms_to_hms_fields(usec / 1000U, hour, min, sec, ms);
    return true;
}

void ZV_RTC::clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms)
{
    // A day has 86400000 ms, so the remainder fits 32 bits; 3723004 ms gives 01:02:03.004.
    const uint32_t ms_of_day = uint32_t(time_ms % (24U * 3600U * 1000U));
    hour = uint8_t(ms_of_day / (3600U * 1000U));
    min = uint8_t((ms_of_day / (60U * 1000U)) % 60U);
    sec = uint8_t((ms_of_day / 1000U) % 60U);
    ms = uint16_t(ms_of_day % 1000U);
}

namespace ZV {

ZV_RTC &rtc()
{
    return *ZV_RTC::get_singleton();
}

} // namespace ZV
