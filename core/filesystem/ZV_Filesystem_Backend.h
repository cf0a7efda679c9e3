/*
 * One kind of files behind the file-system layer: the SD card, the read-only file table,
 * the parameter pack, the system files or the mission files. Descriptors are the backend's
 * own (always below 256); errors go to errno.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/common/ExpandingString.h"

// The one error number whose value differs between C libraries; the file layer always
// reports this one.
constexpr int ZV_EBADMSG = 77;

// A directory entry as readdir returns it.
struct zv_dirent {
    static constexpr uint16_t NAME_MAX_LEN = 255;
    char d_name[NAME_MAX_LEN + 1];
    uint8_t d_type;  // ZV_DT_DIR or ZV_DT_REG
};
constexpr uint8_t ZV_DT_REG = 0;
constexpr uint8_t ZV_DT_DIR = 1;

class ZV_Filesystem_Backend;

// A whole file in memory; its destruction hands the data back to the backend.
class FileData {
public:
    explicit FileData(ZV_Filesystem_Backend *backend) : _backend(backend) {}
    ~FileData();
    FileData(const FileData &) = delete;
    FileData &operator=(const FileData &) = delete;

    uint32_t length = 0;
    const uint8_t *data = nullptr;

private:
    ZV_Filesystem_Backend *_backend;
};

class ZV_Filesystem_Backend {
public:
    enum class FormatStatus : uint8_t {
        NOT_STARTED = 0,
        PENDING = 1,
        IN_PROGRESS = 2,
        SUCCESS = 3,
        FAILURE = 4,
    };

    // An upload's header may size its buffer at once up to this; a larger upload grows as it
    // is written, so that a bogus header cannot take the heap in one go.
    static constexpr uint32_t UPLOAD_PRESIZE_MAX = 4096;

    ZV_Filesystem_Backend() {}

    // The first of files that is not open; -1 with ENFILE when all are.
    template <typename File, size_t N>
    static int free_slot(const File (&files)[N])
    {
        for (size_t i = 0; i < N; i++) {
            if (!files[i].open) {
                return int(i);
            }
        }
        errno = ENFILE;
        return -1;
    }

    // The position a seek asks for from current (SEEK_SET or SEEK_CUR); false with EINVAL for
    // any other whence.
    static bool seek_target(uint32_t current, int32_t offset, int whence, int64_t &pos);
    // Writes count bytes at ofs into an upload buffer; whole_size is the length its header
    // gives (0: unknown), taken at once when the buffer is still empty. The count written, or
    // -1 with error_no when the buffer cannot grow.
    static int32_t write_upload(ExpandingString &upload, uint32_t &ofs, uint32_t &written, const void *buf,
                                uint32_t count, uint32_t whole_size, int error_no);
    virtual ~ZV_Filesystem_Backend() {}
    ZV_Filesystem_Backend(const ZV_Filesystem_Backend &) = delete;
    ZV_Filesystem_Backend &operator=(const ZV_Filesystem_Backend &) = delete;

    virtual int open(const char *fname, int flags, bool allow_absolute_paths) = 0;
    virtual int close(int fd) = 0;
    virtual int32_t read(int fd, void *buf, uint32_t count) = 0;
    virtual int32_t write(int fd, const void *buf, uint32_t count) { return -1; }
    virtual int fsync(int fd) { return 0; }
    virtual int32_t lseek(int fd, int32_t offset, int whence) = 0;
    virtual int stat(const char *pathname, struct stat *stbuf) = 0;
    virtual int unlink(const char *pathname) { return -1; }
    virtual int mkdir(const char *pathname) { return -1; }
    virtual void *opendir(const char *pathdir) { return nullptr; }
    virtual zv_dirent *readdir(void *dirp) { return nullptr; }
    virtual int closedir(void *dirp) { return -1; }
    virtual int rename(const char *oldpath, const char *newpath) { return -1; }
    // Bytes free and in all, -1 on failure.
    virtual int64_t disk_free(const char *path) { return 0; }
    virtual int64_t disk_space(const char *path) { return 0; }
    // Seconds since 1970 (UTC) as the file's modification time.
    virtual bool set_mtime(const char *filename, uint32_t mtime_sec) { return false; }
    virtual bool retry_mount() { return true; }
    virtual void unmount() {}
    virtual bool format() { return false; }
    virtual FormatStatus get_format_status() const { return FormatStatus::NOT_STARTED; }
    // The whole file: stat, then one read of its size; null on any failure.
    virtual FileData *load_file(const char *filename);
    virtual void unload_file(FileData *fd);

protected:
    // Blocking file access never delays the armed main loop.
    bool file_op_allowed() const;
};
