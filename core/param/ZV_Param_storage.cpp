/*
 * Keeps parameter values as a chain of records in storage: a four-byte area header, then records
 * of a packed 32-bit header and the raw value, closed by an end marker. save() queues a pointer;
 * save_io_handler(), registered by load_all(), drains the queue through save_sync(), which
 * rewrites a found record or appends a new one. For reading, load_all() resolves each record to a
 * variable, while load() looks up a single one. Appending follows a fixed write order, so that an
 * interrupted write leaves the chain readable. The conversion methods fetch records by old key or
 * type and save them anew.
 */
#include <string.h>

#include "core/common/ObjectBuffer.h"
#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "core/storage/StorageManager.h"

// Records in the parameter area: load, save queue and the writer.

ObjectBuffer_TS<ZV_Param::param_save> *ZV_Param::_save_queue;
bool ZV_Param::_storage_full;
bool ZV_Param::_registered_save_handler;
uint32_t ZV_Param::_dropped_saves;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "values are stored as they lie in memory");

namespace {

StorageAccess param_storage(StorageManager::StorageParam);

constexpr uint8_t area_magic[3] = {0x56, 0x5A, 6};
constexpr uint16_t area_header_size = 4;
constexpr uint32_t sentinal = 0x003FFFFF;
constexpr uint16_t scan_off_end = 0xFFFF;

// The writer's thread holds this from its first pass on, so that save() can tell whether its
// caller is the one thread that drains the queue.
HAL_Semaphore writer_mark;
volatile bool writer_marked;

uint16_t header_key(uint32_t h)
{
    return uint16_t((h & 0xFFU) | (((h >> 13) & 1U) << 8));
}

zv_var_type header_type(uint32_t h)
{
    return zv_var_type((h >> 8) & 0x1FU);
}

uint32_t header_group(uint32_t h)
{
    return h >> 14;
}

bool same_record(uint32_t a, uint32_t b)
{
    return header_key(a) == header_key(b) && header_type(a) == header_type(b) && header_group(a) == header_group(b);
}

// Zeroed storage ends the chain as well, so key 0 with type 0 and group element 0 cannot be a
// record.
bool is_sentinal(uint32_t h)
{
    return header_type(h) == 0x1F || header_key(h) == 511 || h == 0 || h == 0xFFFFFFFF;
}

// A range of the area that maps onto two separate pieces of the image.
bool split_in_image(uint16_t start, uint16_t n)
{
    uint32_t logical = 0;
    const StorageManager::StorageArea *prev = nullptr;
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (area.type != StorageManager::StorageParam) {
            continue;
        }
        // Offsets run on from one piece to the next, while the pieces may lie apart in the image.
        // With a first piece of 100 bytes, start 98 and n 4 give 98 < 100 and 102 > 100, a split;
        // start 96 ends exactly at 100 and is not.
        if (prev != nullptr && prev->offset + prev->length != area.offset && start < logical &&
            uint32_t(start) + n > logical) {
            return true;
        }
        logical += area.length;
        prev = &area;
    }
    return false;
}

} // namespace

// Key 300 with type 4 and group element 5 packs to 0x2C | 0x400 | 0x2000 | 0x14000 = 0x1642C. Bits
// beyond a field are masked off, so a key above 511 would pass for a smaller one.
uint32_t ZV_Param::make_header(uint16_t key, zv_var_type type, uint32_t group_element)
{
    return (key & 0xFFU) | (uint32_t(type & 0x1FU) << 8) | (uint32_t((key >> 8) & 1U) << 13) |
           ((group_element & 0x3FFFFU) << 14);
}

bool ZV_Param::setup()
{
    uint8_t hdr[area_header_size] = {};
    param_storage.read_block(hdr, 0, sizeof(hdr));
    if (hdr[0] != area_magic[0] || hdr[1] != area_magic[1] || hdr[2] != area_magic[2]) {
        erase_all();
    }
    return true;
}

