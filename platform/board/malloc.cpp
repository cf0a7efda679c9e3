/*
 * Serves allocations from one heap per region, falling back from one to another, and puts an
 * 8-byte header before each block. malloc_flags picks the heap and zeroes the block; the DMA,
 * fast, file-system and general allocators build on it. Freeing and resizing need no size from the
 * caller: the header holds it, and the address tells whether a block lies in these regions. The
 * heaps must be set up before use, so malloc_flags, mem_available and the heap getters call
 * malloc_init first.
 */
#include "platform/board/malloc.h"

#include <new>
#include <stdlib.h>
#include <string.h>

namespace {

/*
 * The regions' memory. On the chip these are main RAM (128 KB at 0x20000000, reachable by
 * DMA) and core-coupled RAM (64 KB at 0x10000000, fast, no DMA); objects on a 64-bit host are
 * about twice as large and the host keeps its own stacks and statics elsewhere, so the host
 * regions are scaled to keep the same head room.
 */
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr size_t RAM_SCALE = 8;
#else
constexpr size_t RAM_SCALE = 1;
#endif
constexpr uint32_t MAIN_RAM_SIZE = 128 * 1024 * RAM_SCALE;
constexpr uint32_t CCM_RAM_SIZE = 64 * 1024 * RAM_SCALE;

alignas(8) uint8_t main_ram[MAIN_RAM_SIZE];
alignas(8) uint8_t ccm_ram[CCM_RAM_SIZE];

// Region 0 must stay the DMA-capable one: malloc_flags tries it first unless MALLOC_FAST is set,
// and mem_is_dma_safe checks addresses against it alone.
const memory_region memory_regions[NUM_MEMORY_REGIONS] = {
    {main_ram, MAIN_RAM_SIZE, MEM_REGION_FLAG_DMA_OK},
    {ccm_ram, CCM_RAM_SIZE, MEM_REGION_FLAG_FAST},
};

zk::Heap heaps[NUM_MEMORY_REGIONS];
zk::Heap dma_reserve_heap;
bool dma_reserve_taken;
bool initialised;

constexpr uint8_t DMA_RESERVE_TRIES = 55;

// Each block starts 8 bytes into its heap allocation; those 8 bytes hold its size.
struct BlockHeader {
    uint32_t size;
    uint32_t pad;
};
static_assert(sizeof(BlockHeader) == 8, "keeps blocks 8-byte aligned");

BlockHeader *header_of(void *p)
{
    return reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(p) - sizeof(BlockHeader));
}

// A block of size bytes from one heap, not zeroed.
void *heap_alloc(zk::Heap &heap, size_t size)
{
    // The header keeps the size in 32 bits, and this bound also stops the sum below from wrapping
    // on a 32-bit target.
    if (size > 0xFFFFFFFFu - sizeof(BlockHeader)) {
        return nullptr;
    }
    void *raw = heap.alloc(size + sizeof(BlockHeader), 8);
    if (raw == nullptr) {
        return nullptr;
    }
    BlockHeader *h = static_cast<BlockHeader *>(raw);
    h->size = uint32_t(size);
    h->pad = 0;
    return h + 1;
}

bool in_region(const void *p, const memory_region &r)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = reinterpret_cast<uintptr_t>(r.address);
    return a >= start && a - start < r.size;
}

// The DMA reserve needs no check of its own, since its memory was taken from a region's heap and
// lies inside that region.
bool from_our_heaps(const void *p)
{
    for (const memory_region &r : memory_regions) {
        if (in_region(p, r)) {
            return true;
        }
    }
    return false;
}

void *try_extra_heaps(size_t size, bool dma_only)
{
    for (uint8_t i = 1; i < NUM_MEMORY_REGIONS; i++) {
        if (dma_only && (memory_regions[i].flags & MEM_REGION_FLAG_DMA_OK) == 0) {
            continue;
        }
        void *p = heap_alloc(heaps[i], size);
        if (p != nullptr) {
            return p;
        }
    }
    return nullptr;
}

} // namespace

