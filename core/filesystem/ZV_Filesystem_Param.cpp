/*
 * Streams the parameter list as packed records and takes the same record form back as an upload. A
 * reader owns two cursors and a writer a growing buffer; which pointer is set decides what read,
 * write and close do. read asks cursor_at for the place and take for the bytes, and take calls
 * pack_param whenever its pending record runs out. An upload stays in memory until close, where
 * apply walks it once to check it and then again to set parameters. The private helpers take no
 * lock and rely on their caller holding _sem.
 */
#include "core/filesystem/ZV_Filesystem_Param.h"

#include <math.h>
#include <new>
#include <string.h>

#include "core/hal/ZV_HAL.h"

namespace {

constexpr char FILE_NAME[] = "param.pck";
constexpr uint32_t OPTION_MAX = 65534;
constexpr float DEFAULT_EQUAL = 1.1920929e-7f;

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// One decimal option value; false when missing or out of range.
bool option_value(const char *&p, uint32_t max, uint32_t &value)
{
    // At least one digit is required, so "count=" fails. The limit is tested after each digit,
    // before value can outgrow 32 bits: 65534 * 10 + 9 still fits. p is left at the first
    // character that is not a digit.
    if (*p < '0' || *p > '9') {
        return false;
    }
    value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10U + uint32_t(*p - '0');
        if (value > max) {
            return false;
        }
        p++;
    }
    return true;
}

// The value of a parameter in its own type, little-endian.
void value_bytes(const ZV_Param *vp, zv_var_type type, uint8_t *out)
{
    switch (type) {
    case ZV_PARAM_INT8:
        out[0] = uint8_t(static_cast<const ZV_Int8 *>(vp)->get());
        break;
    case ZV_PARAM_INT16: {
        const int16_t v = static_cast<const ZV_Int16 *>(vp)->get();
        memcpy(out, &v, sizeof(v));
        break;
    }
    case ZV_PARAM_INT32: {
        const int32_t v = static_cast<const ZV_Int32 *>(vp)->get();
        memcpy(out, &v, sizeof(v));
        break;
    }
    default: {
        const float v = static_cast<const ZV_Float *>(vp)->get();
        memcpy(out, &v, sizeof(v));
        break;
    }
    }
}

// A default in the record's type: integers truncated toward zero.
void default_bytes(float def, zv_var_type type, uint8_t *out)
{
    switch (type) {
    case ZV_PARAM_INT8:
        out[0] = uint8_t(int8_t(def));
        break;
    case ZV_PARAM_INT16: {
        const int16_t v = int16_t(def);
        memcpy(out, &v, sizeof(v));
        break;
    }
    case ZV_PARAM_INT32: {
        const int32_t v = int32_t(def);
        memcpy(out, &v, sizeof(v));
        break;
    }
    default:
        memcpy(out, &def, sizeof(def));
        break;
    }
}

// as_int carries an INT32 exactly, while the float returned rounds beyond 24 bits: 16777217 comes
// back as 16777216.
float record_value(const uint8_t *p, uint8_t type, int32_t &as_int)
{
    switch (type) {
    case ZV_PARAM_INT8:
        as_int = int8_t(p[0]);
        return float(as_int);
    case ZV_PARAM_INT16: {
        int16_t v;
        memcpy(&v, p, sizeof(v));
        as_int = v;
        return float(v);
    }
    case ZV_PARAM_INT32:
        memcpy(&as_int, p, sizeof(as_int));
        return float(as_int);
    default: {
        float v;
        memcpy(&v, p, sizeof(v));
        as_int = 0;
        return v;
    }
    }
}

// One record of an uploaded file, read from pos on.
struct UploadRecord {
    char name[ZV_Filesystem_Param::NAME_CHARS + 1];
    uint8_t type;
    const uint8_t *value;
};