// Record bytes further in stay as they are; the end marker at offset 4 is what hides them.
// Appending therefore has to write a fresh end marker before it takes the old one away.
void ZV_Param::erase_all()
{
    // The end marker goes first: cut off before the header, the area still reads as damaged
    // and is erased again, never as a good header over old records.
    param_storage.write_uint32(area_header_size, sentinal);
    const uint8_t hdr[area_header_size] = {area_magic[0], area_magic[1], area_magic[2], 0};
    param_storage.write_block(0, hdr, sizeof(hdr));
}

// True gives the offset of the first match. On false, *pofs is either the end marker, where a new
// record can be appended, or scan_off_end when the area runs out without one. The type is part of
// the match, so a record saved under another type is not found.
bool ZV_Param::scan(uint32_t header, uint16_t *pofs)
{
    const uint16_t size = param_storage.size();
    uint16_t ofs = area_header_size;
    while (uint32_t(ofs) + sizeof(uint32_t) <= size) {
        const uint32_t h = param_storage.read_uint32(ofs);
        if (same_record(h, header)) {
            *pofs = ofs;
            return true;
        }
        if (is_sentinal(h)) {
            *pofs = ofs;
            return false;
        }
        ofs = uint16_t(ofs + sizeof(uint32_t) + type_size(header_type(h)));
    }
    *pofs = scan_off_end;
    return false;
}

// Numbers elements as next_group() does but does not consult listed(), so unlisted members still
// get their stored values. Element and type must both match.
void *ZV_Param::find_by_header_group(uint32_t header, const GroupInfo *group_info, uint8_t *base,
                                     uint32_t group_base, uint8_t group_shift)
{
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        const uint32_t element = group_id(group_info, group_base, i, group_shift);
        if (g.type == ZV_PARAM_GROUP) {
            if (group_shift + 6 >= 18) {
                continue;
            }
            const GroupInfo *table = group_table(g);
            uint8_t *object = member_object(g, base);
            if (table == nullptr || object == nullptr) {
                continue;
            }
            void *ptr = find_by_header_group(header, table, object, element, uint8_t(group_shift + 6));
            if (ptr != nullptr) {
                return ptr;
            }
        } else if (element == header_group(header) && g.type == header_type(header)) {
            return base + g.offset;
        }
    }
    return nullptr;
}

void *ZV_Param::find_by_header(uint32_t header)
{
    const uint16_t key = header_key(header);
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.key != key) {
            continue;
        }
        if (info.type == ZV_PARAM_GROUP) {
            uint8_t *base = root_object(info);
            const GroupInfo *table = root_table(info);
            if (base == nullptr || table == nullptr) {
                return nullptr;
            }
            return find_by_header_group(header, table, base, 0, 0);
        }
        if (info.type == header_type(header) && header_group(header) == 0) {
            return const_cast<void *>(info.ptr);
        }
        return nullptr;
    }
    return nullptr;
}

void ZV_Param::write_value(uint16_t ofs, zv_var_type type) const
{
    param_storage.write_block(ofs, this, type_size(type));
}

// The value and the next end marker must already be in place, since the last byte written makes
// scan() step over this record to whatever follows. Until then byte 1 stays 0xFF and the slot
// reads as the end.
void ZV_Param::commit_header(uint16_t ofs, uint32_t header)
{
    // An end marker reads type 31 in byte 1. Written last and alone, that byte turns the end
    // marker into the record in one step, however the storage below carries the writes.
    if (param_storage.read_uint32(ofs) != sentinal) {
        param_storage.write_uint32(ofs, sentinal);
    }
    const uint8_t b[4] = {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16), uint8_t(header >> 24)};
    param_storage.write_byte(ofs, b[0]);
    param_storage.write_block(uint16_t(ofs + 2), &b[2], 2);
    param_storage.write_byte(uint16_t(ofs + 1), b[1]);
}

