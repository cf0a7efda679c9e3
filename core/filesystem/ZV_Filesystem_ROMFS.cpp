/*
 * Serves file and directory handles from buffers that ZV_ROMFS unpacks onto the heap. open() parks
 * such a buffer in a slot, read() and lseek() move an offset through it, and close() gives it back
 * to ZV_ROMFS::free, so a successful open needs its close. The slots are shared and used under
 * _sem, whereas stat() and load_file() work on a buffer of their own and take no lock. Requests to
 * write or unlink fail with EROFS.
 */
#include "core/filesystem/ZV_Filesystem_ROMFS.h"

#include <new>
#include <string.h>

#include "core/filesystem/ZV_ROMFS.h"

// The caller must hold _sem, and keep it while it uses the pointer, because the result leads into
// the shared slot array.
ZV_Filesystem_ROMFS::File *ZV_Filesystem_ROMFS::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !_files[fd].open) {
        errno = EBADF;
        return nullptr;
    }
    return &_files[fd];
}

int ZV_Filesystem_ROMFS::open(const char *fname, int flags, bool allow_absolute_paths)
{
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    const int fd = free_slot(_files);
    if (fd < 0) {
        return -1;
    }
    File &f = _files[fd];
    f.data = ZV_ROMFS::find_decompress(fname, f.size);
    if (f.data == nullptr) {
        errno = ENOENT;
        return -1;
    }
    f.ofs = 0;
    // Set last, so a failed unpack leaves the slot unclaimed and file_of() goes on refusing it.
    f.open = true;
    return fd;
}

int ZV_Filesystem_ROMFS::close(int fd)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    // The slot is cleared right after the free, so no stale pointer stays behind and a second
    // close of the same fd ends in EBADF.
    ZV_ROMFS::free(f->data);
    *f = File{};
    return 0;
}

int32_t ZV_Filesystem_ROMFS::read(int fd, void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    // Cannot wrap, since read() and lseek() keep ofs at or below size. With size 10, ofs 8 and
    // count 5, left is 2, so 2 bytes are copied and the next read returns 0, the end of the file.
    const uint32_t left = f->size - f->ofs;
    const uint32_t n = count < left ? count : left;
    memcpy(buf, f->data + f->ofs, n);
    f->ofs += n;
    return int32_t(n);
}

int32_t ZV_Filesystem_ROMFS::write(int fd, const void *buf, uint32_t count)
{
    errno = EROFS;
    return -1;
}

int32_t ZV_Filesystem_ROMFS::lseek(int fd, int32_t offset, int whence)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    int64_t pos = 0;
    switch (whence) {
    case SEEK_SET:
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        pos = offset;
        break;
    case SEEK_CUR:
        // Summed in 64 bits so that neither sign can wrap before the clamps below: at ofs 90 of a
        // 100-byte file, +20 gives 110 and lands on 100, while -200 lands on 0.
        pos = int64_t(f->ofs) + offset;
        break;
    case SEEK_END:
        pos = f->size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (pos < 0) {
        pos = 0;
    }
    if (pos > int64_t(f->size)) {
        pos = f->size;
    }
    f->ofs = uint32_t(pos);
    return int32_t(f->ofs);
}

int ZV_Filesystem_ROMFS::stat(const char *pathname, struct stat *stbuf)
{
    uint32_t size = 0;
    // The whole file is unpacked just to learn its size, so a stat costs as much memory and time
    // as an open.
    const uint8_t *data = ZV_ROMFS::find_decompress(pathname, size);
    if (data == nullptr) {
        errno = ENOENT;
        return -1;
    }
    ZV_ROMFS::free(data);
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_mode = S_IFREG | 0444;
    stbuf->st_size = off_t(size);
    return 0;
}

int ZV_Filesystem_ROMFS::unlink(const char *pathname)
{
    errno = EROFS;
    return -1;
}

void *ZV_Filesystem_ROMFS::opendir(const char *pathdir)
{
    WITH_SEMAPHORE(_sem);
    for (Dir &d : _dirs) {
        if (d.path != nullptr) {
            continue;
        }
        size_t len = strlen(pathdir);
        // "dir/" names the same directory as "dir".
        while (len > 0 && pathdir[len - 1] == '/') {
            len--;
        }
        // A private copy, because readdir() needs the path long after the caller's string may be
        // gone. A non-null path also marks the slot as taken.
        d.path = new (std::nothrow) char[len + 1];
        if (d.path == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(d.path, pathdir, len);
        d.path[len] = 0;
        d.index = 0;
        return &d;
    }
    errno = EMFILE;
    return nullptr;
}

zv_dirent *ZV_Filesystem_ROMFS::readdir(void *dirp)
{
    WITH_SEMAPHORE(_sem);
    Dir *d = static_cast<Dir *>(dirp);
    // dir_list() moves index past the entry it returns, which is how the next call resumes.
    const char *name = ZV_ROMFS::dir_list(d->path, d->index);
    if (name == nullptr) {
        return nullptr;
    }
    // A deeper entry shows as its first directory below this one.
    const char *slash = strchr(name, '/');
    const size_t len = slash != nullptr ? size_t(slash - name) : strlen(name);
    const size_t n = len < zv_dirent::NAME_MAX_LEN ? len : zv_dirent::NAME_MAX_LEN;
    memcpy(d->de.d_name, name, n);
    d->de.d_name[n] = 0;
    d->de.d_type = slash != nullptr ? ZV_DT_DIR : ZV_DT_REG;
    return &d->de;
}

int ZV_Filesystem_ROMFS::closedir(void *dirp)
{
    WITH_SEMAPHORE(_sem);
    Dir *d = static_cast<Dir *>(dirp);
    delete[] d->path;
    d->path = nullptr;
    return 0;
}

FileData *ZV_Filesystem_ROMFS::load_file(const char *filename)
{
    FileData *fd = new (std::nothrow) FileData(this);
    if (fd == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t size = 0;
    // The buffer passes to the FileData and is released through unload_file().
    fd->data = ZV_ROMFS::find_decompress(filename, size);
    if (fd->data == nullptr) {
        delete fd;
        errno = ENOENT;
        return nullptr;
    }
    fd->length = size;
    return fd;
}

void ZV_Filesystem_ROMFS::unload_file(FileData *fd)
{
    ZV_ROMFS::free(fd->data);
}