// The next record, past any padding; false when the file does not hold one whole. The name
// builds on the previous record's, which name holds on entry.
bool next_upload_record(const uint8_t *data, uint32_t len, uint32_t &pos, UploadRecord &r)
{
    // Zero bytes before a record are padding, so no record type may be coded as 0.
    while (pos < len && data[pos] == 0) {
        pos++;
    }
    if (len - pos < 2) {
        return false;
    }
    const uint8_t type = data[pos];
    // The low half is the number of characters shared with the previous name, the high half the
    // new ones less one: 0x53 means 3 kept and 6 new.
    const uint8_t common = data[pos + 1] & 0x0F;
    const uint8_t rest = uint8_t((data[pos + 1] >> 4) + 1);
    // Types without a value size, and records that carry a default, are not uploads.
    if (type < ZV_PARAM_INT8 || type > ZV_PARAM_FLOAT) {
        return false;
    }
    // The shared part must lie within the previous name, and the sum must leave room for the
    // closing zero. Both callers start with an empty name, so the first record has to share 0.
    if (common > strlen(r.name) || common + rest > ZV_Filesystem_Param::NAME_CHARS) {
        return false;
    }
    const uint8_t size = ZV_Param::type_size(zv_var_type(type));
    pos += 2;
    if (len - pos < uint32_t(rest) + size) {
        return false;
    }
    memcpy(&r.name[common], &data[pos], rest);
    r.name[common + rest] = 0;
    pos += rest;
    r.type = type;
    r.value = &data[pos];
    pos += size;
    return true;
}

} // namespace

ZV_Filesystem_Param::File *ZV_Filesystem_Param::file_of(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !_files[fd].open) {
        errno = EBADF;
        return nullptr;
    }
    return &_files[fd];
}

// A character that begins no known option is stepped over, which also passes the separators:
// "start=10&count=5" sets 10 and 5. When an option comes twice the later one wins; a known option
// with a bad number fails the open.
bool ZV_Filesystem_Param::parse_options(const char *p, File &f) const
{
    while (*p != 0) {
        uint32_t v = 0;
        if (strncmp(p, "start=", 6) == 0) {
            p += 6;
            if (!option_value(p, OPTION_MAX, v)) {
                return false;
            }
            f.start = uint16_t(v);
        } else if (strncmp(p, "count=", 6) == 0) {
            p += 6;
            if (!option_value(p, OPTION_MAX, v)) {
                return false;
            }
            f.count = uint16_t(v);
        } else if (strncmp(p, "withdefaults=", 13) == 0) {
            p += 13;
            if (!option_value(p, 1, v)) {
                return false;
            }
            f.with_defaults = v == 1;
        } else {
            p++;
        }
    }
    return true;
}

