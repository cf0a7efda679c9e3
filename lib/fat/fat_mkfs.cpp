// Formatting: the layout of a new FAT12, FAT16 or FAT32 volume and its first sectors.
#include "lib/fat/fat_internal.h"

namespace fat {

namespace {

// Subtracted from the disk size when a partition is asked for. 2048 is a multiple of
// MAX_CLUSTER_SECTORS (2048 / 128 = 16), so clusters aligned within the volume are aligned on the
// disk too.
constexpr fat_lba_t PARTITION_START = 2048;  // 1 MiB, the usual erase-block alignment
constexpr fat_lba_t MIN_VOLUME_SECTORS = 128;
constexpr fat_lba_t FAT32_MIN_AUTO_SECTORS = 1024u * 1024u * 2u;  // 1 GiB and above
// Has to cover the sectors f_mkfs fills in this region: the boot sector at 0, FSInfo at 1 and
// their backups at 6 and 7. plan may raise the real count for alignment.
constexpr uint16_t FAT32_RESERVED = 32;
constexpr uint16_t FAT32_FSINFO = 1;
constexpr uint16_t FAT32_BACKUP_BOOT = 6;
constexpr uint32_t MAX_CLUSTER_SECTORS = 128;

// On disk the order is rsvd, the FAT copies of fatsz each, rootsz, then nclst clusters of csize.
// The values are usable only after choose_layout has returned FR_OK, since failed attempts write
// here as well.
struct Layout {
    uint8_t type;
    uint32_t csize;    // sectors per cluster
    uint32_t rsvd;
    uint32_t fatsz;
    uint32_t rootsz;   // sectors of the fixed root
    uint32_t nclst;
};

// Gives choose_layout a starting point, not a final answer: plan still checks the real cluster
// count and may have the size doubled or halved.
uint32_t default_cluster_sectors(uint8_t type, fat_lba_t sectors)
{
    if (type == FAT_TYPE_FAT32) {
        const uint64_t bytes = uint64_t(sectors) * FAT_SECTOR_SIZE;
        const uint64_t gib = 1024ull * 1024ull * 1024ull;
        if (bytes <= 8 * gib) {
            return 8;
        }
        if (bytes <= 16 * gib) {
            return 16;
        }
        if (bytes <= 32 * gib) {
            return 32;
        }
        return 64;
    }
    // The smallest cluster that keeps the count in range.
    const uint32_t limit = type == FAT_TYPE_FAT16 ? MAX_FAT16_CLUSTERS : MAX_FAT12_CLUSTERS;
    uint32_t csize = 1;
    // Dividing the whole volume ignores the reserved area and the FATs, so the estimate errs on
    // the high side. With a limit of 65524, 200000 sectors go through 1 and 2 and stop at 4, as
    // 200000 / 4 = 50000 fits.
    while (csize < MAX_CLUSTER_SECTORS && sectors / csize > limit) {
        csize *= 2;
    }
    return csize;
}

// The layout for a type and cluster size; false when the cluster count falls outside the
// type's range (too_many tells which way).
bool plan(uint8_t type, uint32_t csize, fat_lba_t sectors, uint8_t n_fat, uint16_t n_root, Layout &l, bool &too_many)
{
    l.type = type;
    l.csize = csize;
    // Rounded up to whole sectors. A FAT32 root is an ordinary cluster chain, so it takes no fixed
    // space here.
    l.rootsz = type == FAT_TYPE_FAT32 ? 0 : (uint32_t(n_root) * DIR_ENTRY_SIZE + FAT_SECTOR_SIZE - 1) / FAT_SECTOR_SIZE;
    l.rsvd = type == FAT_TYPE_FAT32 ? FAT32_RESERVED : 1;
    // The FAT is sized for the clusters the whole volume would hold: a little too big at most.
    const uint64_t approx = sectors / csize + 2;
    uint64_t fat_bytes;
    if (type == FAT_TYPE_FAT32) {
        fat_bytes = approx * 4;
    } else if (type == FAT_TYPE_FAT16) {
        fat_bytes = approx * 2;
    } else {
        // A FAT12 entry takes one and a half bytes, and an odd count is rounded up: 5 entries need
        // (15 + 1) / 2 = 8 bytes.
        fat_bytes = (approx * 3 + 1) / 2;
    }
    l.fatsz = uint32_t((fat_bytes + FAT_SECTOR_SIZE - 1) / FAT_SECTOR_SIZE);
    // The data area starts on a cluster boundary.
    uint64_t data = uint64_t(l.rsvd) + uint64_t(l.fatsz) * n_fat + l.rootsz;
    // With csize 8 and data 45 the pad is (8 - 5) % 8 = 3, giving 48. The outer modulo turns a
    // full cluster of padding into 0 when data is already aligned. The pad goes into the reserved
    // area, which moves the FATs but not their size.
    const uint64_t pad = (csize - data % csize) % csize;
    l.rsvd += uint32_t(pad);
    data += pad;
    too_many = false;
    // Not even one cluster fits. too_many stays false, so choose_layout tries smaller clusters or
    // a smaller type. The check also keeps the subtraction below from wrapping.
    if (data + csize > sectors) {
        return false;
    }
    const uint64_t nclst = (sectors - data) / csize;
    l.nclst = uint32_t(nclst);
    // Drivers tell the FAT type from the cluster count, not from a label, so a count outside the
    // range would make the volume be read as another type.
    if (type == FAT_TYPE_FAT32) {
        too_many = nclst > MAX_FAT32_CLUSTERS;
        return nclst > MAX_FAT16_CLUSTERS && !too_many;
    }
    if (type == FAT_TYPE_FAT16) {
        too_many = nclst > MAX_FAT16_CLUSTERS;
        return nclst > MAX_FAT12_CLUSTERS && !too_many;
    }
    too_many = nclst > MAX_FAT12_CLUSTERS;
    return !too_many && nclst > 0;
}

// Searches by trial: plan reports too many or too few clusters and the size is doubled or halved
// to suit. With FAT_FORMAT_ANY, a small disk starts as FAT16, runs out of smaller clusters and
// steps down to FAT12.
FRESULT choose_layout(const FAT_MkfsOptions &opt, fat_lba_t sectors, Layout &l)
{
    // An explicit format is used as a FAT_TYPE value as it is, so the two sets of constants have
    // to agree.
    uint8_t type = opt.format;
    if (type == FAT_FORMAT_ANY) {
        type = sectors >= FAT32_MIN_AUTO_SECTORS ? FAT_TYPE_FAT32 : FAT_TYPE_FAT16;
    }
    const bool fixed_csize = opt.cluster_size != 0;
    uint32_t csize = fixed_csize ? opt.cluster_size / FAT_SECTOR_SIZE : default_cluster_sectors(type, sectors);
    // The bound matters: a volume near a limit could have one size give too many clusters and the
    // next too few, and the search would swing between them forever.
    for (int attempt = 0; attempt < 16; attempt++) {
        bool too_many;
        if (plan(type, csize, sectors, opt.n_fat, opt.n_root, l, too_many)) {
            return FR_OK;
        }
        // A size the caller chose is kept or refused. It is not adjusted, and the type is not
        // stepped down for it either.
        if (fixed_csize) {
            break;
        }
        if (too_many && csize < MAX_CLUSTER_SECTORS) {
            csize *= 2;
        } else if (!too_many && csize > 1) {
            csize /= 2;
        } else if (opt.format == FAT_FORMAT_ANY && !too_many && type != FAT_TYPE_FAT12) {
            // Too small for this type: the next smaller one.
            type = type == FAT_TYPE_FAT32 ? FAT_TYPE_FAT16 : FAT_TYPE_FAT12;
            csize = default_cluster_sectors(type, sectors);
        } else {
            break;
        }
    }
    return FR_MKFS_ABORTED;
}

void build_boot_sector(uint8_t *b, const Layout &l, const FAT_MkfsOptions &opt, fat_lba_t base, fat_lba_t sectors,
                       uint32_t volume_id)
{
    memset(b, 0, FAT_SECTOR_SIZE);
    const bool fat32 = l.type == FAT_TYPE_FAT32;
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + BS_OEM_NAME, "ZAVIK1.0", 8);
    st16(b + BPB_BYTES_PER_SEC, FAT_SECTOR_SIZE);
    b[BPB_SEC_PER_CLUS] = uint8_t(l.csize);
    st16(b + BPB_RSVD_SEC_CNT, uint16_t(l.rsvd));
    b[BPB_NUM_FATS] = opt.n_fat;
    // Equals opt.n_root, because f_mkfs accepts only multiples of ENTRIES_PER_SECTOR.
    st16(b + BPB_ROOT_ENT_CNT, fat32 ? 0 : uint16_t(l.rootsz * ENTRIES_PER_SECTOR));
    // Only one of the two size fields is set and the other stays zero from the memset: 65535
    // sectors go in the 16-bit field, 65536 in the 32-bit one.
    if (sectors < 0x10000) {
        st16(b + BPB_TOT_SEC16, uint16_t(sectors));
    } else {
        st32(b + BPB_TOT_SEC32, sectors);
    }
    b[BPB_MEDIA] = 0xF8;
    st16(b + BPB_SEC_PER_TRK, 63);
    st16(b + BPB_NUM_HEADS, 255);
    // The number of sectors before the volume: 2048 inside a partition, 0 without one.
    st32(b + BPB_HIDD_SEC, base);
    if (fat32) {
        st32(b + BPB_FAT_SZ32, l.fatsz);
        // Must match f_mkfs, which zeroes the first data cluster and marks entry 2 of the FAT as
        // used.
        st32(b + BPB_ROOT_CLUS, 2);
        st16(b + BPB_FS_INFO, FAT32_FSINFO);
        st16(b + BPB_BK_BOOT_SEC, FAT32_BACKUP_BOOT);
        b[BS32_DRV_NUM] = 0x80;
        b[BS32_BOOT_SIG] = 0x29;
        st32(b + BS32_VOL_ID, volume_id);
        memcpy(b + BS32_VOL_LAB, "NO NAME    ", 11);
        memcpy(b + BS32_FIL_SYS_TYPE, "FAT32   ", 8);
    } else {
        st16(b + BPB_FAT_SZ16, uint16_t(l.fatsz));
        b[BS_DRV_NUM] = 0x80;
        b[BS_BOOT_SIG] = 0x29;
        st32(b + BS_VOL_ID, volume_id);
        memcpy(b + BS_VOL_LAB, "NO NAME    ", 11);
        memcpy(b + BS_FIL_SYS_TYPE, l.type == FAT_TYPE_FAT16 ? "FAT16   " : "FAT12   ", 8);
    }
    st16(b + BS_SIGNATURE, 0xAA55);
}

void build_fsinfo(uint8_t *b, const Layout &l)
{
    memset(b, 0, FAT_SECTOR_SIZE);
    st32(b + FSI_LEAD_SIG, FSI_LEAD_SIG_VALUE);
    st32(b + FSI_STRUC_SIG, FSI_STRUC_SIG_VALUE);
    st32(b + FSI_FREE_COUNT, l.nclst - 1);  // the root has cluster 2
    st32(b + FSI_NXT_FREE, 2);
    st32(b + FSI_TRAIL_SIG, FSI_TRAIL_SIG_VALUE);
}

// Replaces the whole of sector 0, so anything it held is lost. Only the first table entry is
// filled; the rest stay zero.
void build_partition_table(uint8_t *b, uint8_t type, fat_lba_t start, fat_lba_t size)
{
    memset(b, 0, FAT_SECTOR_SIZE);
    uint8_t *pte = b + MBR_TABLE;
    // Addresses beyond what cylinder/head/sector fields can hold, as is usual.
    pte[1] = 0xFE;
    pte[2] = 0xFF;
    pte[3] = 0xFF;
    pte[PTE_SYSTEM] = type == FAT_TYPE_FAT32 ? 0x0C : (type == FAT_TYPE_FAT16 ? 0x0E : 0x01);
    pte[5] = 0xFE;
    pte[6] = 0xFF;
    pte[7] = 0xFF;
    st32(pte + PTE_START_LBA, start);
    st32(pte + PTE_SIZE_LBA, size);
    st16(b + BS_SIGNATURE, 0xAA55);
}

// Writes count sectors of zeros from first on, a work buffer at a time.
FRESULT zero_sectors(uint8_t drive, uint8_t *work, uint32_t work_sectors, fat_lba_t first, uint32_t count)
{
    memset(work, 0, size_t(work_sectors) * FAT_SECTOR_SIZE);
    while (count > 0) {
        const uint32_t n = count < work_sectors ? count : work_sectors;
        if (disk_write_sectors(drive, work, first, n) != FR_OK) {
            return FR_DISK_ERR;
        }
        first += n;
        count -= n;
    }
    return FR_OK;
}

} // namespace

} // namespace fat

