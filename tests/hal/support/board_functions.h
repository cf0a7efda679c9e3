#pragma once

// The board's free functions of a test hardware record, over the hooks that source defines
// as test_hal::board_hooks. Included by exactly one source of each test program.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/hal/support/hal_doubles.h"

namespace test_hal {
extern const BoardHooks board_hooks;
} // namespace test_hal

namespace ZV_HAL {

void init() {}

void panic(const char *errormsg, ...)
{
    va_list ap;
    va_start(ap, errormsg);
    vfprintf(stderr, errormsg, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    abort();
}

uint64_t micros64()
{
    return test_hal::board_hooks.now_us();
}
uint64_t millis64()
{
    return micros64() / 1000U;
}
uint32_t micros()
{
    return uint32_t(micros64());
}
uint32_t millis()
{
    return uint32_t(millis64());
}
uint16_t micros16()
{
    return uint16_t(micros64());
}
uint16_t millis16()
{
    return uint16_t(millis());
}

bool in_main_thread()
{
    return test_hal::board_hooks.in_main_thread == nullptr || test_hal::board_hooks.in_main_thread();
}

void set_persistent_sem_line(uint16_t line)
{
    if (test_hal::board_hooks.sem_line != nullptr) {
        test_hal::board_hooks.sem_line(line);
    }
}

void send_status_text(uint8_t, const char *fmt, ...)
{
    if (test_hal::board_hooks.status_text == nullptr) {
        return;
    }
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    test_hal::board_hooks.status_text(buf);
}

} // namespace ZV_HAL