bool ZV_Param::relocate(uint16_t old_ofs, uint32_t header, zv_var_type type) const
{
    // A value lying across two pieces of the image cannot be rewritten in one step: a new
    // record goes to the end, then the old one is given a key nobody uses (one byte).
    const uint8_t size = type_size(type);
    if (!split_in_image(uint16_t(old_ofs + sizeof(uint32_t)), size)) {
        return false;
    }
    const uint8_t key_high = uint8_t((header >> 13) & 1U);
    uint16_t dead_key = 0;
    // The dead key keeps the old top bit, because that bit shares byte 1 with the type and only
    // byte 0 is to be rewritten. For key 300 the search runs from 510 down to 257.
    for (uint16_t low = 0xFE; low > 0 && dead_key == 0; low--) {
        const uint16_t candidate = uint16_t(low | (key_high << 8));
        bool used = candidate == 511;
        for (uint16_t i = 0; i < _num_vars && !used; i++) {
            used = _var_info[i].key == candidate;
        }
        if (!used) {
            dead_key = candidate;
        }
    }
    if (dead_key == 0) {
        return false;
    }
    // The end of the records: scanning for a record that cannot exist stops there.
    uint16_t end;
    // Either result will do: the plain end marker matches and returns true, blank storage returns
    // false, and both set end to the place to append.
    scan(sentinal, &end);
    if (end == scan_off_end || uint32_t(end) + size + 8 >= param_storage.size()) {
        return false;
    }
    param_storage.write_uint32(uint16_t(end + sizeof(uint32_t) + size), sentinal);
    write_value(uint16_t(end + sizeof(uint32_t)), type);
    commit_header(end, header);
    // Only now is the old record retired; a cut before this leaves it whole. Its type is
    // untouched, so scans still step over it by the same size.
    param_storage.write_byte(old_ofs, uint8_t(dead_key & 0xFFU));
    return true;
}

void ZV_Param::eeprom_full()
{
    _storage_full = true;
    hal.console->printf("EEPROM full\n");
}

bool ZV_Param::differs_from_default(const ZV_Param *vp, zv_var_type type, float def)
{
    const float value = vp->cast_to_float(type);
    switch (type) {
    case ZV_PARAM_INT8:
        return static_cast<const ZV_Int8 *>(vp)->get() != int8_t(fminf(fmaxf(def, -128.0f), 127.0f));
    case ZV_PARAM_INT16:
        return static_cast<const ZV_Int16 *>(vp)->get() != int16_t(fminf(fmaxf(def, -32768.0f), 32767.0f));
    case ZV_PARAM_INT32: {
        // Exactly: a float cannot tell 16777216 from 16777217.
        int32_t d;
        set_value(ZV_PARAM_INT32, &d, def);
        return static_cast<const ZV_Int32 *>(vp)->get() != d;
    }
    case ZV_PARAM_FLOAT:
        // Within a ten-thousandth of the value counts as unchanged.
        return !(fabsf(value - def) < FLT_EPSILON || fabsf(value - def) < 0.0001f * fabsf(value));
    default:
        return true;
    }
}

