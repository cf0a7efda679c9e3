// The system clock and the UTC kept beside it.
#include <gtest/gtest.h>

#include "core/hal/system.h"
#include "platform/board/system.h"
#include "tests/board/board_test_support.h"

namespace {

// Checks that the microsecond and millisecond clocks agree past the 32-bit wrap, and that UTC
// turns into the packed FAT date format within its limits. The conversion is tested alone from a
// table, with fat() building the expected words. The last test goes through the stored UTC
// instead, where the order counts: read before setting, try a refused value, set a good one, then
// let time pass.
constexpr uint64_t SEC = 1000000;

TEST(Clock, EveryFormComesFromTheOneTimeBaseAcrossThe32BitWrap)
{
    uint64_t t64 = 0;
    uint32_t t32 = 0, ms = 0;
    board_test::run([&] {
        // Past 2^32 us (about 71.6 minutes) of kernel time.
        zk::sleep_us(4294000000u);
        // The two sleeps add up to 4296000000 us, which is 1032704 past 2^32 and more than a
        // 32-bit value holds.
        zk::sleep_us(2000000u);
        t32 = ZV_HAL::micros();
        t64 = ZV_HAL::micros64();
        ms = ZV_HAL::millis();
    });
    ASSERT_GT(t64, uint64_t(1) << 32);
    EXPECT_EQ(t32, uint32_t(t64));
    // Milliseconds must come from the 64-bit time: about 4296000 here, where dividing the wrapped
    // 32-bit count would give about 1032.
    EXPECT_EQ(ms, uint32_t(t64 / 1000));
}

struct FatCase {
    uint64_t utc_s;
    uint32_t packed;
};

void PrintTo(const FatCase &c, std::ostream *os)
{
    *os << "utc " << c.utc_s;
}

class FatTime : public testing::TestWithParam<FatCase> {};

TEST_P(FatTime, PacksTheDateAndClampsToTheFieldsRange)
{
    EXPECT_EQ(fattime_from_utc_usec(GetParam().utc_s * SEC), GetParam().packed);
}

// Seconds are stored in units of two, so 58 and 59 both pack as 29. The year is an offset from
// 1980 in seven bits, which ends the range at 1980 + 127 = 2107.
constexpr uint32_t fat(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s)
{
    return (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s / 2;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatTime,
    testing::Values(FatCase{315532800, 0x00210000},                   // 1980-01-01 00:00:00
                    FatCase{951827696, fat(2000, 2, 29, 12, 34, 56)}, // leap day
                    FatCase{951868800, fat(2000, 3, 1, 0, 0, 0)},
                    FatCase{1640995199, fat(2021, 12, 31, 23, 59, 59)},
                    FatCase{0, 0x00210000},                           // 1970: below the field
                    FatCase{315532799, 0x00210000},                   // one second before 1980
                    FatCase{4354819199, fat(2107, 12, 31, 23, 59, 58)}, // last second that fits
                    FatCase{4354819200, fat(2107, 12, 31, 23, 59, 58)}, // 2108 clamps
                    FatCase{63113904000, fat(2107, 12, 31, 23, 59, 58)}));

TEST(Utc, UnknownUntilSetAndNeverBelowTheSystemTime)
{
    uint32_t before = 1, after = 0;
    uint64_t utc = 0;
    board_test::run([&] {
        // Puts the system time at 5000000 us, so that the UTC of 1000 us tried below lies under
        // it.
        zk::sleep_us(5000000);
        before = get_fattime();
        // A UTC below the system time is no UTC.
        stm32_set_utc_usec(1000);
        EXPECT_EQ(get_fattime(), 0x00210000u);
        stm32_set_utc_usec(951868800 * SEC);
        zk::sleep_us(2000000);
        utc = stm32_get_utc_usec();
        after = get_fattime();
    });
    EXPECT_EQ(before, 0x00210000u);
    EXPECT_EQ(utc, 951868802 * SEC);
    // Two seconds are the smallest step the packed time can show.
    EXPECT_EQ(after, fat(2000, 3, 1, 0, 0, 2));
}

} // namespace
