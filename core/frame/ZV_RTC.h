#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

/*
 * The UTC clock: a shift from the 64-bit system time, set once by the best source allowed
 * (BRD_RTC_TYPES) and never moved backwards. One instance, inside the board configuration.
 */
class ZV_RTC {
public:
    // A lower number is the better source.
    enum source_type : uint8_t {
        SOURCE_GPS = 0,
        SOURCE_MAVLINK_SYSTEM_TIME = 1,
        SOURCE_HW = 2,
        SOURCE_NONE = 3,
    };

    // Bits of BRD_RTC_TYPES.
    enum {
        ALLOW_GPS = 1U << SOURCE_GPS,
        ALLOW_MAVLINK_SYSTEM_TIME = 1U << SOURCE_MAVLINK_SYSTEM_TIME,
        ALLOW_HW = 1U << SOURCE_HW,
    };

    // Earliest time accepted from any source: 2022-01-01 00:00:00 UTC.
    static constexpr uint64_t MIN_VALID_UTC_USEC = 1640995200ULL * 1000000ULL;

    // Receives the UTC time each time the clock is set (message signing keeps its timestamp
    // from it). The link layer installs it.
    typedef void (*SetHandlerFn)(uint64_t time_utc_usec);

    ZV_RTC();
    ~ZV_RTC();
    ZV_RTC(const ZV_RTC &) = delete;
    ZV_RTC &operator=(const ZV_RTC &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    // Ignored silently from a worse or disallowed source, before 2022 or backwards in time.
    void set_utc_usec(uint64_t time_utc_usec, source_type type);
    // False while no source has set the clock.
    bool get_utc_usec(uint64_t &usec) const;
    source_type get_source_type() const { return _rtc_source_type; }

    // Time of day of the UTC clock; false while it is not set.
    bool get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const;
    // Time of day of a time in ms since midnight of some day (or since 1970).
    static void clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms);

    static void set_handler(SetHandlerFn fn) { _set_handler = fn; }

    static ZV_RTC *get_singleton() { return _singleton; }

    ZV_Int8 allowed_types;
    // Minutes east of UTC; kept for the ground station, nothing here applies it.
    ZV_Int16 tz_min;

private:
    static ZV_RTC *_singleton;
    static SetHandlerFn _set_handler;

    source_type _rtc_source_type = SOURCE_NONE;
    int64_t _rtc_shift = 0;
    mutable HAL_Semaphore _sem;
};

namespace ZV {
ZV_RTC &rtc();
}