void ZV_Param::save_sync(bool force_save, bool send_to_gcs)
{
    uint32_t group_element = 0;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    // idx counts vector elements from 0 here, unlike ParamToken::idx, which counts them from 1.
    // For the third element, stepping back 2 * 4 = 8 bytes gives the start of the vector.
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return;
    }
    const zv_var_type type = zv_var_type(ginfo != nullptr ? ginfo->type : info->type);
    const uint16_t flags = ginfo != nullptr ? ginfo->flags : info->flags;
    if (idx != 0 && type != ZV_PARAM_VECTOR3F) {
        return;
    }
    // An element of a vector saves the whole vector.
    const ZV_Param *ap = reinterpret_cast<const ZV_Param *>(reinterpret_cast<const uint8_t *>(this) -
                                                            idx * sizeof(float));
    // Switching a group on or off can change how many parameters the walk yields, so the cached
    // total must go.
    if (type == ZV_PARAM_INT8 && (flags & ZV_PARAM_FLAG_ENABLE)) {
        invalidate_count();
    }
    char name[ZV_MAX_NAME_SIZE + 1];
    copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), true);
    const bool announce = send_to_gcs && !(flags & ZV_PARAM_FLAG_HIDDEN);

    const uint32_t header = make_header(info->key, type, group_element);
    uint16_t ofs;
    // An existing record is rewritten even if the value is back at its default; the default check
    // below only spares new records.
    if (scan(header, &ofs)) {
        if (!ap->relocate(ofs, header, type)) {
            ap->write_value(uint16_t(ofs + sizeof(uint32_t)), type);
        }
        if (announce) {
            ap->send_parameter(name, type, idx);
        }
        return;
    }
    if (ofs == scan_off_end) {
        eeprom_full();
        return;
    }
    if (type <= ZV_PARAM_FLOAT) {
        const float def = get_default_value(ap, ginfo != nullptr ? ginfo->def : info->def, flags);
        if (!force_save && !differs_from_default(ap, type, def)) {
            if (announce && _send_handler != nullptr) {
                _send_handler(name, type, def);
            }
            return;
        }
    }
    const uint8_t size = type_size(type);
    // The 8 is the record's header plus the new end marker. For a four-byte value in an area of
    // 1000 bytes the last offset accepted is 987, as 988 + 12 reaches 1000.
    if (uint32_t(ofs) + size + 8 >= param_storage.size()) {
        eeprom_full();
        return;
    }
    // New end marker, value, then the header over the old end marker: the record appears only
    // once its value and the new end are in place.
    param_storage.write_uint32(uint16_t(ofs + sizeof(uint32_t) + size), sentinal);
    ap->write_value(uint16_t(ofs + sizeof(uint32_t)), type);
    commit_header(ofs, header);
    if (announce) {
        ap->send_parameter(name, type, idx);
    }
}

// Relies on HAL_Semaphore being recursive: its holder can take it again at once, while another
// thread fails. The flag is tested first because before the writer's first pass the semaphore is
// free for anyone to take.
bool ZV_Param::in_writer_thread()
{
    if (!writer_marked || !writer_mark.take_nonblocking()) {
        return false;
    }
    writer_mark.give();
    return true;
}

void ZV_Param::save(bool force_save)
{
    if (_save_queue == nullptr) {
        return;
    }
    const param_save p{this, force_save};
    param_save oldest;
    // The queue holds pointers, not values, and the writer reads the value after popping. An equal
    // entry still at the head will therefore carry this call's value too. Only the head is
    // compared; repeats further back are queued again.
    if (_save_queue->peek(oldest) && oldest.param == this && oldest.force_save == force_save) {
        return;
    }
    while (!_save_queue->push(p)) {
        // While armed, the main loop does not wait for queue space: the save is given up and
        // counted, and the new value stays in memory only.
        if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
            _dropped_saves++;
            return;
        }
        if (in_writer_thread()) {
            // Waiting here would wait for ourselves.
            save_sync(force_save, true);
            return;
        }
        EXPECT_DELAY_MS(1);
        hal.scheduler->delay_microseconds(500);
    }
}

void ZV_Param::save_io_handler()
{
    if (!writer_marked) {
        // Held from here on. Taking it before setting the flag matters: the other way round,
        // another thread could see the flag, take the free semaphore and believe itself the
        // writer.
        writer_mark.take_blocking();
        writer_marked = true;
    }
    param_save p;
    while (_save_queue != nullptr && _save_queue->pop(p)) {
        p.param->save_sync(p.force_save, true);
    }
    if (hal.scheduler->is_system_initialized()) {
        count_parameters();
    }
}

// Waits about 200 * 10 ms = 2 s at most, and gives no sign of whether the queue emptied in time.
void ZV_Param::flush()
{
    for (uint16_t i = 0; i < 200 && _save_queue != nullptr && !_save_queue->is_empty(); i++) {
        EXPECT_DELAY_MS(10);
        hal.scheduler->delay(10);
    }
}

