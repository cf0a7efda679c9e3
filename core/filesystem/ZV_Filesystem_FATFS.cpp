/*
 * Serves the file calls from a FAT card. A descriptor is an index into _file_table, whose slots
 * hold the library's file object and a copy of the path. Calls on open files refuse the armed main
 * thread, take the semaphore, bring back a lost card through check_remount and then call the
 * library, whose results become errno values. After a disk error, open, write, stat and opendir
 * remount the card and try once more; remount_file_system reopens the table's files at their old
 * positions. Formatting is only requested by the caller and done later by format_handler.
 */
#include "core/filesystem/ZV_Filesystem_FATFS.h"

#include <new>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/frame/ZV_RTC.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/zv_time.h"

namespace {

constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint32_t FORMAT_WORK_BYTES = 512;

// FAT time stamps from the clock once it knows the date.
uint32_t fat_time_from_rtc()
{
    ZV_RTC *rtc = ZV_RTC::get_singleton();
    uint64_t usec = 0;
    uint16_t fdate;
    uint16_t ftime;
    if (rtc != nullptr && rtc->get_utc_usec(usec) &&
        ZV_Filesystem_FATFS::unix_to_fat_time(uint32_t(usec / 1000000u), fdate, ftime)) {
        // Date in the upper half, time in the lower. A valid date has a day of at least 1, so the
        // result is never 0 and 0 can mean no time.
        return uint32_t(fdate) << 16 | ftime;
    }
    return 0;
}

uint32_t fat_time_source()
{
    const uint32_t t = fat_time_from_rtc();
    // Before the clock is set: the library's fixed date.
    return t != 0 ? t : FAT_DEFAULT_TIME;
}

} // namespace

ZV_Filesystem_FATFS::ZV_Filesystem_FATFS()
{
    fat_set_time_source(fat_time_source);
}

int ZV_Filesystem_FATFS::fresult_to_errno(FRESULT result)
{
    // Several results share a number, so errno cannot be turned back into the FRESULT; a value
    // outside the list ends in ZV_EBADMSG.
    switch (result) {
    case FR_OK:
        return 0;
    case FR_DISK_ERR:
        return EIO;
    case FR_INT_ERR:
        return EPERM;
    case FR_NOT_READY:
        return EBUSY;
    case FR_NO_FILE:
    case FR_NO_PATH:
        return ENOENT;
    case FR_INVALID_NAME:
        return EINVAL;
    case FR_DENIED:
        return EACCES;
    case FR_EXIST:
        return EEXIST;
    case FR_INVALID_OBJECT:
        return EINVAL;
    case FR_WRITE_PROTECTED:
        return EROFS;
    case FR_INVALID_DRIVE:
        return ENXIO;
    case FR_NOT_ENABLED:
        return ENOSPC;
    case FR_NO_FILESYSTEM:
        return ENXIO;
    case FR_MKFS_ABORTED:
        return EINVAL;
    case FR_TIMEOUT:
    case FR_LOCKED:
        return EBUSY;
    case FR_NOT_ENOUGH_CORE:
        return ENOMEM;
    case FR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case FR_INVALID_PARAMETER:
        return EINVAL;
    }
    return ZV_EBADMSG;
}

int ZV_Filesystem_FATFS::status_of(FRESULT res)
{
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        return -1;
    }
    return 0;
}

// The date has the day in bits 0-4, the month in 5-8 and the years since 1980 in 9-15; the time
// has halved seconds in bits 0-4, minutes from bit 5 and hours from bit 11. 0x5A21 and 0x6BC5 give
// 1 January 2025, 13:30:10.
int64_t ZV_Filesystem_FATFS::fat_time_to_unix(uint16_t fdate, uint16_t ftime)
{
    struct tm tm = {};
    tm.tm_sec = 2 * (ftime & 0x1F);
    tm.tm_min = (ftime >> 5) & 0x3F;
    tm.tm_hour = ftime >> 11;
    tm.tm_mday = fdate & 0x1F;
    tm.tm_mon = ((fdate >> 5) & 0x0F) - 1;
    tm.tm_year = (fdate >> 9) + 80;
    return zv_mktime(&tm);
}

