/*
 * Maps parameters between name, list position, table entry and memory address, and moves their
 * values to and from float. A parameter is identified by its address: a search walks the root
 * table and its nested group tables until a computed member address equals this. The constructor
 * must run first, because it publishes the table and its length in static members. Names are
 * joined from root name, group prefixes and leaf, and are resolved by stripping the same prefixes.
 * Setting by name goes through lookup, conversion and the typed setter; notifying goes from
 * address to name to handler.
 */
#include "core/param/ZV_Param.h"

#include <string.h>
#include <strings.h>

#include <new>

#include "core/common/ObjectBuffer.h"
#include "core/hal/ZV_HAL.h"

ZV_Param *ZV_Param::_singleton;
const ZV_Param::Info *ZV_Param::_var_info;
// Zero until the constructor has run, so an earlier lookup visits no entries and finds nothing.
uint16_t ZV_Param::_num_vars;
uint16_t ZV_Param::_kind_flags;
bool ZV_Param::_hide_disabled_groups = true;
ZV_Param::SendParameterFn ZV_Param::_send_handler;

namespace {

// Group elements are six bits per level, three levels deep.
constexpr uint8_t group_level_shift = 6;
// Levels use shifts 0, 6 and 12; a group inside the third level would need shift 18 and is
// refused.
constexpr uint8_t group_bits = 18;

// Length of a text that may lack its terminator within max characters.
size_t bounded_length(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0) {
        n++;
    }
    return n;
}

// Names may fill the whole field without a terminator, so reading stops at the maximum size.
size_t name_length(const char *name)
{
    return bounded_length(name, ZV_MAX_NAME_SIZE);
}

// name (len characters, not necessarily terminated) is the whole of ref.
bool same_name(const char *name, size_t len, const char *ref)
{
    return strlen(ref) == len && strncasecmp(name, ref, len) == 0;
}

// Appends as much of s as fits and cuts the rest silently, keeping one character for the
// terminator. A buffer already full without a terminator is left untouched.
void append(char *buffer, size_t size, const char *s)
{
    size_t len = bounded_length(buffer, size);
    while (*s != 0 && len + 1 < size) {
        buffer[len++] = *s++;
    }
    if (len < size) {
        buffer[len] = 0;
    }
}

// Converts toward zero after limiting to the range of T: 300 becomes 127 for int8_t, -3.7 becomes
// -3 and NaN becomes 0. The limits are tested before the cast because converting an out-of-range
// float to an integer is undefined.
template <typename T>
T clamp_truncate(float v, float lo, float hi)
{
    if (isnan(v)) {
        return 0;
    }
    if (v <= lo) {
        return T(lo);
    }
    if (v >= hi) {
        // The largest int32 is not a float: stop just below 2^31.
        return hi >= 2147483647.0f ? T(2147483647) : T(hi);
    }
    return T(v);
}

} // namespace

// Registers the single instance and its table. The table must end with an entry of type
// ZV_PARAM_NONE, since its length is found by walking to that entry.
ZV_Param::ZV_Param(const Info *info)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_Param must be singleton");
    }
    _singleton = this;
    _var_info = info;
    for (_num_vars = 0; info[_num_vars].type != ZV_PARAM_NONE; _num_vars++) {
    }
    _parameter_count = 0;
    _count_marker = 0;
    _count_marker_done = 0;
    _storage_full = false;
    _registered_save_handler = false;
    _dropped_saves = 0;
    // The nothrow form leaves a null queue when memory runs out, so users of the queue have to
    // test it.
    _save_queue = new (std::nothrow) ObjectBuffer_TS<param_save>(save_queue_length);
}

// Only the registered instance releases the shared state; destroying any other object leaves the
// table and the lists in place.
ZV_Param::~ZV_Param()
{
    if (this == _singleton) {
        _singleton = nullptr;
        _var_info = nullptr;
        _num_vars = 0;
        delete _save_queue;
        _save_queue = nullptr;
        delete[] _overrides;
        _overrides = nullptr;
        _num_overrides = 0;
        _num_read_only = 0;
        while (_runtime_defaults != nullptr) {
            // The link is read before its node is deleted.
            RuntimeDefault *next = _runtime_defaults->next;
            delete _runtime_defaults;
            _runtime_defaults = next;
        }
    }
}

