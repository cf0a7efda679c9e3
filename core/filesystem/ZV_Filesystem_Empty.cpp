/*
 * Answers the calls it overrides with an error: ENOENT where a path is given, EBADF where a
 * descriptor is. fsync, mkdir and the rest keep the base class's answers.
 */
#include "core/filesystem/ZV_Filesystem_Empty.h"

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

int ZV_Filesystem_Empty::open(const char *fname, int flags, bool allow_absolute_paths)
{
    return fail(ENOENT);
}

int ZV_Filesystem_Empty::close(int fd)
{
    return fail(EBADF);
}

int32_t ZV_Filesystem_Empty::read(int fd, void *buf, uint32_t count)
{
    return fail(EBADF);
}

int32_t ZV_Filesystem_Empty::write(int fd, const void *buf, uint32_t count)
{
    return fail(EBADF);
}

int32_t ZV_Filesystem_Empty::lseek(int fd, int32_t offset, int whence)
{
    return fail(EBADF);
}

int ZV_Filesystem_Empty::stat(const char *pathname, struct stat *stbuf)
{
    return fail(ENOENT);
}

int ZV_Filesystem_Empty::unlink(const char *pathname)
{
    return fail(ENOENT);
}

void *ZV_Filesystem_Empty::opendir(const char *pathdir)
{
    // Set by hand, since fail returns an int and this needs a pointer.
    errno = ENOENT;
    return nullptr;
}
