// Volumes: the disk table, mounting, the sector window, FAT entries and cluster chains.
#include "lib/fat/fat_internal.h"

namespace fat {

namespace {

// Indexed by drive number. The table keeps the caller's pointer, not a copy, so the operations
// must stay alive while attached. A null entry means that no disk is attached.
const FAT_DiskOps *disks[FAT_MAX_DRIVES];
// The volume object registered for each drive by f_mount. The caller owns the object and must keep
// it alive until another f_mount call replaces or removes it.
FAT_Volume *volumes[FAT_MAX_DRIVES];
// Raised at each completed mount and stamped into the volume's id, so that validate can tell
// objects of an earlier mount from those of the current one.
uint16_t mount_count;
FAT_TimeSource time_source;


// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
// Zero would pass that test too, so it is excluded first.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 0: a FAT boot sector; 1: a sector with a boot signature only (maybe a partition table);
// 2: neither.
int check_boot_sector(const uint8_t *b)
{
    if (ld16(b + BS_SIGNATURE) != 0xAA55) {
        return 2;
    }
    // The signature alone is also found on a partition table, so the jump opcode and the geometry
    // fields decide. The cluster size must not be zero here, because mount_volume divides by it
    // without another test.
    const bool jump = b[BS_JMP] == 0xEB || b[BS_JMP] == 0xE9 || b[BS_JMP] == 0xE8;
    const uint8_t csize = b[BPB_SEC_PER_CLUS];
    if (jump && ld16(b + BPB_BYTES_PER_SEC) == FAT_SECTOR_SIZE && is_power_of_two(csize) &&
        ld16(b + BPB_RSVD_SEC_CNT) != 0 && (b[BPB_NUM_FATS] == 1 || b[BPB_NUM_FATS] == 2)) {
        return 0;
    }
    return 1;
}

// This only filters partition table entries. The sector at the start address is still checked, and
// mount_volume works out the FAT type from the cluster count, not from this byte.
bool is_fat_partition(uint8_t system)
{
    switch (system) {
    case 0x01:  // FAT12
    case 0x04:  // FAT16 below 32 MiB
    case 0x06:  // FAT16
    case 0x0B:  // FAT32
    case 0x0C:  // FAT32, addressed by LBA
    case 0x0E:  // FAT16, addressed by LBA
        return true;
    default:
        return false;
    }
}

// Finds the boot sector: the disk's first sector, or the first FAT partition's.
FRESULT locate_volume(FAT_Volume *fs)
{
    fs->volbase = 0;
    if (move_window(fs, 0) != FR_OK) {
        return FR_DISK_ERR;
    }
    const int kind = check_boot_sector(fs->win);
    if (kind == 0) {
        return FR_OK;
    }
    if (kind == 2) {
        return FR_NO_FILESYSTEM;
    }
    // The start addresses are copied out first, because reading a candidate sector into the window
    // overwrites the partition table being walked.
    fat_lba_t starts[4];
    uint8_t n = 0;
    for (uint8_t i = 0; i < 4; i++) {
        const uint8_t *pte = fs->win + MBR_TABLE + i * MBR_ENTRY_SIZE;
        if (is_fat_partition(pte[PTE_SYSTEM]) && ld32(pte + PTE_START_LBA) != 0) {
            starts[n++] = ld32(pte + PTE_START_LBA);
        }
    }
    for (uint8_t i = 0; i < n; i++) {
        if (move_window(fs, starts[i]) != FR_OK) {
            return FR_DISK_ERR;
        }
        if (check_boot_sector(fs->win) == 0) {
            // The window still holds this boot sector on return, and mount_volume reads the
            // geometry from there. In both successful cases volbase is the sector number of that
            // boot sector.
            fs->volbase = starts[i];
            return FR_OK;
        }
    }
    return FR_NO_FILESYSTEM;
}

FRESULT read_fsinfo(FAT_Volume *fs)
{
    // All ones means unknown for both values. They stay so when the volume has no FSInfo sector or
    // its signatures do not match, which is not an error: create_chain then searches from cluster
    // 2 and count_free scans the FAT.
    fs->last_clst = 0xFFFFFFFFu;
    fs->free_clst = 0xFFFFFFFFu;
    fs->free_counted = false;
    if (fs->fsi_sector == 0) {
        return FR_OK;
    }
    if (move_window(fs, fs->fsi_sector) != FR_OK) {
        return FR_DISK_ERR;
    }
    const uint8_t *w = fs->win;
    if (ld32(w + FSI_LEAD_SIG) == FSI_LEAD_SIG_VALUE && ld32(w + FSI_STRUC_SIG) == FSI_STRUC_SIG_VALUE &&
        ld32(w + FSI_TRAIL_SIG) == FSI_TRAIL_SIG_VALUE) {
        // A power cut may have left the count a little behind the FAT (lost clusters count
        // as used); it is trusted for reporting, never to refuse an allocation.
        const uint32_t next = ld32(w + FSI_NXT_FREE);
        if (cluster_valid(fs, next)) {
            fs->last_clst = next;
        }
        const uint32_t count = ld32(w + FSI_FREE_COUNT);
        // A volume has n_fatent - 2 clusters, so a larger count, including the all-ones mark, is
        // ignored and the count stays unknown.
        if (count <= fs->n_fatent - 2) {
            fs->free_clst = count;
        }
    }
    return FR_OK;
}

FRESULT mount_volume(FAT_Volume *fs)
{
    // fs_type stays 0 until the geometry has passed every check, so a mount that fails on the way
    // leaves the volume unmounted and the next find_volume tries again.
    fs->fs_type = 0;
    // Unwritten window data from an earlier mount is dropped. Otherwise the first move_window
    // would write it to whatever disk is present now. The impossible sector number in winsect
    // forces a real read, even of sector 0.
    fs->win_dirty = false;
    fs->fsi_dirty = false;
    fs->winsect = 0xFFFFFFFFu;
    const FAT_DiskOps *ops = disk_of(fs->drive);
    if (ops == nullptr) {
        return FR_NOT_READY;
    }
    const uint8_t st = ops->initialize != nullptr ? ops->initialize(fs->drive) : disk_status_of(fs->drive);
    // Write protection does not stop a mount. It is only remembered in read_only, and find_volume
    // refuses callers that want to write.
    if (st & (DISK_STA_NOINIT | DISK_STA_NODISK)) {
        return FR_NOT_READY;
    }
    fs->read_only = (st & DISK_STA_PROTECT) != 0;
    FRESULT res = locate_volume(fs);
    if (res != FR_OK) {
        return res;
    }
    const uint8_t *b = fs->win;
    const uint16_t rsvd = ld16(b + BPB_RSVD_SEC_CNT);
    const uint16_t n_root = ld16(b + BPB_ROOT_ENT_CNT);
    // A zero in the 16-bit size field means that the 32-bit field holds the value. The total
    // sector count below follows the same rule.
    uint32_t fatsz = ld16(b + BPB_FAT_SZ16);
    if (fatsz == 0) {
        fatsz = ld32(b + BPB_FAT_SZ32);
    }
    uint32_t tot = ld16(b + BPB_TOT_SEC16);
    if (tot == 0) {
        tot = ld32(b + BPB_TOT_SEC32);
    }
    const uint8_t csize = b[BPB_SEC_PER_CLUS];
    const uint8_t n_fats = b[BPB_NUM_FATS];
    if (fatsz == 0 || n_root % ENTRIES_PER_SECTOR != 0) {
        return FR_NO_FILESYSTEM;
    }
    // Reserved sectors, all FAT copies and the fixed root directory come before the data. The sum
    // is 64-bit so that a huge FAT size cannot wrap. With 32 reserved sectors, two FATs of 1001
    // and no fixed root, it is 2034. The comparison below keeps tot - sysect from wrapping as
    // well.
    const uint64_t sysect = uint64_t(rsvd) + uint64_t(fatsz) * n_fats + n_root / ENTRIES_PER_SECTOR;
    if (tot <= sysect) {
        return FR_NO_FILESYSTEM;
    }
    const uint32_t nclst = uint32_t((tot - sysect) / csize);
    if (nclst == 0 || nclst > MAX_FAT32_CLUSTERS) {
        return FR_NO_FILESYSTEM;
    }
    // The cluster count alone decides the type. Taking 1026034 sectors in all, the example above
    // leaves 1024000 for data, and 8 sectors per cluster make 128000 clusters, which is FAT32.
    uint8_t type = FAT_TYPE_FAT32;
    if (nclst <= MAX_FAT12_CLUSTERS) {
        type = FAT_TYPE_FAT12;
    } else if (nclst <= MAX_FAT16_CLUSTERS) {
        type = FAT_TYPE_FAT16;
    }
    // Entries 0 and 1 of a FAT belong to no cluster and numbering starts at 2, so n_fatent is one
    // past the highest cluster number.
    fs->n_fatent = nclst + 2;
    fs->csize = csize;
    fs->n_fats = n_fats;
    fs->fsize = fatsz;
    fs->n_rootdir = n_root;
    fs->fatbase = fs->volbase + rsvd;
    fs->database = fs->volbase + fat_lba_t(sysect);
    uint64_t needed_fat_bytes;
    if (type == FAT_TYPE_FAT32) {
        if (ld16(b + BPB_FS_VER) != 0 || n_root != 0) {
            return FR_NO_FILESYSTEM;
        }
        // On FAT32 dirbase is the first cluster of the root directory. On FAT12 and FAT16 it is a
        // sector number, set in the other branch. Code that uses it must look at the type first.
        fs->dirbase = ld32(b + BPB_ROOT_CLUS);
        if (!cluster_valid(fs, fs->dirbase)) {
            return FR_NO_FILESYSTEM;
        }
        const uint16_t fsi = ld16(b + BPB_FS_INFO);
        // The FSInfo sector has to lie inside the reserved area. Zero stands for none, and both
        // read_fsinfo and sync_fs then skip it.
        fs->fsi_sector = fsi != 0 && fsi < rsvd ? fs->volbase + fsi : 0;
        needed_fat_bytes = uint64_t(fs->n_fatent) * 4;
    } else {
        if (n_root == 0) {
            return FR_NO_FILESYSTEM;
        }
        fs->dirbase = fs->fatbase + fatsz * n_fats;
        fs->fsi_sector = 0;
        // A FAT12 entry takes one and a half bytes, rounded up: 5 entries need (15 + 1) / 2 = 8
        // bytes.
        needed_fat_bytes = type == FAT_TYPE_FAT16 ? uint64_t(fs->n_fatent) * 2 : (uint64_t(fs->n_fatent) * 3 + 1) / 2;
    }
    // The FAT must have room for an entry for every cluster, or looking up a high cluster number
    // would run past its end into the sectors behind it.
    if (uint64_t(fatsz) * FAT_SECTOR_SIZE < needed_fat_bytes) {
        return FR_NO_FILESYSTEM;
    }
    fs->fs_type = type;
    // This moves the window off the boot sector, so everything needed from b has to be read before
    // this call.
    res = read_fsinfo(fs);
    if (res != FR_OK) {
        fs->fs_type = 0;
        return res;
    }
    // Open entries of an earlier mount are forgotten together. Their owners hold the old id, so
    // validate turns them away.
    memset(fs->open, 0, sizeof(fs->open));
    fs->id = ++mount_count;
    return FR_OK;
}

} // namespace

const FAT_DiskOps *disk_of(uint8_t drive)
{
    return drive < FAT_MAX_DRIVES ? disks[drive] : nullptr;
}

// A drive without operations or without a status callback reads as not initialised. That makes
// find_volume mount again and validate fail.
uint8_t disk_status_of(uint8_t drive)
{
    const FAT_DiskOps *ops = disk_of(drive);
    if (ops == nullptr || ops->status == nullptr) {
        return DISK_STA_NOINIT;
    }
    return ops->status(drive);
}

FRESULT disk_read_sectors(uint8_t drive, uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    const FAT_DiskOps *ops = disk_of(drive);
    if (ops == nullptr || ops->read == nullptr) {
        return FR_NOT_READY;
    }
    return ops->read(drive, buf, sector, count) == DISK_RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT disk_write_sectors(uint8_t drive, const uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    const FAT_DiskOps *ops = disk_of(drive);
    if (ops == nullptr || ops->write == nullptr) {
        return FR_NOT_READY;
    }
    return ops->write(drive, buf, sector, count) == DISK_RES_OK ? FR_OK : FR_DISK_ERR;
}

// A disk without an ioctl callback is taken to have nothing to flush, so this succeeds.
FRESULT disk_sync(uint8_t drive)
{
    const FAT_DiskOps *ops = disk_of(drive);
    if (ops == nullptr || ops->ioctl == nullptr) {
        return FR_OK;
    }
    return ops->ioctl(drive, DISK_IOCTL_SYNC, nullptr) == DISK_RES_OK ? FR_OK : FR_DISK_ERR;
}

// Splits an optional one-digit drive prefix off the path and moves path past it. "1:/a.txt" gives
// drive 1 and "/a.txt"; a path without a prefix means drive 0. The digit is tested first, so
// path[1] is not read for an empty string.
FRESULT parse_drive(const char *&path, uint8_t &drive)
{
    drive = 0;
    if (path == nullptr) {
        return FR_INVALID_NAME;
    }
    if (path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
        drive = uint8_t(path[0] - '0');
        path += 2;
    }
    return drive < FAT_MAX_DRIVES ? FR_OK : FR_INVALID_DRIVE;
}

// Turns a path into its mounted volume and leaves path behind the drive prefix. A volume that is
// registered but not mounted, or whose disk reports NOINIT, is mounted here, so any call may run
// the whole mount.
FRESULT find_volume(const char *&path, FAT_Volume *&fs, bool for_write)
{
    uint8_t drive;
    FRESULT res = parse_drive(path, drive);
    if (res != FR_OK) {
        return res;
    }
    fs = volumes[drive];
    if (fs == nullptr) {
        return FR_NOT_ENABLED;
    }
    if (fs->fs_type != 0) {
        const uint8_t st = disk_status_of(drive);
        if (!(st & DISK_STA_NOINIT)) {
            if (for_write && (st & DISK_STA_PROTECT)) {
                return FR_WRITE_PROTECTED;
            }
            return FR_OK;
        }
        // The disk went away: whatever was open on it is gone.
        fs->fs_type = 0;
    }
    res = mount_volume(fs);
    if (res != FR_OK) {
        return res;
    }
    // A fresh mount has just stored the protection state in read_only. The branch above asks the
    // disk again instead, since the state can change while the volume stays mounted.
    return for_write && fs->read_only ? FR_WRITE_PROTECTED : FR_OK;
}

// Checks that a file or directory object still belongs to the current mount. If it was opened
// under id 4 and the disk was mounted again as 5, it is refused. The drive number is tested before
// it indexes volumes.
FRESULT validate(FAT_Volume *fs, uint16_t id)
{
    if (fs == nullptr || fs->fs_type == 0 || fs->id != id || fs->drive >= FAT_MAX_DRIVES || volumes[fs->drive] != fs) {
        return FR_INVALID_OBJECT;
    }
    if (disk_status_of(fs->drive) & DISK_STA_NOINIT) {
        // Marking the volume unmounted makes the next find_volume mount it again, which gives it a
        // new id.
        fs->fs_type = 0;
        return FR_NOT_READY;
    }
    return FR_OK;
}

// The volume stays registered and only loses its mounted state, so the next access by path mounts
// it again. Nothing is written here: a dirty window is dropped by that mount.
void forget_volume(uint8_t drive)
{
    if (drive < FAT_MAX_DRIVES && volumes[drive] != nullptr) {
        volumes[drive]->fs_type = 0;
    }
}

// Writes the window back if it was changed. On failure win_dirty stays set, so a later call
// repeats the write, including the FAT copies.
FRESULT sync_window(FAT_Volume *fs)
{
    if (!fs->win_dirty) {
        return FR_OK;
    }
    const fat_lba_t s = fs->winsect;
    if (disk_write_sectors(fs->drive, fs->win, s, 1) != FR_OK) {
        return FR_DISK_ERR;
    }
    // A sector of the first FAT is repeated in each further copy. With fatbase 32 and fsize 1001,
    // sector 40 is also written to 1041. Sectors outside the first FAT are written once.
    if (s >= fs->fatbase && s - fs->fatbase < fs->fsize) {
        for (uint8_t copy = 1; copy < fs->n_fats; copy++) {
            if (disk_write_sectors(fs->drive, fs->win, s + copy * fs->fsize, 1) != FR_OK) {
                return FR_DISK_ERR;
            }
        }
    }
    fs->win_dirty = false;
    return FR_OK;
}

// Loads a sector into the single shared window. A call can replace the contents of fs->win, so
// values and pointers taken from it do not survive a move to another sector. Code that changes the
// window must set win_dirty before the next move.
FRESULT move_window(FAT_Volume *fs, fat_lba_t sector)
{
    if (sector == fs->winsect) {
        return FR_OK;
    }
    // The read below overwrites the buffer, so changes must reach the disk first. If that write
    // fails, the window keeps its old sector and its dirty mark.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    if (disk_read_sectors(fs->drive, fs->win, sector, 1) != FR_OK) {
        // Nothing valid is held.
        fs->winsect = 0xFFFFFFFFu;
        return FR_DISK_ERR;
    }
    fs->winsect = sector;
    return FR_OK;
}

// Order matters: changed FAT or directory data goes out first, then FSInfo, and the disk's own
// flush comes last so that it covers both. The window may hold the FSInfo sector afterwards.
FRESULT sync_fs(FAT_Volume *fs)
{
    FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    if (fs->fsi_dirty && fs->fsi_sector != 0) {
        res = move_window(fs, fs->fsi_sector);
        if (res != FR_OK) {
            return res;
        }
        uint8_t *w = fs->win;
        // Without the signatures the sector is not FSInfo and is left untouched. An unknown free
        // count is stored as all ones, which read_fsinfo takes as unknown again.
        if (ld32(w + FSI_LEAD_SIG) == FSI_LEAD_SIG_VALUE && ld32(w + FSI_STRUC_SIG) == FSI_STRUC_SIG_VALUE) {
            st32(w + FSI_FREE_COUNT, fs->free_clst);
            st32(w + FSI_NXT_FREE, fs->last_clst);
            fs->win_dirty = true;
            res = sync_window(fs);
            if (res != FR_OK) {
                return res;
            }
        }
        fs->fsi_dirty = false;
    }
    return disk_sync(fs->drive);
}

// Zero is free to mean an invalid cluster, because the reserved area is never empty and data
// cannot start at sector 0. With database 2034 and 8 sectors per cluster, cluster 5 starts at 2034
// + 3 * 8 = 2058.
fat_lba_t clust2sect(const FAT_Volume *fs, uint32_t clst)
{
    if (!cluster_valid(fs, clst)) {
        return 0;
    }
    return fs->database + (clst - 2) * fs->csize;
}

uint32_t end_of_chain(const FAT_Volume *fs)
{
    switch (fs->fs_type) {
    case FAT_TYPE_FAT12:
        return 0xFFF;
    case FAT_TYPE_FAT16:
        return 0xFFFF;
    default:
        return FAT32_MASK;
    }
}

// Returns the raw entry: 0 for a free cluster, the next cluster's number, or an end mark, which is
// not below n_fatent. The CLUSTER_ERROR values share this range, so callers compare with them
// before using the result as a cluster.
uint32_t get_fat(FAT_Volume *fs, uint32_t clst)
{
    if (!cluster_valid(fs, clst)) {
        return CLUSTER_ERROR_INTERNAL;
    }
    switch (fs->fs_type) {
    case FAT_TYPE_FAT12: {
        // Two FAT12 entries share three bytes. Cluster 341 starts at byte 341 + 170 = 511, so with
        // 512-byte sectors its second byte lies in the next sector. That is why the window is
        // moved again before the second byte is read.
        const uint32_t bc = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bc / FAT_SECTOR_SIZE) != FR_OK) {
            return CLUSTER_ERROR_DISK;
        }
        uint32_t v = fs->win[bc % FAT_SECTOR_SIZE];
        if (move_window(fs, fs->fatbase + (bc + 1) / FAT_SECTOR_SIZE) != FR_OK) {
            return CLUSTER_ERROR_DISK;
        }
        v |= uint32_t(fs->win[(bc + 1) % FAT_SECTOR_SIZE]) << 8;
        // An odd cluster has the upper 12 of the 16 bits, an even one the lower 12.
        return (clst & 1) ? v >> 4 : v & 0xFFF;
    }
    case FAT_TYPE_FAT16:
        if (move_window(fs, fs->fatbase + clst / (FAT_SECTOR_SIZE / 2)) != FR_OK) {
            return CLUSTER_ERROR_DISK;
        }
        return ld16(fs->win + (clst % (FAT_SECTOR_SIZE / 2)) * 2);
    default:
        if (move_window(fs, fs->fatbase + clst / (FAT_SECTOR_SIZE / 4)) != FR_OK) {
            return CLUSTER_ERROR_DISK;
        }
        return ld32(fs->win + (clst % (FAT_SECTOR_SIZE / 4)) * 4) & FAT32_MASK;
    }
}

