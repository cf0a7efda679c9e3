#pragma once

#include <stdint.h>
#include <time.h>

// Seconds since 1970-01-01 00:00:00 of a broken-down UTC time (no time zone), or -1 before
// 1970. Months outside 0..11 carry into the years after or before; other fields are taken
// as they are.
int64_t zv_mktime(const struct tm *t);
