// What the sources of the FAT library share among themselves.
#pragma once

#include <stdint.h>
#include <string.h>

#include "lib/fat/fat.h"

namespace fat {

// On-disk layout: boot sector and BPB.
constexpr uint16_t BS_JMP = 0;
constexpr uint16_t BS_OEM_NAME = 3;
constexpr uint16_t BPB_BYTES_PER_SEC = 11;
constexpr uint16_t BPB_SEC_PER_CLUS = 13;
constexpr uint16_t BPB_RSVD_SEC_CNT = 14;
constexpr uint16_t BPB_NUM_FATS = 16;
constexpr uint16_t BPB_ROOT_ENT_CNT = 17;
constexpr uint16_t BPB_TOT_SEC16 = 19;
constexpr uint16_t BPB_MEDIA = 21;
constexpr uint16_t BPB_FAT_SZ16 = 22;
constexpr uint16_t BPB_SEC_PER_TRK = 24;
constexpr uint16_t BPB_NUM_HEADS = 26;
constexpr uint16_t BPB_HIDD_SEC = 28;
constexpr uint16_t BPB_TOT_SEC32 = 32;
// FAT12/16 extension.
constexpr uint16_t BS_DRV_NUM = 36;
constexpr uint16_t BS_BOOT_SIG = 38;
constexpr uint16_t BS_VOL_ID = 39;
constexpr uint16_t BS_VOL_LAB = 43;
constexpr uint16_t BS_FIL_SYS_TYPE = 54;
// FAT32 extension.
constexpr uint16_t BPB_FAT_SZ32 = 36;
constexpr uint16_t BPB_EXT_FLAGS = 40;
constexpr uint16_t BPB_FS_VER = 42;
constexpr uint16_t BPB_ROOT_CLUS = 44;
constexpr uint16_t BPB_FS_INFO = 48;
constexpr uint16_t BPB_BK_BOOT_SEC = 50;
constexpr uint16_t BS32_DRV_NUM = 64;
constexpr uint16_t BS32_BOOT_SIG = 66;
constexpr uint16_t BS32_VOL_ID = 67;
constexpr uint16_t BS32_VOL_LAB = 71;
constexpr uint16_t BS32_FIL_SYS_TYPE = 82;
constexpr uint16_t BS_SIGNATURE = 510;  // 0x55, 0xAA

// Partition table.
constexpr uint16_t MBR_TABLE = 446;
constexpr uint16_t MBR_ENTRY_SIZE = 16;
constexpr uint16_t PTE_SYSTEM = 4;
constexpr uint16_t PTE_START_LBA = 8;
constexpr uint16_t PTE_SIZE_LBA = 12;

// FSInfo sector.
constexpr uint16_t FSI_LEAD_SIG = 0;
constexpr uint16_t FSI_STRUC_SIG = 484;
constexpr uint16_t FSI_FREE_COUNT = 488;
constexpr uint16_t FSI_NXT_FREE = 492;
constexpr uint16_t FSI_TRAIL_SIG = 508;
constexpr uint32_t FSI_LEAD_SIG_VALUE = 0x41615252u;
constexpr uint32_t FSI_STRUC_SIG_VALUE = 0x61417272u;
constexpr uint32_t FSI_TRAIL_SIG_VALUE = 0xAA550000u;

// Directory entry.
constexpr uint32_t DIR_ENTRY_SIZE = 32;
constexpr uint32_t ENTRIES_PER_SECTOR = FAT_SECTOR_SIZE / DIR_ENTRY_SIZE;
constexpr uint16_t DIR_NAME = 0;
constexpr uint16_t DIR_ATTR = 11;
constexpr uint16_t DIR_NTRES = 12;
constexpr uint16_t DIR_CRT_TIME_TENTH = 13;
constexpr uint16_t DIR_CRT_TIME = 14;
constexpr uint16_t DIR_CRT_DATE = 16;
constexpr uint16_t DIR_LST_ACC_DATE = 18;
constexpr uint16_t DIR_FST_CLUS_HI = 20;
constexpr uint16_t DIR_WRT_TIME = 22;
constexpr uint16_t DIR_WRT_DATE = 24;
constexpr uint16_t DIR_FST_CLUS_LO = 26;
constexpr uint16_t DIR_FILE_SIZE = 28;
// Long-name entry.
constexpr uint16_t LDIR_ORD = 0;
constexpr uint16_t LDIR_ATTR = 11;
constexpr uint16_t LDIR_TYPE = 12;
constexpr uint16_t LDIR_CHKSUM = 13;
constexpr uint16_t LDIR_FST_CLUS_LO = 26;
constexpr uint8_t LDIR_LAST = 0x40;
constexpr uint8_t LDIR_ORD_MASK = 0x3F;
constexpr uint8_t CHARS_PER_LFN_ENTRY = 13;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t ENTRY_FREE = 0xE5;
constexpr uint8_t ENTRY_END = 0x00;
constexpr uint8_t ENTRY_KANJI_E5 = 0x05;  // a name whose first byte is 0xE5
// NTRes: the 8.3 name shows in lower case.
constexpr uint8_t NTRES_LOWER_BODY = 0x08;
constexpr uint8_t NTRES_LOWER_EXT = 0x10;

constexpr uint8_t ATTR_MASK = 0x3F;

// Internal file flags, beside FAT_READ and FAT_WRITE.
constexpr uint8_t FILE_MODIFIED = 0x40;  // the entry needs its size and time written
constexpr uint8_t FILE_BUF_DIRTY = 0x80;

// Cluster values.
constexpr uint32_t FAT32_MASK = 0x0FFFFFFFu;
constexpr uint32_t CLUSTER_ERROR_DISK = 0xFFFFFFFFu;
constexpr uint32_t CLUSTER_ERROR_INTERNAL = 1;
constexpr uint32_t MAX_FAT12_CLUSTERS = 4084;
constexpr uint32_t MAX_FAT16_CLUSTERS = 65524;
constexpr uint32_t MAX_FAT32_CLUSTERS = 0x0FFFFFF5u;

inline uint16_t ld16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ld32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void st16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void st32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Disk access of a drive.
const FAT_DiskOps *disk_of(uint8_t drive);
uint8_t disk_status_of(uint8_t drive);
FRESULT disk_read_sectors(uint8_t drive, uint8_t *buf, fat_lba_t sector, uint32_t count);
FRESULT disk_write_sectors(uint8_t drive, const uint8_t *buf, fat_lba_t sector, uint32_t count);
FRESULT disk_sync(uint8_t drive);

// Takes the drive prefix off path; FR_INVALID_DRIVE for a drive out of range.
FRESULT parse_drive(const char *&path, uint8_t &drive);
// The mounted volume of path's drive, mounting it again when the disk came back; path loses
// its drive prefix. for_write refuses a write-protected disk.
FRESULT find_volume(const char *&path, FAT_Volume *&fs, bool for_write);
// Whether an object opened with this mount id is still good.
FRESULT validate(FAT_Volume *fs, uint16_t id);
// Forgets the volume of a drive (f_mkfs).
void forget_volume(uint8_t drive);

// The sector window. Writing the window writes every copy of a FAT sector.
FRESULT move_window(FAT_Volume *fs, fat_lba_t sector);
FRESULT sync_window(FAT_Volume *fs);
// Window, FSInfo, then the disk's own cache.
FRESULT sync_fs(FAT_Volume *fs);

fat_lba_t clust2sect(const FAT_Volume *fs, uint32_t clst);  // 0 for an invalid cluster
inline bool cluster_valid(const FAT_Volume *fs, uint32_t clst) { return clst >= 2 && clst < fs->n_fatent; }
inline uint32_t cluster_bytes(const FAT_Volume *fs) { return uint32_t(fs->csize) * FAT_SECTOR_SIZE; }
// A FAT entry: 0 free, >= n_fatent end of chain, CLUSTER_ERROR_* on failure.
uint32_t get_fat(FAT_Volume *fs, uint32_t clst);
FRESULT put_fat(FAT_Volume *fs, uint32_t clst, uint32_t value);
uint32_t end_of_chain(const FAT_Volume *fs);
// A free cluster marked as the end of a chain, linked after clst when clst is not 0:
// the new cluster, 0 when the volume is full, or CLUSTER_ERROR_*.
uint32_t create_chain(FAT_Volume *fs, uint32_t clst);
// Frees the chain from clst on; pclst (when not 0) becomes its end first.
FRESULT remove_chain(FAT_Volume *fs, uint32_t clst, uint32_t pclst);
// Writes zeros over a cluster.
FRESULT clear_cluster(FAT_Volume *fs, uint32_t clst);
// Counts free clusters when the count is not known.
FRESULT count_free(FAT_Volume *fs);

// Open-object table of a volume.
FRESULT lock_check(const FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write);
bool lock_add(FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write);
void lock_remove(FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index, bool for_write);
bool lock_any_in(const FAT_Volume *fs, uint32_t dir_clust, uint32_t dir_index);

// Names. A path segment parsed for lookup and creation.
constexpr uint8_t NS_LOSS = 0x01;      // the 8.3 form lost something: a numeric tail is needed
constexpr uint8_t NS_LFN = 0x02;       // a long-name part is needed
constexpr uint8_t NS_LAST = 0x04;      // the last segment of the path
constexpr uint8_t NS_BODY_LOWER = 0x08;
constexpr uint8_t NS_EXT_LOWER = 0x10;
constexpr uint8_t NS_NONAME = 0x80;    // the path names the root itself

struct Name {
    uint8_t sfn[11];
    uint8_t flags = 0;
    uint8_t lfn_len = 0;  // UTF-16 units in fs->lfn
};

// Parses the next segment of path into fs->lfn and name; path moves past it and its
// separators.
FRESULT create_name(FAT_Volume *fs, const char *&path, Name &name);
// The 8.3 name with a numeric tail n (n > 0) in place of its lossy part.
void make_numbered_sfn(uint8_t dst[11], const uint8_t src[11], const uint16_t *lfn, uint8_t lfn_len, uint32_t n);
uint8_t sfn_checksum(const uint8_t sfn[11]);
bool lfn_entry_matches(const uint16_t *lfn, uint8_t lfn_len, const uint8_t *entry);
// Stores part of a long name from an entry; false when the entry is not a valid part.
bool lfn_entry_collect(uint16_t *lfn, const uint8_t *entry);
void lfn_entry_fill(uint8_t *entry, const uint16_t *lfn, uint8_t lfn_len, uint8_t ord, uint8_t checksum);
// UTF-16 to UTF-8 into dst of size bytes; false when it does not fit.
bool utf16_to_utf8(char *dst, size_t size, const uint16_t *src, uint32_t len);
// The 8.3 name of an entry as text ("README.TXT", lower-cased as NTRes says).
void sfn_to_text(char dst[13], const uint8_t *entry, bool apply_case);

// Directory walking.
FRESULT dir_sdi(FAT_DirCursor &dp, uint32_t index);
// Next entry; at the end FR_NO_FILE, or with stretch a new cluster is added.
FRESULT dir_next(FAT_DirCursor &dp, bool stretch);
inline uint8_t *dir_entry(FAT_DirCursor &dp)
{
    return dp.fs->win + (dp.index % ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
}
uint32_t entry_cluster(const FAT_Volume *fs, const uint8_t *entry);
void set_entry_cluster(const FAT_Volume *fs, uint8_t *entry, uint32_t clst);
// Follows path from the root: dp at the entry (FR_OK), at the end of its directory
// (FR_NO_FILE, last segment missing) or failing; name holds the last segment.
FRESULT follow_path(FAT_DirCursor &dp, const char *path, Name &name);
// The volume of path (writable for a change), then follow_path on it.
FRESULT find_path(const char *path, bool for_write, FAT_DirCursor &dp, Name &name);
// Adds the entries of name in dp's directory; dp ends at the 8.3 entry, in the window.
FRESULT dir_register(FAT_DirCursor &dp, Name &name);
// Marks the entries of the name dp stands at as free.
FRESULT dir_remove(FAT_DirCursor &dp);
// The entry at dp as file information; the long name is the one in fs->lfn.
void fill_info(FAT_DirCursor &dp, FAT_FileInfo &fno);
// Reads the next live entry (long name into fs->lfn); FR_NO_FILE at the end.
FRESULT dir_read(FAT_DirCursor &dp, uint8_t &lfn_len);

} // namespace fat
