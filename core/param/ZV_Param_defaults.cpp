/*
 * Works out the default value of a parameter and writes defaults into the objects that hold them.
 * The embedded block is text, parsed into an override table; an override outranks a default added
 * at run time, which outranks the one in the parameter table. The block is parsed twice, first to
 * count the usable lines, then to fill a table of that size and apply the values. Setting up an
 * object uses overrides and table defaults only, while iteration also reports run-time defaults.
 * Overrides and run-time defaults are shared static lists, searched by parameter address.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"

// Where defaults come from: the tables, the embedded defaults block and run-time defaults.

namespace {

// A tool finds this block in the firmware image by its marker and fills it after the build.
__attribute__((used)) const ZV_Param::DefaultsBlock param_defaults_data = {
    "PARMDEF", {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B}, 1024, 0, {}};

constexpr size_t max_line_length = 99;

} // namespace

const ZV_Param::DefaultsBlock *ZV_Param::_defaults_block = &param_defaults_data;
ZV_Param::Override *ZV_Param::_overrides;
uint16_t ZV_Param::_num_overrides;
uint16_t ZV_Param::_num_read_only;
ZV_Param::RuntimeDefault *ZV_Param::_runtime_defaults;

void ZV_Param::set_defaults_block(const DefaultsBlock *block)
{
    // Only the pointer is kept, so the block must outlive its use; it takes effect when the
    // defaults are next loaded. Null goes back to the built-in block.
    _defaults_block = block != nullptr ? block : &param_defaults_data;
}

const ZV_Param::Override *ZV_Param::find_override(const ZV_Param *vp)
{
    for (uint16_t i = 0; i < _num_overrides; i++) {
        if (_overrides[i].param == vp) {
            return &_overrides[i];
        }
    }
    return nullptr;
}

float ZV_Param::table_default(const void *ptr, const ParamDefault &def, uint16_t flags)
{
    if (flags & ZV_PARAM_FLAG_DEFAULT_POINTER) {
        float v;
        // The stored distance is the parameter's offset minus that of its default: with offsets 12
        // and 4 it is 8, and stepping back 8 bytes lands on the float at 4. That float must hold
        // its value before this runs.
        memcpy(&v, static_cast<const uint8_t *>(ptr) - def.def_value_offset, sizeof(v));
        return v;
    }
    return def.def_value;
}

float ZV_Param::get_default_value(const ZV_Param *vp, const ParamDefault &def, uint16_t flags)
{
    const Override *o = find_override(vp);
    return o != nullptr ? o->value : table_default(vp, def, flags);
}

float ZV_Param::iteration_default(const ZV_Param *vp, const ParamDefault &def, uint16_t flags)
{
    const Override *o = find_override(vp);
    if (o != nullptr) {
        return o->value;
    }
    for (const RuntimeDefault *d = _runtime_defaults; d != nullptr; d = d->next) {
        if (d->param == vp) {
            return d->value;
        }
    }
    return table_default(vp, def, flags);
}

void ZV_Param::add_default(ZV_Param *ap, float value)
{
    // An override would hide the new value in iteration_default, so no node is made for it.
    if (find_override(ap) != nullptr) {
        return;
    }
    for (RuntimeDefault *d = _runtime_defaults; d != nullptr; d = d->next) {
        if (d->param == ap) {
            d->value = value;
            return;
        }
    }
    // If the allocation fails, the list is unchanged and iteration goes on reporting the table
    // default.
    RuntimeDefault *d = new (std::nothrow) RuntimeDefault{ap, value, _runtime_defaults};
    if (d != nullptr) {
        _runtime_defaults = d;
    }
}

bool ZV_Param::configured() const
{
    // An embedded default counts as configured, so set_default leaves the value alone even when
    // nothing is stored.
    return find_override(this) != nullptr || configured_in_storage();
}

bool ZV_Param::is_read_only() const
{
    if (_num_read_only == 0) {
        return false;
    }
    const Override *o = find_override(this);
    return o != nullptr && o->read_only;
}

namespace {

// Splits off the next token; separators are any of ", =\t\r\n".
char *next_token(char *&p)
{
    static const char delims[] = ", =\t\r\n";
    // A run of separators counts as one, so "A = 1" yields "A" and "1". Having \r among them drops
    // the carriage return of a CRLF line.
    while (*p != 0 && strchr(delims, *p) != nullptr) {
        p++;
    }
    if (*p == 0) {
        return nullptr;
    }
    char *start = p;
    while (*p != 0 && strchr(delims, *p) == nullptr) {
        p++;
    }
    // At the end of the line p stays on the terminator, so the next call returns null.
    if (*p != 0) {
        *p++ = 0;
    }
    return start;
}

} // namespace

bool ZV_Param::parse_param_line(char *line, char **vname, float &value, bool &read_only)
{
    if (line[0] == '#') {
        return false;
    }
    char *p = line;
    char *name = next_token(p);
    if (name == nullptr || strlen(name) > ZV_MAX_NAME_SIZE) {
        return false;
    }
    const char *value_s = next_token(p);
    if (value_s == nullptr) {
        return false;
    }
    value = strtof(value_s, nullptr);
    *vname = name;
    const char *flag = next_token(p);
    read_only = flag != nullptr && strcmp(flag, "@READONLY") == 0;
    return true;
}

// A null table means count only. Both passes must accept the same lines, because the first count
// sizes the array for the second.
uint16_t ZV_Param::parse_defaults(Override *table)
{
    const DefaultsBlock *block = _defaults_block;
    uint16_t length = block->length;
    // The length field is outside data as far as the firmware is concerned.
    if (length > sizeof(block->data)) {
        length = sizeof(block->data);
    }
    uint16_t count = 0;
    uint16_t pos = 0;
    while (pos < length) {
        char line[max_line_length + 1];
        size_t n = 0;
        while (pos < length && block->data[pos] != '\n') {
            // Characters past the limit are dropped but still consumed, so the tail of a long line
            // is not taken for a new line.
            if (n < max_line_length) {
                line[n++] = block->data[pos];
            }
            pos++;
        }
        pos++; // past the newline
        line[n] = 0;
        char *name;
        float value;
        bool read_only;
        if (!parse_param_line(line, &name, value, read_only)) {
            continue;
        }
        zv_var_type type;
        ZV_Param *vp = find(name, &type);
        // An override holds one float, so vectors and groups are skipped.
        if (vp == nullptr || type == ZV_PARAM_NONE || type > ZV_PARAM_FLOAT) {
            continue;
        }
        if (table != nullptr) {
            table[count] = Override{vp, value, read_only};
            if (read_only) {
                _num_read_only++;
            }
            // A stored value wins over the embedded default, but the override is recorded either
            // way and is reported as the default.
            if (!vp->configured_in_storage()) {
                vp->set_float(value, type);
            }
        }
        count++;
    }
    return count;
}

void ZV_Param::load_embedded_param_defaults()
{
    if (_defaults_block->length == 0) {
        return;
    }
    // The counts are cleared with the array so that lookups during parsing don't touch freed
    // entries, and because parse_defaults only adds to _num_read_only.
    delete[] _overrides;
    _overrides = nullptr;
    _num_overrides = 0;
    _num_read_only = 0;
    const uint16_t count = parse_defaults(nullptr);
    if (count == 0) {
        return;
    }
    Override *table = new (std::nothrow) Override[count];
    if (table == nullptr) {
        ZV_HAL::panic("ZV_Param: Failed to allocate overrides");
    }
    // The table is filled and applied in one pass; it is published once complete.
    const uint16_t filled = parse_defaults(table);
    _overrides = table;
    _num_overrides = filled;
}

// Covers the members listed directly in this table; nested groups are left untouched.
void ZV_Param::setup_object_defaults(const void *object_pointer, const GroupInfo *group_info)
{
    uint8_t *base = static_cast<uint8_t *>(const_cast<void *>(object_pointer));
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        const zv_var_type type = zv_var_type(g.type);
        ZV_Param *ap = reinterpret_cast<ZV_Param *>(base + g.offset);
        if (type <= ZV_PARAM_FLOAT) {
            set_value(type, ap, get_default_value(ap, g.def, g.flags));
        } else if (type == ZV_PARAM_VECTOR3F) {
            // One default serves all three components.
            const float v = get_default_value(ap, g.def, g.flags);
            static_cast<ZV_Vector3f *>(ap)->set(Vector3f(v, v, v));
        }
    }
}

void ZV_Param::setup_sketch_defaults()
{
    setup();
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        const zv_var_type type = zv_var_type(info.type);
        // Root groups and vectors are passed over here.
        if (type >= ZV_PARAM_INT8 && type <= ZV_PARAM_FLOAT) {
            ZV_Param *ap = static_cast<ZV_Param *>(const_cast<void *>(info.ptr));
            set_value(type, ap, get_default_value(ap, info.def, info.flags));
        }
    }
}
