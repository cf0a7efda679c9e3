/*
 * Walks the parameter tables one step at a time and counts what the walk yields. first() resets
 * the caller's ParamToken and next() resumes from it, so the token is the whole state of a walk;
 * next_group() recurses through nested tables on its behalf. next_scalar() narrows that walk to
 * single values, and count_parameters() runs it to the end, caching the total until
 * invalidate_count() moves a marker on.
 */
#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"

// Iteration: the one order the parameter protocol, the pack file and the log follow.

uint16_t ZV_Param::_parameter_count;
uint16_t ZV_Param::_count_marker;
// Marker value the cached count was taken at; the cache holds only while it equals _count_marker.
uint16_t ZV_Param::_count_marker_done;

namespace {
HAL_Semaphore count_sem;
constexpr uint8_t group_level_shift = 6;
// Six bits of the id per level give shifts 0, 6 and 12; a fourth level would start at 18, past the
// id, so next_group() stops there.
constexpr uint8_t group_bits = 18;
} // namespace

ZV_Param *ZV_Param::first(ParamToken *token, zv_var_type *ptype, float *default_val)
{
    token->key = 0;
    token->group_element = 0;
    token->idx = 0;
    // A reused token must not carry a stale flag into the new walk.
    token->last_disabled = 0;
    if (_num_vars == 0) {
        return nullptr;
    }
    const Info &info = _var_info[0];
    if (ptype != nullptr) {
        *ptype = zv_var_type(info.type);
    }
    ZV_Param *ap = static_cast<ZV_Param *>(const_cast<void *>(info.ptr));
    if (default_val != nullptr) {
        *default_val = iteration_default(ap, info.def, info.flags);
    }
    return ap;
}

// Replays the table from its start: *found_current stays false until the entry named by
// token->group_element is met, and the next listed member after it is the answer. The flag is
// shared by reference across the recursion, so a match at the end of one table carries on into the
// tables that follow.
ZV_Param *ZV_Param::next_group(uint16_t vindex, const GroupInfo *group_info, bool *found_current,
                               uint32_t group_base, uint8_t group_shift, uint8_t *base, ParamToken *token,
                               zv_var_type *ptype, bool skip_disabled, float *default_val)
{
    for (uint8_t i = 0; group_info[i].type != ZV_PARAM_NONE; i++) {
        const GroupInfo &g = group_info[i];
        const zv_var_type type = zv_var_type(g.type);
        if (!listed(g.flags)) {
            continue;
        }
        const uint32_t element = group_id(group_info, group_base, i, group_shift);
        if (type == ZV_PARAM_GROUP) {
            if (group_shift + group_level_shift >= group_bits) {
                return nullptr;
            }
            const GroupInfo *table = group_table(g);
            uint8_t *object = member_object(g, base);
            if (table == nullptr || object == nullptr) {
                continue;
            }
            ZV_Param *ap = next_group(vindex, table, found_current, element, uint8_t(group_shift + group_level_shift),
                                      object, token, ptype, skip_disabled, default_val);
            if (ap != nullptr) {
                return ap;
            }
            continue;
        }
        ZV_Param *member = reinterpret_cast<ZV_Param *>(base + g.offset);
        if (*found_current) {
            token->key = vindex;
            token->group_element = element;
            token->idx = 0;
            if (ptype != nullptr) {
                *ptype = type;
            }
            // The enable value itself is still returned; only members listed after it in this
            // table are hidden.
            if (skip_disabled && _hide_disabled_groups && (g.flags & ZV_PARAM_FLAG_ENABLE) &&
                type == ZV_PARAM_INT8 && static_cast<ZV_Int8 *>(member)->get() == 0) {
                // The group is switched off: the next step skips the rest of its table.
                token->last_disabled = 1;
            }
            if (default_val != nullptr) {
                *default_val = iteration_default(member, g.def, g.flags);
            }
            return member;
        }
        if (element == token->group_element) {
            *found_current = true;
            // Null with *found_current already true makes the caller carry on after this group.
            // The flag is cleared so that one table is skipped and no more.
            if (token->last_disabled) {
                token->last_disabled = 0;
                return nullptr;
            }
            // A vector is handed out four times: whole with idx 0, then as floats with idx 1, 2
            // and 3. At idx 3 the element lies 4 * 2 = 8 bytes in, and the step after that falls
            // through to the next entry.
            if (type == ZV_PARAM_VECTOR3F && token->idx < 3) {
                token->idx++;
                if (ptype != nullptr) {
                    *ptype = ZV_PARAM_FLOAT;
                }
                ZV_Param *ap = reinterpret_cast<ZV_Param *>(base + g.offset + sizeof(float) * (token->idx - 1));
                if (default_val != nullptr) {
                    *default_val = iteration_default(ap, g.def, g.flags);
                }
                return ap;
            }
        }
    }
    return nullptr;
}