bool ZV_Filesystem_FATFS::unix_to_fat_time(uint32_t seconds, uint16_t &fdate, uint16_t &ftime)
{
    // Days to the civil date, proleptic Gregorian calendar.
    const uint32_t days = seconds / 86400u;
    const uint32_t rem = seconds % 86400u;
    // Moves day 0 from 1 January 1970 to 1 March of year 0. With years starting in March the leap
    // day comes last and the month lengths follow a fixed pattern.
    const uint32_t z = days + 719468u;
    const uint32_t era = z / 146097u;
    const uint32_t doe = z - era * 146097u;
    // Year within the 400-year era of 146097 days, with the leap days taken out before dividing by
    // 365. For 29 February 2024, days is 19782, z 739250, era 5, doe 8765 and yoe 23.
    const uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u;
    const uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);
    // Five months from March hold 153 days. The same date has doy 365, so mp is 11, day is 365 -
    // 337 + 1 = 29 and month is 2.
    const uint32_t mp = (5u * doy + 2u) / 153u;
    const uint32_t day = doy - (153u * mp + 2u) / 5u + 1u;
    const uint32_t month = mp < 10u ? mp + 3u : mp - 9u;
    // January and February belong to the March-based year before, so they add one: 23 + 2000 + 1 =
    // 2024.
    const uint32_t year = yoe + era * 400u + (month <= 2u ? 1u : 0u);
    if (year < 1980u || year > 2107u) {
        return false;
    }
    fdate = uint16_t(day | (month << 5) | ((year - 1980u) << 9));
    // Halving drops an odd second: 11 is stored as 5 and reads back as 10.
    ftime = uint16_t((rem / 3600u) << 11 | ((rem / 60u) % 60u) << 5 | (rem % 60u) / 2u);
    return true;
}

// Asked after a failure because arming may have happened since file_op_allowed was checked at the
// start of the call.
bool ZV_Filesystem_FATFS::retry_allowed() const
{
    return !(hal.util->get_soft_armed() && hal.scheduler->in_main_thread());
}

bool ZV_Filesystem_FATFS::dma_safe(const void *buf, uint32_t size) const
{
    // Without a card or its callback the answer is no, and read and write then split transfers
    // into pieces of MAX_IO_PIECE.
    return _card != nullptr && _card->dma_safe != nullptr && _card->dma_safe(buf, size);
}

bool ZV_Filesystem_FATFS::remount_file_system()
{
    EXPECT_DELAY_MS(REMOUNT_DELAY_MS);
    // When an earlier remount failed, the card is already stopped, so only the start is tried
    // again.
    if (!_remount_needed) {
        card_stop();
    }
    if (!card_init()) {
        // Makes check_remount try again at the start of later calls.
        _remount_needed = true;
        return false;
    }
    _remount_needed = false;
    for (FileSlot &slot : _file_table) {
        FAT_File *f = slot.fh;
        if (f == nullptr) {
            continue;
        }
        // Position and mode are read first, because f_open below sets up the same object anew.
        // Reusing the object keeps valid the FAT_File pointers that a running call such as write
        // holds.
        const uint32_t offset = f_tell(f);
        uint8_t mode = f->flag & (FAT_READ | FAT_WRITE);
        // A writer carries on where it was: never truncated.
        if (mode & FAT_WRITE) {
            mode |= FAT_OPEN_ALWAYS;
        }
        if (f_open(f, slot.name, mode) == FR_OK) {
            f_lseek(f, offset);
        }
    }
    return true;
}

bool ZV_Filesystem_FATFS::check_remount()
{
    if (_remount_needed && !remount_file_system()) {
        errno = EIO;
        return false;
    }
    return true;
}

int ZV_Filesystem_FATFS::new_file_descriptor(const char *pathname)
{
    for (uint8_t i = FIRST_FD; i < MAX_FILES; i++) {
        if (_file_table[i].fh != nullptr) {
            continue;
        }
        FAT_File *fh = new (std::nothrow) FAT_File;
        const size_t len = strlen(pathname);
        // The slot needs its own copy of the path so that remount_file_system can open the file
        // again.
        char *name = static_cast<char *>(malloc(len + 1));
        // Either allocation may have failed; delete and free accept null, so both are given back
        // without asking which.
        if (fh == nullptr || name == nullptr) {
            delete fh;
            free(name);
            errno = ENOMEM;
            return -1;
        }
        memcpy(name, pathname, len + 1);
        _file_table[i] = {fh, name};
        return i;
    }
    errno = ENFILE;
    return -1;
}

void ZV_Filesystem_FATFS::free_file_descriptor(int fd)
{
    FileSlot &slot = _file_table[fd];
    delete slot.fh;
    free(slot.name);
    slot = {nullptr, nullptr};
}

