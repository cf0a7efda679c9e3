/*
 * Arbitration of DMA streams that several peripherals use. Each peripheral driver owns one
 * object naming its one or two streams and locks it around every use of the hardware. A
 * peripheral keeps its streams between uses until another one locks one of them; only then
 * is the previous owner told to let go (its deallocate callback, which must tolerate being
 * called for a peripheral that has already let go).
 *
 * Lock order: the device's bus semaphore or driver lock first, then these stream locks
 * (always the lower stream first), then the kernel's per-peripheral locks.
 */
#pragma once

#include <stdint.h>

#include "core/hal/Functor.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/dma.h"

class ExpandingString;

namespace ChibiOS {

class Shared_DMA {
public:
    FUNCTOR_TYPEDEF(dma_allocate_fn_t, void, Shared_DMA *);
    FUNCTOR_TYPEDEF(dma_deallocate_fn_t, void, Shared_DMA *);

    static constexpr uint8_t SHARED_DMA_NONE = mcu::dma::STREAM_NONE;

    Shared_DMA(uint8_t stream1, uint8_t stream2, dma_allocate_fn_t allocate, dma_deallocate_fn_t deallocate);

    // Once, before any driver starts.
    static void init();

    // Blocks until both streams are this object's; they are allocated to it on return.
    void lock();
    // Gives the streams back; they stay allocated to this object until another locks them.
    void unlock(bool success = true);
    bool have_lock() const { return _have_lock; }
    // The current lock found a stream held by another thread.
    bool contended() const { return _contended; }

    uint8_t stream1() const { return _stream_id1; }
    uint8_t stream2() const { return _stream_id2; }

    static bool is_shared(uint8_t stream_id);
    // The "DMAV1" text: per-stream lock counts since the last call (counting starts at the
    // first call).
    static void dma_info(ExpandingString &str);

private:
    struct StreamLock {
        zk::Mutex mutex;
        Shared_DMA *obj = nullptr;
        dma_deallocate_fn_t deallocate;
    };
    struct StreamStats {
        uint32_t contended_locks;
        uint32_t uncontended_locks;
        uint32_t transactions;
    };

    static StreamLock _locks[mcu::dma::STREAM_COUNT];
    static StreamStats *_stats;

    struct StreamPair {
        uint8_t id[2];
        const uint8_t *begin() const { return id; }
        const uint8_t *end() const { return id + 2; }
        uint8_t operator[](uint8_t i) const { return id[i]; }
    };
    StreamPair streams() const { return StreamPair{{_stream_id1, _stream_id2}}; }
    StreamPair reversed_streams() const { return StreamPair{{_stream_id2, _stream_id1}}; }

    // True when the stream's lock had an owner other than the caller.
    static bool lock_stream(uint8_t stream_id);
    void release_previous_owners();

    uint8_t _stream_id1;
    uint8_t _stream_id2;
    dma_allocate_fn_t _allocate;
    dma_deallocate_fn_t _deallocate;
    volatile bool _have_lock = false;
    bool _contended = false;
};

} // namespace ChibiOS