// The hidden flag wins over everything else. An entry without kind bits is listed for every kind;
// otherwise it must share at least one bit with _kind_flags.
bool ZV_Param::listed(uint16_t flags)
{
    if (flags & ZV_PARAM_FLAG_HIDDEN) {
        return false;
    }
    const uint16_t kinds = flags >> ZV_PARAM_KIND_SHIFT;
    return kinds == 0 || (kinds & _kind_flags) != 0;
}

// For a pointer entry, info.ptr is the address of a pointer variable. It is read on each call, so
// an object allocated later is picked up, and the result is null until then.
uint8_t *ZV_Param::root_object(const Info &info)
{
    if (info.flags & ZV_PARAM_FLAG_POINTER) {
        return *static_cast<uint8_t *const *>(info.ptr);
    }
    return static_cast<uint8_t *>(const_cast<void *>(info.ptr));
}

// The table itself may be reached through a variable as well, so that it can be chosen at run
// time. Callers must accept null from either branch.
const ZV_Param::GroupInfo *ZV_Param::root_table(const Info &info)
{
    if (info.flags & ZV_PARAM_FLAG_INFO_POINTER) {
        return info.def.group_info_ptr == nullptr ? nullptr : *info.def.group_info_ptr;
    }
    return info.def.group_info;
}

const ZV_Param::GroupInfo *ZV_Param::group_table(const GroupInfo &g)
{
    if (g.flags & ZV_PARAM_FLAG_INFO_POINTER) {
        return g.def.group_info_ptr == nullptr ? nullptr : *g.def.group_info_ptr;
    }
    return g.def.group_info;
}

// Same indirection as for roots, but the pointer variable sits inside the enclosing object at the
// given offset.
uint8_t *ZV_Param::member_object(const GroupInfo &g, uint8_t *base)
{
    if (g.flags & ZV_PARAM_FLAG_POINTER) {
        return *reinterpret_cast<uint8_t **>(base + g.offset);
    }
    return base + g.offset;
}

// Packs the path to an element into one number, outer levels in the lower bits. Index 5 at shift 6
// under base 3 gives 5 * 64 + 3 = 323.
uint32_t ZV_Param::group_id(const GroupInfo *grpinfo, uint32_t base, uint8_t i, uint8_t shift)
{
    uint32_t idx = grpinfo[i].idx;
    if (idx == 0 && shift != 0 && !(grpinfo[i].flags & ZV_PARAM_FLAG_NO_SHIFT)) {
        // Element 0 of a nested table would collide with its parent's own element.
        idx = 63;
    }
    return (idx << shift) + base;
}

// Tells whether this lies at the entry's address, comparing addresses without reading the value.
// For a vector it also accepts the second and third float.
bool ZV_Param::matches(const void *ptr, zv_var_type type, uint8_t *idx) const
{
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    const uint8_t *self = reinterpret_cast<const uint8_t *>(this);
    if (self == p) {
        *idx = 0;
        return true;
    }
    // A match 8 bytes in gives idx 2. The first float shares its address with the vector, so idx 0
    // stands for both.
    if (type == ZV_PARAM_VECTOR3F && (self == p + sizeof(float) || self == p + 2 * sizeof(float))) {
        *idx = uint8_t((self - p) / sizeof(float));
        return true;
    }
    return false;
}