FAT_File *ZV_Filesystem_FATFS::fileno_to_fh(int fd) const
{
    // Null covers both a number outside the table and a free slot, so callers need only one test.
    if (fd < FIRST_FD || fd >= MAX_FILES) {
        return nullptr;
    }
    return _file_table[fd].fh;
}

int ZV_Filesystem_FATFS::open(const char *pathname, int flags, bool allow_absolute_paths)
{
    // Every path is from the card's root, whatever allow_absolute_paths says.
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    const int fd = new_file_descriptor(pathname);
    if (fd == -1) {
        return -1;
    }
    FAT_File *fh = _file_table[fd].fh;
    uint8_t mode;
    switch (flags & O_ACCMODE) {
    case O_WRONLY:
        mode = FAT_WRITE;
        break;
    case O_RDWR:
        mode = FAT_READ | FAT_WRITE;
        break;
    default:
        mode = FAT_READ;
        break;
    }
    // O_CREAT alone opens the file or creates it; with O_TRUNC an existing file is emptied.
    if (flags & O_CREAT) {
        mode |= (flags & O_TRUNC) ? FAT_CREATE_ALWAYS : FAT_OPEN_ALWAYS;
    }
    FRESULT res = f_open(fh, pathname, mode);
    // Only a disk error leads to a remount; a missing file, for example, fails at once.
    if (res == FR_DISK_ERR && retry_allowed()) {
        hal.scheduler->delay(RETRY_SLEEP_MS);
        if (remount_file_system()) {
            res = f_open(fh, pathname, mode);
        }
    }
    // Appending is a single seek at open; write itself goes on from the current position.
    if (res == FR_OK && (flags & O_APPEND)) {
        res = f_lseek(fh, f_size(fh));
        if (res != FR_OK) {
            f_close(fh);
        }
    }
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        free_file_descriptor(fd);
        return -1;
    }
    return fd;
}

int ZV_Filesystem_FATFS::close(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    // Looked up before check_remount, because the failure path below frees the slot and
    // free_file_descriptor does not check fd.
    FAT_File *fh = fileno_to_fh(fd);
    if (fh == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!check_remount()) {
        // The descriptor goes all the same: a card that never comes back must not use up
        // the table.
        free_file_descriptor(fd);
        return -1;
    }
    const FRESULT res = f_close(fh);
    free_file_descriptor(fd);
    return status_of(res);
}

int32_t ZV_Filesystem_FATFS::read(int fd, void *buf, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    FAT_File *fh = fileno_to_fh(fd);
    if (fh == nullptr) {
        errno = EBADF;
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    if (count > 0) {
        p[0] = 0;
    }
    // The count must be representable in the result.
    if (count > 0x7FFFFFFFu) {
        count = 0x7FFFFFFFu;
    }
    uint32_t total = 0;
    while (count > 0) {
        uint32_t size = count;
        // Only a buffer that dma_safe accepts goes in one call; another is split, so a count of
        // two and a half pieces takes three calls.
        if (!dma_safe(p, count) && size > MAX_IO_PIECE) {
            size = MAX_IO_PIECE;
        }
        uint32_t n = 0;
        const FRESULT res = f_read(fh, p, size, &n);
        if (res != FR_OK) {
            errno = fresult_to_errno(res);
            return -1;
        }
        // A count above the request would run p past the piece and could wrap the unsigned count.
        if (n > size) {
            errno = EIO;
            return -1;
        }
        total += n;
        p += n;
        count -= n;
        if (n < size) {
            break;
        }
    }
    return int32_t(total);
}

int32_t ZV_Filesystem_FATFS::write(int fd, const void *buf, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    FAT_File *fh = fileno_to_fh(fd);
    if (fh == nullptr) {
        errno = EBADF;
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (count > 0x7FFFFFFFu) {
        count = 0x7FFFFFFFu;
    }
    uint32_t total = 0;
    while (count > 0) {
        uint32_t size = count;
        if (!dma_safe(p, count) && size > MAX_IO_PIECE) {
            size = MAX_IO_PIECE;
        }
        uint32_t n = 0;
        const uint32_t piece_start = f_tell(fh);
        FRESULT res = f_write(fh, p, size, &n);
        if (res == FR_DISK_ERR && retry_allowed()) {
            hal.scheduler->delay(RETRY_SLEEP_MS);
            if (remount_file_system()) {
                // Part of the piece may have gone in before the failure: it is written again
                // whole, from where it began.
                res = f_lseek(fh, piece_start);
                if (res == FR_OK) {
                    res = f_write(fh, p, size, &n);
                }
            }
        }
        // Nothing written is an error even with FR_OK, and gives EIO whatever res says; a count
        // above 0 but below the request ends the loop and is returned.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        if (res != FR_OK) {
            errno = fresult_to_errno(res);
            return -1;
        }
        if (n > size) {
            errno = EIO;
            return -1;
        }
        total += n;
        p += n;
        count -= n;
        if (n < size) {
            break;
        }
    }
    return int32_t(total);
}

int ZV_Filesystem_FATFS::fsync(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    FAT_File *fh = fileno_to_fh(fd);
    if (fh == nullptr) {
        errno = EBADF;
        return -1;
    }
    const FRESULT res = f_sync(fh);
    return status_of(res);
}

int32_t ZV_Filesystem_FATFS::lseek(int fd, int32_t offset, int whence)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    FAT_File *fh = fileno_to_fh(fd);
    if (fh == nullptr) {
        errno = EMFILE;
        return -1;
    }
    // 64 bits wide, so adding a file size cannot overflow. Offset -10 from the end of a 100-byte
    // file gives 90.
    int64_t pos = offset;
    if (whence == SEEK_END) {
        pos += f_size(fh);
    } else if (whence == SEEK_CUR) {
        pos += f_tell(fh);
    }
    // Before the start, or past what the result can show: a writable file would grow to it.
    if (pos < 0 || pos > 0x7FFFFFFF) {
        errno = EINVAL;
        return -1;
    }
    const FRESULT res = f_lseek(fh, uint32_t(pos));
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        return -1;
    }
    return int32_t(f_tell(fh));
}

