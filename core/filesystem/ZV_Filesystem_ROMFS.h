/*
 * "@ROMFS/": the read-only file table. A file is unpacked whole when opened; directories
 * are the "dir/" prefixes of entry names.
 */
#pragma once

#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/hal/Semaphores.h"

/* Each open file holds its complete unpacked contents in RAM, so MAX_OPEN_FILES also bounds how
   many such buffers the descriptors can pin. */
class ZV_Filesystem_ROMFS : public ZV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t MAX_OPEN_DIRS = 4;

    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;
    int unlink(const char *pathname) override;
    void *opendir(const char *pathdir) override;
    zv_dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;
    FileData *load_file(const char *filename) override;
    void unload_file(FileData *fd) override;

private:
    struct File {
        bool open;
        /* Heap buffer from ZV_ROMFS::find_decompress(), owned by the slot until close(). */
        const uint8_t *data;
        uint32_t size;
        /* Next byte to read, kept within 0 to size. */
        uint32_t ofs;
    };
    struct Dir {
        /* Owned copy without trailing slashes; null means the slot is free. */
        char *path;
        /* Table position where the next readdir() resumes its search. */
        uint16_t index;
        zv_dirent de;
    };

    File *file_of(int fd);

    /* Guards both slot arrays. */
    HAL_Semaphore _sem;
    File _files[MAX_OPEN_FILES] = {};
    Dir _dirs[MAX_OPEN_DIRS] = {};
};
