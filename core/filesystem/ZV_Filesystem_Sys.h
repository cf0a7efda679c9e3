/*
 * "@SYS/": diagnostic texts and binary snapshots, produced when a file is opened. The
 * storage image and the internal flash are served in place, never copied; the signing key's
 * bytes (and the flash sectors whose lines carry it) read as zeros in every copy.
 */
#pragma once

#include "core/common/ExpandingString.h"
#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/hal/Functor.h"
#include "core/hal/Semaphores.h"

class ZV_Filesystem_Sys : public ZV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t FILE_COUNT = 12;
    static constexpr uint8_t MAX_HIDDEN = 2;
    static constexpr uint32_t STAT_SIZE = 100000;
    static const char *const file_names[FILE_COUNT];

    // A byte range of a served image that reads as zeros.
    struct Range {
        uint32_t offset;
        uint32_t length;
    };

    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;
    void *opendir(const char *pathdir) override;
    zv_dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;

    // The text of tasks.txt: the vehicle's scheduler hands its statistics in.
    void set_task_info(Functor<void, ExpandingString &> fn) { _task_info = fn; }

    // The internal flash as the board maps it, and the ranges of it that hold storage lines.
    void set_flash(const uint8_t *image, uint32_t size, const Range *hidden, uint8_t hidden_count);

private:
    struct File {
        bool open;
        uint32_t ofs;
        ExpandingString *str;
        Range hidden[MAX_HIDDEN];
        uint8_t hidden_count;
    };
    struct Dir {
        uint8_t index;
        zv_dirent de;
    };

    // Fills the file's contents; false when there are none.
    bool produce(const char *name, File &f);
    File *file_of(int fd);

    HAL_Semaphore _sem;
    Functor<void, ExpandingString &> _task_info;
    File _files[MAX_OPEN_FILES] = {};
    const uint8_t *_flash = nullptr;
    uint32_t _flash_size = 0;
    Range _flash_hidden[MAX_HIDDEN] = {};
    uint8_t _flash_hidden_count = 0;
};
