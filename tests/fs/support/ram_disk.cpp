/*
 * Serves the FAT library's driver calls from memory. The library passes just a drive number, so a
 * table shared by the static callbacks maps it back to the object. Each callback checks for
 * presence first, then for protection or faults where they apply, and reads and writes then go
 * through the byte functions. Those split a request at chunk borders, and saving and loading use
 * them too.
 */
#include "tests/fs/support/ram_disk.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace fs_test {

namespace {

// One slot for each drive, null while no disk is attached. The pointers are not owned: constructor
// and destructor of RamDisk set and clear them.
RamDisk *disks[FAT_MAX_DRIVES];

} // namespace

const FAT_DiskOps RamDisk::ops = {RamDisk::op_status, RamDisk::op_status, RamDisk::op_read, RamDisk::op_write,
                                  RamDisk::op_ioctl};

// The chunk count is rounded up so a partly used last chunk gets its place. With 512-byte sectors,
// 128 sectors fill one chunk of 65536 bytes and 129 need two.
RamDisk::RamDisk(uint8_t drive, uint32_t sectors)
    : _drive(drive), _sectors(sectors), _image((uint64_t(sectors) * FAT_SECTOR_SIZE + CHUNK - 1) / CHUNK)
{
    disks[drive] = this;
    fat_attach_disk(drive, &ops);
}

RamDisk::~RamDisk()
{
    // Detached from the library before the slot is cleared, the reverse of the constructor's
    // order.
    fat_attach_disk(_drive, nullptr);
    disks[_drive] = nullptr;
}

RamDisk *RamDisk::of(uint8_t drive)
{
    return drive < FAT_MAX_DRIVES ? disks[drive] : nullptr;
}

uint8_t RamDisk::op_status(uint8_t drive)
{
    RamDisk *d = of(drive);
    if (d == nullptr || !d->_present) {
        return DISK_STA_NOINIT | DISK_STA_NODISK;
    }
    return d->_protected ? DISK_STA_PROTECT : 0;
}

uint8_t RamDisk::op_read(uint8_t drive, uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    RamDisk *d = of(drive);
    if (d == nullptr || !d->_present) {
        return DISK_RES_NOTRDY;
    }
    // The sum is made in 64 bits, so a sector number near the 32-bit limit cannot wrap around and
    // pass the check.
    if (d->_failing || uint64_t(sector) + count > d->sectors()) {
        return DISK_RES_ERROR;
    }
    d->read_bytes(uint64_t(sector) * FAT_SECTOR_SIZE, buf, size_t(count) * FAT_SECTOR_SIZE);
    d->_reads += count;
    return DISK_RES_OK;
}

uint8_t RamDisk::op_write(uint8_t drive, const uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    RamDisk *d = of(drive);
    if (d == nullptr || !d->_present) {
        return DISK_RES_NOTRDY;
    }
    if (d->_protected) {
        return DISK_RES_WRPRT;
    }
    if (d->_failing || uint64_t(sector) + count > d->sectors()) {
        return DISK_RES_ERROR;
    }
    for (uint32_t i = 0; i < count; i++) {
        // A dropped sector is not counted, so once the limit is reached the rest are dropped too.
        // With a limit of 3 and 2 writes done, a request for 4 sectors stores one, drops three and
        // still returns OK.
        if (d->_cut_after >= 0 && int64_t(d->_writes) >= d->_cut_after) {
            d->_cut = true;
            continue;
        }
        d->write_bytes(uint64_t(sector + i) * FAT_SECTOR_SIZE, buf + size_t(i) * FAT_SECTOR_SIZE, FAT_SECTOR_SIZE);
        d->_writes++;
    }
    return DISK_RES_OK;
}

