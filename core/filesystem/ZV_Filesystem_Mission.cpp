/*
 * Serves three lists as byte streams made on demand and gathers uploads in memory until close. A
 * descriptor indexes _files, and its upload pointer tells a writer from a reader. Reads go through
 * produce, which rebuilds the bytes at the current offset from the store; writes collect in the
 * upload buffer, which close passes to apply for checking and one replace call. So a writer learns
 * from close, not from write, whether its list was accepted. file_of, produce and apply take no
 * lock and count on their caller holding _sem.
 */
#include "core/filesystem/ZV_Filesystem_Mission.h"

#include <new>
#include <string.h>

#include "core/hal/ZV_HAL.h"

namespace {

// The position is the ListType value: open casts the index list_type returns, so the order must
// follow the enum.
constexpr const char *FILE_NAMES[] = {"mission.dat", "fence.dat", "rally.dat"};
constexpr uint16_t NO_COUNT = 0xFFFF;

int8_t list_type(const char *name)
{
    for (uint8_t i = 0; i < 3; i++) {
        if (strcmp(name, FILE_NAMES[i]) == 0) {
            return int8_t(i);
        }
    }
    return -1;
}

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

template <typename T>
void put(uint8_t *&p, const T &v)
{
    memcpy(p, &v, sizeof(v));
    p += sizeof(v);
}

template <typename T>
void get(const uint8_t *&p, T &v)
{
    memcpy(&v, p, sizeof(v));
    p += sizeof(v);
}

} // namespace

// Seven 4-byte fields, two 2-byte ones and six single bytes make 28 + 4 + 6 = 38, which is
// ITEM_SIZE. bytes_to_item reads in the same order, so a change here needs the same change there.
void ZV_Filesystem_Mission::item_to_bytes(const mavlink_mission_item_int_t &item, uint8_t out[ITEM_SIZE])
{
    uint8_t *p = out;
    put(p, item.param1);
    put(p, item.param2);
    put(p, item.param3);
    put(p, item.param4);
    put(p, item.x);
    put(p, item.y);
    put(p, item.z);
    put(p, item.seq);
    put(p, item.command);
    put(p, item.target_system);
    put(p, item.target_component);
    put(p, item.frame);
    put(p, item.current);
    put(p, item.autocontinue);
    put(p, item.mission_type);
}

void ZV_Filesystem_Mission::bytes_to_item(const uint8_t in[ITEM_SIZE], mavlink_mission_item_int_t &item)
{
    const uint8_t *p = in;
    get(p, item.param1);
    get(p, item.param2);
    get(p, item.param3);
    get(p, item.param4);
    get(p, item.x);
    get(p, item.y);
    get(p, item.z);
    get(p, item.seq);
    get(p, item.command);
    get(p, item.target_system);
    get(p, item.target_component);
    get(p, item.frame);
    get(p, item.current);
    get(p, item.autocontinue);
    get(p, item.mission_type);
}

// The pointer leads into the table itself and holds good while the caller has _sem; close or the
// idle sweep in open may empty the slot afterwards.
ZV_Filesystem_Mission::File *ZV_Filesystem_Mission::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !_files[fd].open) {
        errno = EBADF;
        return nullptr;
    }
    return &_files[fd];
}

