/*
 * Gathers internal errors into one bit mask, a running count and the line of the latest error.
 * error() updates these with separate atomic operations, then passes the new state to the mirror
 * when one is installed. The text methods turn bits back into names through a table indexed by bit
 * number.
 */
#include "core/frame/ZV_InternalError.h"

#include <string.h>

namespace {

// Entry i names the bit 1 << i, so the order must match error_t; bit 11, for example, gives
// "watchdog_rst".
const char *const kind_names[ZV_InternalError::NUM_KINDS] = {
    "mapfailure",    "miss_struct",   "write_mssfmt", "many_deletes",  "bad_getfile",
    "panic",         "flush_no_sem",  "bad_curr_blk", "blkcnt_bad",    "dq_failure",
    "cnstring_nan",  "watchdog_rst",  "iomcu_reset",  "iomcu_fail",    "spi_fail",
    "main_loop_stk", "gcs_bad_link",  "bitmask_range", "gcs_offset",   "i2c_isr",
    "flow_of_ctrl",  "sfs_recursion", "bad_rotation", "stack_ovrflw",  "imu_reset",
    "gpio_isr",      "mem_guard",     "dma_fail",     "params_restored", "invalid arguments",
};

ZV_InternalError the_register;

} // namespace

void ZV_InternalError::error(error_t kind, uint16_t line)
{
    // Atomic so that an interrupt raising an error in the middle of another cannot lose a bit.
    const uint32_t mask = __atomic_or_fetch(&_mask, uint32_t(kind), __ATOMIC_RELAXED);
    __atomic_store_n(&_last_line, line, __ATOMIC_RELAXED);
    const uint32_t n = __atomic_add_fetch(&_count, 1U, __ATOMIC_RELAXED);
    MirrorFn mirror = _mirror;
    if (mirror != nullptr) {
        // The mirror gets the low 16 bits of the count, so it sees 0 at the 65536th error.
        mirror(mask, uint16_t(n), line);
    }
}

const char *ZV_InternalError::name(error_t kind)
{
    const uint32_t bits = uint32_t(kind);
    for (uint8_t i = 0; i < NUM_KINDS; i++) {
        if (bits == (1U << i)) {
            return kind_names[i];
        }
    }
    return nullptr;
}

void ZV_InternalError::errors_as_string(char *buffer, size_t length) const
{
    if (buffer == nullptr || length == 0) {
        return;
    }
    buffer[0] = '\0';
    const uint32_t mask = errors();
    size_t used = 0;
    for (uint8_t i = 0; i < NUM_KINDS && used + 1 < length; i++) {
        if ((mask & (1U << i)) == 0) {
            continue;
        }
        if (used > 0) {
            buffer[used++] = ',';
        }
        // With length 8 and panic and spi_fail set, "panic," fills 6 bytes, room is 1 and the
        // result is "panic,s".
        const size_t room = length - 1 - used;
        size_t n = strlen(kind_names[i]);
        if (n > room) {
            n = room;
        }
        memcpy(&buffer[used], kind_names[i], n);
        used += n;
        buffer[used] = '\0';
    }
    buffer[used < length ? used : length - 1] = '\0';
}

namespace ZV {
ZV_InternalError &internalerror()
{
    return the_register;
}
} // namespace ZV
