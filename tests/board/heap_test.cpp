// The board's heaps: zero-filled aligned blocks, the region order of each kind, the DMA-safe
// check, the reallocation helpers and the bounce buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform/board/bouncebuffer.h"
#include "platform/board/malloc.h"
#include "tests/board/board_test_support.h"

namespace {

// Entry n of the board's region table. The index is not checked.
const memory_region &region(uint8_t n)
{
    zk::Heap *heaps;
    const memory_region *regions;
    malloc_get_heaps(&heaps, &regions);
    return regions[n];
}

// The end address counts as outside. Only the pointer is tested, not the length of the block
// behind it.
bool inside(const void *p, const memory_region &r)
{
    const uintptr_t a = uintptr_t(p), s = uintptr_t(r.address);
    return a >= s && a < s + r.size;
}

bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(Heap, EveryKindGivesZeroedEightByteAlignedBlocks)
{
    board_test::run([] {
        // A size of 0 yields null, and free() has to accept null.
        EXPECT_EQ(ChibiOS::malloc(0), nullptr);
        ChibiOS::free(nullptr);
        for (uint32_t kind : {MALLOC_GENERAL, MALLOC_DMA_SAFE, MALLOC_FAST}) {
            for (size_t size : {1, 7, 8, 13, 100, 4096}) {
                // Dirty the memory first so that a missing fill shows.
                void *dirty = malloc_flags(size, kind);
                ASSERT_NE(dirty, nullptr);
                // The block is freed full of 0xA5, so a request of the same size that gets this
                // memory back shows whether it was cleared.
                memset(dirty, 0xA5, size);
                ChibiOS::free(dirty);
                void *p = malloc_flags(size, kind);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(uintptr_t(p) % 8, 0u) << kind << " " << size;
                EXPECT_TRUE(all_zero(p, size)) << kind << " " << size;
                // The block may be larger than asked for, but not smaller.
                EXPECT_GE(malloc_block_size(p), size);
                ChibiOS::free(p);
            }
        }
        // Without an initialiser the language leaves these chars undefined, so zeros here show
        // that operator new clears its memory too.
        char *text = new char[64];
        EXPECT_TRUE(all_zero(text, 64));
        delete[] text;
    });
}

TEST(Heap, KindsKeepToTheirRegionsAndDmaFallsBackToTheReserve)
{
    board_test::run([] {
        const memory_region &main_ram = region(0), &ccm = region(1);
        void *fast = malloc_fastmem(1000);
        EXPECT_TRUE(inside(fast, ccm)) << "fast memory while core-coupled RAM has room";
        ChibiOS::free(fast);

        zk::Heap *heaps;
        const memory_region *regions;
        malloc_get_heaps(&heaps, &regions);
        // Taken before the fill, to be compared with the total that malloc_dma() hands out.
        const size_t main_free = heaps[0].free_space();

        // Fill DMA-capable memory down to small pieces: none of it may be core-coupled.
        std::vector<void *> blocks;
        size_t dma_bytes = 0;
        // Each size from 64 KiB down to 64 bytes, a quarter at a time, is requested until it
        // fails, so smaller requests use up the gaps the larger ones left.
        for (size_t size = 64 * 1024; size >= 64; size /= 4) {
            while (void *p = malloc_dma(size)) {
                EXPECT_TRUE(inside(p, main_ram));
                EXPECT_FALSE(inside(p, ccm));
                blocks.push_back(p);
                dma_bytes += size;
            }
        }
        size_t largest = 0;
        heaps[0].free_space(&largest);
        // Allows 8 bytes over the smallest size asked for: a gap slightly above 64 bytes may still
        // be unable to serve a 64-byte request.
        EXPECT_LT(largest, 64u + 8u);
        zk::Heap *reserve = malloc_dma_reserve();
        ASSERT_NE(reserve, nullptr);
        reserve->free_space(&largest);
        EXPECT_LT(largest, 64u + 8u) << "the reserve was not used";
        // More bytes were handed out than heap 0 had free at the start, so the rest must have come
        // from elsewhere.
        EXPECT_GT(dma_bytes, main_free) << "nothing came from the reserve";

        // General and fast requests still find core-coupled memory.
        void *general = ChibiOS::malloc(2000);
        // DMA-capable memory is full by now, so a general request has to spill into core-coupled
        // RAM.
        EXPECT_TRUE(inside(general, ccm));
        ChibiOS::free(general);
        // Blocks from heap 0 and from the reserve go back through the same free().
        for (void *p : blocks) {
            ChibiOS::free(p);
        }
    });
}

TEST(Heap, DmaSafeMeansEvenAndWhollyInsideMainRam)
{
    const memory_region &main_ram = region(0), &ccm = region(1);
    uint8_t *start = main_ram.address;
    uint8_t *end = main_ram.address + main_ram.size;
    // The cases sit on both sides of each limit. From end - 16, 16 bytes finish exactly at the end
    // of the region and 17 go one past it; from start - 8, the first half lies outside. The
    // addresses are only compared, not accessed.
    struct Case {
        const void *addr;
        uint32_t size;
        bool safe;
    } cases[] = {
        {start, 16, true},
        {start + 1, 16, false},
        {end - 16, 16, true},
        {end - 16, 17, false},
        {end, 1, false},
        {start - 8, 16, false},
        {ccm.address, 16, false},
        {reinterpret_cast<const void *>(UINTPTR_MAX - 7), 16, false},  // would wrap round
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mem_is_dma_safe(c.addr, c.size, false), c.safe) << c.addr << " + " << c.size;
    }
    // In 32-bit arithmetic start + 0xFFFFFFFF wraps to start - 1, which is below the region's end,
    // so a plain comparison of the end would accept it.
    EXPECT_FALSE(mem_is_dma_safe(start, 0xFFFFFFFFu, false));
}