void malloc_init()
{
    if (initialised) {
        return;
    }
    // Set before the reserve is taken, because malloc_dma comes back here through malloc_flags and
    // would otherwise recurse without end.
    initialised = true;
    for (uint8_t i = 0; i < NUM_MEMORY_REGIONS; i++) {
        heaps[i].init(memory_regions[i].address, memory_regions[i].size);
    }
    size_t reserve_size = DMA_RESERVE_SIZE;
    for (uint8_t i = 0; i < DMA_RESERVE_TRIES; i++) {
        void *block = malloc_dma(reserve_size);
        if (block != nullptr) {
            dma_reserve_heap.init(block, reserve_size);
            dma_reserve_taken = true;
            break;
        }
        // A failed try is followed by one for an eighth less: 6144, then 5376, then 4704 bytes.
        reserve_size = reserve_size * 7 / 8;
    }
}

void *malloc_flags(size_t size, uint32_t flags)
{
    if (size == 0) {
        return nullptr;
    }
    malloc_init();
    const bool dma = (flags & MALLOC_DMA_SAFE) != 0;
    const bool fast = (flags & MALLOC_FAST) != 0;
    if (dma) {
        size = (size + 7u) & ~size_t(7);
    }
    void *p = nullptr;
    // A general request tries main RAM and then core-coupled RAM; a fast one goes the other way
    // round. A DMA request never gets core-coupled RAM, as try_extra_heaps skips regions without
    // the DMA flag.
    if (!fast) {
        p = heap_alloc(heaps[0], size);
    }
    if (p == nullptr) {
        p = try_extra_heaps(size, dma);
    }
    if (p == nullptr && !dma) {
        p = try_extra_heaps(size, false);
        if (p == nullptr) {
            p = heap_alloc(heaps[0], size);
        }
    }
    // The reserve is the last resort for general and fast requests too, not just for DMA.
    if (p == nullptr && dma_reserve_taken) {
        p = heap_alloc(dma_reserve_heap, size);
    }
    if (p != nullptr) {
        memset(p, 0, size);
    }
    return p;
}

void *malloc_dma(size_t size)
{
    return malloc_flags(size, MALLOC_DMA_SAFE);
}

void *malloc_axi_sram(size_t size)
{
    return malloc_flags(size, MALLOC_DMA_SAFE);
}

void *malloc_fastmem(size_t size)
{
    return malloc_flags(size, MALLOC_FAST);
}

size_t mem_available()
{
    malloc_init();
    size_t total = 0;
    for (zk::Heap &h : heaps) {
        total += h.free_space();
    }
    if (dma_reserve_taken) {
        total += dma_reserve_heap.free_space();
    }
    return total;
}

// Valid only for the start of a block from these allocators, as the header is read from just
// before it. A DMA block reports its rounded size: 13 bytes asked for read as 16.
size_t malloc_block_size(const void *p)
{
    if (p == nullptr) {
        return 0;
    }
    return header_of(const_cast<void *>(p))->size;
}

zk::Thread *thread_create_alloc(size_t stack_size, const char *name, zk::prio_t priority, zk::ThreadFunction fn,
                                void *arg)
{
    // The kernel takes the stack and control block from its own memory.
    return zk::thread_create(name, stack_size, priority, fn, arg);
}

uint8_t malloc_get_heaps(zk::Heap **heaps_out, const memory_region **regions_out)
{
    malloc_init();
    *heaps_out = heaps;
    *regions_out = memory_regions;
    return NUM_MEMORY_REGIONS;
}

zk::Heap *malloc_dma_reserve()
{
    malloc_init();
    return dma_reserve_taken ? &dma_reserve_heap : nullptr;
}

void memory_flush_all() {}

bool mem_is_dma_safe(const void *addr, uint32_t size, bool filesystem_op)
{
    const memory_region &ram = memory_regions[0];
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(ram.address);
    const uintptr_t end = start + ram.size;
    // No sum of address and size: a block near the top of memory must not wrap round into range.
    return (a & 1u) == 0 && a >= start && a <= end && size <= end - a;
}

