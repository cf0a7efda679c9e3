/*
 * Multiplies and inverts square float matrices of a size chosen at run time. mat_inverse picks the
 * method: closed-form cofactors for 3 and 4, otherwise a pivoted LU route that factors P A = L U,
 * inverts both triangles and multiplies them back together. The LU route works in heap buffers
 * that inverse_lu allocates and frees itself, while the closed forms need no heap.
 */
#include "core/math/matrix_alg.h"

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

// Widening n before the product matters: two uint16_t values multiply as int, which 65535 * 65535
// would overflow. The nothrow form lets callers test for null.
static float *alloc_matrix(uint16_t n)
{
    return new (std::nothrow) float[uint32_t(n) * n]();
}

// The result goes into a fresh buffer that the caller then owns, so A and B may be the same
// matrix.
float *matrix_multiply(const float *A, const float *B, uint16_t n)
{
    float *ret = alloc_matrix(n);
    if (ret == nullptr) {
        return nullptr;
    }
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (uint16_t k = 0; k < n; k++) {
                sum += A[i * n + k] * B[k * n + j];
            }
            ret[i * n + j] = sum;
        }
    }
    return ret;
}

// The finite test is needed for infinity, which would pass the magnitude test and then give 1 /
// det = 0, an all-zero inverse.
static bool det_usable(float det)
{
    return isfinite(det) && fabsf(det) >= FLT_EPSILON;
}

// Writes the transposed cofactors over the determinant. m is read after inv[0] is stored, so the
// arrays must not overlap. A refused determinant leaves inv untouched.
static bool inverse3x3(const float m[], float inv[])
{
    const float det = m[0] * (m[4] * m[8] - m[7] * m[5]) -
                      m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!det_usable(det)) {
        return false;
    }
    const float inv_det = 1.0f / det;
    inv[0] = (m[4] * m[8] - m[7] * m[5]) * inv_det;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) * inv_det;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) * inv_det;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) * inv_det;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) * inv_det;
    inv[5] = (m[3] * m[2] - m[0] * m[5]) * inv_det;
    inv[6] = (m[3] * m[7] - m[6] * m[4]) * inv_det;
    inv[7] = (m[6] * m[1] - m[0] * m[7]) * inv_det;
    inv[8] = (m[0] * m[4] - m[3] * m[1]) * inv_det;
    return true;
}