TEST(Heap, FileSystemBuffersAreAtMost4096Bytes)
{
    board_test::run([] {
        // One byte over the limit is refused, although the heap could hold it.
        EXPECT_EQ(ff_memalloc(4097), nullptr);
        void *p = ff_memalloc(4096);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(mem_is_dma_safe(p, 4096, true));
        ff_memfree(p);
    });
}

TEST(Heap, ReallocKeepsTheContentsAndZeroesAGrownTail)
{
    board_test::run([] {
        uint8_t *p = static_cast<uint8_t *>(ChibiOS::malloc(32));
        memset(p, 0x11, 32);
        // Measured while the 32-byte block is held. If shrinking kept that block as well as the
        // new one, the free space would fall.
        const size_t free_before = mem_available();
        uint8_t *smaller = static_cast<uint8_t *>(ChibiOS::std_realloc(p, 8));
        ASSERT_NE(smaller, nullptr);
        EXPECT_EQ(memcmp(smaller, "\x11\x11\x11\x11\x11\x11\x11\x11", 8), 0);
        EXPECT_GE(mem_available(), free_before) << "the old block was not freed";
        uint8_t *bigger = static_cast<uint8_t *>(ChibiOS::std_realloc(smaller, 64));
        EXPECT_EQ(bigger[7], 0x11);
        // The eight bytes carried over stay and the other 64 - 8 = 56 must read as zero.
        EXPECT_TRUE(all_zero(bigger + 8, 56));
        EXPECT_EQ(ChibiOS::std_realloc(bigger, 0), nullptr);
        EXPECT_NE(ChibiOS::std_realloc(nullptr, 10), nullptr);
        // A grow that cannot be served leaves the block as it was.
        uint8_t *kept = static_cast<uint8_t *>(ChibiOS::malloc(16));
        memset(kept, 0x22, 16);
        // 64 MiB is more than the board has. The old block still belongs to the caller after the
        // failure and is freed below.
        EXPECT_EQ(ChibiOS::std_realloc(kept, 64u * 1024 * 1024), nullptr);
        EXPECT_EQ(kept[15], 0x22);
        ChibiOS::free(kept);

        zk::Heap *heap = ChibiOS::allocate_heap_memory(4096);
        ASSERT_NE(heap, nullptr);
        // Without a heap there is nothing to allocate from, so the result is null.
        EXPECT_EQ(ChibiOS::heap_realloc(nullptr, nullptr, 16), nullptr);
        uint8_t *h = static_cast<uint8_t *>(ChibiOS::heap_realloc(heap, nullptr, 16));
        ASSERT_NE(h, nullptr);
        EXPECT_GE(uintptr_t(h), uintptr_t(heap));
        // The extra 128 bytes leave room for the heap's own bookkeeping beside the 4096 usable
        // bytes.
        EXPECT_LT(uintptr_t(h), uintptr_t(heap) + 4096 + 128);
        memset(h, 0x33, 16);
        uint8_t *grown = static_cast<uint8_t *>(ChibiOS::heap_realloc(heap, h, 200));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(grown[15], 0x33);
        // Growing from 16 to 200 bytes leaves 184 new ones to be cleared.
        EXPECT_TRUE(all_zero(grown + 16, 184));
        EXPECT_EQ(uintptr_t(grown) % 8, 0u);
        // The failed call leaves grown valid, so it is still freed below, before the heap that
        // contains it.
        EXPECT_EQ(ChibiOS::heap_realloc(heap, grown, 8192), nullptr) << "more than the heap holds";
        ChibiOS::free(grown);
        ChibiOS::free(heap);
    });
}

