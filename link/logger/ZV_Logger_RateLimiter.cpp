/*
 * Decides per message type whether a streaming record may go to a backend now. should_log first
 * settles what needs no timing: no limit in force, or a type that does not stream. The rest goes
 * to decide, which compares the time since the type's last accepted record with the rate and
 * remembers its answer for the tick.
 */
#include "link/logger/ZV_Logger_RateLimiter.h"

#include <float.h>

#include "core/hal/ZV_HAL.h"
#include "link/logger/ZV_Logger.h"

ZV_Logger_RateLimiter::ZV_Logger_RateLimiter(const ZV_Logger &front, const ZV_Float &limit_hz,
                                             const ZV_Float &disarm_limit_hz)
    : _front(front), _rate_limit_hz(limit_hz), _disarm_rate_limit_hz(disarm_limit_hz)
{
}

bool ZV_Logger_RateLimiter::should_log(uint8_t msgid, bool writev_streaming)
{
    float rate_hz = _rate_limit_hz.get();
    if (!hal.util->get_soft_armed() && !_front.in_log_persistance() && _disarm_rate_limit_hz.get() > 0.0f) {
        rate_hz = _disarm_rate_limit_hz.get();
    }
    // While logging is paused a zero limit must not take this shortcut; decide then refuses the
    // streaming record.
    if (rate_hz < FLT_EPSILON && !_front.log_pausing()) {
        return true;
    }
    if (!_sent.get(msgid) && !writev_streaming) {
        if (_not_streaming.get(msgid)) {
            return true;
        }
        const LogStructure *s = _front.structure_for_msg_type(msgid);
        if (s == nullptr || !s->streaming) {
            _not_streaming.set(msgid);
            return true;
        }
    }
    return decide(msgid, rate_hz);
}

bool ZV_Logger_RateLimiter::decide(uint8_t msgid, float rate_hz)
{
    const ZV_Logger_Hooks &hooks = _front.hooks();
    const uint16_t sched_ticks = hooks.ticks != nullptr ? hooks.ticks() : 0;
    if (hooks.ticks != nullptr && _sent.get(msgid) && _last_sched_count[msgid] == sched_ticks) {
        // One decision per type and tick: instances of one sample stay together.
        return _last_return.get(msgid);
    }
    _last_sched_count[msgid] = sched_ticks;

    bool ret = false;
    if (!_front.log_pausing()) {
        const uint32_t now = ZV_HAL::millis();
        // At 10 Hz the gap is 1000 / 10 = 100 ms, so 99 ms is refused and 100 ms passes. Testing
        // for a zero rate first avoids the division by zero.
        if (rate_hz < FLT_EPSILON || !_sent.get(msgid) ||
            float(now - _last_send_ms[msgid]) >= 1000.0f / rate_hz) {
            _last_send_ms[msgid] = now;
            _sent.set(msgid);
            ret = true;
        }
    }
    if (ret) {
        _last_return.set(msgid);
    } else {
        _last_return.clear(msgid);
    }
    return ret;
}
