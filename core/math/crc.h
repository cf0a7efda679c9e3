#pragma once

// Checksums used by sensors, receivers, ESCs, files and the DroneCAN allocation table.
// "MSB first" means the register shifts left.

#include <stddef.h>
#include <stdint.h>

// CRC-4 (polynomial 0x3000 on a 16-bit register) over eight 16-bit words, high byte first.
// The caller clears the nibble that holds the stored CRC first.
uint16_t crc_crc4(uint16_t *data);

// CRC-8, polynomial 0x07, initial 0, MSB first, no final XOR.
uint8_t crc_crc8(const uint8_t *p, uint8_t len);

// One byte of an MSB-first CRC-8 with the given polynomial.
uint8_t crc8_dvb(uint8_t crc, uint8_t a, uint8_t seed);
// CRC-8/DVB-S2 (polynomial 0xD5).
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t a);
uint8_t crc8_dvb_s2_update(uint8_t crc, const void *data, uint32_t length);

// CRC-16/XMODEM: polynomial 0x1021, MSB first, initial 0.
uint16_t crc_xmodem_update(uint16_t crc, uint8_t data);
uint16_t crc_xmodem(const uint8_t *data, uint16_t len);

// Table CRC-16, polynomial 0x1021, MSB first, continuing from crc.
uint16_t crc16_ccitt(const uint8_t *buf, uint32_t len, uint16_t crc);

// CRC-32 (reflected polynomial 0xEDB88320) continued from crc, without initial or final
// inversion: by table, and bit by bit for code that must stay small.
uint32_t crc_crc32(uint32_t crc, const uint8_t *buf, uint32_t size);
uint32_t crc32_small(uint32_t crc, const uint8_t *buf, uint32_t size);

// CRC-24Q: polynomial 0x1864CFB, initial 0, MSB first.
uint32_t crc_crc24(const uint8_t *bytes, uint16_t len);

// 64-bit FNV-1a continued from *hash (start from FNV_1A_OFFSET_BASIS_64).
static constexpr uint64_t FNV_1A_OFFSET_BASIS_64 = 0xCBF29CE484222325ULL;
static constexpr uint64_t FNV_1A_PRIME_64 = 0x100000001B3ULL;
void hash_fnv_1a(uint32_t len, const uint8_t *buf, uint64_t *hash);

// 8-bit sum with each carry out of bit 7 added back in, returned as 0xFF minus the sum.
uint8_t crc_sum8_with_carry(const uint8_t *p, uint8_t len);

// 1 when the byte has an odd number of set bits.
uint8_t parity(uint8_t byte);