// Depth-first search for the member located at this. On success nesting holds the enclosing groups
// from outermost to innermost, which is the order the name is later built in.
bool ZV_Param::find_var_info_group(const GroupInfo *group_info, uint32_t group_base, uint8_t group_shift,
                                   uint8_t *base, uint32_t *group_element, const GroupInfo *&group_ret,
                                   GroupNesting &nesting, uint8_t *idx) const
{
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        const zv_var_type type = zv_var_type(g.type);
        if (type == ZV_PARAM_GROUP) {
            // Both limits matter: the shift must stay within the element bits, and
            // nesting.group_ret has room for numlevels entries only.
            if (group_shift + group_level_shift >= group_bits || nesting.level >= GroupNesting::numlevels) {
                continue;
            }
            const GroupInfo *table = group_table(g);
            uint8_t *object = member_object(g, base);
            if (table == nullptr || object == nullptr) {
                continue;
            }
            // Pushed before descending and popped again after a failed branch, so groups that did
            // not lead to the match leave no prefix behind.
            nesting.group_ret[nesting.level++] = &g;
            if (find_var_info_group(table, group_id(group_info, group_base, i, group_shift),
                                    uint8_t(group_shift + group_level_shift), object, group_element, group_ret,
                                    nesting, idx)) {
                return true;
            }
            nesting.level--;
        } else if (matches(base + g.offset, type, idx)) {
            *group_element = group_id(group_info, group_base, i, group_shift);
            group_ret = &g;
            return true;
        }
    }
    return false;
}

// Tries the root entries in table order and returns the first that contains this. It costs a walk
// over the whole table for an unregistered object.
const ZV_Param::Info *ZV_Param::find_var_info(uint32_t *group_element, const GroupInfo *&group_ret,
                                              GroupNesting &nesting, uint8_t *idx) const
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        ParamToken token{};
        token.key = i;
        const Info *info = find_var_info_token(token, group_element, group_ret, nesting, idx);
        if (info != nullptr) {
            return info;
        }
    }
    return nullptr;
}

// Restricts the search to one root entry. token.key is the position in the table here, not the key
// stored in the entry. The outputs except group_element are reset first, so they are defined even
// when nothing is found.
const ZV_Param::Info *ZV_Param::find_var_info_token(const ParamToken &token, uint32_t *group_element,
                                                    const GroupInfo *&group_ret, GroupNesting &nesting,
                                                    uint8_t *idx) const
{
    group_ret = nullptr;
    nesting.level = 0;
    *idx = 0;
    if (token.key >= _num_vars) {
        return nullptr;
    }
    const Info &info = _var_info[token.key];
    const zv_var_type type = zv_var_type(info.type);
    if (type == ZV_PARAM_GROUP) {
        uint8_t *base = root_object(info);
        const GroupInfo *table = root_table(info);
        if (base == nullptr || table == nullptr) {
            return nullptr;
        }
        return find_var_info_group(table, 0, 0, base, group_element, group_ret, nesting, idx) ? &info : nullptr;
    }
    if (matches(info.ptr, type, idx)) {
        *group_element = 0;
        return &info;
    }
    return nullptr;
}

// Builds the full name, for instance A_ + B_ + GAIN to A_B_GAIN, truncated to the buffer. The type
// of the leaf decides about the vector suffix.
void ZV_Param::copy_name_info(const Info *info, const GroupInfo *ginfo, const GroupNesting &nesting, uint8_t idx,
                              char *buffer, size_t size, bool force_scalar) const
{
    if (size == 0) {
        return;
    }
    buffer[0] = 0;
    append(buffer, size, info->name);
    zv_var_type type = zv_var_type(info->type);
    if (ginfo != nullptr) {
        for (uint8_t i = 0; i < nesting.level; i++) {
            append(buffer, size, nesting.group_ret[i]->name);
        }
        append(buffer, size, ginfo->name);
        type = zv_var_type(ginfo->type);
    }
    // Without force_scalar, idx 0 means the whole vector and gets the plain name; idx 1 and 2 can
    // only be single floats and always get a suffix.
    if (type == ZV_PARAM_VECTOR3F && (force_scalar || idx != 0)) {
        const size_t len = bounded_length(buffer, size);
        // The suffix is written whole or not at all. With exactly two characters left it fills the
        // buffer and no terminator follows, so the text has to be read with a bound.
        if (size - len >= 2) {
            buffer[len] = '_';
            buffer[len + 1] = char('X' + idx);
            if (size - len >= 3) {
                buffer[len + 2] = 0;
            }
        }
    }
}

