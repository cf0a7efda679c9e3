/*
 * Our FAT file system: FAT12, FAT16 and FAT32 volumes with long file names, on 512-byte
 * sectors, behind f_* calls. The volume sits on a disk driver registered per drive
 * (fat_attach_disk); drive 0 is the board's SD card.
 *
 * Paths are UTF-8, absolute from the volume's root ("/LOGS/00000001.BIN"), with an optional
 * drive prefix ("0:/LOGS"); "/" and "\" both separate. Names match without regard to ASCII
 * case. There is no current directory.
 *
 * Power-cut behaviour: a file's data reaches the disk before its directory entry, and the
 * FAT before the size. Clusters a file gains after its last sync are a chain of their own on
 * disk until the next sync links them in, so a cut between syncs leaves at most lost clusters
 * and the file as it was at its last sync; a cut inside a sync may leave the file's chain
 * longer than its (old) size. Directory entries of one name are kept inside one sector where
 * they fit, so that a name appears or vanishes whole.
 *
 * Not thread-safe: the caller serialises every call on a volume.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sector number on a disk. 32 bits: up to 2 TiB of 512-byte sectors.
typedef uint32_t fat_lba_t;

constexpr uint32_t FAT_SECTOR_SIZE = 512;
constexpr uint8_t FAT_MAX_DRIVES = 2;
constexpr uint32_t FAT_MAX_NAME = 255;      // UTF-16 units of a long name
constexpr uint8_t FAT_MAX_OPEN_OBJECTS = 16;  // files and directories open at once per volume

// Results of every f_* call.
enum FRESULT : uint8_t {
    FR_OK = 0,
    FR_DISK_ERR,             // the disk failed a read or write
    FR_INT_ERR,              // the volume's structure is inconsistent
    FR_NOT_READY,            // the disk is not there or not initialised
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,               // read-only, directory not empty, or no room
    FR_EXIST,
    FR_INVALID_OBJECT,       // the file or directory object is not open (any more)
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,          // no volume mounted on the drive
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,               // the object is open in a conflicting way
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
};

// Disk driver: status bits and results.
constexpr uint8_t DISK_STA_NOINIT = 0x01;
constexpr uint8_t DISK_STA_NODISK = 0x02;
constexpr uint8_t DISK_STA_PROTECT = 0x04;

enum DISK_RESULT : uint8_t {
    DISK_RES_OK = 0,
    DISK_RES_ERROR = 1,
    DISK_RES_WRPRT = 2,
    DISK_RES_NOTRDY = 3,
    DISK_RES_PARERR = 4,
};

// Disk driver: ioctl commands.
constexpr uint8_t DISK_IOCTL_SYNC = 0;
constexpr uint8_t DISK_IOCTL_SECTOR_COUNT = 1;  // buffer: fat_lba_t
constexpr uint8_t DISK_IOCTL_SECTOR_SIZE = 2;   // buffer: uint16_t
constexpr uint8_t DISK_IOCTL_BLOCK_SIZE = 3;    // buffer: uint32_t, erase block in sectors
constexpr uint8_t DISK_IOCTL_TRIM = 4;

struct FAT_DiskOps {
    uint8_t (*initialize)(uint8_t drive);
    uint8_t (*status)(uint8_t drive);
    uint8_t (*read)(uint8_t drive, uint8_t *buffer, fat_lba_t sector, uint32_t count);
    uint8_t (*write)(uint8_t drive, const uint8_t *buffer, fat_lba_t sector, uint32_t count);
    uint8_t (*ioctl)(uint8_t drive, uint8_t command, void *buffer);
};

// The driver of a drive (null detaches). The table must outlive its use.
void fat_attach_disk(uint8_t drive, const FAT_DiskOps *ops);

// Packed FAT time stamp: date << 16 | time. Date: day | month << 5 | (year - 1980) << 9;
// time: seconds / 2 | minutes << 5 | hours << 11.
typedef uint32_t (*FAT_TimeSource)();
constexpr uint32_t FAT_DEFAULT_TIME = uint32_t((2024 - 1980) << 9 | 1 << 5 | 1) << 16;
// Time stamps of created and written files; without a source, 2024-01-01 00:00:00.
void fat_set_time_source(FAT_TimeSource source);
uint32_t fat_time_now();

// Open modes.
constexpr uint8_t FAT_READ = 0x01;
constexpr uint8_t FAT_WRITE = 0x02;
constexpr uint8_t FAT_OPEN_EXISTING = 0x00;
constexpr uint8_t FAT_CREATE_NEW = 0x04;     // fails with FR_EXIST when the file is there
constexpr uint8_t FAT_CREATE_ALWAYS = 0x08;  // creates, or truncates to 0
constexpr uint8_t FAT_OPEN_ALWAYS = 0x10;    // opens, or creates
constexpr uint8_t FAT_OPEN_APPEND = 0x30;    // as FAT_OPEN_ALWAYS, then to the end

// Directory entry attributes.
constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;

// Volume kinds.
constexpr uint8_t FAT_TYPE_FAT12 = 1;
constexpr uint8_t FAT_TYPE_FAT16 = 2;
constexpr uint8_t FAT_TYPE_FAT32 = 3;

struct FAT_Volume;

// Where a directory walk stands; internal to the library.
struct FAT_DirCursor {
    FAT_Volume *fs = nullptr;
    uint32_t sclust = 0;   // first cluster, 0 for the fixed root of FAT12/16
    uint32_t clust = 0;    // current cluster, 0 in the fixed root
    fat_lba_t sect = 0;    // current sector, 0 at the end of the directory
    uint32_t index = 0;    // entry index from the start of the directory
    uint32_t blk_index = 0xFFFFFFFFu;  // index of the first entry of the name found (its long-name part)
};

struct FAT_Volume {
    uint8_t fs_type = 0;     // 0 while not mounted
    uint8_t drive = 0;
    uint8_t n_fats = 0;
    bool win_dirty = false;
    bool fsi_dirty = false;
    bool read_only = false;  // the disk is write-protected
    uint16_t id = 0;         // changes at every mount, so stale objects are refused
    uint16_t n_rootdir = 0;  // entries of the fixed root (FAT12/16)
    uint16_t csize = 0;      // sectors per cluster
    uint32_t n_fatent = 0;   // clusters + 2
    uint32_t fsize = 0;      // sectors per FAT
    uint32_t last_clst = 0;  // where allocation searches from
    uint32_t free_clst = 0xFFFFFFFFu;  // unknown until counted
    bool free_counted = false;  // free_clst comes from our own count, not from FSInfo
    fat_lba_t volbase = 0;
    fat_lba_t fatbase = 0;
    fat_lba_t dirbase = 0;   // root: first sector (FAT12/16) or first cluster (FAT32)
    fat_lba_t database = 0;
    fat_lba_t fsi_sector = 0;  // FAT32 only
    fat_lba_t winsect = 0xFFFFFFFFu;
    // Open files and directories, to refuse removing one or opening a file for writing twice.
    struct OpenObject {
        uint32_t dir_clust;  // directory holding the entry (0: fixed root)
        uint32_t dir_index;  // entry index in it
        uint16_t count;      // openers, 0 for a free slot
        bool writer;
    } open[FAT_MAX_OPEN_OBJECTS] = {};
    uint16_t lfn[FAT_MAX_NAME + 1];  // work buffer of name handling
    uint8_t win[FAT_SECTOR_SIZE];    // FAT and directory sector window
};

struct FAT_File {
    FAT_Volume *fs = nullptr;
    uint16_t id = 0;
    uint8_t flag = 0;        // FAT_READ | FAT_WRITE and internal state
    uint8_t err = 0;         // a hard error stops further access
    uint32_t sclust = 0;     // first cluster, 0 while empty
    uint32_t size = 0;
    uint32_t fptr = 0;
    uint32_t clust = 0;      // a cluster of the file, 0 for none yet
    uint32_t clust_index = 0;  // its place in the chain, from 0
    fat_lba_t sect = 0;      // the sector held in buf, 0 for none
    uint32_t dir_clust = 0;  // where the directory entry is
    uint32_t dir_index = 0;
    fat_lba_t dir_sect = 0;
    // Growth since the last sync: clusters chained on disk but not yet linked to the file.
    uint32_t commit_last = 0;   // last cluster linked on disk (0: file has none)
    uint32_t pending_first = 0;  // first unlinked cluster (0: none)
    uint8_t buf[FAT_SECTOR_SIZE];
};

struct FAT_Dir {
    FAT_DirCursor cur;
    uint16_t id = 0;
    // The directory's own entry, held open so that it cannot be removed while listed.
    bool locked = false;
    uint32_t entry_clust = 0;
    uint32_t entry_index = 0;
};

struct FAT_FileInfo {
    uint32_t fsize = 0;
    uint16_t fdate = 0;
    uint16_t ftime = 0;
    uint8_t fattrib = 0;
    char altname[13] = {};     // the 8.3 name
    char fname[FAT_MAX_NAME + 1] = {};  // long name (UTF-8), or the 8.3 name; empty at the end of a listing
};

// Format options.
constexpr uint8_t FAT_FORMAT_ANY = 0;
constexpr uint8_t FAT_FORMAT_FAT12 = 1;
constexpr uint8_t FAT_FORMAT_FAT16 = 2;
constexpr uint8_t FAT_FORMAT_FAT32 = 3;

struct FAT_MkfsOptions {
    uint8_t format = FAT_FORMAT_ANY;
    uint8_t n_fat = 1;          // copies of the FAT, 1 or 2
    bool partition = false;     // a partition table with one partition, else the volume fills the disk
    uint16_t n_root = 512;      // root entries of FAT12/16
    uint32_t cluster_size = 0;  // bytes, a power of two from 512 to 64 KiB; 0 by volume size
};

// Mounts fs on the drive of path ("" or "/" is drive 0) at once; a null fs unmounts.
// A volume must not be moved in memory while mounted.
FRESULT f_mount(FAT_Volume *fs, const char *path, uint8_t opt);

FRESULT f_open(FAT_File *fp, const char *path, uint8_t mode);
FRESULT f_close(FAT_File *fp);
FRESULT f_read(FAT_File *fp, void *buf, uint32_t btr, uint32_t *br);
// Writes at most up to a size of 4 GiB - 1; the rest is not written.
FRESULT f_write(FAT_File *fp, const void *buf, uint32_t btw, uint32_t *bw);
// Beyond the end of a file opened for writing, the file grows (with undefined contents);
// read-only files stop at their end.
FRESULT f_lseek(FAT_File *fp, uint32_t ofs);
FRESULT f_sync(FAT_File *fp);
inline uint32_t f_size(const FAT_File *fp) { return fp->size; }
inline uint32_t f_tell(const FAT_File *fp) { return fp->fptr; }

FRESULT f_opendir(FAT_Dir *dp, const char *path);
// Skips "." and ".."; at the end fname is empty. An open directory cannot be removed or
// renamed.
FRESULT f_readdir(FAT_Dir *dp, FAT_FileInfo *fno);
FRESULT f_closedir(FAT_Dir *dp);

FRESULT f_stat(const char *path, FAT_FileInfo *fno);
// Removes a file or an empty directory.
FRESULT f_unlink(const char *path);
// The new path names no drive; it may lie in another directory of the same volume.
FRESULT f_rename(const char *path_old, const char *path_new);
FRESULT f_mkdir(const char *path);
// Sets fdate and ftime of fno on the entry.
FRESULT f_utime(const char *path, const FAT_FileInfo *fno);
FRESULT f_getfree(const char *path, uint32_t *nclst, FAT_Volume **volume);
// Formats the drive of path with a work buffer of at least one sector; null options take the
// defaults. A volume mounted on the drive is unmounted first (its objects become invalid).
FRESULT f_mkfs(const char *path, const FAT_MkfsOptions *opt, void *work, uint32_t len);
