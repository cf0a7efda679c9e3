#pragma once

// Sets a parameter of an object by its name in the object's own table (prefix included, as
// in "FLTR_RNG" or "PMOT_EXP"), through the table's offsets, as the parameter store would.

#include <string.h>

#include "core/param/ZV_Param.h"

namespace cb_test {

inline bool set_param(void *object, const ZV_Param::GroupInfo *table, const char *name, float value)
{
    for (uint8_t i = 0; table[i].type != ZV_PARAM_NONE; i++) {
        const ZV_Param::GroupInfo &g = table[i];
        uint8_t *base = static_cast<uint8_t *>(object) + g.offset;
        const size_t len = strlen(g.name);
        if (g.type == ZV_PARAM_GROUP) {
            if (strncmp(name, g.name, len) == 0 &&
                set_param(base, g.def.group_info, name + len, value)) {
                return true;
            }
            continue;
        }
        if (strcmp(name, g.name) == 0) {
            if (g.type == ZV_PARAM_VECTOR3F) {
                reinterpret_cast<ZV_Vector3f *>(base)->set(Vector3f(value, value, value));
            } else {
                reinterpret_cast<ZV_Param *>(base)->set_float(value, zv_var_type(g.type));
            }
            return true;
        }
    }
    return false;
}

inline bool set_vector_param(void *object, const ZV_Param::GroupInfo *table, const char *name, const Vector3f &v)
{
    for (uint8_t i = 0; table[i].type != ZV_PARAM_NONE; i++) {
        const ZV_Param::GroupInfo &g = table[i];
        if (g.type == ZV_PARAM_VECTOR3F && strcmp(name, g.name) == 0) {
            reinterpret_cast<ZV_Vector3f *>(static_cast<uint8_t *>(object) + g.offset)->set(v);
            return true;
        }
    }
    return false;
}

} // namespace cb_test