int ZV_Filesystem_FATFS::stat(const char *pathname, struct stat *stbuf)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    // The root directory has no entry of its own in a FAT volume, so it is answered here without
    // f_stat.
    if (strcmp(pathname, "/") == 0 || strcmp(pathname, ".") == 0) {
        stbuf->st_mode = S_IFDIR | 0777;
        return 0;
    }
    FAT_FileInfo info;
    FRESULT res = f_stat(pathname, &info);
    if (res == FR_DISK_ERR && retry_allowed()) {
        if (remount_file_system()) {
            res = f_stat(pathname, &info);
        }
    }
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        return -1;
    }
    stbuf->st_size = off_t(info.fsize);
    stbuf->st_mode = (info.fattrib & FAT_ATTR_DIRECTORY) ? S_IFDIR : S_IFREG;
    stbuf->st_mode |= (info.fattrib & FAT_ATTR_READ_ONLY) ? 0555 : 0777;
    // The entry's one time stamp fills all three time fields; a negative result shows as 0.
    const int64_t t = fat_time_to_unix(info.fdate, info.ftime);
    const time_t when = time_t(t > 0 ? t : 0);
    stbuf->st_atime = when;
    stbuf->st_mtime = when;
    stbuf->st_ctime = when;
    stbuf->st_uid = FILE_UID;
    stbuf->st_gid = FILE_UID;
    return 0;
}

int ZV_Filesystem_FATFS::unlink(const char *pathname)
{
    return path_call(f_unlink, pathname);
}

int ZV_Filesystem_FATFS::mkdir(const char *pathname)
{
    return path_call(f_mkdir, pathname);
}

// Shared frame for operations on one path: the library function comes in as op and runs only under
// the semaphore, once the card is back.
int ZV_Filesystem_FATFS::path_call(FRESULT (*op)(const char *path), const char *pathname)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    return status_of(op(pathname));
}

void *ZV_Filesystem_FATFS::opendir(const char *pathdir)
{
    if (!file_op_allowed()) {
        return nullptr;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return nullptr;
    }
    DirHandle *h = new (std::nothrow) DirHandle;
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    FRESULT res = f_opendir(&h->dir, pathdir);
    if (res == FR_DISK_ERR && retry_allowed()) {
        if (remount_file_system()) {
            res = f_opendir(&h->dir, pathdir);
        }
    }
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        delete h;
        return nullptr;
    }
    return h;
}

zv_dirent *ZV_Filesystem_FATFS::readdir(void *dirp)
{
    if (!file_op_allowed()) {
        return nullptr;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return nullptr;
    }
    DirHandle *h = static_cast<DirHandle *>(dirp);
    if (h == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    FAT_FileInfo info;
    const FRESULT res = f_readdir(&h->dir, &info);
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        return nullptr;
    }
    // An empty name marks the end of the directory; errno is left alone here, whereas a library
    // error sets it.
    if (info.fname[0] == 0) {
        return nullptr;
    }
    // The entry lives in the handle: the next readdir overwrites it and closedir frees it. strncpy
    // adds no terminator to a name that fills the field, hence the line after.
    strncpy(h->entry.d_name, info.fname, zv_dirent::NAME_MAX_LEN);
    h->entry.d_name[zv_dirent::NAME_MAX_LEN] = 0;
    h->entry.d_type = (info.fattrib & FAT_ATTR_DIRECTORY) ? ZV_DT_DIR : ZV_DT_REG;
    return &h->entry;
}

