/*
 * Checks the uint16_t array routines, which work in place on a pointer and a length. Those that
 * drop entries return the new count, so only that many leading elements are compared afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/math/uint16_list.h"

TEST(Uint16List, SortAndRemoveDuplicates)
{
    std::vector<uint16_t> v = {3, 1, 3, 2, 1, 65535, 0};
    insertion_sort_uint16(v.data(), uint16_t(v.size()));
    EXPECT_EQ(v, (std::vector<uint16_t>{0, 1, 1, 2, 3, 3, 65535}));

    std::vector<uint16_t> d = {1, 1, 2, 3, 3};
    const uint16_t n = remove_duplicates_uint16(d.data(), uint16_t(d.size()));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::vector<uint16_t>(d.begin(), d.begin() + n), (std::vector<uint16_t>{1, 2, 3}));
    // A length of 0 is valid and gives 0.
    EXPECT_EQ(remove_duplicates_uint16(d.data(), 0), 0);
}

TEST(Uint16List, SearchRemoveAndCommon)
{
    const std::vector<uint16_t> sorted = {2, 4, 6, 8, 10};
    // The sweep covers values below, between, on and above the entries.
    for (uint16_t v = 0; v < 12; v++) {
        EXPECT_EQ(bisect_search_uint16(sorted.data(), uint16_t(sorted.size()), v), v % 2 == 0 && v >= 2 && v <= 10) << v;
    }
    EXPECT_FALSE(bisect_search_uint16(sorted.data(), 0, 2));

    std::vector<uint16_t> data = {5, 2, 9, 4, 7};
    const uint16_t rem[] = {4, 5, 100};
    const uint16_t n = remove_list_uint16(data.data(), uint16_t(data.size()), rem, 3);
    // The survivors keep their order, and 100, which is not in the data, is simply ignored.
    EXPECT_EQ(std::vector<uint16_t>(data.begin(), data.begin() + n), (std::vector<uint16_t>{2, 9, 7}));

    // Longer than 255 entries: the count must not wrap at 8 bits.
    std::vector<uint16_t> big(600), other(400);
    for (uint16_t i = 0; i < 600; i++) {
        big[i] = uint16_t(i * 2);
    }
    for (uint16_t i = 0; i < 400; i++) {
        other[i] = i; // 200 of them are even
    }
    // big holds the even numbers up to 1198 and other holds 0 to 399, so they share 0, 2, ... 398.
    EXPECT_EQ(common_list_uint16(big.data(), 600, other.data(), 400), 200);
}
