#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"
#include "link/gcs/Bitmask.h"

class ZV_Logger;

/*
 * Thins out streaming records per type to a backend's rate limit. Non-streaming types pass
 * untouched; all records of one type in one main-loop tick share the first decision.
 */
class ZV_Logger_RateLimiter {
public:
    ZV_Logger_RateLimiter(const ZV_Logger &front, const ZV_Float &limit_hz, const ZV_Float &disarm_limit_hz);
    ZV_Logger_RateLimiter(const ZV_Logger_RateLimiter &) = delete;
    ZV_Logger_RateLimiter &operator=(const ZV_Logger_RateLimiter &) = delete;

    // writev_streaming: a run-time record written as streaming.
    bool should_log(uint8_t msgid, bool writev_streaming);

private:
    const ZV_Logger &_front;
    const ZV_Float &_rate_limit_hz;
    const ZV_Float &_disarm_rate_limit_hz;

    // 32-bit ms: a limit below 1/65.5 Hz must still be met again after its interval.
    uint32_t _last_send_ms[256] = {};
    uint16_t _last_sched_count[256] = {};
    Bitmask<256> _not_streaming;
    Bitmask<256> _last_return;
    Bitmask<256> _sent;

    bool decide(uint8_t msgid, float rate_hz);
};