// The token must belong to this object; if the address is not found under its root entry, the name
// comes back empty.
void ZV_Param::copy_name_token(const ParamToken &token, char *buffer, size_t size, bool force_scalar) const
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info_token(token, &group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        if (size > 0) {
            buffer[0] = 0;
        }
        return;
    }
    copy_name_info(info, ginfo, nesting, idx, buffer, size, force_scalar);
}

// Resolves the rest of a name after the outer prefixes have been stripped. A group consumes its
// own prefix and passes the remainder down; a leaf must match the remainder completely.
ZV_Param *ZV_Param::find_group(const char *name, size_t len, const GroupInfo *group_info, uint8_t *base,
                               uint8_t depth, zv_var_type *ptype, uint16_t *flags)
{
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        const zv_var_type type = zv_var_type(g.type);
        if (type == ZV_PARAM_GROUP) {
            const size_t plen = strlen(g.name);
            if (depth >= GroupNesting::numlevels || plen > len || strncasecmp(name, g.name, plen) != 0) {
                continue;
            }
            const GroupInfo *table = group_table(g);
            uint8_t *object = member_object(g, base);
            if (table == nullptr || object == nullptr) {
                continue;
            }
            // A failed descent does not end the search, because a later sibling may begin with the
            // same characters.
            ZV_Param *ap = find_group(name + plen, len - plen, table, object, uint8_t(depth + 1), ptype, flags);
            if (ap != nullptr) {
                return ap;
            }
        } else if (same_name(name, len, g.name)) {
            *ptype = type;
            if (flags != nullptr) {
                *flags = g.flags;
            }
            return reinterpret_cast<ZV_Param *>(base + g.offset);
        } else if (type == ZV_PARAM_VECTOR3F) {
            // NAME_X, NAME_Y, NAME_Z name one float of the vector.
            const size_t mlen = strlen(g.name);
            // The length test comes first, which keeps the two suffix characters inside the name.
            // The plain vector name was already taken by the branch above and yields the whole
            // vector.
            if (len == mlen + 2 && strncmp(name, g.name, mlen) == 0 && name[mlen] == '_' && name[mlen + 1] >= 'X' &&
                name[mlen + 1] <= 'Z') {
                *ptype = ZV_PARAM_FLOAT;
                if (flags != nullptr) {
                    *flags = g.flags;
                }
                return reinterpret_cast<ZV_Param *>(base + g.offset + sizeof(float) * uint8_t(name[mlen + 1] - 'X'));
            }
        }
    }
    return nullptr;
}

// Looks a name up directly in the tables, without enumerating parameters. Root prefixes of groups
// are compared with case, complete names without. ptype is written on success only, and flags only
// for group members, so a caller should preset what it reads.
ZV_Param *ZV_Param::find(const char *name, zv_var_type *ptype, uint16_t *flags)
{
    const size_t len = name_length(name);
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        const zv_var_type type = zv_var_type(info.type);
        if (type == ZV_PARAM_GROUP) {
            const size_t plen = name_length(info.name);
            if (plen > len || strncmp(name, info.name, plen) != 0) {
                continue;
            }
            uint8_t *base = root_object(info);
            const GroupInfo *table = root_table(info);
            if (base == nullptr || table == nullptr) {
                continue;
            }
            ZV_Param *ap = find_group(name + plen, len - plen, table, base, 0, ptype, flags);
            if (ap != nullptr) {
                return ap;
            }
        } else if (same_name(name, len, info.name)) {
            *ptype = type;
            return static_cast<ZV_Param *>(const_cast<void *>(info.ptr));
        }
    }
    return nullptr;
}

// Finds a parameter by walking the enumeration and comparing generated names. This is slower than
// find(), but it leaves token at the match, so the caller can continue from there with
// next_scalar().
ZV_Param *ZV_Param::find_by_name(const char *name, zv_var_type *ptype, ParamToken *token)
{
    ZV_Param *ap;
    for (ap = first(token, ptype); ap != nullptr; ap = next_scalar(token, ptype)) {
        // A name that sorts before a root name cannot begin with it.
        if (strncasecmp(name, _var_info[token->key].name, ZV_MAX_NAME_SIZE) < 0) {
            continue;
        }
        char buf[ZV_MAX_NAME_SIZE + 1];
        // The name is generated only for entries that pass the cheap root comparison, since
        // generating it searches the root's tables.
        ap->copy_name_token(*token, buf, sizeof(buf));
        if (strncasecmp(name, buf, ZV_MAX_NAME_SIZE) == 0) {
            break;
        }
    }
    return ap;
}

