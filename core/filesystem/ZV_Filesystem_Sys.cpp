/*
 * Produces the contents of a fixed list of names when one is opened and serves them through an
 * ExpandingString held in the file's slot. open() maps the name to its index, claims a slot and
 * lets produce() fill the string; read() copies from it and blanks the hidden ranges on the way
 * out. Texts are frozen at open, but the two binary images are read where they lie and can change
 * between reads. The task source and the flash image have to be registered before their files can
 * be opened. File slots are used under _sem, while directory handles are separate heap objects.
 */
#include "core/filesystem/ZV_Filesystem_Sys.h"

#include <new>
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "core/storage/StorageManager.h"

// file_index() returns positions in this table and readdir() walks it in order, so the list must
// stay in step with FILE_COUNT. A name needs a matching branch in produce() to have contents.
const char *const ZV_Filesystem_Sys::file_names[FILE_COUNT] = {
    "threads.txt", "tasks.txt",     "dma.txt",        "memory.txt",     "uarts.txt",   "timers.txt",
    "can_log.txt", "can0_stats.txt", "can1_stats.txt", "crash_dump.bin", "storage.bin", "flash.bin",
};

namespace {

// One leading slash is skipped, so "/dma.txt" and "dma.txt" give the same index, 2. The match is
// exact and case-sensitive.
int8_t file_index(const char *name)
{
    if (name[0] == '/') {
        name++;
    }
    for (uint8_t i = 0; i < ZV_Filesystem_Sys::FILE_COUNT; i++) {
        if (strcmp(name, ZV_Filesystem_Sys::file_names[i]) == 0) {
            return int8_t(i);
        }
    }
    return -1;
}

// The storage image's signing-key area.
bool key_range(ZV_Filesystem_Sys::Range &r)
{
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        if (a.type == StorageManager::StorageKeys) {
            r = {a.offset, a.length};
            return true;
        }
    }
    return false;
}

} // namespace

void ZV_Filesystem_Sys::set_flash(const uint8_t *image, uint32_t size, const Range *hidden, uint8_t hidden_count)
{
    WITH_SEMAPHORE(_sem);
    // Only the pointer is kept, so the image must stay mapped while it can be served. The ranges
    // are copied, and the caller's array may go away afterwards.
    _flash = image;
    _flash_size = size;
    _flash_hidden_count = hidden_count < MAX_HIDDEN ? hidden_count : MAX_HIDDEN;
    for (uint8_t i = 0; i < _flash_hidden_count; i++) {
        _flash_hidden[i] = hidden[i];
    }
}

// Called by open() with _sem held and a fresh string in f.str. A source that adds nothing leaves
// the length at 0, which open() turns into an error instead of an empty file.
bool ZV_Filesystem_Sys::produce(const char *name, File &f)
{
    ExpandingString &s = *f.str;
    if (strcmp(name, "threads.txt") == 0) {
        hal.util->thread_info(s);
    } else if (strcmp(name, "tasks.txt") == 0) {
        if (_task_info) {
            _task_info(s);
        }
    } else if (strcmp(name, "dma.txt") == 0) {
        hal.util->dma_info(s);
    } else if (strcmp(name, "memory.txt") == 0) {
        hal.util->mem_info(s);
    } else if (strcmp(name, "uarts.txt") == 0) {
        hal.util->uart_info(s);
    } else if (strcmp(name, "timers.txt") == 0) {
        hal.util->timer_info(s);
    } else if (strcmp(name, "storage.bin") == 0) {
        void *ptr = nullptr;
        size_t size = 0;
        if (hal.storage->get_storage_ptr(ptr, size)) {
            // The string is pointed at the live storage with its full size as both capacity and
            // length, so no second copy of the image is needed in RAM.
            s.set_buffer(static_cast<char *>(ptr), uint32_t(size), uint32_t(size));
            // The link-signing secret never leaves the flash.
            if (key_range(f.hidden[0])) {
                f.hidden_count = 1;
            }
        }
    } else if (strcmp(name, "flash.bin") == 0) {
        if (_flash != nullptr) {
            s.set_buffer(const_cast<char *>(reinterpret_cast<const char *>(_flash)), _flash_size, _flash_size);
            // Each open file takes its own copy of the ranges, so a later set_flash() does not
            // alter what an already open file hides.
            memcpy(f.hidden, _flash_hidden, sizeof(f.hidden));
            f.hidden_count = _flash_hidden_count;
        }
    }
    // The CAN manager's log and statistics, and a crash dump, do not exist on this board.
    return s.get_length() > 0;
}