ZV_Param *ZV_Param::next(ParamToken *token, zv_var_type *ptype, bool skip_disabled, float *default_val)
{
    uint16_t i = token->key;
    if (i >= _num_vars) {
        return nullptr;
    }
    bool found_current = false;
    const Info &current = _var_info[i];
    if (current.type == ZV_PARAM_VECTOR3F && token->idx < 3) {
        token->idx++;
        if (ptype != nullptr) {
            *ptype = ZV_PARAM_FLOAT;
        }
        ZV_Param *ap = reinterpret_cast<ZV_Param *>(static_cast<uint8_t *>(const_cast<void *>(current.ptr)) +
                                                    sizeof(float) * (token->idx - 1));
        if (default_val != nullptr) {
            *default_val = iteration_default(ap, current.def, current.flags);
        }
        return ap;
    }
    // A single value is behind us once returned, so the search starts one entry on; a group is
    // entered again, because the next member may lie inside it.
    if (current.type != ZV_PARAM_GROUP) {
        i++;
        found_current = true;
    }
    for (; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (i != token->key) {
            // Whatever the token pointed into is behind us now.
            found_current = true;
        }
        if (!listed(info.flags)) {
            continue;
        }
        const zv_var_type type = zv_var_type(info.type);
        if (type == ZV_PARAM_GROUP) {
            const GroupInfo *table = root_table(info);
            uint8_t *base = root_object(info);
            if (table == nullptr || base == nullptr) {
                continue;
            }
            ZV_Param *ap =
                next_group(i, table, &found_current, 0, 0, base, token, ptype, skip_disabled, default_val);
            if (ap != nullptr) {
                return ap;
            }
            continue;
        }
        token->key = i;
        token->group_element = 0;
        token->idx = 0;
        if (ptype != nullptr) {
            *ptype = type;
        }
        ZV_Param *ap = static_cast<ZV_Param *>(const_cast<void *>(info.ptr));
        if (default_val != nullptr) {
            *default_val = iteration_default(ap, info.def, info.flags);
        }
        return ap;
    }
    return nullptr;
}

// Whole vectors are passed over, as their type is above ZV_PARAM_FLOAT, but their elements come
// through as floats: one vector counts as three here.
ZV_Param *ZV_Param::next_scalar(ParamToken *token, zv_var_type *ptype, float *default_val)
{
    ZV_Param *ap;
    zv_var_type type;
    while ((ap = next(token, &type, true, default_val)) != nullptr && type > ZV_PARAM_FLOAT) {
    }
    if (ptype != nullptr) {
        *ptype = type;
    }
    return ap;
}

void ZV_Param::invalidate_count()
{
    __atomic_add_fetch(&_count_marker, 1, __ATOMIC_RELAXED);
}

uint16_t ZV_Param::count_parameters()
{
    WITH_SEMAPHORE(count_sem);
    // A count of zero is not taken as cached, so an empty result is counted afresh on the next
    // call.
    if (_parameter_count != 0 && _count_marker_done == __atomic_load_n(&_count_marker, __ATOMIC_RELAXED)) {
        return _parameter_count;
    }
    // A change during the count means counting again, a few times at most.
    for (uint8_t pass = 0; pass < 4; pass++) {
        // Read before the walk: an invalidate_count() in the middle leaves this value behind the
        // live marker, so the total still counts as stale when the four passes run out.
        const uint16_t marker = __atomic_load_n(&_count_marker, __ATOMIC_RELAXED);
        uint16_t count = 0;
        ParamToken token{};
        for (ZV_Param *ap = first(&token, nullptr); ap != nullptr; ap = next_scalar(&token, nullptr)) {
            count++;
        }
        _parameter_count = count;
        _count_marker_done = marker;
        if (marker == __atomic_load_n(&_count_marker, __ATOMIC_RELAXED)) {
            break;
        }
    }
    return _parameter_count;
}
