#pragma once

// A small tree with the shapes the vehicle's tree uses: root scalars and a root vector, groups
// with nested groups three levels deep, a vector member, an enable parameter, hidden and
// vehicle-kind entries, a group reached through a pointer, and a root entry with key 257.

#include "core/param/ZV_Param.h"

namespace tree {

class Deep {
public:
    ZV_Float gain;
    ZV_Int8 mode;
    static const ZV_Param::GroupInfo var_info[];
};

class Notch {
public:
    ZV_Int8 enable;
    ZV_Float freq;
    ZV_Float bw;
    ZV_Int16 zeroth;
    Deep deep;
    static const ZV_Param::GroupInfo var_info[];
};

class Keep0 {
public:
    ZV_Int16 first;
    static const ZV_Param::GroupInfo var_info[];
};

class Ins {
public:
    ZV_Int16 rate;
    ZV_Vector3f ofs;
    Notch hntch;
    ZV_Int32 opts;
    Keep0 keep;
    ZV_Int32 big;
    static const ZV_Param::GroupInfo var_info[];
};

class Compass {
public:
    ZV_Int8 use;
    ZV_Vector3f ofs;
    ZV_Int8 rc_option;
    ZV_Int8 secret;
    float dia_default = 1.5f;
    ZV_Float dia;
    static const ZV_Param::GroupInfo var_info[];
};

class Extra {
public:
    ZV_Int32 value;
    static const ZV_Param::GroupInfo var_info[];
};

class Base {
public:
    ZV_Float visual;
    ZV_Int16 frsky;
    static const ZV_Param::GroupInfo var_info[];
};

struct Vehicle {
    ZV_Int16 format_version;
    ZV_Int16 sysid;
    ZV_Float start_lat;
    ZV_Vector3f root_vec;
    ZV_Int32 log_bitmask;
    Ins ins;
    Compass compass;
    Extra *extra = nullptr;
    Base base;
    static const ZV_Param::Info var_info[];
};

Vehicle &vehicle();

} // namespace tree