int ZV_Filesystem_Mission::open(const char *fname, int flags, bool allow_absolute_paths)
{
    const int8_t type = list_type(fname);
    if (type < 0) {
        errno = ENOENT;
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    const uint32_t now = ZV_HAL::millis();
    // A ground station that went away leaves its files behind: they go, uploads unapplied.
    for (File &f : _files) {
        // Unsigned subtraction keeps the age right when the millisecond count wraps: a last use at
        // 0xFFFFFF00 and now at 0x100 give 512 ms.
        if (f.open && now - f.last_op_ms > IDLE_CLOSE_MS) {
            delete f.upload;
            f = File{};
        }
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    int fd = -1;
    for (uint8_t i = 0; i < MAX_OPEN_FILES; i++) {
        if (writing && _files[i].open && _files[i].upload != nullptr) {
            // One upload at a time.
            errno = EBUSY;
            return -1;
        }
        if (!_files[i].open && fd < 0) {
            fd = i;
        }
    }
    if (fd < 0) {
        errno = ENFILE;
        return -1;
    }
    File f{};
    f.type = ListType(type);
    // The count is frozen here and goes into the header, so that a read in pieces sees one length
    // even if the list changes meanwhile.
    f.num_items = _store != nullptr ? _store->count(f.type) : 0;
    f.last_op_ms = now;
    if (writing) {
        f.upload = new (std::nothrow) ExpandingString();
        if (f.upload == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    f.open = true;
    _files[fd] = f;
    return fd;
}

int ZV_Filesystem_Mission::close(int fd)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    const bool ok = f->upload == nullptr || apply(*f);
    delete f->upload;
    *f = File{};
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

uint32_t ZV_Filesystem_Mission::produce(File &f, uint8_t *buf, uint32_t count)
{
    uint8_t hdr[HEADER_SIZE];
    put_u16(&hdr[0], MAGIC);
    put_u16(&hdr[2], f.type);
    put_u16(&hdr[4], 0);
    put_u16(&hdr[6], 0);
    put_u16(&hdr[8], f.num_items);
    uint32_t given = 0;
    while (given < count && f.ofs < HEADER_SIZE) {
        buf[given++] = hdr[f.ofs++];
    }
    while (given < count && _store != nullptr) {
        // At ofs 86, 76 bytes past the header, index is 2 and within 0; at ofs 50 they are 1 and
        // 2, so the copy starts at the third byte of the second item.
        const uint32_t index = (f.ofs - HEADER_SIZE) / ITEM_SIZE;
        const uint32_t within = (f.ofs - HEADER_SIZE) % ITEM_SIZE;
        mavlink_mission_item_int_t item{};
        // An item the store cannot make ends the data just as the end of the list does: the reader
        // gets a short count, not an error.
        if (index >= f.num_items || !_store->get_item(f.type, uint16_t(index), item)) {
            break;
        }
        uint8_t bytes[ITEM_SIZE];
        item_to_bytes(item, bytes);
        const uint32_t n = count - given < ITEM_SIZE - within ? count - given : ITEM_SIZE - within;
        memcpy(buf + given, bytes + within, n);
        given += n;
        f.ofs += n;
    }
    return given;
}

int32_t ZV_Filesystem_Mission::read(int fd, void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->upload != nullptr) {
        errno = EINVAL;
        return -1;
    }
    f->last_op_ms = ZV_HAL::millis();
    return int32_t(produce(*f, static_cast<uint8_t *>(buf), count));
}

int32_t ZV_Filesystem_Mission::write(int fd, const void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->upload == nullptr) {
        errno = EBADF;
        return -1;
    }
    f->last_op_ms = ZV_HAL::millis();
    // The full size the header announces, for write_upload: 3 items give 10 + 3 * 38 = 124 bytes,
    // and NO_COUNT or a piece shorter than a header gives 0.
    uint32_t whole = 0;
    if (count >= HEADER_SIZE) {
        const uint16_t n = get_u16(static_cast<const uint8_t *>(buf) + 8);
        whole = n != NO_COUNT ? HEADER_SIZE + uint32_t(ITEM_SIZE) * n : 0;
    }
    return write_upload(*f->upload, f->ofs, f->written, buf, count, whole, ENOSPC);
}

int32_t ZV_Filesystem_Mission::lseek(int fd, int32_t offset, int whence)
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
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    f->ofs = uint32_t(pos);
    f->last_op_ms = ZV_HAL::millis();
    return int32_t(pos);
}

int ZV_Filesystem_Mission::stat(const char *pathname, struct stat *stbuf)
{
    if (list_type(pathname) < 0) {
        errno = ENOENT;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_mode = S_IFREG | 0666;
    // A fixed figure, not the list's length; a reader finds the end when read returns 0.
    stbuf->st_size = STAT_SIZE;
    return 0;
}

bool ZV_Filesystem_Mission::apply(const File &f)
{
    // Only what was written counts: the header's size was taken ahead, not filled.
    const uint8_t *data = reinterpret_cast<const uint8_t *>(f.upload->get_string());
    const uint32_t len = f.written;
    if (_store == nullptr || data == nullptr || len < HEADER_SIZE || get_u16(data) != MAGIC) {
        return false;
    }
    const uint16_t options = get_u16(&data[4]);
    const uint16_t start = get_u16(&data[6]);
    const uint16_t n = get_u16(&data[8]);
    // The count must match the whole items received: 86 bytes give 76 / 38 = 2, and a remainder
    // under 38 bytes adds nothing.
    if (n != (len - HEADER_SIZE) / ITEM_SIZE) {
        return false;
    }
    const bool partial = (options & OPTION_PARTIAL) != 0;
    if (partial && f.type != MISSION) {
        return false;
    }
    // An empty upload is valid and needs no array; unless partial, it clears the list.
    if (n == 0) {
        return _store->replace(f.type, partial, start, nullptr, 0);
    }
    mavlink_mission_item_int_t *items = new (std::nothrow) mavlink_mission_item_int_t[n];
    if (items == nullptr) {
        return false;
    }
    static const uint8_t zeros[ITEM_SIZE] = {};
    bool ok = true;
    // An item of 38 zero bytes refuses the upload. The loop ends at the first one and replace is
    // then not called, so the list stays untouched.
    for (uint16_t i = 0; i < n && ok; i++) {
        const uint8_t *p = &data[HEADER_SIZE + uint32_t(i) * ITEM_SIZE];
        ok = memcmp(p, zeros, ITEM_SIZE) != 0;
        bytes_to_item(p, items[i]);
    }
    ok = ok && _store->replace(f.type, partial, start, items, n);
    delete[] items;
    return ok;
}
