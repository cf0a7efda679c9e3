/*
 * Looks names up in a table of gzip-packed files and unpacks them into heap buffers.
 * find_decompress() builds on find_file(), which builds on find(), and its result must go back
 * through free(). The table pointer and count are shared by all lookups and change without a lock,
 * so set_table() belongs before concurrent use.
 */
#include "core/filesystem/ZV_ROMFS.h"

#include <new>
#include <string.h>

#include "core/math/crc.h"
#include "lib/inflate/inflate.h"

namespace {

const ZV_ROMFS::Entry *table = zv_romfs_table;
uint16_t table_count = zv_romfs_table_count;

// No file of the table is larger than the flash that carries it.
constexpr uint32_t MAX_UNPACKED = 1024u * 1024u;

} // namespace

void ZV_ROMFS::set_table(const Entry *entries, uint16_t count)
{
    if (entries == nullptr) {
        table = zv_romfs_table;
        table_count = zv_romfs_table_count;
        return;
    }
    // The entries are referenced, not copied, so they must outlive their use; a null table
    // restores the built-in one.
    table = entries;
    table_count = count;
}

const ZV_ROMFS::Entry *ZV_ROMFS::find(const char *name)
{
    for (uint16_t i = 0; i < table_count; i++) {
        if (strcmp(name, table[i].filename) == 0) {
            return &table[i];
        }
    }
    return nullptr;
}

const uint8_t *ZV_ROMFS::find_file(const char *name, uint32_t &size, uint32_t &crc)
{
    const Entry *e = find(name);
    if (e == nullptr) {
        return nullptr;
    }
    size = e->size;
    crc = e->crc;
    return e->contents;
}

const uint8_t *ZV_ROMFS::find_decompress(const char *name, uint32_t &size)
{
    uint32_t packed = 0;
    uint32_t crc = 0;
    const uint8_t *data = find_file(name, packed, crc);
    if (data == nullptr) {
        return nullptr;
    }
    const uint32_t unpacked = zv_inflate::gzip_size(data, packed);
    // Checked before allocating, so a damaged size field cannot request a huge block.
    if (unpacked > MAX_UNPACKED) {
        return nullptr;
    }
    // The extra byte holds a terminating zero that size does not count, so text can be used as a C
    // string.
    uint8_t *out = new (std::nothrow) uint8_t[unpacked + 1];
    if (out == nullptr) {
        return nullptr;
    }
    uint32_t len = 0;
    // The table's checksum covers the unpacked bytes, so it can be tested only after inflating.
    if (zv_inflate::gunzip(data, packed, out, unpacked, len) != zv_inflate::Result::OK ||
        crc32_small(0, out, len) != crc) {
        delete[] out;
        return nullptr;
    }
    out[len] = 0;
    size = len;
    return out;
}

void ZV_ROMFS::free(const uint8_t *data)
{
    delete[] data;
}

const char *ZV_ROMFS::dir_list(const char *dir, uint16_t &index)
{
    const size_t dlen = strlen(dir);
    while (index < table_count) {
        // index advances before the test, so the next call starts after this entry. For dir "a",
        // the entry "a/b.txt" yields "b.txt", while "ab/c.txt" fails the slash test.
        const char *name = table[index++].filename;
        if (strncmp(name, dir, dlen) == 0 && name[dlen] == '/') {
            return name + dlen + 1;
        }
    }
    return nullptr;
}