int ZV_Filesystem_Param::open(const char *fname, int flags, bool allow_absolute_paths)
{
    const size_t n = strlen(FILE_NAME);
    if (strncmp(fname, FILE_NAME, n) != 0 || (fname[n] != 0 && fname[n] != '?')) {
        errno = ENOENT;
        return -1;
    }
    WITH_SEMAPHORE(_sem);
    const int fd = free_slot(_files);
    if (fd < 0) {
        return -1;
    }
    File f{};
    if (fname[n] == '?' && !parse_options(&fname[n + 1], f)) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        f.cursors = new (std::nothrow) Cursor[2]();
        if (f.cursors == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    } else {
        f.writebuf = new (std::nothrow) ExpandingString();
        if (f.writebuf == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    f.open = true;
    _files[fd] = f;
    return fd;
}

int ZV_Filesystem_Param::close(int fd)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    bool ok = true;
    if (f->writebuf != nullptr) {
        ok = apply(reinterpret_cast<const uint8_t *>(f->writebuf->get_string()), f->written);
        delete f->writebuf;
    }
    delete[] f->cursors;
    *f = File{};
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

void ZV_Filesystem_Param::reset(Cursor &c) const
{
    c = Cursor{};
}

// Makes the next record in c.pending and moves the cursor on; false at the end of the list or of
// the count asked for. take calls it with pending empty, so c.offset is then the place where the
// record begins, counted after the header.
bool ZV_Filesystem_Param::pack_param(const File &f, Cursor &c)
{
    if (!c.started) {
        c.started = true;
        c.next = ZV_Param::first(&c.token, &c.next_type, &c.next_default);
        for (uint16_t i = 0; i < f.start && c.next != nullptr; i++) {
            c.next = ZV_Param::next_scalar(&c.token, &c.next_type, &c.next_default);
        }
    }
    if (f.count != 0 && c.idx >= f.count) {
        return false;
    }
    if (c.next == nullptr) {
        // The list changed while it was read: the next count is made afresh.
        if (f.count == 0 && uint32_t(f.start) + c.idx != ZV_Param::count_parameters()) {
            ZV_Param::invalidate_count();
        }
        return false;
    }
    char name[NAME_CHARS + 1] = {};
    c.next->copy_name_token(c.token, name, sizeof(name), true);
    const uint8_t name_len = uint8_t(strlen(name));
    uint8_t common = 0;
    // At most 15, because the shared length has four bits in the record.
    while (common < name_len && common < 15 && name[common] == c.last_name[common]) {
        common++;
    }
    // The rest is stored less one, so one character has to remain: "AB" after "ABC" shares 2, is
    // cut back to 1 and sends "B".
    if (common == name_len) {
        common--;
    }
    const uint8_t rest = uint8_t(name_len - common);
    const zv_var_type type = c.next_type;
    const uint8_t vsize = ZV_Param::type_size(type);
    uint8_t value[4];
    value_bytes(c.next, type, value);
    const float current = c.next->cast_to_float(type);
    const bool with_default = f.with_defaults && fabsf(current - c.next_default) > DEFAULT_EQUAL;
    const uint8_t len = uint8_t(2 + rest + vsize + (with_default ? vsize : 0));

    uint8_t pad = 0;
    // Zeros in front keep the record's last value from being split between two reads. With
    // read_size 100 and a 4-byte value, an end at 202 gives e = 2 and pad = 2: the value then
    // fills 200 to 203, wholly in the next read.
    if (vsize > 1 && f.read_size > 0) {
        const uint32_t e = (c.offset + len + HEADER_SIZE) % f.read_size;
        if (e > 0 && e < vsize) {
            pad = uint8_t(vsize - e);
        }
    }
    uint8_t *p = c.pending;
    memset(p, 0, pad);
    p += pad;
    *p++ = uint8_t(type | (with_default ? TYPE_HAS_DEFAULT : 0));
    *p++ = uint8_t(common | (rest - 1) << 4);
    memcpy(p, &name[common], rest);
    p += rest;
    memcpy(p, value, vsize);
    p += vsize;
    if (with_default) {
        default_bytes(c.next_default, type, p);
        p += vsize;
    }
    c.pending_len = uint8_t(p - c.pending);
    memcpy(c.last_name, name, sizeof(c.last_name));
    c.idx++;
    // Comes after the packing, since it replaces next_type and next_default, which describe the
    // record just made.
    c.next = ZV_Param::next_scalar(&c.token, &c.next_type, &c.next_default);
    return true;
}

// Moves up to n bytes out of the cursor, or drops them when dst is null, which is how cursor_at
// skips forward. Fewer than n come back only when pack_param has no more records.
uint32_t ZV_Filesystem_Param::take(const File &f, Cursor &c, uint8_t *dst, uint32_t n)
{
    uint32_t given = 0;
    while (given < n) {
        if (c.pending_len == 0 && !pack_param(f, c)) {
            break;
        }
        const uint32_t k = n - given < c.pending_len ? n - given : c.pending_len;
        if (dst != nullptr) {
            memcpy(dst + given, c.pending, k);
        }
        memmove(c.pending, c.pending + k, c.pending_len - k);
        c.pending_len = uint8_t(c.pending_len - k);
        c.offset += k;
        given += k;
    }
    return given;
}

// Each record builds on the name before it, so a cursor can go forward but not back. With both at
// 94, a read of 100 moves lead to 194; asking for 94 again copies prev back with no repacking.
// When both are past want, lead starts again from the first parameter.
ZV_Filesystem_Param::Cursor &ZV_Filesystem_Param::cursor_at(File &f, uint32_t want)
{
    Cursor &lead = f.cursors[0];
    Cursor &prev = f.cursors[1];
    if (lead.offset != want) {
        if (prev.offset == want) {
            lead = prev;
        } else {
            Cursor *best = nullptr;
            Cursor *const both[] = {&lead, &prev};
            for (Cursor *c : both) {
                if (c->offset <= want && (best == nullptr || c->offset > best->offset)) {
                    best = c;
                }
            }
            if (best == nullptr) {
                reset(lead);
            } else if (best != &lead) {
                lead = *best;
            }
            // This may stop short at the end of the list; the cursor's offset is then below want,
            // and read takes the file's size from it.
            take(f, lead, nullptr, want - lead.offset);
        }
    }
    // A repeated read (a lost reply) finds its place at once.
    prev = lead;
    return lead;
}

// start comes off the total before the limit applies: 1000 parameters, start 990 and count 50 give
// num 10. A start at or past the total fails, and read turns that into EINVAL.
bool ZV_Filesystem_Param::header(const File &f, uint8_t hdr[HEADER_SIZE]) const
{
    const uint16_t total = ZV_Param::count_parameters();
    if (f.start >= total) {
        return false;
    }
    uint16_t num = uint16_t(total - f.start);
    if (f.count != 0 && num > f.count) {
        num = f.count;
    }
    put_u16(&hdr[0], f.with_defaults ? MAGIC_WITH_DEFAULTS : MAGIC);
    put_u16(&hdr[2], num);
    put_u16(&hdr[4], total);
    return true;
}

int32_t ZV_Filesystem_Param::read(int fd, void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->cursors == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The first read fixes the size for the descriptor, because pack_param places its padding by
    // it; another size would shift the bytes at a given offset.
    if (f->read_size == 0) {
        f->read_size = count;
    } else if (count != f->read_size) {
        errno = EINVAL;
        return -1;
    }
    // 0 means the end is not known yet; it is found below when take comes back short.
    if (f->file_size != 0) {
        if (f->file_ofs >= f->file_size) {
            return 0;
        }
        if (count > f->file_size - f->file_ofs) {
            count = f->file_size - f->file_ofs;
        }
    }
    uint8_t hdr[HEADER_SIZE];
    if (!header(*f, hdr)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t given = 0;
    while (f->file_ofs + given < HEADER_SIZE && given < count) {
        out[given] = hdr[f->file_ofs + given];
        given++;
    }
    if (given < count) {
        const uint32_t want = count - given;
        Cursor &c = cursor_at(*f, f->file_ofs + given - HEADER_SIZE);
        const uint32_t n = take(*f, c, out + given, want);
        given += n;
        if (n < want) {
            f->file_size = HEADER_SIZE + c.offset;
        }
    }
    f->file_ofs += given;
    return int32_t(given);
}

int32_t ZV_Filesystem_Param::write(int fd, const void *buf, uint32_t count)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    if (f->writebuf == nullptr) {
        errno = EBADF;
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // In an upload the third header field is the file's length, while header puts the parameter
    // total there for readers. It ends at byte 5, hence the test of count.
    const uint32_t whole = count > 5 && get_u16(in) == MAGIC ? get_u16(&in[4]) : 0;
    return write_upload(*f->writebuf, f->file_ofs, f->written, buf, count, whole, ENOMEM);
}

int32_t ZV_Filesystem_Param::lseek(int fd, int32_t offset, int whence)
{
    WITH_SEMAPHORE(_sem);
    File *f = file_of(fd);
    if (f == nullptr) {
        return -1;
    }
    int64_t pos = 0;
    if (!seek_target(f->file_ofs, offset, whence, pos)) {
        return -1;
    }
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    // Only the offset moves; the cursors follow in cursor_at at the next read.
    f->file_ofs = uint32_t(pos);
    return int32_t(pos);
}

int ZV_Filesystem_Param::stat(const char *pathname, struct stat *stbuf)
{
    const size_t n = strlen(FILE_NAME);
    if (strncmp(pathname, FILE_NAME, n) != 0 || (pathname[n] != 0 && pathname[n] != '?')) {
        errno = ENOENT;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_mode = S_IFREG | 0666;
    // An estimate: the real length depends on shared names, defaults and padding, and comes out
    // only by packing.
    stbuf->st_size = off_t(ZV_Param::count_parameters()) * STAT_BYTES_PER_PARAM;
    return 0;
}

// Runs the same parser as apply_pass without touching a parameter. The length must equal a 16-bit
// field, so an upload over 65535 bytes fails.
bool ZV_Filesystem_Param::check_upload(const uint8_t *data, uint32_t len) const
{
    if (data == nullptr || len <= 5 || get_u16(&data[0]) != MAGIC || get_u16(&data[4]) != len) {
        return false;
    }
    const uint16_t num = get_u16(&data[2]);
    uint32_t pos = HEADER_SIZE;
    UploadRecord r{};
    for (uint16_t i = 0; i < num; i++) {
        if (!next_upload_record(data, len, pos, r)) {
            return false;
        }
    }
    return true;
}

bool ZV_Filesystem_Param::apply_pass(const uint8_t *data, uint32_t len, bool &again)
{
    again = false;
    const uint16_t num = get_u16(&data[2]);
    uint32_t pos = HEADER_SIZE;
    UploadRecord r{};
    for (uint16_t i = 0; i < num; i++) {
        if (!next_upload_record(data, len, pos, r)) {
            return false;
        }
        zv_var_type ptype;
        uint16_t flags = 0;
        ZV_Param *vp = ZV_Param::find(r.name, &ptype, &flags);
        // An unknown name is passed over, not an error; a later pass may find it once its enable
        // parameter has taken effect.
        if (vp == nullptr) {
            continue;
        }
        int32_t as_int = 0;
        const float value = record_value(r.value, r.type, as_int);
        // Taken before the set below, because again depends on the change from 0 to another value.
        const bool enable = ptype == ZV_PARAM_INT8 && (flags & ZV_PARAM_FLAG_ENABLE) != 0 &&
                            static_cast<ZV_Int8 *>(vp)->get() == 0;
        // INT32 to INT32 goes around the float, which would round large values.
        if (r.type == ZV_PARAM_INT32 && ptype == ZV_PARAM_INT32) {
            static_cast<ZV_Int32 *>(vp)->set(as_int);
        } else {
            vp->set_float(value, ptype);
        }
        vp->save_sync(false, false);
        if (enable && static_cast<ZV_Int8 *>(vp)->get() != 0) {
            again = true;
        }
    }
    return true;
}

bool ZV_Filesystem_Param::apply(const uint8_t *data, uint32_t len)
{
    // Checked whole first: a broken upload changes nothing.
    if (!check_upload(data, len)) {
        return false;
    }
    // Each pass applies the whole upload, so that names skipped before get their values. A
    // parameter already switched on does not ask for another pass, and MAX_APPLY_PASSES bounds a
    // chain of enables.
    for (uint8_t pass = 0; pass < MAX_APPLY_PASSES; pass++) {
        bool again = false;
        if (!apply_pass(data, len, again)) {
            return false;
        }
        if (!again) {
            break;
        }
        // What the enable parameter switched on registers its parameters meanwhile.
        hal.scheduler->delay(ENABLE_WAIT_MS);
    }
    return true;
}
