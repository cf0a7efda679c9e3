/*
 * A backend without files: what a prefix answers until its own backend is built. Every
 * name is missing, and no descriptor is open.
 */
#pragma once

#include "core/filesystem/ZV_Filesystem_Backend.h"

class ZV_Filesystem_Empty : public ZV_Filesystem_Backend {
public:
    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;
    int unlink(const char *pathname) override;
    void *opendir(const char *pathdir) override;
};
