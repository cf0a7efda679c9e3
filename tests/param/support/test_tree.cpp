/*
 * Fills the tables that describe the test tree to the parameter store. Group tables give the
 * members of a class their name, index and default, and the root table ties the groups to objects
 * inside the one static Vehicle. Full names come from joining the prefixes on the way down: INS,
 * _HNTCH_, D_ and GAIN give INS_HNTCH_D_GAIN. An entry's place in a table is independent of its
 * index or key.
 */
#include "tests/param/support/test_tree.h"

namespace tree {

const ZV_Param::GroupInfo Deep::var_info[] = {
    ZV_GROUPINFO("GAIN", 1, Deep, gain, 0.25f),
    ZV_GROUPINFO("MODE", 2, Deep, mode, 3),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo Notch::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 1, Notch, enable, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("FREQ", 2, Notch, freq, 80),
    ZV_GROUPINFO("BW", 3, Notch, bw, 40),
    ZV_GROUPINFO("ZERO", 0, Notch, zeroth, 7),
    ZV_SUBGROUPINFO(deep, "D_", 4, Notch, Deep),
    ZV_GROUPEND,
};

// Index 0 with the no-shift flag, the counterpart of ZERO in Notch, which has index 0 without it.
const ZV_Param::GroupInfo Keep0::var_info[] = {
    ZV_GROUPINFO_FLAGS("FIRST", 0, Keep0, first, 11, ZV_PARAM_FLAG_NO_SHIFT),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo Ins::var_info[] = {
    ZV_GROUPINFO("_RATE", 0, Ins, rate, 400),
    ZV_GROUPINFO("_OFS", 1, Ins, ofs, 0),
    ZV_SUBGROUPINFO(hntch, "_HNTCH_", 2, Ins, Notch),
    ZV_GROUPINFO("_OPTS", 3, Ins, opts, 0),
    ZV_SUBGROUPINFO(keep, "_K_", 4, Ins, Keep0),
    ZV_GROUPINFO("_BIG", 5, Ins, big, 16777216),
    ZV_GROUPEND,
};

// DIA takes its default from the object's own dia_default, 1.5, not from a constant in the table.
const ZV_Param::GroupInfo Compass::var_info[] = {
    ZV_GROUPINFO("USE", 0, Compass, use, 1),
    ZV_GROUPINFO("OFS", 1, Compass, ofs, 0),
    ZV_GROUPINFO_FLAGS("RCOPT", 2, Compass, rc_option, 0, 0x4700),
    ZV_GROUPINFO_FLAGS("SECRET", 3, Compass, secret, 0, ZV_PARAM_FLAG_HIDDEN),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("DIA", 4, Compass, dia, dia_default),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo Extra::var_info[] = {
    ZV_GROUPINFO("VALUE", 1, Extra, value, 5),
    ZV_GROUPEND,
};

const ZV_Param::GroupInfo Base::var_info[] = {
    ZV_GROUPINFO("VISO_X", 3, Base, visual, 0),
    ZV_GROUPINFO("FRSKY_ID", 6, Base, frsky, 0),
    ZV_GROUPEND,
};

// The static is built on first use, so the root table can refer to its members whatever order the
// files initialise in.
Vehicle &vehicle()
{
    static Vehicle v;
    return v;
}

// EXT_ has no object behind it while Vehicle::extra is null. Key 257 does not fit in 8 bits.
const ZV_Param::Info Vehicle::var_info[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, vehicle().format_version, 0),
    ZV_ROOT_SCALAR("SYSID_THISMAV", 102, vehicle().sysid, 2),
    ZV_ROOT_GROUP("INS", 112, vehicle().ins, Ins),
    ZV_ROOT_SCALAR("START_LATITUDE", 121, vehicle().start_lat, 0),
    ZV_ROOT_GROUP("COMPASS_", 108, vehicle().compass, Compass),
    ZV_ROOT_SCALAR("ROOTVEC", 150, vehicle().root_vec, 0),
    ZV_ROOT_GROUP_PTR("EXT_", 160, vehicle().extra, Extra),
    ZV_ROOT_SCALAR("LOG_BITMASK", 140, vehicle().log_bitmask, 127),
    ZV_ROOT_GROUP("", 257, vehicle().base, Base),
    ZV_ROOT_END,
};

} // namespace tree