// Positions count from 0 in enumeration order. Each call restarts at the first parameter, so its
// cost grows with idx, and an index past the end gives null.
ZV_Param *ZV_Param::find_by_index(uint16_t idx, zv_var_type *ptype, ParamToken *token)
{
    ZV_Param *ap = first(token, ptype);
    for (uint16_t i = 0; i < idx && ap != nullptr; i++) {
        ap = next_scalar(token, ptype);
    }
    return ap;
}

// Looks for a nested group object, not for a single parameter: leaves are skipped.
bool ZV_Param::find_key_in_group(const void *ptr, const GroupInfo *group_info, uint8_t *base, uint8_t depth)
{
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        if (g.type != ZV_PARAM_GROUP || depth >= GroupNesting::numlevels) {
            continue;
        }
        uint8_t *object = member_object(g, base);
        const GroupInfo *table = group_table(g);
        if (object == nullptr) {
            continue;
        }
        // The address is compared before the table is used, so an object whose table is null can
        // still be found.
        if (object == ptr || (table != nullptr && find_key_in_group(ptr, table, object, uint8_t(depth + 1)))) {
            return true;
        }
    }
    return false;
}

// Returns the key of the root entry that contains the object, even when the object is nested
// deeper. key stays unchanged on failure.
bool ZV_Param::find_key_by_pointer(const void *ptr, uint16_t &key)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.type != ZV_PARAM_GROUP) {
            continue;
        }
        uint8_t *base = root_object(info);
        const GroupInfo *table = root_table(info);
        if (base == nullptr) {
            continue;
        }
        if (base == ptr || (table != nullptr && find_key_in_group(ptr, table, base, 0))) {
            key = info.key;
            return true;
        }
    }
    return false;
}

// Compares the table's own pointer without following it. For a pointer entry, ptr must therefore
// be the address of the pointer variable rather than of the object.
bool ZV_Param::find_top_level_key_by_pointer(const void *ptr, uint16_t &key)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        if (_var_info[i].type == ZV_PARAM_GROUP && _var_info[i].ptr == ptr) {
            key = _var_info[i].key;
            return true;
        }
    }
    return false;
}

bool ZV_Param::get(const char *name, float &value)
{
    zv_var_type type;
    ZV_Param *ap = find(name, &type);
    // Relies on the order of the type values: those after ZV_PARAM_NONE up to ZV_PARAM_FLOAT are
    // single numbers, so vectors and groups are refused.
    if (ap == nullptr || type == ZV_PARAM_NONE || type > ZV_PARAM_FLOAT) {
        return false;
    }
    value = ap->cast_to_float(type);
    return true;
}

namespace {

// Hands a float to a typed parameter, converted to its type (integers clamped, then
// truncated), through op(typed_param, converted_value). False for a type that holds no value.
template <typename Op>
bool apply_float(zv_var_type type, void *ptr, float value, Op op)
{
    switch (type) {
    case ZV_PARAM_INT8:
        op(*static_cast<ZV_Int8 *>(ptr), clamp_truncate<int8_t>(value, -128.0f, 127.0f));
        return true;
    case ZV_PARAM_INT16:
        op(*static_cast<ZV_Int16 *>(ptr), clamp_truncate<int16_t>(value, -32768.0f, 32767.0f));
        return true;
    case ZV_PARAM_INT32:
        op(*static_cast<ZV_Int32 *>(ptr), clamp_truncate<int32_t>(value, -2147483648.0f, 2147483647.0f));
        return true;
    case ZV_PARAM_FLOAT:
        op(*static_cast<ZV_Float *>(ptr), value);
        return true;
    default:
        return false;
    }
}

} // namespace

