// The default bodies the abstract classes give their board implementations.

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/hal/ZV_HAL.h"
#include "tests/hal/support/test_hal.h"

namespace {

// The persistent copy follows the armed state until a watchdog reset is reported. After that a
// disarm changes the live state and its time, but the record keeps the value it had.
TEST(UtilDefaults, SoftArmMirrorsIntoPersistentRecordUnlessAfterWatchdog)
{
    test_hal::reset();
    ZV_HAL::Util &util = *hal.util;
    util.persistent_data.armed = false;
    test_hal::state().now_us = 5000000;
    util.set_soft_armed(true);
    EXPECT_TRUE(util.get_soft_armed());
    // The change time is in milliseconds: 5000000 us on the clock reads as 5000.
    EXPECT_EQ(5000U, util.get_last_armed_change());
    EXPECT_TRUE(util.persistent_data.armed);

    // No change: the time stays.
    test_hal::state().now_us = 6000000;
    util.set_soft_armed(true);
    EXPECT_EQ(5000U, util.get_last_armed_change());

    test_hal::state().watchdog_reset = true;
    util.set_soft_armed(false);
    EXPECT_FALSE(util.get_soft_armed());
    EXPECT_TRUE(util.persistent_data.armed);
    EXPECT_EQ(6000U, util.get_last_armed_change());
    // Clears the watchdog flag, which lives in state shared with the other tests.
    test_hal::reset();
}

// Storage backed by a vector, so that the base class erase can be observed through the writes it
// makes.
class RecordingStorage : public ZV_HAL::Storage {
public:
    // Filled with a non-zero pattern, so a byte that erase skips shows up in the final comparison.
    std::vector<uint8_t> image = std::vector<uint8_t>(HAL_STORAGE_SIZE, 0xAA);
    int blocks = 0;
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override { memcpy(dst, &image[src], n); }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        // A failed ASSERT returns from this method before the copy, so a write past the end cannot
        // damage memory.
        ASSERT_LE(dst + n, image.size());
        memcpy(&image[dst], src, n);
        blocks++;
    }
    void _timer_tick(void) override {}
    bool healthy(void) override { return true; }
    bool get_storage_ptr(void *&, size_t &) override { return false; }
};

TEST(StorageDefaults, EraseZeroesTheWholeImageInSixteenByteBlocks)
{
    RecordingStorage storage;
    EXPECT_TRUE(storage.erase());
    // At 16 bytes a block, 960 writes cover 15360 bytes; the count has to change with the size of
    // the image.
    EXPECT_EQ(960, storage.blocks);
    EXPECT_EQ(std::vector<uint8_t>(HAL_STORAGE_SIZE, 0), storage.image);
}

// The callback is a plain function without a context argument, so its count is kept at namespace
// scope.
int delay_cb_calls = 0;
void reentering_delay_cb()
{
    delay_cb_calls++;
    EXPECT_TRUE(hal.scheduler->in_delay_callback());
    hal.scheduler->call_delay_cb(); // ignored while inside
}

TEST(SchedulerDefaults, DelayCallbackDoesNotReenter)
{
    ZV_HAL::Scheduler &sched = *hal.scheduler;
    sched.call_delay_cb(); // none registered
    sched.register_delay_callback(reentering_delay_cb, 5);
    sched.call_delay_cb();
    EXPECT_EQ(1, delay_cb_calls);
    EXPECT_FALSE(sched.in_delay_callback());
    // The scheduler outlives this test, so the callback is taken out again.
    sched.register_delay_callback(nullptr, 0);
}

TEST(Functor, EqualityAndUnset)
{
    struct Target {
        int a() { return 1; }
        int b() { return 2; }
    } t1, t2;
    typedef Functor<int> F;
    const F fa1 = F::bind<Target, &Target::a>(&t1);
    EXPECT_EQ(1, fa1());
    // The inner parentheses keep the macro from splitting its argument at the comma of the
    // template list. Equality needs both the same object and the same method, as the next two
    // checks show.
    EXPECT_TRUE(fa1 == (F::bind<Target, &Target::a>(&t1)));
    EXPECT_FALSE(fa1 == (F::bind<Target, &Target::a>(&t2)));
    EXPECT_FALSE(fa1 == (F::bind<Target, &Target::b>(&t1)));
    EXPECT_FALSE(bool(F()));
    EXPECT_TRUE(bool(fa1));
}

TEST(WithSemaphore, MainThreadAnnouncesTheLineWhileWaiting)
{
    test_hal::reset();
    HAL_Semaphore sem;
    {
        // The next line computes this line's number with __LINE__ - 1, so nothing may be put
        // between the two. Taking the semaphore records this line while waiting and then 0 once it
        // is held, which makes two entries.
        WITH_SEMAPHORE(sem);
        const uint16_t line = __LINE__ - 1;
        ASSERT_EQ(2U, test_hal::state().sem_lines.size());
        EXPECT_EQ(line, test_hal::state().sem_lines[0]);
        EXPECT_EQ(0, test_hal::state().sem_lines[1]);
        // Recursive: the holder may take it again.
        EXPECT_TRUE(sem.take(0));
        EXPECT_TRUE(sem.give());
    }
}

} // namespace
