#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/hal/BetterStream.h"

/*
 * Growable text that the system-information texts are printed into. Grows through the
 * board's std_realloc; after a failed allocation every later append does nothing.
 */
class ExpandingString {
public:
    ExpandingString() {}
    // Adopts an outside buffer that is never grown nor freed.
    ExpandingString(char *s, uint32_t total_len);
    ~ExpandingString();
    ExpandingString(const ExpandingString &) = delete;
    ExpandingString &operator=(const ExpandingString &) = delete;

    const char *get_string(void) const { return buf; }
    uint32_t get_length(void) const { return used; }

    void printf(const char *format, ...) ZV_FORMAT_PRINTF(2, 3);
    void vprintf(const char *format, va_list ap);

    // A null data only advances the used length.
    bool append(const char *s, uint32_t len);

    bool has_failed_allocation() const { return allocation_failed; }

    // Takes an outside buffer (never grown, never freed here) holding used_length bytes.
    void set_buffer(char *buffer, uint32_t buffer_length, uint32_t used_length);

private:
    char *buf = nullptr;
    uint32_t buflen = 0;
    uint32_t used = 0;
    bool allocation_failed = false;
    bool external_buffer = false;

    bool expand(uint32_t min_needed);
};
