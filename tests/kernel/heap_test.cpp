// Heaps in caller-given blocks: alignment, zero fill, first fit, coalescing, exhaustion and
// freeing into the right heap.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "tests/kernel/kernel_session.h"

namespace {

using namespace zk;

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Non-zero filling, so that zeroed allocations prove the heap cleared them.
        memset(block, 0xA5, sizeof block);
        heap.init(block + 3, sizeof block - 3);  // a misaligned block is aligned by init
        initial = heap.free_space(&initial_largest);
    }

    alignas(16) uint8_t block[4096];
    Heap heap;
    size_t initial = 0;
    size_t initial_largest = 0;
};

TEST_F(HeapTest, AllocationsAreAlignedZeroFilledAndDisjoint)
{
    struct Row {
        size_t bytes;
        size_t align;
    };
    const Row rows[] = {{1, 8}, {24, 8}, {13, 16}, {100, 64}, {8, 256}, {0, 8}};
    std::vector<std::pair<uint8_t *, size_t>> got;
    // The last row asks for 0 bytes and must still get a non-null, aligned pointer.
    for (const Row &r : rows) {
        uint8_t *p = static_cast<uint8_t *>(heap.alloc(r.bytes, r.align));
        ASSERT_NE(p, nullptr) << r.bytes << "/" << r.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.align, 0u) << r.bytes << "/" << r.align;
        for (size_t i = 0; i < r.bytes; i++)
            ASSERT_EQ(p[i], 0) << r.bytes << "/" << r.align;
        // Dirties the block, so a later allocation that reused these bytes would fail its zero
        // check as well as the range check.
        memset(p, 0xEE, r.bytes);
        for (auto &[q, n] : got)
            EXPECT_TRUE(p + r.bytes <= q || q + n <= p) << "overlap";
        got.emplace_back(p, r.bytes);
    }
    EXPECT_EQ(heap.alloc(16, 24), nullptr);  // not a power of two
    for (auto &[q, n] : got)
        heap_free(q);
    size_t largest = 0;
    // Freed in allocation order, everything must merge back into a largest block of the starting
    // size, with no bytes lost.
    EXPECT_EQ(heap.free_space(&largest), initial);
    EXPECT_EQ(largest, initial_largest);
}

TEST_F(HeapTest, FreedNeighboursCoalesceInAnyOrder)
{
    // The orders make a freed block meet a free neighbour before it, after it, or on both sides:
    // in {0, 2, 1} the middle block comes last and must join both.
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}};
    for (const auto &order : orders) {
        void *p[3];
        for (void *&q : p)
            q = heap.alloc(1000);
        void *tail = heap.alloc(200);  // keeps the three away from the end of the block
        ASSERT_NE(tail, nullptr);
        for (int i : order)
            heap_free(p[i]);
        // The three blocks came back as one: 3000 bytes fit where they were.
        size_t largest = 0;
        heap.free_space(&largest);
        // At most 4093 - 3200 = 893 bytes lie outside the four allocations, so 3000 can only come
        // from the merged three.
        EXPECT_GE(largest, 3000u);
        void *big = heap.alloc(3000);
        EXPECT_EQ(big, p[0]);
        heap_free(big);
        heap_free(tail);
        EXPECT_EQ(heap.free_space(), initial);
    }
}

TEST_F(HeapTest, ExhaustionGivesNullAndTheLargestBlockStillFits)
{
    EXPECT_EQ(heap.alloc(initial_largest + 1), nullptr);
    void *all = heap.alloc(initial_largest);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(heap.alloc(1), nullptr);
    // The fresh heap is one free block, so taking its largest block leaves nothing.
    EXPECT_EQ(heap.free_space(), 0u);
    heap_free(all);
    EXPECT_EQ(heap.free_space(), initial);
}

TEST_F(HeapTest, FreeReturnsABlockToTheHeapItCameFrom)
{
    alignas(8) static uint8_t other_block[1024];
    Heap other;
    other.init(other_block, sizeof other_block);
    size_t other_initial = other.free_space();
    void *a = heap.alloc(100);
    void *b = other.alloc(100);
    EXPECT_LT(other.free_space(), other_initial);
    // heap_free is given no heap, so the owner has to be found from the block itself. Freeing null
    // must change neither heap.
    heap_free(b);
    heap_free(a);
    heap_free(nullptr);
    EXPECT_EQ(heap.free_space(), initial);
    EXPECT_EQ(other.free_space(), other_initial);
}

TEST_F(HeapTest, ThreadsShareAHeap)
{
    kt::Session s;
    s.run([&] {
        for (prio_t pr : {110, 90}) {
            s.spawn("user", pr, [this] {
                for (int i = 0; i < 50; i++) {
                    // Sizes run from 64 to 96 bytes, and each block is held across a sleep so that
                    // the two threads' allocations interleave.
                    void *p = heap.alloc(64 + 8 * size_t(i % 5));
                    sleep_us(3);
                    heap_free(p);
                }
            });
        }
        // Each thread sleeps 50 times 3 us, 150 us in all, so both are done well before this ends.
        sleep_us(1000);
    });
    EXPECT_EQ(heap.free_space(), initial);
}

TEST_F(HeapTest, FreeingTwiceHalts)
{
    void *p = heap.alloc(32);
    // A live block behind p keeps p from merging with the free space there, so the second free
    // meets a block still standing by itself.
    heap.alloc(32);
    heap_free(p);
    EXPECT_EXIT(heap_free(p), ::testing::ExitedWithCode(host::HALT_EXIT_CODE), "freed twice");
}

} // namespace