ZV_Filesystem_Sys::File *ZV_Filesystem_Sys::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !_files[fd].open) {
        errno = EBADF;
        return nullptr;
    }
    return &_files[fd];
}

int ZV_Filesystem_Sys::open(const char *fname, int flags, bool allow_absolute_paths)
{
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    const int8_t index = file_index(fname);
    if (index < 0) {
        errno = ENOENT;
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    const int fd = free_slot(_files);
    if (fd < 0) {
        return -1;
    }
    File &f = _files[fd];
    // Resets the offset and hidden_count left from earlier use, as produce() sets the count only
    // for the binary images.
    f = File{};
    f.str = new (std::nothrow) ExpandingString();
    if (f.str == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!produce(file_names[index], f)) {
        // An empty result has two causes: the string ran out of memory, or there was nothing to
        // show. The flag must be read before the string is deleted.
        errno = f.str->has_failed_allocation() ? ENOMEM : ENOENT;
        delete f.str;
        f.str = nullptr;
        return -1;
    }
    f.open = true;
    return fd;
}

int ZV_Filesystem_Sys::close(int fd)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    delete f->str;
    *f = File{};
    return 0;
}

int32_t ZV_Filesystem_Sys::read(int fd, void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    const uint32_t len = f->str->get_length();
    const uint32_t left = f->ofs < len ? len - f->ofs : 0;
    const uint32_t n = count < left ? count : left;
    memcpy(buf, f->str->get_string() + f->ofs, n);
    // Zeros go into the caller's buffer, never into the source, which may be the live image. Each
    // range is cut to the part this read covers: reading 50 bytes at offset 100 with a range of 10
    // at 120 gives from 120 and to 130, so bytes 20 to 29 of buf are cleared. A range outside the
    // read gives from >= to and is skipped.
    for (uint8_t i = 0; i < f->hidden_count; i++) {
        const Range &r = f->hidden[i];
        const uint32_t from = f->ofs > r.offset ? f->ofs : r.offset;
        const uint32_t end = r.offset + r.length;
        const uint32_t to = f->ofs + n < end ? f->ofs + n : end;
        if (from < to) {
            memset(static_cast<uint8_t *>(buf) + (from - f->ofs), 0, to - from);
        }
    }
    f->ofs += n;
    return int32_t(n);
}

int32_t ZV_Filesystem_Sys::lseek(int fd, int32_t offset, int whence)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    int64_t pos = 0;
    if (!seek_target(f->ofs, offset, whence, pos)) {
        return -1;
    }
    const int64_t len = f->str->get_length();
    // With a length of 300, a target of 400 becomes 300 and a target of -5 becomes 0.
    pos = pos < 0 ? 0 : (pos > len ? len : pos);
    f->ofs = uint32_t(pos);
    return int32_t(f->ofs);
}

int ZV_Filesystem_Sys::stat(const char *pathname, struct stat *stbuf)
{
    if (pathname == nullptr || pathname[0] == 0) {
        errno = EINVAL;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    if (strcmp(pathname, "/") == 0) {
        return 0;
    }
    const int8_t index = file_index(pathname);
    if (index < 0) {
        errno = ENOENT;
        return -1;
    }
    // The contents are not produced here, so the other files report the fixed STAT_SIZE whatever
    // their real length; readers should go by read() returning 0.
    stbuf->st_size = strcmp(file_names[index], "storage.bin") == 0 ? HAL_STORAGE_SIZE : STAT_SIZE;
    return 0;
}

void *ZV_Filesystem_Sys::opendir(const char *pathdir)
{
    if (!(pathdir[0] == 0 || strcmp(pathdir, "/") == 0)) {
        errno = ENOENT;
        return nullptr;
    }
    // The parentheses zero the whole object: the walk starts at index 0, and the last byte of
    // d_name is already the terminator that readdir() relies on.
    Dir *d = new (std::nothrow) Dir();
    if (d == nullptr) {
        errno = ENOMEM;
    }
    return d;
}

zv_dirent *ZV_Filesystem_Sys::readdir(void *dirp)
{
    Dir *d = static_cast<Dir *>(dirp);
    if (d->index >= FILE_COUNT) {
        return nullptr;
    }
    const char *name = file_names[d->index++];
    // Copies at most one byte less than the array and pads the rest with zeros, so nothing of a
    // longer previous name remains.
    strncpy(d->de.d_name, name, sizeof(d->de.d_name) - 1);
    d->de.d_type = ZV_DT_REG;
    return &d->de;
}

int ZV_Filesystem_Sys::closedir(void *dirp)
{
    delete static_cast<Dir *>(dirp);
    return 0;
}