// Changes the entry in the window only. It reaches the disk, with the FAT copies, when the window
// moves on or is synced.
FRESULT put_fat(FAT_Volume *fs, uint32_t clst, uint32_t value)
{
    if (!cluster_valid(fs, clst)) {
        return FR_INT_ERR;
    }
    FRESULT res;
    switch (fs->fs_type) {
    case FAT_TYPE_FAT12: {
        const uint32_t bc = clst + clst / 2;
        res = move_window(fs, fs->fatbase + bc / FAT_SECTOR_SIZE);
        if (res != FR_OK) {
            return res;
        }
        // The byte shared with the neighbouring entry keeps the neighbour's half. Writing 0xABC
        // for cluster 3, which starts at byte 4, puts C in the high half of byte 4 and 0xAB in
        // byte 5.
        uint8_t *p = fs->win + bc % FAT_SECTOR_SIZE;
        *p = (clst & 1) ? uint8_t((*p & 0x0F) | ((value << 4) & 0xF0)) : uint8_t(value);
        // This has to be set before the second move. If the entry crosses a sector boundary, that
        // move writes the first sector out, and without the mark the change would be lost.
        fs->win_dirty = true;
        res = move_window(fs, fs->fatbase + (bc + 1) / FAT_SECTOR_SIZE);
        if (res != FR_OK) {
            return res;
        }
        p = fs->win + (bc + 1) % FAT_SECTOR_SIZE;
        *p = (clst & 1) ? uint8_t(value >> 4) : uint8_t((*p & 0xF0) | ((value >> 8) & 0x0F));
        fs->win_dirty = true;
        return FR_OK;
    }
    case FAT_TYPE_FAT16:
        res = move_window(fs, fs->fatbase + clst / (FAT_SECTOR_SIZE / 2));
        if (res != FR_OK) {
            return res;
        }
        st16(fs->win + (clst % (FAT_SECTOR_SIZE / 2)) * 2, uint16_t(value));
        fs->win_dirty = true;
        return FR_OK;
    default: {
        res = move_window(fs, fs->fatbase + clst / (FAT_SECTOR_SIZE / 4));
        if (res != FR_OK) {
            return res;
        }
        // The top four bits are reserved and kept.
        uint8_t *p = fs->win + (clst % (FAT_SECTOR_SIZE / 4)) * 4;
        st32(p, (value & FAT32_MASK) | (ld32(p) & ~FAT32_MASK));
        fs->win_dirty = true;
        return FR_OK;
    }
    }
}

