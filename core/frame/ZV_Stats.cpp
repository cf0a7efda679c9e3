/*
 * Counts starts, powered seconds and flying seconds, and carries them across restarts in
 * parameters. Working totals sit in RAM and grow from millisecond marks; update() writes them out
 * periodically and detects a reset request by comparing the reset parameter with its last copy.
 * init() must run first, because it loads those copies. update() and set_flying() hold _sem while
 * calling helpers that take it again, so it must allow nested locking by one thread.
 */
#include "core/frame/ZV_Stats.h"

#include "core/frame/ZV_RTC.h"
#include "core/hal/ZV_HAL.h"

ZV_Stats *ZV_Stats::_singleton;

const ZV_Param::GroupInfo ZV_Stats::var_info[] = {
    ZV_GROUPINFO("_BOOTCNT", 0, ZV_Stats, bootcount, 0),
    ZV_GROUPINFO("_FLTTIME", 1, ZV_Stats, flttime, 0),
    ZV_GROUPINFO("_RUNTIME", 2, ZV_Stats, runtime, 0),
    // A ground station writes 0 to ask for a reset.
    ZV_GROUPINFO("_RESET", 3, ZV_Stats, reset, 1),
    ZV_GROUPEND,
};

ZV_Stats::ZV_Stats()
{
    ZV_Param::setup_object_defaults(this, var_info);
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

ZV_Stats::~ZV_Stats()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_Stats::copy_variables_from_parameters()
{
    _flttime = uint32_t(flttime.get());
    _runtime = uint32_t(runtime.get());
    _reset = uint32_t(reset.get());
}

void ZV_Stats::init()
{
    bootcount.set_and_save(int16_t(bootcount.get() + 1));
    copy_variables_from_parameters();
}

// Whole seconds since *since_ms go to *total; *since_ms keeps the remainder.
static void accrue_seconds(uint64_t now_ms, uint64_t &since_ms, uint32_t &total)
{
    // With since_ms 2000 and now_ms 5700, 3 s are added and since_ms becomes 5000, so the 700 ms
    // left count next time.
    const uint64_t seconds = (now_ms - since_ms) / 1000U;
    total += uint32_t(seconds);
    since_ms += seconds * 1000U;
}

void ZV_Stats::update_flighttime()
{
    WITH_SEMAPHORE(_sem);
    if (_flying_ms != 0) {
        accrue_seconds(ZV_HAL::millis64(), _flying_ms, _flttime);
    }
}

void ZV_Stats::update_runtime()
{
    WITH_SEMAPHORE(_sem);
    accrue_seconds(ZV_HAL::millis64(), _last_runtime_ms, _runtime);
}

void ZV_Stats::flush()
{
    flttime.set_and_save_ifchanged(int32_t(_flttime));
    runtime.set_and_save_ifchanged(int32_t(_runtime));
}

void ZV_Stats::update()
{
    WITH_SEMAPHORE(_sem);
    const uint64_t now_ms = ZV_HAL::millis64();
    if (now_ms - _last_flush_ms > FLUSH_INTERVAL_MS) {
        update_flighttime();
        update_runtime();
        flush();
        _last_flush_ms = now_ms;
    }
    const uint32_t requested = uint32_t(reset.get());
    // A stored 0 triggers the reset on each call until UTC time is known, because 0 is then saved
    // again below.
    if (requested != _reset || requested == 0) {
        bootcount.set_and_save_ifchanged(requested == 0 ? 1 : 0);
        flttime.set_and_save_ifchanged(0);
        runtime.set_and_save_ifchanged(0);
        uint32_t since_epoch = 0;
        uint64_t utc_usec;
        const ZV_RTC *rtc = ZV_RTC::get_singleton();
        if (rtc != nullptr && rtc->get_utc_usec(utc_usec)) {
            since_epoch = uint32_t(utc_usec / 1000000U) - RESET_EPOCH_UNIX;
        }
        reset.set_and_save_ifchanged(int32_t(since_epoch));
        // Without this reload the next flush would write the old totals back over the cleared
        // parameters.
        copy_variables_from_parameters();
    }
}

void ZV_Stats::set_flying(bool b)
{
    WITH_SEMAPHORE(_sem);
    if (b) {
        if (_flying_ms == 0) {
            _flying_ms = ZV_HAL::millis64();
        }
    } else {
        // The last stretch has to be counted before the mark is cleared; a fraction below one
        // second is dropped.
        update_flighttime();
        _flying_ms = 0;
    }
}

namespace ZV {

ZV_Stats *stats()
{
    return ZV_Stats::get_singleton();
}

} // namespace ZV