// True means a stored value was read. Without a record a scalar is set to its default, while a
// vector keeps what it holds, and both return false.
bool ZV_Param::load()
{
    uint32_t group_element = 0;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return false;
    }
    const zv_var_type type = zv_var_type(ginfo != nullptr ? ginfo->type : info->type);
    if (idx != 0 && type != ZV_PARAM_VECTOR3F) {
        return false;
    }
    ZV_Param *whole = reinterpret_cast<ZV_Param *>(reinterpret_cast<uint8_t *>(this) - idx * sizeof(float));
    uint16_t ofs;
    if (!scan(make_header(info->key, type, group_element), &ofs)) {
        if (type <= ZV_PARAM_FLOAT) {
            const uint16_t flags = ginfo != nullptr ? ginfo->flags : info->flags;
            set_value(type, whole, get_default_value(whole, ginfo != nullptr ? ginfo->def : info->def, flags));
        }
        return false;
    }
    param_storage.read_block(whole, uint16_t(ofs + sizeof(uint32_t)), type_size(type));
    return true;
}

// Defaults go in first so that stored records are read over them. False means the area ran out
// with no end marker; the records met before that are loaded all the same.
bool ZV_Param::load_all()
{
    load_embedded_param_defaults();
    if (!_registered_save_handler && _singleton != nullptr) {
        _registered_save_handler = true;
        hal.scheduler->register_io_process(FUNCTOR_BIND(_singleton, &ZV_Param::save_io_handler, void));
    }
    const uint16_t size = param_storage.size();
    uint16_t ofs = area_header_size;
    while (uint32_t(ofs) + sizeof(uint32_t) <= size) {
        const uint32_t h = param_storage.read_uint32(ofs);
        if (is_sentinal(h)) {
            return true;
        }
        void *ptr = find_by_header(h);
        if (ptr != nullptr) {
            param_storage.read_block(ptr, uint16_t(ofs + sizeof(uint32_t)), type_size(header_type(h)));
        }
        ofs = uint16_t(ofs + sizeof(uint32_t) + type_size(header_type(h)));
    }
    return false;
}

bool ZV_Param::configured_in_storage() const
{
    uint32_t group_element = 0;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return false;
    }
    const zv_var_type type = zv_var_type(ginfo != nullptr ? ginfo->type : info->type);
    uint16_t ofs;
    return scan(make_header(info->key, type, group_element), &ofs);
}

// Finds records by address: one with the right key is resolved from the root table and compared
// with the member. The object must therefore already be reachable from _var_info, or nothing
// matches.
void ZV_Param::load_object_group(const uint8_t *object, const GroupInfo *group_info, uint16_t key, uint8_t depth)
{
    const uint16_t size = param_storage.size();
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        if (g.type == ZV_PARAM_GROUP) {
            const GroupInfo *table = group_table(g);
            uint8_t *nested = member_object(g, const_cast<uint8_t *>(object));
            if (depth < GroupNesting::numlevels && table != nullptr && nested != nullptr) {
                load_object_group(nested, table, key, uint8_t(depth + 1));
            }
            continue;
        }
        const uint8_t *target = object + g.offset;
        uint16_t ofs = area_header_size;
        while (uint32_t(ofs) + sizeof(uint32_t) <= size) {
            const uint32_t h = param_storage.read_uint32(ofs);
            if (is_sentinal(h)) {
                break;
            }
            if (header_key(h) == key && find_by_header(h) == target) {
                param_storage.read_block(const_cast<uint8_t *>(target), uint16_t(ofs + sizeof(uint32_t)),
                                         type_size(header_type(h)));
                break;
            }
            ofs = uint16_t(ofs + sizeof(uint32_t) + type_size(header_type(h)));
        }
    }
}

void ZV_Param::load_object_from_eeprom(const void *object_pointer, const GroupInfo *group_info)
{
    uint16_t key;
    if (!find_key_by_pointer(object_pointer, key)) {
        hal.console->printf("ERROR: Unable to find param pointer\n");
        return;
    }
    load_object_group(static_cast<const uint8_t *>(object_pointer), group_info, key, 0);
    load_embedded_param_defaults();
    // Members of an object that was null until now were passed over by earlier walks, so the total
    // can have grown.
    invalidate_count();
}