// True means the name was found and its type holds a number; the outcome of the save itself is not
// reported.
bool ZV_Param::set_and_save_by_name(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *ap = find(name, &type);
    return ap != nullptr && apply_float(type, ap, value, [](auto &p, auto v) { p.set_and_save(v); });
}

// Takes the same path as the saving setter, but changes the default through set_default().
bool ZV_Param::set_default_by_name(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *ap = find(name, &type);
    return ap != nullptr && apply_float(type, ap, value, [](auto &p, auto v) { p.set_default(v); });
}

// Checks one group table and, recursively, those below it. prefix_length carries the characters
// already used by the enclosing names, so the limit applies to the complete name.
bool ZV_Param::check_group_info(const GroupInfo *group_info, uint8_t group_shift, size_t prefix_length)
{
    // One bit per index, 0 to 63, shows which have been used; this is why larger indexes must be
    // rejected before the shift.
    uint64_t used = 0;
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        uint8_t idx = g.idx;
        if (idx >= 64) {
            return false;
        }
        // Follows the renumbering in group_id(): a nested table that uses both 0 and 63 would
        // produce the same element twice.
        if (idx == 0 && group_shift != 0) {
            idx = 63;
        }
        if (used & (uint64_t(1) << idx)) {
            return false;
        }
        used |= uint64_t(1) << idx;
        const zv_var_type type = zv_var_type(g.type);
        const size_t length = prefix_length + strlen(g.name);
        if (type == ZV_PARAM_GROUP) {
            if (group_shift + group_level_shift >= group_bits) {
                return false;
            }
            const GroupInfo *table = group_table(g);
            if (table != nullptr && !check_group_info(table, uint8_t(group_shift + group_level_shift), length)) {
                return false;
            }
            continue;
        }
        // A vector is listed as NAME_X, NAME_Y and NAME_Z, which must fit as well.
        const size_t listed_length = type == ZV_PARAM_VECTOR3F ? length + 2 : length;
        // A size of zero marks a type that cannot be stored as a value.
        if (type_size(type) == 0 || listed_length > ZV_MAX_NAME_SIZE) {
            return false;
        }
    }
    return true;
}

// Verifies the rules the lookups and the stored keys depend on: unique keys up to 511, names
// within the limit and sound group tables. An empty table fails, as does one whose first entry is
// a group.
bool ZV_Param::var_info_valid()
{
    if (_num_vars == 0 || _var_info[0].type == ZV_PARAM_GROUP) {
        return false;
    }
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        const zv_var_type type = zv_var_type(info.type);
        for (uint16_t j = 0; j < i; j++) {
            if (_var_info[j].key == info.key) {
                return false;
            }
        }
        if (info.key > 511) {
            return false;
        }
        if (type == ZV_PARAM_GROUP) {
            const GroupInfo *table = root_table(info);
            if (table != nullptr && !check_group_info(table, 0, strlen(info.name))) {
                return false;
            }
            continue;
        }
        const size_t listed_length = strlen(info.name) + (type == ZV_PARAM_VECTOR3F ? 2 : 0);
        // The pointer flag is accepted on groups only, because the lookups use info.ptr of a plain
        // entry directly as the address of its value.
        if (type_size(type) == 0 || (info.flags & ZV_PARAM_FLAG_POINTER) || listed_length > ZV_MAX_NAME_SIZE) {
            return false;
        }
    }
    return true;
}

// Needs the table set by the constructor; called before that, it panics because the count is still
// zero.
void ZV_Param::check_var_info()
{
    if (!var_info_valid()) {
        ZV_HAL::panic("Bad parameter table");
    }
}

// The result is dropped on purpose of the signature: a type without a single number leaves the
// object unchanged.
void ZV_Param::set_value(zv_var_type type, void *ptr, float value)
{
    apply_float(type, ptr, value, [](auto &p, auto v) { p.set(v); });
}

