/*
 * The read-only file table compiled into the firmware: each entry is a gzip stream of one
 * file, with the CRC-32 of its unpacked contents (reflected 0xEDB88320, from 0, no final
 * inversion). Directories exist only as "dir/" prefixes of entry names. The table is made at
 * build time from the romfs/ folder by tools/make_romfs.py.
 */
#pragma once

#include <stdint.h>

class ZV_ROMFS {
public:
    struct Entry {
        const char *filename;
        uint32_t size;      // of the gzip stream
        uint32_t crc;       // of the unpacked contents
        const uint8_t *contents;
    };

    // The packed data of a file; null when missing.
    static const uint8_t *find_file(const char *name, uint32_t &size, uint32_t &crc);
    // The unpacked contents (one byte more, zero, so that a text is terminated), only when
    // the stream unpacks whole to the size its trailer gives and the CRC matches. Release
    // with free.
    static const uint8_t *find_decompress(const char *name, uint32_t &size);
    static void free(const uint8_t *data);
    // Successive names below dir (without the "dir/" part); null after the last.
    static const char *dir_list(const char *dir, uint16_t &index);

    // Another table in place of the built one (null: the built one again).
    static void set_table(const Entry *entries, uint16_t count);

private:
    static const Entry *find(const char *name);
};

// Made by the build.
extern const ZV_ROMFS::Entry zv_romfs_table[];
extern const uint16_t zv_romfs_table_count;