// Allocates one cluster and links it behind clst, or starts a new chain when clst is 0. Returns
// the new cluster, 0 when the volume is full, or a CLUSTER_ERROR value. The cluster's sectors are
// not cleared; clear_cluster does that.
uint32_t create_chain(FAT_Volume *fs, uint32_t clst)
{
    // Only a zero that came from scanning the FAT ends the search early. A zero taken from FSInfo
    // does not.
    if (fs->free_counted && fs->free_clst == 0) {
        return 0;
    }
    // The search begins behind the last allocation and wraps to 2. With n_fatent 10 and last_clst
    // 6 it tries 7, 8, 9, 2, 3, 4, 5, 6, so each of the 8 clusters is tested once. The fallback of
    // 1 makes the first step land on 2.
    uint32_t ncl = cluster_valid(fs, fs->last_clst) ? fs->last_clst : 1;
    for (uint32_t scanned = 0;; scanned++) {
        if (scanned >= fs->n_fatent - 2) {
            fs->free_clst = 0;
            fs->free_counted = true;
            fs->fsi_dirty = true;
            return 0;
        }
        ncl++;
        if (ncl >= fs->n_fatent) {
            ncl = 2;
        }
        const uint32_t v = get_fat(fs, ncl);
        if (v == 0) {
            break;
        }
        if (v == CLUSTER_ERROR_DISK) {
            return v;
        }
    }
    // The new cluster gets its end mark before anything points to it. Stopping between the two
    // steps leaves an unlinked cluster, not a chain that runs into a free entry.
    FRESULT res = put_fat(fs, ncl, end_of_chain(fs));
    if (res == FR_OK && clst != 0) {
        res = put_fat(fs, clst, ncl);
    }
    if (res != FR_OK) {
        return res == FR_DISK_ERR ? CLUSTER_ERROR_DISK : CLUSTER_ERROR_INTERNAL;
    }
    fs->last_clst = ncl;
    // An unknown count stays unknown, and a stale zero from FSInfo must not wrap below zero.
    if (fs->free_clst != 0xFFFFFFFFu && fs->free_clst > 0) {
        fs->free_clst--;
    }
    fs->fsi_dirty = true;
    return ncl;
}

