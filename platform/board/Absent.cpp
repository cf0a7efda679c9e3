/*
 * Fills the caller's buffers with zeros for storage and output reads, so no stale content passes
 * for data.
 */
#include "platform/board/Absent.h"

#include <string.h>

void Absent::Storage::read_block(void *dst, uint16_t src, size_t n)
{
    memset(dst, 0, n);
}

void Absent::RCOutput::read(uint16_t *period_us, uint8_t len)
{
    memset(period_us, 0, sizeof(uint16_t) * len);
}

void Absent::RCOutput::read_last_sent(uint16_t *period_us, uint8_t len)
{
    memset(period_us, 0, sizeof(uint16_t) * len);
}
