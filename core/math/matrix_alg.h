#pragma once

// Square matrices stored row-major as n x n floats.

#include <stdint.h>

// A newly allocated, zero-initialised n x n product A B (release with delete[]), or null when
// the allocation fails.
float *matrix_multiply(const float *A, const float *B, uint16_t n);

// dst := inverse of src. n = 3 and 4 by cofactors (false when |det| < FLT_EPSILON or det is
// not finite); any other n by LU decomposition with row pivoting (false when any element is
// not finite). dst is written in every case except a failed work allocation.
bool mat_inverse(const float *src, float *dst, uint16_t n);
