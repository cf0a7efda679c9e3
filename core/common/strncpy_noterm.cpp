/*
 * Copies text byte by byte, testing len first so that src[n] is never read.
 */
#include "core/common/strncpy_noterm.h"

char *strncpy_noterm(char *dst, const char *src, size_t n)
{
    size_t len = 0;
    while (len < n && src[len] != 0) {
        dst[len] = src[len];
        len++;
    }
    if (len < n) {
        dst[len] = 0;
    }
    return dst;
}
