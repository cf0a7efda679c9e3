/*
 * Keeps small id arrays in order and compares them, working in place without allocating. Removal
 * and counting both rest on the binary search, so the list being searched must already be
 * ascending. Sorting also brings equal values together, which the duplicate removal needs.
 */
#include "core/math/uint16_list.h"

void insertion_sort_uint16(uint16_t *data, uint16_t n)
{
    for (uint16_t i = 1; i < n; i++) {
        const uint16_t v = data[i];
        uint16_t j = i;
        while (j > 0 && data[j - 1] > v) {
            data[j] = data[j - 1];
            j--;
        }
        data[j] = v;
    }
}

uint16_t remove_duplicates_uint16(uint16_t *data, uint16_t n)
{
    if (n == 0) {
        return 0;
    }
    // The first value is kept, and out - 1 stays the index of the last kept one: 3 3 5 5 becomes 3
    // 5 and returns 2.
    uint16_t out = 1;
    for (uint16_t i = 1; i < n; i++) {
        if (data[i] != data[out - 1]) {
            data[out++] = data[i];
        }
    }
    return out;
}

bool bisect_search_uint16(const uint16_t *data, uint16_t n, uint16_t value)
{
    uint16_t lo = 0;
    uint16_t hi = n;
    while (lo < hi) {
        const uint16_t mid = uint16_t(lo + (hi - lo) / 2);
        if (data[mid] == value) {
            return true;
        }
        if (data[mid] < value) {
            lo = uint16_t(mid + 1);
        } else {
            hi = mid;
        }
    }
    return false;
}

uint16_t remove_list_uint16(uint16_t *data, uint16_t n, const uint16_t *rem, uint16_t n_rem)
{
    uint16_t out = 0;
    for (uint16_t i = 0; i < n; i++) {
        if (!bisect_search_uint16(rem, n_rem, data[i])) {
            data[out++] = data[i];
        }
    }
    return out;
}

uint16_t common_list_uint16(const uint16_t *data, uint16_t n, const uint16_t *other, uint16_t n_other)
{
    // A value repeated in other counts once per occurrence.
    uint16_t count = 0;
    for (uint16_t i = 0; i < n_other; i++) {
        if (bisect_search_uint16(data, n, other[i])) {
            count++;
        }
    }
    return count;
}
