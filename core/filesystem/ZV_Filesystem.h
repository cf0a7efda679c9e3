/*
 * One POSIX-like file interface (integer descriptors, errno) over several backends chosen by
 * path prefix: the SD card by default, and "@ROMFS/", "@PARAM/", "@SYS/" (and "@SYS" alone)
 * and "@MISSION/". A descriptor is the backend's own plus 256 times the backend's index.
 */
#pragma once

#include <stdint.h>

#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/filesystem/ZV_Filesystem_FATFS.h"
#include "core/filesystem/ZV_Filesystem_Mission.h"
#include "core/filesystem/ZV_Filesystem_Param.h"
#include "core/filesystem/ZV_Filesystem_ROMFS.h"
#include "core/filesystem/ZV_Filesystem_Sys.h"

class ZV_Filesystem {
public:
    using FormatStatus = ZV_Filesystem_Backend::FormatStatus;

    struct DirHandle {
        uint8_t fs_index;
        void *dir;
    };

    static constexpr uint8_t BACKEND_COUNT = 6;
    static constexpr int FD_PER_BACKEND = 256;
    static constexpr uint32_t CRC_PIECE = 64;

    ZV_Filesystem();
    ZV_Filesystem(const ZV_Filesystem &) = delete;
    ZV_Filesystem &operator=(const ZV_Filesystem &) = delete;

    int open(const char *fname, int flags, bool allow_absolute_paths = false);
    int close(int fd);
    int32_t read(int fd, void *buf, uint32_t count);
    int32_t write(int fd, const void *buf, uint32_t count);
    int fsync(int fd);
    int32_t lseek(int fd, int32_t offset, int whence);
    int stat(const char *pathname, struct stat *stbuf);
    int unlink(const char *pathname);
    int mkdir(const char *pathname);
    // The old path names the backend; the new one goes to it as given.
    int rename(const char *oldpath, const char *newpath);
    DirHandle *opendir(const char *pathdir);
    zv_dirent *readdir(DirHandle *dirp);
    int closedir(DirHandle *dirp);
    int64_t disk_free(const char *path);
    int64_t disk_space(const char *path);
    bool set_mtime(const char *filename, uint32_t mtime_sec);
    // The SD card only.
    bool retry_mount();
    void unmount();
    // Refused while armed; the format runs in the IO thread.
    bool format();
    FormatStatus get_format_status() const;
    // CRC-32 of the whole file, continued from 0 without inversion, read in 64-byte pieces.
    bool crc32(const char *fname, uint32_t &checksum);
    FileData *load_file(const char *filename);

    // The board's card: the SD backend starts and stops it through these, and board
    // configuration's first mount becomes a retry_mount.
    void attach_card(const ZV_Filesystem_Card *card);

    // Symbolic name of an error number, null for one without.
    static const char *strerror(int errnum);

    ZV_Filesystem_FATFS &sdcard() { return _sdcard_fs; }
    ZV_Filesystem_Sys &sys() { return _sys; }
    ZV_Filesystem_Mission &mission() { return _mission; }

private:
    struct Backend {
        const char *prefix;
        ZV_Filesystem_Backend &fs;
    };

    // The backend of a path, whose prefix is taken off.
    uint8_t backend_index(const char *&path) const;
    ZV_Filesystem_Backend &backend_of(const char *&path) const;
    // The backend of a descriptor, which becomes the backend's own; null for a bad one.
    ZV_Filesystem_Backend *backend_of_fd(int &fd) const;

    ZV_Filesystem_FATFS _sdcard_fs;
    ZV_Filesystem_ROMFS _romfs;
    ZV_Filesystem_Sys _sys;
    ZV_Filesystem_Param _param;
    ZV_Filesystem_Mission _mission;
    // Looked up 1..5; entry 0 takes every other path.
    const Backend _backends[BACKEND_COUNT];
};

namespace ZV {
ZV_Filesystem &FS();
}