bool ZV_Param::find_old_parameter(const ConversionInfo *info, ZV_Param *value)
{
    uint16_t ofs;
    if (!scan(make_header(info->old_key, info->type, info->old_group_element), &ofs)) {
        return false;
    }
    param_storage.read_block(value, uint16_t(ofs + sizeof(uint32_t)), type_size(info->type));
    return true;
}

void ZV_Param::convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags)
{
    // Room for the largest value.
    alignas(4) uint8_t old_value[12] = {};
    ZV_Param *old = reinterpret_cast<ZV_Param *>(old_value);
    if (!find_old_parameter(info, old)) {
        return;
    }
    zv_var_type ptype;
    ZV_Param *ap2 = find(info->new_name, &ptype);
    if (ap2 == nullptr) {
        hal.console->printf("Unknown conversion '%s'\n", info->new_name);
        return;
    }
    if (!(flags & CONVERT_FLAG_FORCE) && ap2->configured_in_storage()) {
        return;
    }
    // An unscaled copy of the same type skips the float path, so an int32 of 16777217 stays exact;
    // it is also the only way a vector converts.
    if (ptype == info->type && scaler == 1.0f && flags == 0) {
        const uint8_t size = type_size(ptype);
        if (memcmp(ap2, old_value, size) != 0) {
            memcpy(static_cast<void *>(ap2), old_value, size);
            ap2->save(true);
        }
        return;
    }
    if (ptype != ZV_PARAM_NONE && ptype <= ZV_PARAM_FLOAT && info->type != ZV_PARAM_NONE &&
        info->type <= ZV_PARAM_FLOAT) {
        float v = old->cast_to_float(info->type);
        if (flags & CONVERT_FLAG_REVERSE) {
            // Reverse maps -1 to 1 and everything else to 0, so an old value of 1 becomes 0.
            v = is_equal(v, -1.0f) ? 1.0f : 0.0f;
        }
        if (is_equal(v, ap2->cast_to_float(ptype))) {
            return;
        }
        ap2->set_float(v * scaler, ptype);
        // Forced, so that a result equal to the default still gets a record and
        // configured_in_storage() can stop the conversion next time.
        ap2->save(true);
        return;
    }
    hal.console->printf("Bad conversion type '%s'\n", info->new_name);
}

// For a parameter that kept its key and element but changed type. The old record is found by its
// former type and stays in storage; true means a value was converted and its save requested.
bool ZV_Param::_convert_parameter_width(zv_var_type previous_type, float scaler, bool bitwise)
{
    if (configured_in_storage()) {
        return false;
    }
    uint32_t group_element = 0;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return false;
    }
    uint16_t ofs;
    if (!scan(make_header(info->key, previous_type, group_element), &ofs)) {
        return false;
    }
    alignas(4) uint8_t old_value[12] = {};
    param_storage.read_block(old_value, uint16_t(ofs + sizeof(uint32_t)), type_size(previous_type));
    const zv_var_type type = zv_var_type(ginfo != nullptr ? ginfo->type : info->type);
    const bool int_old = previous_type >= ZV_PARAM_INT8 && previous_type <= ZV_PARAM_INT32;
    const bool int_new = type >= ZV_PARAM_INT8 && type <= ZV_PARAM_INT32;
    if (bitwise && int_old && int_new) {
        uint32_t u = 0;
        // Zero-extends, which keeps bit patterns: an int8 of -1 is 0xFF and becomes 255 in an
        // int16, where the other path with a scaler of 1 gives -1. Copying the low bytes first
        // depends on little-endian order.
        memcpy(&u, old_value, type_size(previous_type));
        memcpy(static_cast<void *>(this), &u, type_size(type));
    } else {
        set_value(type, this, reinterpret_cast<ZV_Param *>(old_value)->cast_to_float(previous_type) * scaler);
    }
    save(true);
    return true;
}