// Cofactors through the 2x2 minors of the top and bottom row pairs.
static bool inverse4x4(const float m[], float inv[])
{
    // s0..s5 are minors of rows 0 and 1 over the column pairs 01, 02, 03, 12, 13, 23; c0..c5 are
    // the same pairs in rows 2 and 3.
    const float s0 = m[0] * m[5] - m[4] * m[1];
    const float s1 = m[0] * m[6] - m[4] * m[2];
    const float s2 = m[0] * m[7] - m[4] * m[3];
    const float s3 = m[1] * m[6] - m[5] * m[2];
    const float s4 = m[1] * m[7] - m[5] * m[3];
    const float s5 = m[2] * m[7] - m[6] * m[3];

    const float c5 = m[10] * m[15] - m[14] * m[11];
    const float c4 = m[9] * m[15] - m[13] * m[11];
    const float c3 = m[9] * m[14] - m[13] * m[10];
    const float c2 = m[8] * m[15] - m[12] * m[11];
    const float c1 = m[8] * m[14] - m[12] * m[10];
    const float c0 = m[8] * m[13] - m[12] * m[9];

    // Each term pairs a top minor with the bottom minor of the two other columns, for example s1
    // (columns 0, 2) with c4 (columns 1, 3).
    const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    if (!det_usable(det)) {
        return false;
    }
    const float d = 1.0f / det;

    // The first two columns of the inverse use the bottom minors and the last two use the top
    // ones. As in the 3x3 case, inv must not overlap m.
    inv[0] = (m[5] * c5 - m[6] * c4 + m[7] * c3) * d;
    inv[1] = (-m[1] * c5 + m[2] * c4 - m[3] * c3) * d;
    inv[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * d;
    inv[3] = (-m[9] * s5 + m[10] * s4 - m[11] * s3) * d;

    inv[4] = (-m[4] * c5 + m[6] * c2 - m[7] * c1) * d;
    inv[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * d;
    inv[6] = (-m[12] * s5 + m[14] * s2 - m[15] * s1) * d;
    inv[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * d;

    inv[8] = (m[4] * c4 - m[5] * c2 + m[7] * c0) * d;
    inv[9] = (-m[0] * c4 + m[1] * c2 - m[3] * c0) * d;
    inv[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * d;
    inv[11] = (-m[8] * s4 + m[9] * s2 - m[11] * s0) * d;

    inv[12] = (-m[4] * c3 + m[5] * c1 - m[6] * c0) * d;
    inv[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * d;
    inv[14] = (-m[12] * s3 + m[13] * s1 - m[14] * s0) * d;
    inv[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * d;
    return true;
}

// Row-swap permutation that brings the largest remaining magnitude of each column onto the
// diagonal of pivot * A.
static void build_pivot(const float *A, float *pivot, float *work, uint16_t n)
{
    memcpy(work, A, sizeof(float) * n * n);
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = 0; j < n; j++) {
            pivot[i * n + j] = (i == j) ? 1.0f : 0.0f;
        }
    }
    // Rows are compared by A's own entries, since elimination only starts in lu_factor. A tie
    // keeps the earlier row. Example: for A = [0 1; 1 0], column 0 swaps the rows, leaving work as
    // the identity and pivot = [0 1; 1 0].
    for (uint16_t j = 0; j < n; j++) {
        uint16_t max_row = j;
        for (uint16_t i = j; i < n; i++) {
            if (fabsf(work[i * n + j]) > fabsf(work[max_row * n + j])) {
                max_row = i;
            }
        }
        if (max_row != j) {
            // Whole rows move, including columns already handled, so that work stays equal to
            // pivot * A.
            for (uint16_t k = 0; k < n; k++) {
                float t = pivot[j * n + k];
                pivot[j * n + k] = pivot[max_row * n + k];
                pivot[max_row * n + k] = t;
                t = work[j * n + k];
                work[j * n + k] = work[max_row * n + k];
                work[max_row * n + k] = t;
            }
        }
    }
}

// Doolittle factorisation of the already pivoted matrix PA into L (unit diagonal) and U.
static void lu_factor(const float *PA, float *L, float *U, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        L[i * n + i] = 1.0f;
    }
    // Row i of U has to come before column i of L, which divides by U[i][i]; both use only earlier
    // rows and columns. Example: PA = [4 2; 2 3] gives U00 = 4, U01 = 2, L10 = 2 / 4 = 0.5 and U11
    // = 3 - 0.5 * 2 = 2.
    for (uint16_t i = 0; i < n; i++) {
        for (uint16_t j = i; j < n; j++) {
            float s = 0.0f;
            for (uint16_t k = 0; k < i; k++) {
                s += L[i * n + k] * U[k * n + j];
            }
            U[i * n + j] = PA[i * n + j] - s;
        }
        for (uint16_t j = uint16_t(i + 1); j < n; j++) {
            float s = 0.0f;
            for (uint16_t k = 0; k < i; k++) {
                s += L[j * n + k] * U[k * n + i];
            }
            // A zero pivot is not tested here. It produces infinities or NaN that carry through to
            // the finite check in inverse_lu.
            L[j * n + i] = (PA[j * n + i] - s) / U[i * n + i];
        }
    }
}

// Inverse of a unit lower triangular matrix by forward substitution.
static void invert_lower(const float *L, float *out, uint16_t n)
{
    // Solves L x = e for each column of the identity, top row first. No division is needed because
    // the diagonal is 1. With L10 = 0.5, out[1][0] = 0 - 0.5 * 1 = -0.5.
    for (uint16_t col = 0; col < n; col++) {
        for (uint16_t i = 0; i < n; i++) {
            float s = (i == col) ? 1.0f : 0.0f;
            for (uint16_t k = 0; k < i; k++) {
                s -= L[i * n + k] * out[k * n + col];
            }
            out[i * n + col] = s;
        }
    }
}

// Inverse of an upper triangular matrix by back substitution.
static void invert_upper(const float *U, float *out, uint16_t n)
{
    for (uint16_t col = 0; col < n; col++) {
        // i is signed because the loop ends by stepping to -1, which an unsigned counter could not
        // represent.
        for (int32_t i = n - 1; i >= 0; i--) {
            float s = (i == col) ? 1.0f : 0.0f;
            for (uint16_t k = uint16_t(i + 1); k < n; k++) {
                s -= U[i * n + k] * out[k * n + col];
            }
            out[i * n + col] = s / U[i * n + i];
        }
    }
}

static bool inverse_lu(const float *A, float *inv, uint16_t n)
{
    const uint32_t nn = uint32_t(n) * n;
    float *work = alloc_matrix(n);
    float *P = alloc_matrix(n);
    float *L = alloc_matrix(n);
    float *U = alloc_matrix(n);
    float *Linv = alloc_matrix(n);
    float *Uinv = alloc_matrix(n);
    // One missing buffer skips the whole calculation, and the common cleanup below still runs, as
    // delete[] accepts null.
    bool ok = work && P && L && U && Linv && Uinv;
    if (ok) {
        build_pivot(A, P, work, n);
        // work now holds P A.
        lu_factor(work, L, U, n);
        invert_lower(L, Linv, n);
        invert_upper(U, Uinv, n);
        // From P A = L U follows inverse(A) = inverse(U) inverse(L) P, so the order of both
        // products matters.
        float *UL = matrix_multiply(Uinv, Linv, n);
        float *res = UL ? matrix_multiply(UL, P, n) : nullptr;
        ok = res != nullptr;
        if (ok) {
            // The copy precedes the finite check, so a false return for a non-finite element
            // leaves those values in inv. A has already been copied into work and is no longer
            // read, so inv may be the same array as A.
            memcpy(inv, res, sizeof(float) * nn);
            for (uint32_t i = 0; i < nn; i++) {
                if (!isfinite(inv[i])) {
                    ok = false;
                }
            }
        }
        delete[] UL;
        delete[] res;
    }
    delete[] work;
    delete[] P;
    delete[] L;
    delete[] U;
    delete[] Linv;
    delete[] Uinv;
    return ok;
}

// src and dst must be separate arrays for n = 3 and 4; the LU path also works in place.
bool mat_inverse(const float *src, float *dst, uint16_t n)
{
    if (n == 3) {
        return inverse3x3(src, dst);
    }
    if (n == 4) {
        return inverse4x4(src, dst);
    }
    // This path has no determinant threshold: a 1x1 matrix holding 1e-9 inverts to about 1e9,
    // while a 3x3 with that determinant is refused.
    return inverse_lu(src, dst, n);
}
