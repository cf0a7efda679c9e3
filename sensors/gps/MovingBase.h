#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"

// Where the base antenna of a moving-baseline pair sits, as seen from the rover's receiver.
class MovingBase {
public:
    // TYPE values.
    enum Type : int8_t {
        RELATIVE_TO_OTHER_RECEIVER = 0,  // the base antenna is at the other receiver's offset
        RELATIVE_TO_CUSTOM_BASE = 1,     // the base antenna is at OFS
    };

    MovingBase();
    MovingBase(const MovingBase &) = delete;
    MovingBase &operator=(const MovingBase &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    int8_t type() const { return _type; }
    const Vector3f &base_offset() const { return _base_offset; }

private:
    ZV_Int8 _type;
    ZV_Vector3f _base_offset;
};
