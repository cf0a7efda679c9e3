#pragma once

#include <stddef.h>
#include <stdint.h>

// The register of things that should never happen. Every subsystem marks it; the vehicle
// reports changes, the arming checks refuse to arm, and the board mirrors it into the record
// that survives a watchdog reset.
class ZV_InternalError {
public:
    // Bit values are fixed: they appear in logs, status texts and the persistent record.
    enum class error_t : uint32_t {
        mapfailure = (1U << 0),
        miss_struct = (1U << 1),
        write_mssfmt = (1U << 2),
        many_deletes = (1U << 3),
        bad_getfile = (1U << 4),
        panic = (1U << 5),
        flush_no_sem = (1U << 6),
        bad_curr_blk = (1U << 7),
        blkcnt_bad = (1U << 8),
        dq_failure = (1U << 9),
        cnstring_nan = (1U << 10),
        watchdog_rst = (1U << 11),
        iomcu_reset = (1U << 12),
        iomcu_fail = (1U << 13),
        spi_fail = (1U << 14),
        main_loop_stk = (1U << 15),
        gcs_bad_link = (1U << 16),
        bitmask_range = (1U << 17),
        gcs_offset = (1U << 18),
        i2c_isr = (1U << 19),
        flow_of_ctrl = (1U << 20),
        sfs_recursion = (1U << 21),
        bad_rotation = (1U << 22),
        stack_ovrflw = (1U << 23),
        imu_reset = (1U << 24),
        gpio_isr = (1U << 25),
        mem_guard = (1U << 26),
        dma_fail = (1U << 27),
        params_restored = (1U << 28),
        invalid_arguments = (1U << 29),
    };
    static constexpr uint8_t NUM_KINDS = 30;

    // Called after every error with the new state; the board points it at its persistent
    // record. It runs in the caller's context, which may be an interrupt.
    typedef void (*MirrorFn)(uint32_t mask, uint16_t count, uint16_t line);

    ZV_InternalError() {}
    ZV_InternalError(const ZV_InternalError &) = delete;
    ZV_InternalError &operator=(const ZV_InternalError &) = delete;

    // Safe from any thread or interrupt.
    void error(error_t kind, uint16_t line);

    uint32_t errors() const { return __atomic_load_n(&_mask, __ATOMIC_RELAXED); }
    uint32_t count() const { return __atomic_load_n(&_count, __ATOMIC_RELAXED); }
    uint16_t last_error_line() const { return __atomic_load_n(&_last_line, __ATOMIC_RELAXED); }

    // Names of the set bits, lowest first, joined by ","; always terminated when length > 0,
    // truncated to fit.
    void errors_as_string(char *buffer, size_t length) const;

    // Name of one kind, or null for a value that is not a single known bit.
    static const char *name(error_t kind);

    void set_mirror(MirrorFn fn) { _mirror = fn; }

private:
    uint32_t _mask = 0;
    uint32_t _count = 0;
    uint16_t _last_line = 0;
    MirrorFn _mirror = nullptr;
};

namespace ZV {
ZV_InternalError &internalerror();
}

// Records an internal error tagged with the source line that raised it.
#define INTERNAL_ERROR(kind) ZV::internalerror().error(kind, __LINE__)
