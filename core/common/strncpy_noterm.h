#pragma once

#include <stddef.h>

// Copies at most n characters of src into dst. The terminator follows only when src is
// shorter than n, so a full fixed-width field (a log label, a thread name) carries none.
// Returns dst.
char *strncpy_noterm(char *dst, const char *src, size_t n);
