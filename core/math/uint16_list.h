#pragma once

// Helpers for ascending lists of 16-bit ids (counts are 16-bit).

#include <stdint.h>

void insertion_sort_uint16(uint16_t *data, uint16_t n);
// Removes adjacent duplicates in place; returns the new count.
uint16_t remove_duplicates_uint16(uint16_t *data, uint16_t n);
// True when value is in the ascending array.
bool bisect_search_uint16(const uint16_t *data, uint16_t n, uint16_t value);
// Removes from data every value present in the ascending list rem; returns the new count.
uint16_t remove_list_uint16(uint16_t *data, uint16_t n, const uint16_t *rem, uint16_t n_rem);
// Number of values of other that are present in the ascending data.
uint16_t common_list_uint16(const uint16_t *data, uint16_t n, const uint16_t *other, uint16_t n_other);