TEST(BounceBuffer, GrowsForALargerTransferAndReusesItForASmallerOne)
{
    board_test::run([] {
        bouncebuffer_t *bb = nullptr;
        bouncebuffer_init(&bb, 10, false);
        ASSERT_NE(bb, nullptr);
        ASSERT_EQ(bb->size, 10u);
        // Host stacks are outside main RAM: never DMA-safe.
        uint8_t caller[32] = {};
        // A condition for the rest of the test: a DMA-safe caller buffer would be passed straight
        // through and the bounce buffer would not be used.
        ASSERT_FALSE(mem_is_dma_safe(caller, 20, false));

        uint8_t *buf = caller;
        // Twenty bytes do not fit the initial ten, so the buffer is replaced by a larger one and
        // buf is redirected to it.
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &buf, 20));
        EXPECT_NE(buf, caller);
        EXPECT_EQ(bb->size, 20u);
        EXPECT_TRUE(bb->busy);
        // Stands in for the DMA transfer: the data reaches the bounce buffer, and only
        // finish_read() copies it to the caller.
        memset(buf, 0x5A, 20);
        bouncebuffer_finish_read(bb, buf, 20);
        EXPECT_FALSE(bb->busy);
        EXPECT_EQ(caller[19], 0x5A);
        // The copy must stop after the 20 bytes of the transfer.
        EXPECT_EQ(caller[20], 0);

        uint8_t *again = caller;
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &again, 5));
        // Five bytes fit in the 20 already held, so the same memory is handed out.
        EXPECT_EQ(again, buf) << "a smaller transfer takes a new buffer";
        // Ends the read without finish_read(), so that the write below can use the buffer.
        bouncebuffer_abort(bb);

        const uint8_t out[4] = {1, 2, 3, 4};
        const uint8_t *wbuf = out;
        ASSERT_TRUE(bouncebuffer_setup_write(bb, &wbuf, 4));
        // For a write the data has to be in the buffer as soon as setup returns, before the
        // transfer starts.
        EXPECT_EQ(memcmp(wbuf, out, 4), 0);
        bouncebuffer_finish_write(bb, wbuf);
        EXPECT_FALSE(bb->busy);

        // A DMA-safe buffer goes through untouched.
        uint8_t *dma = static_cast<uint8_t *>(malloc_dma(16));
        uint8_t *direct = dma;
        ASSERT_TRUE(bouncebuffer_setup_read(bb, &direct, 16));
        // The pointer comes back unchanged, so the transfer uses the caller's memory and needs no
        // copy.
        EXPECT_EQ(direct, dma);
        ChibiOS::free(dma);

        // When the bigger buffer cannot be had the old one is gone: no size without a buffer.
        uint8_t *huge = caller;
        EXPECT_FALSE(bouncebuffer_setup_read(bb, &huge, 64u * 1024 * 1024));
        EXPECT_EQ(bb->dma_buf, nullptr);
        // Had the size stayed at 20 with no buffer behind it, the 8-byte retry below would seem to
        // fit and be given a null pointer.
        EXPECT_EQ(bb->size, 0u);
        // On failure the caller's pointer is left as it was.
        EXPECT_EQ(huge, caller);
        uint8_t *retry = caller;
        EXPECT_TRUE(bouncebuffer_setup_read(bb, &retry, 8));
        EXPECT_EQ(bb->size, 8u);
    });
}

} // namespace
