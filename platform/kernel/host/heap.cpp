/*
 * Heaps in caller-given memory: an address-ordered first-fit free list that coalesces on
 * free. Each allocation carries a small header naming its heap and its size, so heap_free
 * needs nothing else.
 */
#include <string.h>

#include "platform/kernel/host/kernel_private.h"

namespace zk {

using namespace impl;

namespace {

// The first word tells a free block from an allocation, so that a second free of the same
// block is caught instead of corrupting the list.
struct FreeBlock {
    uintptr_t tag;  // FREE_TAG
    FreeBlock *next;
    size_t size;    // whole block
};

struct AllocHeader {
    Heap *heap;
    size_t size;  // whole region, header included
};

constexpr uintptr_t FREE_TAG = 0xF5EEB10Cu;

constexpr size_t GRAIN = 8;
constexpr size_t HEADER = (sizeof(AllocHeader) + GRAIN - 1) & ~(GRAIN - 1);
constexpr size_t MIN_FREE = (sizeof(FreeBlock) + GRAIN - 1) & ~(GRAIN - 1);

inline uintptr_t align_up(uintptr_t v, size_t a)
{
    return (v + a - 1) & ~uintptr_t(a - 1);
}

// Handlers never run inside a heap operation, so only threads need the lock.
class HeapGuard {
public:
    explicit HeapGuard(Mutex &m) : _m(m), _held(thread_context())
    {
        if (_held)
            _m.lock();
    }
    ~HeapGuard()
    {
        if (_held)
            _m.unlock();
    }

private:
    Mutex &_m;
    bool _held;
};

} // namespace

void Heap::init(void *block, size_t bytes)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t aligned = align_up(start, GRAIN);
    size_t usable = bytes > aligned - start ? (bytes - (aligned - start)) & ~(GRAIN - 1) : 0;
    base = reinterpret_cast<uint8_t *>(aligned);
    size = usable;
    lock = Mutex{};
    if (usable < MIN_FREE + GRAIN) {
        free_list = nullptr;
        return;
    }
    FreeBlock *b = reinterpret_cast<FreeBlock *>(aligned);
    b->tag = FREE_TAG;
    b->next = nullptr;
    b->size = usable;
    free_list = b;
}

void *Heap::alloc(size_t bytes, size_t align)
{
    if (align < GRAIN)
        align = GRAIN;
    if ((align & (align - 1)) != 0 || bytes > size)
        return nullptr;
    size_t need = align_up(bytes ? bytes : 1, GRAIN);
    HeapGuard guard(lock);
    for (FreeBlock **pp = reinterpret_cast<FreeBlock **>(&free_list); *pp; pp = &(*pp)->next) {
        FreeBlock *b = *pp;
        uintptr_t bs = reinterpret_cast<uintptr_t>(b);
        uintptr_t be = bs + b->size;
        uintptr_t user = align_up(bs + HEADER, align);
        // A gap before the header must be able to stay a free block of its own.
        while (user - HEADER - bs != 0 && user - HEADER - bs < MIN_FREE)
            user += align;
        uintptr_t end = user + need;
        if (end > be)
            continue;
        uintptr_t hs = user - HEADER;
        if (be - end < MIN_FREE)
            end = be;
        FreeBlock *next = b->next;
        if (end < be) {
            FreeBlock *tail = reinterpret_cast<FreeBlock *>(end);
            tail->tag = FREE_TAG;
            tail->size = be - end;
            tail->next = next;
            next = tail;
        }
        if (hs > bs) {
            b->size = hs - bs;
            b->next = next;
        } else {
            *pp = next;
        }
        AllocHeader *h = reinterpret_cast<AllocHeader *>(hs);
        h->heap = this;
        h->size = end - hs;
        memset(reinterpret_cast<void *>(user), 0, end - user);
        return reinterpret_cast<void *>(user);
    }
    return nullptr;
}

size_t Heap::free_space(size_t *largest)
{
    HeapGuard guard(lock);
    size_t total = 0, big = 0;
    for (FreeBlock *b = static_cast<FreeBlock *>(free_list); b; b = b->next) {
        size_t usable = b->size > HEADER ? b->size - HEADER : 0;
        total += usable;
        if (usable > big)
            big = usable;
    }
    if (largest)
        *largest = big;
    return total;
}

void heap_free(void *p)
{
    if (p == nullptr)
        return;
    AllocHeader *h = reinterpret_cast<AllocHeader *>(static_cast<uint8_t *>(p) - HEADER);
    if (reinterpret_cast<uintptr_t>(h->heap) == FREE_TAG)
        sys_halt("heap_free: block freed twice");
    Heap *heap = h->heap;
    uintptr_t rs = reinterpret_cast<uintptr_t>(h);
    uintptr_t re = rs + h->size;
    if (heap == nullptr || rs < reinterpret_cast<uintptr_t>(heap->base) ||
        re > reinterpret_cast<uintptr_t>(heap->base) + heap->size || h->size < HEADER + GRAIN)
        sys_halt("heap_free: not a block of any heap");

    HeapGuard guard(heap->lock);
    FreeBlock *prev = nullptr;
    FreeBlock *cur = static_cast<FreeBlock *>(heap->free_list);
    while (cur && reinterpret_cast<uintptr_t>(cur) < rs) {
        prev = cur;
        cur = cur->next;
    }
    uintptr_t prev_end = prev ? reinterpret_cast<uintptr_t>(prev) + prev->size : 0;
    if ((prev && prev_end > rs) || (cur && re > reinterpret_cast<uintptr_t>(cur)))
        sys_halt("heap_free: block freed twice");

    FreeBlock *b = reinterpret_cast<FreeBlock *>(rs);
    b->tag = FREE_TAG;
    b->size = re - rs;
    b->next = cur;
    if (cur && re == reinterpret_cast<uintptr_t>(cur)) {
        b->size += cur->size;
        b->next = cur->next;
    }
    if (prev && prev_end == rs) {
        prev->size += b->size;
        prev->next = b->next;
    } else if (prev) {
        prev->next = b;
    } else {
        heap->free_list = b;
    }
}

} // namespace zk
