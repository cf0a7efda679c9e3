/*
 * Holds what the bus tests share across a process: the log of status texts, filled by the
 * send_status_text defined here, and the guard that marks the system initialized a single time.
 */
#include "tests/bus/bus_test_support.h"

#include <stdarg.h>

#include "core/hal/ZV_HAL.h"

namespace bus_test {

std::vector<std::string> &status_texts()
{
    // Built on first use, so a caller during static initialization finds it ready.
    static std::vector<std::string> texts;
    return texts;
}

void mark_system_initialized()
{
    static bool done;
    if (!done) {
        done = true;
        hal.scheduler->set_system_initialized();
    }
}

} // namespace bus_test

// The link layer's, in the firmware.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    bus_test::status_texts().push_back(std::to_string(severity) + ":" + text);
}
