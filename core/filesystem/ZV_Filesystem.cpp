/*
 * Sends file calls to one of several backends and turns their small descriptors into one shared
 * number range. Calls with a path find the backend through backend_index, which also strips the
 * prefix; calls with a descriptor find it through backend_of_fd, which undoes the offset that open
 * added. Directory handles carry the backend's index instead. Mounting, formatting and the card
 * itself concern entry 0, the SD card.
 */
#include "core/filesystem/ZV_Filesystem.h"

#include <new>
#include <string.h>

#include "core/frame/ZV_BoardConfig.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/crc.h"

namespace {

ZV_Filesystem fs_singleton;

// A plain function without an object, so that it can be handed over as the board's mount callback.
bool board_mount_attempt()
{
    return ZV::FS().retry_mount();
}

} // namespace

// The order matters: backend_index takes the first match, so "@SYS/" must come before "@SYS", or
// "@SYS/x" would reach the backend as "/x" instead of "x". Both entries share one backend object.
ZV_Filesystem::ZV_Filesystem()
    : _backends{{nullptr, _sdcard_fs},     {"@ROMFS/", _romfs}, {"@PARAM/", _param},
                {"@SYS/", _sys},       {"@SYS", _sys},      {"@MISSION/", _mission}}
{
}

uint8_t ZV_Filesystem::backend_index(const char *&path) const
{
    // Starts at 1 because entry 0 has a null prefix, which strlen cannot take. "@PARAM/a" gives
    // index 2 and leaves "a".
    for (uint8_t i = 1; i < BACKEND_COUNT; i++) {
        const size_t n = strlen(_backends[i].prefix);
        if (strncmp(path, _backends[i].prefix, n) == 0) {
            path += n;
            return i;
        }
    }
    return 0;
}

ZV_Filesystem_Backend &ZV_Filesystem::backend_of(const char *&path) const
{
    return _backends[backend_index(path)].fs;
}

ZV_Filesystem_Backend *ZV_Filesystem::backend_of_fd(int &fd) const
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    if (fd >= BACKEND_COUNT * FD_PER_BACKEND) {
        return &_backends[0].fs;
    }
    const int index = fd / FD_PER_BACKEND;
    fd %= FD_PER_BACKEND;
    return &_backends[index].fs;
}

int ZV_Filesystem::open(const char *fname, int flags, bool allow_absolute_paths)
{
    const uint8_t index = backend_index(fname);
    ZV_Filesystem_Backend &backend = _backends[index].fs;
    const int fd = backend.open(fname, flags, allow_absolute_paths);
    if (fd < 0) {
        return -1;
    }
    // A larger number would fall into the next backend's range. errno is set after close, which
    // may change it.
    if (fd >= FD_PER_BACKEND) {
        backend.close(fd);
        errno = ERANGE;
        return -1;
    }
    // Descriptor 3 of backend 2 becomes 515, and backend_of_fd gets back 515 / 256 = 2 and 515 %
    // 256 = 3.
    return fd + FD_PER_BACKEND * index;
}

int ZV_Filesystem::close(int fd)
{
    ZV_Filesystem_Backend *backend = backend_of_fd(fd);
    return backend != nullptr ? backend->close(fd) : -1;
}

int32_t ZV_Filesystem::read(int fd, void *buf, uint32_t count)
{
    ZV_Filesystem_Backend *backend = backend_of_fd(fd);
    return backend != nullptr ? backend->read(fd, buf, count) : -1;
}

int32_t ZV_Filesystem::write(int fd, const void *buf, uint32_t count)
{
    ZV_Filesystem_Backend *backend = backend_of_fd(fd);
    return backend != nullptr ? backend->write(fd, buf, count) : -1;
}

int ZV_Filesystem::fsync(int fd)
{
    ZV_Filesystem_Backend *backend = backend_of_fd(fd);
    return backend != nullptr ? backend->fsync(fd) : -1;
}

int32_t ZV_Filesystem::lseek(int fd, int32_t offset, int whence)
{
    ZV_Filesystem_Backend *backend = backend_of_fd(fd);
    return backend != nullptr ? backend->lseek(fd, offset, whence) : -1;
}

int ZV_Filesystem::stat(const char *pathname, struct stat *stbuf)
{
    // backend_of must strip the prefix before the argument pathname is read; C++17 guarantees this
    // order, and the other one-line path calls rely on it too.
    return backend_of(pathname).stat(pathname, stbuf);
}