// Frees clst and all that follows it. pclst is the last cluster to keep, or 0 when the whole chain
// goes.
FRESULT remove_chain(FAT_Volume *fs, uint32_t clst, uint32_t pclst)
{
    if (!cluster_valid(fs, clst)) {
        return FR_INT_ERR;
    }
    FRESULT res;
    if (pclst != 0) {
        // The kept part is ended first, so that it does not point into clusters that are about to
        // be freed.
        res = put_fat(fs, pclst, end_of_chain(fs));
        if (res != FR_OK) {
            return res;
        }
    }
    // Bounded by the cluster count, so a looping chain cannot hold us for ever.
    for (uint32_t n = 0; n < fs->n_fatent; n++) {
        // The link must be read before the entry is cleared, since it is the only way to the rest
        // of the chain. An entry that is already free ends the walk, which also stops a chain that
        // loops back on itself.
        const uint32_t next = get_fat(fs, clst);
        if (next == 0) {
            break;
        }
        if (next == CLUSTER_ERROR_DISK) {
            return FR_DISK_ERR;
        }
        if (next == CLUSTER_ERROR_INTERNAL) {
            return FR_INT_ERR;
        }
        res = put_fat(fs, clst, 0);
        if (res != FR_OK) {
            return res;
        }
        if (fs->free_clst != 0xFFFFFFFFu && fs->free_clst < fs->n_fatent - 2) {
            fs->free_clst++;
        }
        fs->fsi_dirty = true;
        if (!cluster_valid(fs, next)) {
            // Any number past the last cluster counts as the end mark. Another invalid link means
            // a damaged chain, and the clusters freed so far stay free.
            return next >= fs->n_fatent ? FR_OK : FR_INT_ERR;
        }
        clst = next;
    }
    return FR_OK;
}

