/*
 * "@PARAM/param.pck": every listed parameter in a compact, prefix-compressed file, produced
 * while it is read; a file of the same form written and closed sets and stores the
 * parameters it holds. Options after "?": start=N, count=N, withdefaults=0|1.
 */
#pragma once

#include "core/common/ExpandingString.h"
#include "core/filesystem/ZV_Filesystem_Backend.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

class ZV_Filesystem_Param : public ZV_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint16_t MAGIC = 0x671B;
    static constexpr uint16_t MAGIC_WITH_DEFAULTS = 0x671C;
    static constexpr uint8_t HEADER_SIZE = 6;
    static constexpr uint8_t NAME_CHARS = 16;
    static constexpr uint8_t MAX_APPLY_PASSES = 4;
    static constexpr uint16_t ENABLE_WAIT_MS = 100;
    static constexpr uint8_t STAT_BYTES_PER_PARAM = 12;
    // Type byte: bits 0-3 the value type, bit 4 a default follows.
    static constexpr uint8_t TYPE_HAS_DEFAULT = 0x10;

    int open(const char *fname, int flags, bool allow_absolute_paths) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;

private:
    // The largest record: type, name byte, 16 name characters, value, default, and the
    // padding before it.
    static constexpr uint8_t MAX_RECORD = 2 + NAME_CHARS + 4 + 4 + 3;

    struct Cursor {
        ZV_Param::ParamToken token;
        ZV_Param *next;          // the parameter the next record is made of
        zv_var_type next_type;
        float next_default;
        bool started;
        uint16_t idx;            // records made
        uint32_t offset;         // stream bytes handed out
        char last_name[NAME_CHARS + 1];
        uint8_t pending[MAX_RECORD];  // made, not yet handed out
        uint8_t pending_len;
    };

    struct File {
        bool open;
        bool with_defaults;
        uint32_t read_size;      // the block size: the length of the first read
        uint16_t start;
        uint16_t count;
        uint32_t file_ofs;
        uint32_t file_size;      // 0 until the end has been made
        Cursor *cursors;         // [0] leads, [1] keeps the start of the last read
        ExpandingString *writebuf;
        uint32_t written;        // the end of the furthest write
    };

    bool parse_options(const char *opts, File &f) const;
    // Makes the next record into the cursor's pending bytes; false at the end of the stream.
    bool pack_param(const File &f, Cursor &c);
    // Hands out n bytes of the stream (dst null: skips them); the bytes given.
    uint32_t take(const File &f, Cursor &c, uint8_t *dst, uint32_t n);
    void reset(Cursor &c) const;
    // A cursor at stream offset want, made from the best one there is.
    Cursor &cursor_at(File &f, uint32_t want);
    bool header(const File &f, uint8_t hdr[HEADER_SIZE]) const;
    // Sets the parameters of an uploaded file; false when it is not one.
    bool apply(const uint8_t *data, uint32_t len);
    bool check_upload(const uint8_t *data, uint32_t len) const;
    bool apply_pass(const uint8_t *data, uint32_t len, bool &again);
    File *file_of(int fd);

    HAL_Semaphore _sem;
    File _files[MAX_OPEN_FILES] = {};
};