// Stores a received float in a parameter of any scalar type. Infinities and NaN are ignored, so
// the old value survives. The small offset for integers only absorbs representation error and does
// not round: 2.5 becomes 2.51 and is stored as 2.
void ZV_Param::set_float(float value, zv_var_type type)
{
    if (isnan(value) || isinf(value)) {
        return;
    }
    if (type == ZV_PARAM_INT8 || type == ZV_PARAM_INT16 || type == ZV_PARAM_INT32) {
        // 2.995 sent as a float must still store 3.
        value += value > 0.0f ? 0.01f : (value < 0.0f ? -0.01f : 0.0f);
    }
    set_value(type, this, value);
}

// type must be the object's real type, since the cast is not checked. Types that are not a single
// number give NaN.
float ZV_Param::cast_to_float(zv_var_type type) const
{
    switch (type) {
    case ZV_PARAM_INT8:
        return static_cast<const ZV_Int8 *>(this)->cast_to_float();
    case ZV_PARAM_INT16:
        return static_cast<const ZV_Int16 *>(this)->cast_to_float();
    case ZV_PARAM_INT32:
        return static_cast<const ZV_Int32 *>(this)->cast_to_float();
    case ZV_PARAM_FLOAT:
        return static_cast<const ZV_Float *>(this)->cast_to_float();
    default: {
        const uint32_t nan_bits = 0x7FC00000;
        float nan;
        // Copying the bits avoids reading an integer through a float pointer, which the aliasing
        // rules forbid.
        memcpy(&nan, &nan_bits, sizeof(nan));
        return nan;
    }
    }
}

// Reports a value to the handler, splitting a vector into floats. this must be the start of the
// vector even when idx selects a later float, and a vector's name must already end in its axis
// letter.
void ZV_Param::send_parameter(const char *name, zv_var_type type, uint8_t idx) const
{
    if (_send_handler == nullptr || type > ZV_PARAM_VECTOR3F) {
        return;
    }
    if (type == ZV_PARAM_VECTOR3F && idx != 0) {
        // One float of the vector, named with its own suffix.
        const ZV_Param *element = reinterpret_cast<const ZV_Param *>(reinterpret_cast<const uint8_t *>(this) +
                                                                     idx * sizeof(float));
        _send_handler(name, ZV_PARAM_FLOAT, element->cast_to_float(ZV_PARAM_FLOAT));
        return;
    }
    if (type != ZV_PARAM_VECTOR3F) {
        _send_handler(name, type, cast_to_float(type));
        return;
    }
    const Vector3f &v = static_cast<const ZV_Vector3f *>(this)->get();
    char vname[ZV_MAX_NAME_SIZE + 1];
    strncpy(vname, name, ZV_MAX_NAME_SIZE);
    vname[ZV_MAX_NAME_SIZE] = 0;
    const size_t len = strlen(vname);
    // Without this test, len - 1 would wrap around for an empty name.
    if (len == 0) {
        return;
    }
    const float values[3] = {v.x, v.y, v.z};
    for (uint8_t i = 0; i < 3; i++) {
        // Replaces the last letter in place, so POS_X is sent as POS_X, POS_Y and POS_Z.
        vname[len - 1] = char('X' + i);
        _send_handler(vname, ZV_PARAM_FLOAT, values[i]);
    }
}

// Identifies this parameter by its address and sends its current value. An object that is in no
// table is silently ignored.
void ZV_Param::notify() const
{
    uint32_t group_element;
    const GroupInfo *ginfo;
    GroupNesting nesting;
    uint8_t idx;
    const Info *info = find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return;
    }
    char name[ZV_MAX_NAME_SIZE + 1];
    // The suffix is forced because send_parameter() overwrites the last character for a whole
    // vector; without it, a letter of the name would be lost.
    copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), true);
    const zv_var_type type = zv_var_type(ginfo != nullptr ? ginfo->type : info->type);
    // Steps back to the start of the vector, as send_parameter() adds idx again: for idx 2 it goes
    // back 8 bytes. For other types idx is 0 and nothing moves.
    const ZV_Param *whole =
        reinterpret_cast<const ZV_Param *>(reinterpret_cast<const uint8_t *>(this) - idx * sizeof(float));
    whole->send_parameter(name, type, idx);
}
