/*
 * Formats each status text and appends it to one process-wide list, which tests can read and the
 * board fixture clears at set-up.
 */
#include "tests/compass/support/board_run.h"

#include <stdarg.h>

namespace board_run {

std::vector<std::string> &status_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

} // namespace board_run

// The link layer's, in the firmware.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    board_run::status_texts().push_back(text);
}