void *ff_memalloc(unsigned msize)
{
    if (msize > FF_MAX_ALLOC) {
        return nullptr;
    }
    void *p = malloc_dma(msize);
    // The general fallback may land in core-coupled RAM, which mem_is_dma_safe then rejects.
    return p != nullptr ? p : ChibiOS::malloc(msize);
}

void ff_memfree(void *mblock)
{
    ChibiOS::free(mblock);
}

void *malloc_check(void *p)
{
    return p;
}

void *ChibiOS::malloc(size_t size)
{
    return malloc_flags(size, MALLOC_GENERAL);
}

void *ChibiOS::calloc(size_t n, size_t size)
{
    // Multiplying in 64 bits catches overflow: 0x10000 times 0x10000 would wrap to 0 in 32 bits.
    const uint64_t total = uint64_t(n) * size;
    if (total > 0xFFFFFFFFu) {
        return nullptr;
    }
    return ChibiOS::malloc(size_t(total));
}

void ChibiOS::free(void *p)
{
    if (p == nullptr) {
        return;
    }
    if (from_our_heaps(p)) {
        // heap_free is given no heap, so blocks from the reserve and from heaps made by
        // allocate_heap_memory are released here as well.
        zk::heap_free(header_of(p));
    } else {
        // Only the host allocator's blocks are outside the regions.
        ::free(p);
    }
}

char *ChibiOS::strdup(const char *s)
{
    const size_t len = strlen(s);
    char *copy = static_cast<char *>(ChibiOS::malloc(len + 1));
    if (copy != nullptr) {
        memcpy(copy, s, len + 1);
    }
    return copy;
}

void *ChibiOS::std_realloc(void *p, size_t size)
{
    if (size == 0) {
        ChibiOS::free(p);
        return nullptr;
    }
    if (p == nullptr) {
        return ChibiOS::malloc(size);
    }
    // A new block is taken even when shrinking, so old and new must fit at once. Bytes past the
    // old size stay zero from malloc_flags.
    void *n = ChibiOS::malloc(size);
    if (n == nullptr) {
        return nullptr;
    }
    const size_t old = malloc_block_size(p);
    memcpy(n, p, old < size ? old : size);
    ChibiOS::free(p);
    return n;
}

void *ChibiOS::heap_realloc(zk::Heap *heap, void *p, size_t size)
{
    if (heap == nullptr) {
        return nullptr;
    }
    if (size == 0) {
        ChibiOS::free(p);
        return nullptr;
    }
    void *n = heap_alloc(*heap, size);
    if (n == nullptr) {
        return nullptr;
    }
    const size_t old = p != nullptr ? malloc_block_size(p) : 0;
    const size_t kept = old < size ? old : size;
    if (kept > 0) {
        memcpy(n, p, kept);
    }
    // heap_alloc does not zero, so the tail is cleared here: growing 16 bytes to 24 copies 16 and
    // clears 8.
    memset(static_cast<uint8_t *>(n) + kept, 0, size - kept);
    ChibiOS::free(p);
    return n;
}

zk::Heap *ChibiOS::allocate_heap_memory(size_t size)
{
    // The heap object sits in front of the memory it manages, rounded to keep that aligned.
    constexpr size_t HEAP_OBJECT_BYTES = (sizeof(zk::Heap) + 7u) & ~size_t(7);
    uint8_t *block = static_cast<uint8_t *>(ChibiOS::malloc(size + HEAP_OBJECT_BYTES));
    if (block == nullptr) {
        return nullptr;
    }
    // The object starts at the block's first byte, so the returned pointer is also the one
    // ChibiOS::free takes to release object and memory together.
    zk::Heap *heap = new (block) zk::Heap();
    heap->init(block + HEAP_OBJECT_BYTES, size);
    return heap;
}
