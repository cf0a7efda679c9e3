#pragma once

#include <stddef.h>
#include <stdint.h>

/*
 * The storage image divided into areas by kind of data. Each user reaches the areas of its
 * kind through a StorageAccess, as one contiguous byte range.
 */
class StorageManager {
    friend class StorageAccess;

public:
    enum StorageType : uint8_t {
        StorageParam = 0,
        StorageFence = 1,
        StorageRally = 2,
        StorageMission = 3,
        StorageKeys = 4,
        StorageBindInfo = 5,
        StorageCANDNA = 6,
    };

    struct StorageArea {
        StorageType type;
        uint16_t offset;
        uint16_t length;
    };

    static constexpr uint8_t num_areas = 12;
    static const StorageArea layout[num_areas];

    // Erases the whole image.
    static void erase();
};

class StorageAccess {
public:
    explicit StorageAccess(StorageManager::StorageType type);

    uint16_t size() const { return _total_size; }

    // True when all n bytes lie inside the range; a range running past its end still reads or
    // writes the part that fits.
    bool read_block(void *dst, uint16_t offset, size_t n) const;
    bool write_block(uint16_t offset, const void *src, size_t n) const;

    // Little-endian; out-of-range reads give 0.
    uint8_t read_byte(uint16_t offset) const;
    uint16_t read_uint16(uint16_t offset) const;
    uint32_t read_uint32(uint16_t offset) const;

    void write_byte(uint16_t offset, uint8_t value) const;
    void write_uint16(uint16_t offset, uint16_t value) const;
    void write_uint32(uint16_t offset, uint32_t value) const;

private:
    const StorageManager::StorageType _type;
    uint16_t _total_size;

    bool transfer(uint16_t offset, uint8_t *data, size_t n, bool write) const;
};