int ZV_Filesystem::unlink(const char *pathname)
{
    return backend_of(pathname).unlink(pathname);
}

int ZV_Filesystem::mkdir(const char *pathname)
{
    return backend_of(pathname).mkdir(pathname);
}

int ZV_Filesystem::rename(const char *oldpath, const char *newpath)
{
    return backend_of(oldpath).rename(oldpath, newpath);
}

ZV_Filesystem::DirHandle *ZV_Filesystem::opendir(const char *pathdir)
{
    const uint8_t index = backend_index(pathdir);
    DirHandle *h = new (std::nothrow) DirHandle;
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    h->fs_index = index;
    h->dir = _backends[index].fs.opendir(pathdir);
    if (h->dir == nullptr) {
        delete h;
        return nullptr;
    }
    return h;
}

zv_dirent *ZV_Filesystem::readdir(DirHandle *dirp)
{
    if (dirp == nullptr) {
        return nullptr;
    }
    return _backends[dirp->fs_index].fs.readdir(dirp->dir);
}

int ZV_Filesystem::closedir(DirHandle *dirp)
{
    if (dirp == nullptr) {
        return -1;
    }
    // The wrapper is deleted whatever the backend answers, so dirp must not be used again even
    // after -1.
    const int ret = _backends[dirp->fs_index].fs.closedir(dirp->dir);
    delete dirp;
    return ret;
}

int64_t ZV_Filesystem::disk_free(const char *path)
{
    return backend_of(path).disk_free(path);
}

int64_t ZV_Filesystem::disk_space(const char *path)
{
    return backend_of(path).disk_space(path);
}

bool ZV_Filesystem::set_mtime(const char *filename, uint32_t mtime_sec)
{
    return backend_of(filename).set_mtime(filename, mtime_sec);
}

bool ZV_Filesystem::retry_mount()
{
    return _backends[0].fs.retry_mount();
}

void ZV_Filesystem::unmount()
{
    _backends[0].fs.unmount();
}

bool ZV_Filesystem::format()
{
    if (hal.util->get_soft_armed()) {
        return false;
    }
    return _backends[0].fs.format();
}

ZV_Filesystem::FormatStatus ZV_Filesystem::get_format_status() const
{
    return _backends[0].fs.get_format_status();
}

bool ZV_Filesystem::crc32(const char *fname, uint32_t &checksum)
{
    const int fd = open(fname, O_RDONLY);
    if (fd == -1) {
        return false;
    }
    uint8_t buf[CRC_PIECE];
    uint32_t crc = 0;
    bool ok = true;
    for (;;) {
        const int32_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        // Feeding the last value back in makes the pieces add up to the checksum of the whole
        // file.
        crc = crc_crc32(crc, buf, uint32_t(n));
    }
    close(fd);
    // After a failed read the caller's checksum keeps its old value.
    if (ok) {
        checksum = crc;
    }
    return ok;
}

FileData *ZV_Filesystem::load_file(const char *filename)
{
    return backend_of(filename).load_file(filename);
}

void ZV_Filesystem::attach_card(const ZV_Filesystem_Card *card)
{
    // The card is set before the callback is handed over, since retry_mount fails without a card.
    _sdcard_fs.set_card(card);
    ZV_BoardConfig::set_sdcard_mount(board_mount_attempt);
}

const char *ZV_Filesystem::strerror(int errnum)
{
    // 1..34 are the same numbers in every C library this runs on.
    static const char *const names[] = {
        nullptr,   "EPERM",  "ENOENT", "ESRCH",  "EINTR",  "EIO",    "ENXIO",   "E2BIG",  "ENOEXEC",
        "EBADF",   "ECHILD", "EAGAIN", "ENOMEM", "EACCES", "EFAULT", nullptr,   "EBUSY",  "EEXIST",
        "EXDEV",   "ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY",
        "EFBIG",   "ENOSPC", "ESPIPE", "EROFS",  "EMLINK", "EPIPE",  "EDOM",    "ERANGE",
    };
    // The error number is the index, so the null entries at 0 and 15 keep the later names in
    // place.
    if (errnum >= 0 && errnum < int(sizeof(names) / sizeof(names[0]))) {
        return names[errnum];
    }
    return errnum == ZV_EBADMSG ? "EBADMSG" : nullptr;
}

namespace ZV {

// The instance is a static object, so static constructors in other source files cannot rely on it
// being built yet.
ZV_Filesystem &FS()
{
    return fs_singleton;
}

} // namespace ZV