FRESULT clear_cluster(FAT_Volume *fs, uint32_t clst)
{
    const fat_lba_t sect = clust2sect(fs, clst);
    if (sect == 0) {
        return FR_INT_ERR;
    }
    // The window is about to be overwritten with zeros, so its pending changes have to be written
    // first.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    // The window becomes the zero sector; it holds the cluster's last sector afterwards.
    memset(fs->win, 0, sizeof(fs->win));
    for (uint16_t i = 0; i < fs->csize; i++) {
        // winsect must follow the buffer. If it kept the old number, move_window would hand out
        // these zeros as that old sector.
        fs->winsect = sect + i;
        if (disk_write_sectors(fs->drive, fs->win, sect + i, 1) != FR_OK) {
            fs->winsect = 0xFFFFFFFFu;
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

FRESULT count_free(FAT_Volume *fs)
{
    // A known count is never above the cluster total, while the unknown mark is. A plausible count
    // from FSInfo is therefore used without a scan.
    if (fs->free_clst <= fs->n_fatent - 2) {
        return FR_OK;
    }
    uint32_t n = 0;
    // FAT12 entries can cross sector boundaries, so they go through get_fat one at a time.
    if (fs->fs_type == FAT_TYPE_FAT12) {
        for (uint32_t c = 2; c < fs->n_fatent; c++) {
            const uint32_t v = get_fat(fs, c);
            if (v == CLUSTER_ERROR_DISK) {
                return FR_DISK_ERR;
            }
            n += v == 0;
        }
    } else {
        // Sector by sector: far fewer calls than entry by entry.
        const uint32_t per_sector = fs->fs_type == FAT_TYPE_FAT16 ? FAT_SECTOR_SIZE / 2 : FAT_SECTOR_SIZE / 4;
        for (uint32_t c = 2; c < fs->n_fatent;) {
            if (move_window(fs, fs->fatbase + c / per_sector) != FR_OK) {
                return FR_DISK_ERR;
            }
            // The first pass starts at entry 2, and later passes at entry 0 of the next sector.
            // The second loop condition stops inside the last sector, whose remaining entries
            // belong to no cluster.
            uint32_t i = c % per_sector;
            for (; i < per_sector && c < fs->n_fatent; i++, c++) {
                const uint32_t v = fs->fs_type == FAT_TYPE_FAT16 ? ld16(fs->win + i * 2)
                                                                  : ld32(fs->win + i * 4) & FAT32_MASK;
                n += v == 0;
            }
        }
    }
    fs->free_clst = n;
    fs->free_counted = true;
    fs->fsi_dirty = true;
    return FR_OK;
}

// Tells whether an object, identified by its directory cluster and entry index, may be opened. It
// changes nothing; lock_add takes the slot. A free slot is needed only when the object is not open
// yet.
FRESULT lock_check(const FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write)
{
    bool room = false;
    for (const FAT_Volume::OpenObject &o : fs->open) {
        if (o.count == 0) {
            room = true;
        } else if (o.dir_clust == dir_clust && o.dir_index == dir_index) {
            // Many readers or one writer.
            return (for_write || o.writer) ? FR_LOCKED : FR_OK;
        }
    }
    return room ? FR_OK : FR_TOO_MANY_OPEN_FILES;
}

bool lock_any_in(const FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index)
{
    for (const FAT_Volume::OpenObject &o : fs->open) {
        if (o.count != 0 && o.dir_clust == dir_clust && o.dir_index == dir_index) {
            return true;
        }
    }
    return false;
}

// Records one more opening without testing for conflicts, which is the task of lock_check. Returns
// false only when the object is new and the table is full.
bool lock_add(FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write)
{
    FAT_Volume::OpenObject *free_slot = nullptr;
    for (FAT_Volume::OpenObject &o : fs->open) {
        if (o.count != 0 && o.dir_clust == dir_clust && o.dir_index == dir_index) {
            o.count++;
            o.writer = o.writer || for_write;
            return true;
        }
        // The search goes on after a free slot is found, because the object may already sit in a
        // later slot, and two slots for one object would split its count.
        if (o.count == 0 && free_slot == nullptr) {
            free_slot = &o;
        }
    }
    if (free_slot == nullptr) {
        return false;
    }
    *free_slot = {dir_clust, dir_index, 1, for_write};
    return true;
}

// for_write must match the value given to lock_add, because closing the writer clears the writer
// mark. A count of 0 frees the slot.
void lock_remove(FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write)
{
    for (FAT_Volume::OpenObject &o : fs->open) {
        if (o.count != 0 && o.dir_clust == dir_clust && o.dir_index == dir_index) {
            o.count--;
            if (for_write || o.count == 0) {
                o.writer = false;
            }
            return;
        }
    }
}

} // namespace fat

using namespace fat;

// Passing null detaches the disk. The mounted state of a volume on this drive is not touched;
// later status checks see the change.
void fat_attach_disk(uint8_t drive, const FAT_DiskOps *ops)
{
    if (drive < FAT_MAX_DRIVES) {
        disks[drive] = ops;
    }
}

void fat_set_time_source(FAT_TimeSource source)
{
    time_source = source;
}

uint32_t fat_time_now()
{
    return time_source != nullptr ? time_source() : FAT_DEFAULT_TIME;
}

// Registers fs for the drive in place of any earlier volume, or only removes that one when fs is
// null. With opt 0 the disk is not touched until the first find_volume; otherwise it is mounted
// now, and the volume stays registered even if that fails.
FRESULT f_mount(FAT_Volume *fs, const char *path, uint8_t opt)
{
    uint8_t drive;
    FRESULT res = parse_drive(path, drive);
    if (res != FR_OK) {
        return res;
    }
    if (volumes[drive] != nullptr) {
        // Objects still open on the old volume fail in validate from here on. Its dirty window is
        // not written.
        volumes[drive]->fs_type = 0;
        volumes[drive] = nullptr;
    }
    if (fs == nullptr) {
        return FR_OK;
    }
    fs->fs_type = 0;
    fs->drive = drive;
    volumes[drive] = fs;
    if (opt == 0) {
        return FR_OK;
    }
    // parse_drive has already moved path past the prefix, so a new one is built. One digit is
    // enough, as parse_drive accepts no more.
    const char prefix[3] = {char('0' + drive), ':', 0};
    const char *p = prefix;
    FAT_Volume *found;
    return find_volume(p, found, false);
}

// The result is in clusters, not bytes, and either output pointer may be null. When the free count
// is unknown, the call reads the whole FAT.
FRESULT f_getfree(const char *path, uint32_t *nclst, FAT_Volume **volume)
{
    FAT_Volume *fs;
    FRESULT res = find_volume(path, fs, false);
    if (res != FR_OK) {
        return res;
    }
    res = count_free(fs);
    if (res != FR_OK) {
        return res;
    }
    if (nclst != nullptr) {
        *nclst = fs->free_clst;
    }
    if (volume != nullptr) {
        *volume = fs;
    }
    return FR_OK;
}
