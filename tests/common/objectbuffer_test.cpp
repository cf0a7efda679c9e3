/*
 * Fills fixed-capacity queues to the brim and drains them, checking order, counts and refusal when
 * full or empty. The plain queue is also checked for the memory it requests, the thread-safe one
 * for its use of the semaphore, and the indexed one for lookups after wrapping. Allocation and
 * semaphore records are global, so the tests reset them before use.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "core/common/ObjectArray.h"
#include "core/common/ObjectBuffer.h"
#include "tests/common/alloc_limit.h"
#include "tests/hal/support/test_hal.h"

namespace {

struct __attribute__((packed)) Record {
    uint8_t id;
    uint32_t value;
};
static_assert(sizeof(Record) == 5, "five-byte record");

Record rec(uint8_t id)
{
    // The value is derived from the id, rec(1) being {1, 1000}, so a record put together from the
    // wrong bytes shows up.
    return Record{id, uint32_t(id) * 1000U};
}

TEST(ObjectBuffer, WholeRecordsAtCapacity)
{
    alloc_limit::reset();
    ObjectBuffer<Record> q(30);
    ASSERT_FALSE(alloc_limit::requests.empty());
    // 155 is 31 records of five bytes, one more than the 30 that can be pushed.
    EXPECT_EQ(155U, alloc_limit::requests.back());

    for (uint8_t i = 0; i < 30; i++) {
        ASSERT_TRUE(q.push(rec(i))) << int(i);
    }
    EXPECT_FALSE(q.push(rec(30)));
    EXPECT_EQ(30U, q.available());
    EXPECT_EQ(0U, q.space());

    Record r{};
    ASSERT_TRUE(q.peek(r));
    EXPECT_EQ(0, r.id);
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(0, r.id);
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(1, r.id);
    EXPECT_EQ(1000U, r.value);
    EXPECT_EQ(2U, q.space());

    q.clear();
    EXPECT_TRUE(q.is_empty());
    EXPECT_FALSE(q.pop(r));
    EXPECT_FALSE(q.peek(r));
    alloc_limit::reset();
}

TEST(ObjectBuffer, ThreadSafeQueueForcesOutTheOldest)
{
    test_hal::reset();
    ObjectBuffer_TS<Record> q(30);
    for (uint8_t i = 0; i < 30; i++) {
        ASSERT_TRUE(q.push(rec(i)));
    }
    EXPECT_FALSE(q.push(rec(30)));
    // Full with ids 0 to 30 less one place: record 0 is dropped for record 30, so the count stays
    // 30 and id 1 comes out first.
    EXPECT_TRUE(q.push_force(rec(30)));
    EXPECT_EQ(30U, q.available());
    Record r{};
    ASSERT_TRUE(q.pop(r));
    EXPECT_EQ(1, r.id);

    // Every operation held the semaphore, announcing its line from the main thread.
    const auto &lines = test_hal::state().sem_lines;
    ASSERT_GE(lines.size(), 2U * 33U);
    // Entries come in pairs, a non-zero line followed by 0; the bound i + 1 keeps the second index
    // inside the vector.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_NE(0, lines[i]);
        EXPECT_EQ(0, lines[i + 1]);
    }
}

TEST(ObjectArray, IndexedRing)
{
    ObjectArray<int> a(3);
    EXPECT_FALSE(a.pop());
    EXPECT_EQ(nullptr, a[0]);
    EXPECT_TRUE(a.push(1));
    EXPECT_TRUE(a.push(2));
    EXPECT_TRUE(a.push(3));
    EXPECT_FALSE(a.push(4)); // full: the caller pops first
    EXPECT_TRUE(a.pop());
    EXPECT_TRUE(a.push(4));   // wraps to the start of the storage
    ASSERT_NE(nullptr, a[0]);
    EXPECT_EQ(2, *a[0]);
    EXPECT_EQ(3, *a[1]);
    EXPECT_EQ(4, *a[2]);
    EXPECT_EQ(nullptr, a[3]);
    EXPECT_EQ(3, a.available());
    EXPECT_EQ(0, a.space());
}

} // namespace