using namespace fat;

// Checks the arguments and the drive, picks a layout, then writes in a fixed order: zeros, the
// start of each FAT, the FAT32 extras, the boot sector and last the partition table. work is the
// only sector buffer, so each sector is built and written before the next is built. Existing data
// on the drive is not looked at.
FRESULT f_mkfs(const char *path, const FAT_MkfsOptions *options, void *work, uint32_t len)
{
    uint8_t drive;
    FRESULT res = parse_drive(path, drive);
    if (res != FR_OK) {
        return res;
    }
    if (work == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    if (len < FAT_SECTOR_SIZE) {
        return FR_MKFS_ABORTED;
    }
    const FAT_MkfsOptions opt = options != nullptr ? *options : FAT_MkfsOptions();
    // The last test accepts powers of two only: 4096 & 4095 is 0, while 6144 & 6143 is 4096. The
    // format test relies on FAT_FORMAT_FAT32 being the highest value.
    if (opt.n_fat < 1 || opt.n_fat > 2 || opt.format > FAT_FORMAT_FAT32 || opt.n_root == 0 ||
        opt.n_root % ENTRIES_PER_SECTOR != 0 ||
        (opt.cluster_size != 0 && (opt.cluster_size < FAT_SECTOR_SIZE || opt.cluster_size > 65536 ||
                                   (opt.cluster_size & (opt.cluster_size - 1)) != 0))) {
        return FR_INVALID_PARAMETER;
    }
    // Comes after the argument checks, so a call with bad options returns before this point.
    forget_volume(drive);
    const FAT_DiskOps *ops = disk_of(drive);
    if (ops == nullptr) {
        return FR_NOT_READY;
    }
    const uint8_t st = ops->initialize != nullptr ? ops->initialize(drive) : disk_status_of(drive);
    if (st & (DISK_STA_NOINIT | DISK_STA_NODISK)) {
        return FR_NOT_READY;
    }
    if (st & DISK_STA_PROTECT) {
        return FR_WRITE_PROTECTED;
    }
    fat_lba_t disk_sectors = 0;
    if (ops->ioctl == nullptr || ops->ioctl(drive, DISK_IOCTL_SECTOR_COUNT, &disk_sectors) != DISK_RES_OK) {
        return FR_DISK_ERR;
    }
    const fat_lba_t base = opt.partition ? PARTITION_START : 0;
    // The first comparison keeps the unsigned subtraction from wrapping on a disk smaller than the
    // partition offset. With a partition the least size is 2048 + 128 = 2176 sectors.
    if (disk_sectors <= base || disk_sectors - base < MIN_VOLUME_SECTORS) {
        return FR_MKFS_ABORTED;
    }
    const fat_lba_t sectors = disk_sectors - base;
    Layout l;
    res = choose_layout(opt, sectors, l);
    if (res != FR_OK) {
        return res;
    }
    uint8_t *buf = static_cast<uint8_t *>(work);
    const uint32_t work_sectors = len / FAT_SECTOR_SIZE;
    // Computed once, so that the main and the backup boot sector carry the same id.
    const uint32_t volume_id = fat_time_now() ^ (sectors * 0x9E3779B9u);

    // The boot region, the FATs and the root are cleared before anything is marked: an
    // interrupted format leaves no half-valid volume behind.
    res = zero_sectors(drive, buf, work_sectors, base, l.rsvd + l.fatsz * opt.n_fat + l.rootsz);
    // The FAT32 root lies in the first data cluster, outside the range just cleared. Old data
    // there would be read as directory entries.
    if (res == FR_OK && l.type == FAT_TYPE_FAT32) {
        res = zero_sectors(drive, buf, work_sectors, base + l.rsvd + l.fatsz * opt.n_fat, l.csize);
    }
    if (res != FR_OK) {
        return res;
    }
    const fat_lba_t fat_start = base + l.rsvd;
    // Only the first sector of each copy needs writing, as the rest is already zero. The first two
    // entries are reserved, and the low byte of entry 0 repeats the BPB_MEDIA value 0xF8.
    for (uint8_t copy = 0; copy < opt.n_fat; copy++) {
        memset(buf, 0, FAT_SECTOR_SIZE);
        if (l.type == FAT_TYPE_FAT32) {
            st32(buf + 0, 0x0FFFFFF8u);
            st32(buf + 4, 0x0FFFFFFFu);
            st32(buf + 8, 0x0FFFFFFFu);  // the root directory
        } else if (l.type == FAT_TYPE_FAT16) {
            st16(buf + 0, 0xFFF8);
            st16(buf + 2, 0xFFFF);
        } else {
            // Two 12-bit entries packed in three bytes: 0xFF8 and 0xFFF.
            buf[0] = 0xF8;
            buf[1] = 0xFF;
            buf[2] = 0xFF;
        }
        if (disk_write_sectors(drive, buf, fat_start + copy * l.fatsz, 1) != FR_OK) {
            return FR_DISK_ERR;
        }
    }
    if (l.type == FAT_TYPE_FAT32) {
        build_fsinfo(buf, l);
        if (disk_write_sectors(drive, buf, base + FAT32_FSINFO, 1) != FR_OK ||
            disk_write_sectors(drive, buf, base + FAT32_BACKUP_BOOT + FAT32_FSINFO, 1) != FR_OK) {
            return FR_DISK_ERR;
        }
        build_boot_sector(buf, l, opt, base, sectors, volume_id);
        if (disk_write_sectors(drive, buf, base + FAT32_BACKUP_BOOT, 1) != FR_OK) {
            return FR_DISK_ERR;
        }
    }
    // The boot sector last: only now is the volume there.
    build_boot_sector(buf, l, opt, base, sectors, volume_id);
    if (disk_write_sectors(drive, buf, base, 1) != FR_OK) {
        return FR_DISK_ERR;
    }
    // Written after the boot sector, so the table entry points at a finished volume.
    if (opt.partition) {
        build_partition_table(buf, l.type, base, sectors);
        if (disk_write_sectors(drive, buf, 0, 1) != FR_OK) {
            return FR_DISK_ERR;
        }
    }
    return disk_sync(drive);
}
