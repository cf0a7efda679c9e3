#pragma once

// SHA-256 (FIPS 180-4), as the packet signatures need it: incremental, no allocation.

#include <stddef.h>
#include <stdint.h>

#define MAVLINK_SHA256_DIGEST_LEN 32

struct mavlink_sha256_ctx {
    uint32_t state[8];
    uint64_t length;        // bytes hashed so far
    uint8_t block[64];
    uint8_t block_used;
};

void mavlink_sha256_init(mavlink_sha256_ctx* ctx);
void mavlink_sha256_update(mavlink_sha256_ctx* ctx, const void* data, size_t length);
void mavlink_sha256_final(mavlink_sha256_ctx* ctx, uint8_t digest[MAVLINK_SHA256_DIGEST_LEN]);

// The first 48 bits of the digest: a packet signature.
void mavlink_sha256_final_48(mavlink_sha256_ctx* ctx, uint8_t signature[6]);
