/*
 * Holds what the backends share: seek arithmetic, growing upload buffers, the armed check and
 * loading a file into memory. load_file makes a FileData whose destructor calls unload_file on the
 * same backend, so the backend must outlive it.
 */
#include "core/filesystem/ZV_Filesystem_Backend.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/hal/ZV_HAL.h"

FileData::~FileData()
{
    if (_backend != nullptr) {
        _backend->unload_file(this);
    }
}

bool ZV_Filesystem_Backend::seek_target(uint32_t current, int32_t offset, int whence, int64_t &pos)
{
    if (whence == SEEK_SET) {
        pos = offset;
    } else if (whence == SEEK_CUR) {
        // The sum is 64 bits wide so that it cannot wrap; a negative or too large position still
        // returns true and is left to the caller.
        pos = int64_t(current) + offset;
    } else {
        errno = EINVAL;
        return false;
    }
    return true;
}

int32_t ZV_Filesystem_Backend::write_upload(ExpandingString &upload, uint32_t &ofs, uint32_t &written,
                                            const void *buf, uint32_t count, uint32_t whole_size, int error_no)
{
    const uint32_t end = ofs + count;
    uint32_t want = end;
    // The header says how large the file will be: one allocation for the whole of it.
    if (upload.get_length() == 0 && ofs == 0 && whole_size > want && whole_size <= UPLOAD_PRESIZE_MAX) {
        want = whole_size;
    }
    if (want > upload.get_length() && !upload.append(nullptr, want - upload.get_length())) {
        errno = error_no;
        return -1;
    }
    memcpy(const_cast<char *>(upload.get_string()) + ofs, buf, count);
    ofs = end;
    // written is the highest end reached, not the buffer's length: with a header of 1000 bytes, a
    // first write of 200 makes the length 1000 and written 200.
    if (end > written) {
        written = end;
    }
    return int32_t(count);
}

bool ZV_Filesystem_Backend::file_op_allowed() const
{
    return !(hal.util->get_soft_armed() && hal.scheduler->in_main_thread());
}

FileData *ZV_Filesystem_Backend::load_file(const char *filename)
{
    struct stat st;
    // The limit keeps size + 1 within 32 bits and int32_t(size) away from -1, which a failed read
    // returns.
    if (stat(filename, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > 0xFFFFFFFEu) {
        return nullptr;
    }
    FileData *fd = new (std::nothrow) FileData(this);
    if (fd == nullptr) {
        return nullptr;
    }
    const uint32_t size = uint32_t(st.st_size);
    // One byte more, zero: text files can be used as strings.
    uint8_t *data = static_cast<uint8_t *>(calloc(1, size_t(size) + 1));
    if (data == nullptr) {
        delete fd;
        return nullptr;
    }
    // Owned by fd from here on, so delete fd also frees it on the failure paths below.
    fd->data = data;
    const int file = open(filename, O_RDONLY, false);
    if (file == -1) {
        delete fd;
        return nullptr;
    }
    const int32_t n = read(file, data, size);
    close(file);
    if (n != int32_t(size)) {
        delete fd;
        return nullptr;
    }
    fd->length = size;
    return fd;
}

// Frees only the data, since ~FileData calls this on an object already being destroyed.
void ZV_Filesystem_Backend::unload_file(FileData *fd)
{
    if (fd->data != nullptr) {
        free(const_cast<uint8_t *>(fd->data));
        fd->data = nullptr;
    }
}
