// A disk in memory for the FAT library, with the faults a card shows: absent, write-protected,
// failing, and a power cut that stops applying sector writes after a count.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "lib/fat/fat.h"

namespace fs_test {

class RamDisk {
public:
    // Attached as the drive's driver until destroyed.
    RamDisk(uint8_t drive, uint32_t sectors);
    ~RamDisk();
    RamDisk(const RamDisk &) = delete;
    RamDisk &operator=(const RamDisk &) = delete;

    uint32_t sectors() const { return _sectors; }
    // The contents, kept in chunks that stay unallocated (zero) until written.
    using Image = std::vector<std::vector<uint8_t>>;
    const Image &image() const { return _image; }
    void set_image(const Image &image) { _image = image; }
    void read_bytes(uint64_t offset, uint8_t *out, size_t n) const;
    void write_bytes(uint64_t offset, const uint8_t *in, size_t n);

    // Sector writes after this many more are dropped (reported as done, like a card whose
    // power dies while the firmware goes on); negative: never.
    void set_cut_after(int64_t writes)
    {
        _cut_after = writes;
        _cut = false;
    }
    bool cut_happened() const { return _cut; }
    uint64_t sector_writes() const { return _writes; }
    uint64_t sector_reads() const { return _reads; }

    void set_present(bool present) { _present = present; }
    void set_protected(bool prot) { _protected = prot; }
    // Every read and write fails while set.
    void set_failing(bool failing) { _failing = failing; }

    // Writes the image from a sector on (a partition) to a file, zeros left as holes, and
    // reads it back.
    bool save(const std::string &path, uint32_t first_sector = 0) const;
    bool load(const std::string &path, uint32_t first_sector = 0);

private:
    static const FAT_DiskOps ops;
    static RamDisk *of(uint8_t drive);
    static uint8_t op_status(uint8_t drive);
    static uint8_t op_read(uint8_t drive, uint8_t *buf, fat_lba_t sector, uint32_t count);
    static uint8_t op_write(uint8_t drive, const uint8_t *buf, fat_lba_t sector, uint32_t count);
    static uint8_t op_ioctl(uint8_t drive, uint8_t cmd, void *buf);

    static constexpr size_t CHUNK = 64 * 1024;

    uint8_t _drive;
    uint32_t _sectors;
    Image _image;
    int64_t _cut_after = -1;
    bool _cut = false;
    uint64_t _writes = 0;
    uint64_t _reads = 0;
    bool _present = true;
    bool _protected = false;
    bool _failing = false;
};

// Formats the ram disk's drive; asserts nothing, returns the result.
FRESULT format(uint8_t drive, const FAT_MkfsOptions &opt);

} // namespace fs_test
