/*
 * The SD card's files, through our FAT library. One semaphore serialises every operation;
 * descriptors are 3..15. A card that fails is restarted and every open file reopened where
 * it was, so that a writer goes on after a glitch.
 */
#pragma once

#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/hal/Semaphores.h"
#include "lib/fat/fat.h"

// The board's card, as the backend starts, stops and retries it.
struct ZV_Filesystem_Card {
    bool (*init)();
    void (*stop)();
    bool (*retry)();
    // Whether a transfer can use the buffer as it is; null: never.
    bool (*dma_safe)(const void *buf, uint32_t size);
};

class ZV_Filesystem_FATFS : public ZV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_FILES = 16;
    static constexpr uint8_t FIRST_FD = 3;
    static constexpr uint32_t MAX_IO_PIECE = 4096;  // from memory the card's DMA cannot use
    static constexpr uint32_t REMOUNT_DELAY_MS = 3000;
    static constexpr uint16_t RETRY_SLEEP_MS = 100;
    static constexpr uint16_t FILE_UID = 1000;

    ZV_Filesystem_FATFS();

    // The board's card; without one the card never starts.
    void set_card(const ZV_Filesystem_Card *card) { _card = card; }
    bool has_card() const { return _card != nullptr; }

    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int fsync(int fd) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;
    int unlink(const char *pathname) override;
    int mkdir(const char *pathname) override;
    void *opendir(const char *pathdir) override;
    zv_dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;
    int rename(const char *oldpath, const char *newpath) override;
    int64_t disk_free(const char *path) override;
    int64_t disk_space(const char *path) override;
    bool set_mtime(const char *filename, uint32_t mtime_sec) override;
    bool retry_mount() override;
    void unmount() override;
    bool format() override;
    FormatStatus get_format_status() const override { return _format_status; }

    // FAT result to errno.
    static int fresult_to_errno(FRESULT result);
    // FAT date and time stamps and seconds since 1970 (UTC); false for a time FAT cannot hold.
    static int64_t fat_time_to_unix(uint16_t fdate, uint16_t ftime);
    static bool unix_to_fat_time(uint32_t seconds, uint16_t &fdate, uint16_t &ftime);

private:
    struct FileSlot {
        FAT_File *fh;
        char *name;
    };
    struct DirHandle {
        FAT_Dir dir;
        zv_dirent entry;
    };

    bool remount_file_system();
    // 0 for FR_OK, else -1 with errno set from res.
    static int status_of(FRESULT res);
    // unlink and mkdir: op on a path from the card's root.
    int path_call(FRESULT (*op)(const char *path), const char *pathname);
    // The card's free (or whole) space in bytes; -1 on failure.
    int64_t volume_bytes(bool free_only);
    // A pending remount first; false (errno EIO) when it fails.
    bool check_remount();
    bool retry_allowed() const;
    bool dma_safe(const void *buf, uint32_t size) const;
    int new_file_descriptor(const char *pathname);
    void free_file_descriptor(int fd);
    FAT_File *fileno_to_fh(int fd) const;
    void format_handler();
    bool card_init() { return _card != nullptr && _card->init != nullptr && _card->init(); }
    void card_stop()
    {
        if (_card != nullptr && _card->stop != nullptr) {
            _card->stop();
        }
    }

    HAL_Semaphore _sem;
    FileSlot _file_table[MAX_FILES] = {};
    bool _remount_needed = false;
    FormatStatus _format_status = FormatStatus::NOT_STARTED;
    const ZV_Filesystem_Card *_card = nullptr;
};
