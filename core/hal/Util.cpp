#include "core/hal/Util.h"

#include "core/hal/BufferPrinter.h"
#include "core/hal/print_vprintf.h"
#include "core/hal/system.h"

void ZV_HAL::Util::set_soft_armed(const bool b)
{
    if (b == _soft_armed) {
        return;
    }
    _soft_armed = b;
    _last_armed_change_ms = ZV_HAL::millis();
    // After a watchdog reset the record keeps the armed state from before it.
    if (!was_watchdog_reset()) {
        persistent_data.armed = b;
    }
}

int ZV_HAL::Util::snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int res = vsnprintf(str, size, format, ap);
    va_end(ap);
    return res;
}

int ZV_HAL::Util::vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    // One byte stays for the terminator.
    BufferPrinter buf(str, size > 0 ? size - 1 : 0);
    print_vprintf(&buf, format, ap);
    const size_t len = buf._offs;
    if (len < size) {
        str[len] = 0;
    } else if (size > 0) {
        str[size - 1] = 0;
    }
    return int(len);
}
