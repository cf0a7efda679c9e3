/*
 * Maps the byte range of one kind of data onto the areas of that kind, which lie scattered over
 * the storage image. Typed reads and writes go through read_block and write_block into transfer,
 * which walks the layout table and splits a request wherever an area ends. The multi-byte helpers
 * build values byte by byte, so the stored order does not depend on the processor.
 */
#include "core/storage/StorageManager.h"

#include "core/hal/ZV_HAL.h"

// Table order decides logical order: areas of one type are joined in the order they appear.
// StorageParam thus has 1280 + 1280 + 6144 = 8704 bytes, and its offset 1300 is image offset 4096
// + 20. Moving, resizing or reordering entries changes where existing data is looked up.
const StorageManager::StorageArea StorageManager::layout[StorageManager::num_areas] = {
    {StorageParam, 0, 1280},     {StorageMission, 1280, 2506}, {StorageRally, 3786, 150},
    {StorageFence, 3936, 160},   {StorageParam, 4096, 1280},   {StorageRally, 5376, 300},
    {StorageFence, 5676, 256},   {StorageMission, 5932, 2132}, {StorageKeys, 8064, 64},
    {StorageBindInfo, 8128, 56}, {StorageParam, 8192, 6144},   {StorageCANDNA, 14336, 1024},
};

void StorageManager::erase()
{
    if (!hal.storage->erase()) {
        hal.console->printf("StorageManager: erase failed\n");
    }
}

StorageAccess::StorageAccess(StorageManager::StorageType type) : _type(type), _total_size(0)
{
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (area.type == type) {
            _total_size += area.length;
        }
    }
}

// Reading 20 StorageParam bytes at offset 1270 takes 10 from image offset 1270 and 10 from 4096. A
// request of zero bytes succeeds at any offset.
bool StorageAccess::transfer(uint16_t offset, uint8_t *data, size_t n, bool write) const
{
    uint32_t addr = offset;
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (n == 0) {
            break;
        }
        if (area.type != _type) {
            continue;
        }
        // The offset lies beyond this area, so its length is taken off and the search goes on in
        // the next area of the type.
        if (addr >= area.length) {
            addr -= area.length;
            continue;
        }
        size_t count = area.length - addr;
        if (count > n) {
            count = n;
        }
        const uint16_t image_offset = uint16_t(area.offset + addr);
        if (write) {
            hal.storage->write_block(image_offset, data, count);
        } else {
            hal.storage->read_block(data, image_offset, count);
        }
        n -= count;
        data += count;
        // Once a part has been moved, the rest continues at the start of the next matching area.
        addr = 0;
    }
    return n == 0;
}

bool StorageAccess::read_block(void *dst, uint16_t offset, size_t n) const
{
    return transfer(offset, static_cast<uint8_t *>(dst), n, false);
}

bool StorageAccess::write_block(uint16_t offset, const void *src, size_t n) const
{
    // The cast lets both directions share transfer, which with write set uses the pointer just as
    // the source.
    return transfer(offset, const_cast<uint8_t *>(static_cast<const uint8_t *>(src)), n, true);
}

uint8_t StorageAccess::read_byte(uint16_t offset) const
{
    uint8_t b = 0;
    read_block(&b, offset, 1);
    return b;
}

uint16_t StorageAccess::read_uint16(uint16_t offset) const
{
    // Zeroed first because the result of read_block is ignored: with just the low byte in range,
    // the high byte reads as 0.
    uint8_t b[2] = {};
    read_block(b, offset, sizeof(b));
    return uint16_t(b[0] | (b[1] << 8));
}

uint32_t StorageAccess::read_uint32(uint16_t offset) const
{
    uint8_t b[4] = {};
    read_block(b, offset, sizeof(b));
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

void StorageAccess::write_byte(uint16_t offset, uint8_t value) const
{
    write_block(offset, &value, 1);
}

void StorageAccess::write_uint16(uint16_t offset, uint16_t value) const
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    write_block(offset, b, sizeof(b));
}

void StorageAccess::write_uint32(uint16_t offset, uint32_t value) const
{
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    write_block(offset, b, sizeof(b));
}