int ZV_Filesystem_FATFS::closedir(void *dirp)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    // No check_remount comes before this, so the handle is freed even when the card does not come
    // back.
    DirHandle *h = static_cast<DirHandle *>(dirp);
    if (h == nullptr) {
        errno = EBADF;
        return -1;
    }
    const FRESULT res = f_closedir(&h->dir);
    delete h;
    return status_of(res);
}

int ZV_Filesystem_FATFS::rename(const char *oldpath, const char *newpath)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    const FRESULT res = f_rename(oldpath, newpath);
    return status_of(res);
}

int64_t ZV_Filesystem_FATFS::disk_free(const char *path)
{
    return volume_bytes(true);
}

int64_t ZV_Filesystem_FATFS::disk_space(const char *path)
{
    return volume_bytes(false);
}

int64_t ZV_Filesystem_FATFS::volume_bytes(bool free_only)
{
    if (!file_op_allowed()) {
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return -1;
    }
    FAT_Volume *fs = nullptr;
    uint32_t free_clusters = 0;
    const FRESULT res = f_getfree("0:", &free_clusters, &fs);
    if (status_of(res) != 0) {
        return -1;
    }
    // The first two FAT entries stand for no cluster.
    const uint32_t clusters = free_only ? free_clusters : fs->n_fatent - 2;
    // The cast comes first, because the byte count soon exceeds 32 bits: 1000000 clusters of 64
    // sectors are already 64000000 sectors.
    return int64_t(clusters) * fs->csize * FAT_SECTOR_SIZE;
}

bool ZV_Filesystem_FATFS::set_mtime(const char *filename, uint32_t mtime_sec)
{
    if (!file_op_allowed()) {
        return false;
    }
    FAT_FileInfo info;
    // Converted before the semaphore is taken, so a date before 1980 fails with EINVAL without
    // touching the card.
    if (!unix_to_fat_time(mtime_sec, info.fdate, info.ftime)) {
        errno = EINVAL;
        return false;
    }
    WITH_SEMAPHORE(_sem);
    if (!check_remount()) {
        return false;
    }
    return status_of(f_utime(filename, &info)) == 0;
}

bool ZV_Filesystem_FATFS::retry_mount()
{
    if (!file_op_allowed()) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    return _card != nullptr && _card->retry != nullptr && _card->retry();
}

void ZV_Filesystem_FATFS::unmount()
{
    WITH_SEMAPHORE(_sem);
    card_stop();
}

// True means requested, not done: the scheduler's IO process runs format_handler later, and the
// format status shows the outcome.
bool ZV_Filesystem_FATFS::format()
{
    WITH_SEMAPHORE(_sem);
    hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&ZV_Filesystem_FATFS::format_handler, void));
    _format_status = FormatStatus::PENDING;
    return true;
}

void ZV_Filesystem_FATFS::format_handler()
{
    // Each request formats once: the status leaves PENDING below, so further calls return here.
    if (_format_status != FormatStatus::PENDING) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    _format_status = FormatStatus::IN_PROGRESS;
    ZV_HAL::send_status_text(SEVERITY_NOTICE, "Formatting SDCard");
    void *work = hal.util->malloc_type(FORMAT_WORK_BYTES, ZV_HAL::Util::MEM_DMA_SAFE);
    FRESULT res = FR_NOT_ENOUGH_CORE;
    if (work != nullptr) {
        res = f_mkfs("0:", nullptr, work, FORMAT_WORK_BYTES);
        hal.util->free_type(work, FORMAT_WORK_BYTES, ZV_HAL::Util::MEM_DMA_SAFE);
    }
    if (res == FR_OK) {
        _format_status = FormatStatus::SUCCESS;
        ZV_HAL::send_status_text(SEVERITY_NOTICE, "Format: OK");
    } else {
        _format_status = FormatStatus::FAILURE;
        ZV_HAL::send_status_text(SEVERITY_NOTICE, "Format: Failed (%d)", int(res));
    }
    // Runs after a failure too: the card is started afresh on whatever the format left.
    card_stop();
    card_init();
}
