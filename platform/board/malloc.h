/*
 * The board's dynamic memory: one kernel heap per memory region plus a small reserve of
 * DMA-capable memory. Every block is zero-filled and 8-byte aligned, and remembers its size in
 * the 8 bytes before it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/kernel.h"

// Region flags.
constexpr uint32_t MEM_REGION_FLAG_DMA_OK = 1;
constexpr uint32_t MEM_REGION_FLAG_FAST = 2;

// Allocation kinds of malloc_flags.
constexpr uint32_t MALLOC_GENERAL = 0;
constexpr uint32_t MALLOC_DMA_SAFE = 1;
constexpr uint32_t MALLOC_FAST = 2;

struct memory_region {
    uint8_t *address;
    uint32_t size;
    uint32_t flags;
};

constexpr uint8_t NUM_MEMORY_REGIONS = 2;
constexpr size_t DMA_RESERVE_SIZE = 6144;
// Largest work buffer handed to the FAT file system.
constexpr size_t FF_MAX_ALLOC = 4096;

// Creates the heaps and takes the DMA reserve. Runs once; the first allocation runs it too.
void malloc_init();

void *malloc_flags(size_t size, uint32_t flags);
void *malloc_dma(size_t size);
void *malloc_axi_sram(size_t size);
void *malloc_fastmem(size_t size);

// Free bytes over every heap and the reserve.
size_t mem_available();
// Bytes the block was allocated with; 0 for null.
size_t malloc_block_size(const void *p);

zk::Thread *thread_create_alloc(size_t stack_size, const char *name, zk::prio_t priority, zk::ThreadFunction fn,
                                void *arg);

// The heap of each region (region 0 is the default heap) and the region table; returns the
// number of regions.
uint8_t malloc_get_heaps(zk::Heap **heaps, const memory_region **regions);
// The reserve heap, or null when none could be taken.
zk::Heap *malloc_dma_reserve();

// No data cache on this chip: nothing to flush.
void memory_flush_all();

// Whether a DMA transfer can use the buffer directly: even address, wholly inside main RAM.
bool mem_is_dma_safe(const void *addr, uint32_t size, bool filesystem_op);

// Work buffers of the FAT file system: at most FF_MAX_ALLOC bytes, DMA-capable if possible.
extern "C" void *ff_memalloc(unsigned msize);
extern "C" void ff_memfree(void *mblock);

void *malloc_check(void *p);

/*
 * The C library's allocation entry points. The chip port links the C library's malloc, calloc,
 * free and strdup (and their reentrant forms) to these; on the host the C library keeps its
 * own, and these also release blocks that the host allocator made.
 */
namespace ChibiOS {

void *malloc(size_t size);
// Null when n * size does not fit in 32 bits.
void *calloc(size_t n, size_t size);
void free(void *p);
char *strdup(const char *s);

// size 0 frees and returns null; null p allocates; otherwise a new general block with the
// old contents (as far as they fit), the old block freed. A failed grow returns null and
// leaves p valid.
void *std_realloc(void *p, size_t size);
// The same on a given heap (null heap gives null); a grown tail reads as zeros.
void *heap_realloc(zk::Heap *heap, void *p, size_t size);
// A general block holding a new heap object followed by size bytes that it manages.
zk::Heap *allocate_heap_memory(size_t size);

} // namespace ChibiOS