uint8_t RamDisk::op_ioctl(uint8_t drive, uint8_t cmd, void *buf)
{
    RamDisk *d = of(drive);
    if (d == nullptr || !d->_present) {
        return DISK_RES_NOTRDY;
    }
    switch (cmd) {
    case DISK_IOCTL_SYNC:
        // Writes are in memory as soon as op_write returns, so there is nothing to flush.
        return DISK_RES_OK;
    case DISK_IOCTL_SECTOR_COUNT:
        *static_cast<fat_lba_t *>(buf) = d->sectors();
        return DISK_RES_OK;
    default:
        return DISK_RES_PARERR;
    }
}

void RamDisk::read_bytes(uint64_t offset, uint8_t *out, size_t n) const
{
    while (n > 0) {
        const size_t c = size_t(offset / CHUNK);
        const size_t off = size_t(offset % CHUNK);
        // Stops at the chunk's end. 1000 bytes from offset 65000 become 536 from chunk 0 and 464
        // from chunk 1.
        const size_t k = n < CHUNK - off ? n : CHUNK - off;
        if (_image[c].empty()) {
            memset(out, 0, k);
        } else {
            memcpy(out, _image[c].data() + off, k);
        }
        offset += k;
        out += k;
        n -= k;
    }
}

void RamDisk::write_bytes(uint64_t offset, const uint8_t *in, size_t n)
{
    while (n > 0) {
        const size_t c = size_t(offset / CHUNK);
        const size_t off = size_t(offset % CHUNK);
        const size_t k = n < CHUNK - off ? n : CHUNK - off;
        // The chunk is filled with zeros on its first write, so the bytes around the written ones
        // keep reading as before.
        if (_image[c].empty()) {
            _image[c].assign(CHUNK, 0);
        }
        memcpy(_image[c].data() + off, in, k);
        offset += k;
        in += k;
        n -= k;
    }
}

bool RamDisk::save(const std::string &path, uint32_t first_sector) const
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const uint64_t start = uint64_t(first_sector) * FAT_SECTOR_SIZE;
    const uint64_t end = uint64_t(_sectors) * FAT_SECTOR_SIZE;
    // The file gets its full length first, so chunks skipped in the loop read back as zeros.
    bool ok = start <= end && ftruncate(fd, off_t(end - start)) == 0;
    std::vector<uint8_t> buf(CHUNK);
    for (uint64_t at = start; ok && at < end;) {
        // Each piece ends at a chunk border, so testing a single chunk for emptiness covers the
        // whole piece.
        const size_t n = size_t(end - at < CHUNK - at % CHUNK ? end - at : CHUNK - at % CHUNK);
        if (!_image[size_t(at / CHUNK)].empty()) {
            read_bytes(at, buf.data(), n);
            ok = pwrite(fd, buf.data(), n, off_t(at - start)) == ssize_t(n);
        }
        at += n;
    }
    // close comes first in the expression so it runs even after a failed write, and its own
    // failure counts.
    return ::close(fd) == 0 && ok;
}

bool RamDisk::load(const std::string &path, uint32_t first_sector)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const uint64_t start = uint64_t(first_sector) * FAT_SECTOR_SIZE;
    const uint64_t end = uint64_t(_sectors) * FAT_SECTOR_SIZE;
    std::vector<uint8_t> buf(CHUNK);
    bool ok = start <= end;
    for (uint64_t at = start; ok && at < end;) {
        const size_t n = size_t(end - at < CHUNK - at % CHUNK ? end - at : CHUNK - at % CHUNK);
        // A file shorter than the range fails here; pieces before that point have already been
        // stored.
        ok = pread(fd, buf.data(), n, off_t(at - start)) == ssize_t(n);
        if (ok) {
            write_bytes(at, buf.data(), n);
        }
        at += n;
    }
    ::close(fd);
    return ok;
}

FRESULT format(uint8_t drive, const FAT_MkfsOptions &opt)
{
    uint8_t work[4 * FAT_SECTOR_SIZE];
    char path[3] = {char('0' + drive), ':', 0};
    return f_mkfs(path, &opt, work, sizeof(work));
}

} // namespace fs_test
