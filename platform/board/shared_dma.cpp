/*
 * Lets several peripherals take turns on the same DMA streams, each stream having a mutex and a
 * record of the object it is allocated to. lock takes the mutexes, makes other holders give up,
 * and allocates only if a record is missing; unlock frees the mutexes but leaves the records, so
 * an undisturbed owner locks again without allocating. Statistics are counted from the first
 * dma_info call on.
 */
#include "platform/board/shared_dma.h"

#include "core/common/ExpandingString.h"
#include "platform/board/hwdef.h"
#include "platform/board/malloc.h"

namespace ChibiOS {

Shared_DMA::StreamLock Shared_DMA::_locks[mcu::dma::STREAM_COUNT];
Shared_DMA::StreamStats *Shared_DMA::_stats;

// The lower id is stored first, so objects sharing two streams lock them in the same order and
// cannot deadlock each other: 9 and 4 are kept as 4 and 9.
Shared_DMA::Shared_DMA(uint8_t stream1, uint8_t stream2, dma_allocate_fn_t allocate,
                       dma_deallocate_fn_t deallocate)
    : _stream_id1(stream1 < stream2 ? stream1 : stream2),
      _stream_id2(stream1 < stream2 ? stream2 : stream1),
      _allocate(allocate),
      _deallocate(deallocate)
{
}

void Shared_DMA::init()
{
    for (StreamLock &l : _locks) {
        l.mutex = zk::Mutex{};
        l.obj = nullptr;
        l.deallocate = nullptr;
    }
}

bool Shared_DMA::is_shared(uint8_t stream_id)
{
    for (uint8_t s : hwdef::shared_dma_streams) {
        if (s == stream_id) {
            return true;
        }
    }
    return false;
}

bool Shared_DMA::lock_stream(uint8_t stream_id)
{
    if (!mcu::dma::stream_valid(stream_id)) {
        return false;
    }
    zk::Mutex &m = _locks[stream_id].mutex;
    const zk::Thread *owner = m.get_owner();
    // The owner is read before waiting, so this is a snapshot that may be out of date by the time
    // of the lock. A mutex the caller already holds does not count as contended.
    const bool contended = owner != nullptr && owner != zk::self();
    m.lock();
    return contended;
}

/*
 * Another object that holds one of our streams gives up all it holds at once (its
 * peripheral stops), so it is told once even when it held both, and none of its records on
 * our streams is left to tell it again.
 */
void Shared_DMA::release_previous_owners()
{
    const auto ids = streams();
    for (uint8_t i = 0; i < 2; i++) {
        if (!mcu::dma::stream_valid(ids[i])) {
            continue;
        }
        Shared_DMA *prev = _locks[ids[i]].obj;
        if (prev == nullptr || prev == this) {
            continue;
        }
        // Copied before the loop below clears the record it comes from.
        const dma_deallocate_fn_t deallocate = _locks[ids[i]].deallocate;
        for (uint8_t id : ids) {
            if (mcu::dma::stream_valid(id) && _locks[id].obj == prev) {
                _locks[id].obj = nullptr;
                _locks[id].deallocate = nullptr;
            }
        }
        if (deallocate) {
            deallocate(prev);
        }
    }
}

void Shared_DMA::lock()
{
    const bool contended1 = lock_stream(_stream_id1);
    const bool contended2 = lock_stream(_stream_id2);
    _contended = contended1 || contended2;

    release_previous_owners();

    const bool valid1 = mcu::dma::stream_valid(_stream_id1);
    const bool valid2 = mcu::dma::stream_valid(_stream_id2);
    // One lost stream is enough to allocate again: the object that claimed it made this one give
    // up both, though the record on the second may still name this one.
    if ((valid1 && _locks[_stream_id1].obj == nullptr) || (valid2 && _locks[_stream_id2].obj == nullptr)) {
        if (_allocate) {
            _allocate(this);
        }
        for (uint8_t id : streams()) {
            if (mcu::dma::stream_valid(id)) {
                _locks[id].obj = this;
                _locks[id].deallocate = _deallocate;
            }
        }
    }

    if (_stats != nullptr) {
        for (uint8_t id : streams()) {
            if (mcu::dma::stream_valid(id)) {
                if (_contended) {
                    _stats[id].contended_locks++;
                } else {
                    _stats[id].uncontended_locks++;
                }
            }
        }
    }
    _have_lock = true;
}

void Shared_DMA::unlock(bool success)
{
    _have_lock = false;
    // Mutexes are released in the reverse of the locking order. The streams stay allocated to this
    // object until another one locks them.
    for (uint8_t id : reversed_streams()) {
        if (!mcu::dma::stream_valid(id)) {
            continue;
        }
        _locks[id].mutex.unlock();
        if (success && _stats != nullptr) {
            _stats[id].transactions++;
        }
    }
}

void Shared_DMA::dma_info(ExpandingString &str)
{
    if (_stats == nullptr) {
        _stats = static_cast<StreamStats *>(ChibiOS::calloc(mcu::dma::STREAM_COUNT, sizeof(StreamStats)));
        if (_stats == nullptr) {
            return;
        }
    }
    str.printf("DMAV1\n");
    for (uint8_t id = 0; id < mcu::dma::STREAM_COUNT; id++) {
        StreamStats &s = _stats[id];
        // Lock counts start again after each report but transactions keep adding up, so a stream
        // that has completed any is listed even when idle since.
        if (s.contended_locks == 0 && s.uncontended_locks == 0 && s.transactions == 0) {
            continue;
        }
        // The added 1 prevents a division by zero when only transactions are counted; 25 contended
        // and 74 uncontended locks give 2500 / 100 = 25.0%.
        const float cont = float(s.contended_locks) * 100.0f / float(s.contended_locks + s.uncontended_locks + 1);
        str.printf("DMA=%1u:%1u TX=%8u ULCK=%8u CLCK=%8u CONT=%4.1f%%\n", unsigned(id / 8 + 1), unsigned(id % 8),
                   unsigned(s.transactions), unsigned(s.uncontended_locks), unsigned(s.contended_locks),
                   double(cont));
        s.contended_locks = 0;
        s.uncontended_locks = 0;
    }
}

} // namespace ChibiOS
