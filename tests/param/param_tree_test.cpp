/*
 * Checks how the parameter tables are walked: the order and names of the listing, lookups by name,
 * index and pointer, and the numbers that identify each parameter in storage. Most tests use one
 * shared tree whose optional parts, a group with an enable switch and an object behind a pointer,
 * are turned on and then off again, because the tree outlives each test. A second set of tables,
 * each small and mostly breaking a single rule, is only checked for validity. Expected lists are
 * compared in order, so a change to the tree's tables has to be followed here.
 */
#include <string.h>

#include "tests/param/support/param_fixture.h"

using tree::vehicle;

namespace {

// In table order, which is also index order. Other tests count on positions in it: INS_OFS_X is
// entry 3, and the notch members belong at entry 7, right after INS_HNTCH_ENABLE.
const std::vector<std::string> default_listing = {
    "FORMAT_VERSION", "SYSID_THISMAV", "INS_RATE",    "INS_OFS_X",     "INS_OFS_Y",     "INS_OFS_Z",
    "INS_HNTCH_ENABLE", "INS_OPTS",    "INS_K_FIRST", "INS_BIG", "START_LATITUDE", "COMPASS_USE",  "COMPASS_OFS_X",
    "COMPASS_OFS_Y",  "COMPASS_OFS_Z", "COMPASS_DIA", "ROOTVEC_X",     "ROOTVEC_Y",     "ROOTVEC_Z",
    "LOG_BITMASK",    "VISO_X",        "FRSKY_ID",
};

} // namespace

using ParamTree = ParamFixture;

TEST_F(ParamTree, ListsVectorsAsFloatsAndSkipsHiddenKindAndDisabledEntries)
{
    EXPECT_EQ(listing(), default_listing);
    EXPECT_EQ(ZV_Param::count_parameters(), default_listing.size());

    // Switching the notch on brings its members, the nested group included, back in place.
    vehicle().ins.hntch.enable.set_enable(1);
    std::vector<std::string> enabled = default_listing;
    const std::vector<std::string> notch = {"INS_HNTCH_FREQ", "INS_HNTCH_BW", "INS_HNTCH_ZERO", "INS_HNTCH_D_GAIN",
                                            "INS_HNTCH_D_MODE"};
    enabled.insert(enabled.begin() + 7, notch.begin(), notch.end());
    EXPECT_EQ(listing(), enabled);
    EXPECT_EQ(ZV_Param::count_parameters(), enabled.size());

    // A group behind a pointer appears once the object exists.
    tree::Extra extra;
    vehicle().extra = &extra;
    // The count is kept between calls, and assigning a plain pointer does not tell ZV_Param that
    // the tree has grown. Without this line the old number could come back.
    ZV_Param::invalidate_count();
    EXPECT_EQ(ZV_Param::count_parameters(), enabled.size() + 1);
    vehicle().extra = nullptr;
    // Done after the pointer is cleared, so the count taken next reflects both changes.
    vehicle().ins.hntch.enable.set_enable(0);
    EXPECT_EQ(ZV_Param::count_parameters(), default_listing.size());
}

TEST_F(ParamTree, VectorElementsIterateAsFloatsWithTheirAddresses)
{
    ZV_Param::ParamToken token{};
    zv_var_type type;
    ZV_Param *ap = ZV_Param::first(&token, &type);
    std::vector<std::pair<const void *, zv_var_type>> seen;
    for (; ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
        seen.push_back({ap, type});
    }
    // The three elements of the vector lie 4 bytes apart, and each is returned as a float at its
    // own address, not as the vector.
    const uint8_t *ofs = reinterpret_cast<const uint8_t *>(&vehicle().ins.ofs);
    ASSERT_GT(seen.size(), 5u);
    for (int i = 0; i < 3; i++) {
        // Entries 0 to 2 of the listing are FORMAT_VERSION, SYSID_THISMAV and INS_RATE, so the
        // vector starts at 3.
        EXPECT_EQ(seen[3 + i].first, ofs + 4 * i);
        EXPECT_EQ(seen[3 + i].second, ZV_PARAM_FLOAT);
    }
}

TEST_F(ParamTree, FindResolvesFullNames)
{
    tree::Vehicle &v = vehicle();
    tree::Extra extra;
    struct Case {
        const char *name;
        const void *address;
        zv_var_type type;
    };
    const uint8_t *ofs = reinterpret_cast<const uint8_t *>(&v.ins.ofs);
    // A null address means that the name must not be found. EXT_VALUE is in the table but its
    // object does not exist yet; it is looked up again below once the pointer is set.
    const Case cases[] = {
        {"FORMAT_VERSION", &v.format_version, ZV_PARAM_INT16},
        {"start_latitude", &v.start_lat, ZV_PARAM_FLOAT},        // root names ignore case
        {"INS_rate", &v.ins.rate, ZV_PARAM_INT16},               // members ignore case
        {"ins_RATE", nullptr, ZV_PARAM_NONE},                    // a root prefix does not
        {"INS_OFS", &v.ins.ofs, ZV_PARAM_VECTOR3F},
        {"INS_OFS_Y", ofs + 4, ZV_PARAM_FLOAT},
        {"INS_OFS_Z", ofs + 8, ZV_PARAM_FLOAT},
        {"INS_OFS_y", nullptr, ZV_PARAM_NONE},
        {"INS_OFS_W", nullptr, ZV_PARAM_NONE},
        {"INS_HNTCH_D_GAIN", &v.ins.hntch.deep.gain, ZV_PARAM_FLOAT},
        {"INS_HNTCH_FREQ", &v.ins.hntch.freq, ZV_PARAM_FLOAT}, // listed or not
        {"COMPASS_RCOPT", &v.compass.rc_option, ZV_PARAM_INT8},
        {"COMPASS_SECRET", &v.compass.secret, ZV_PARAM_INT8},
        {"VISO_X", &v.base.visual, ZV_PARAM_FLOAT},
        {"ROOTVEC", &v.root_vec, ZV_PARAM_VECTOR3F},
        {"EXT_VALUE", nullptr, ZV_PARAM_NONE},
        {"NOPE", nullptr, ZV_PARAM_NONE},
        {"", nullptr, ZV_PARAM_NONE},
    };
    for (const Case &c : cases) {
        zv_var_type type = ZV_PARAM_NONE;
        EXPECT_EQ(ZV_Param::find(c.name, &type), c.address) << c.name;
        // The type is compared only for names that are found, since nothing is expected of it
        // otherwise.
        if (c.address != nullptr) {
            EXPECT_EQ(type, c.type) << c.name;
        }
    }
    v.extra = &extra;
    zv_var_type type;
    EXPECT_EQ(ZV_Param::find("EXT_VALUE", &type), &extra.value);
    v.extra = nullptr;

    uint16_t flags = 0;
    ZV_Param::find("INS_HNTCH_ENABLE", &type, &flags);
    EXPECT_EQ(flags, ZV_PARAM_FLAG_ENABLE);
}

TEST_F(ParamTree, NamesAreReadToSixteenCharactersOnly)
{
    // A ground station's name field holds sixteen characters and no terminator.
    char *field = new char[16];
    memcpy(field, "INS_HNTCH_ENABLE", 16);
    zv_var_type type;
    EXPECT_EQ(ZV_Param::find(field, &type), &vehicle().ins.hntch.enable);
    ZV_Param::ParamToken token{};
    EXPECT_EQ(ZV_Param::find_by_name(field, &type, &token), &vehicle().ins.hntch.enable);
    delete[] field;

    // Whatever follows the sixteenth character is not part of the name.
    EXPECT_EQ(ZV_Param::find("INS_HNTCH_D_GAINXYZ", &type), &vehicle().ins.hntch.deep.gain);
    // The first sixteen characters are START_LATITUDE and two underscores, which is no parameter.
    // Cutting the name off must not turn into matching a prefix.
    EXPECT_EQ(ZV_Param::find("START_LATITUDE__X", &type), nullptr);
}

TEST_F(ParamTree, IndexNameAndTokenLookupsFollowTheIterationOrder)
{
    std::vector<std::string> names = listing();
    for (uint16_t i = 0; i < names.size(); i++) {
        zv_var_type type;
        ZV_Param::ParamToken by_index{};
        ZV_Param *ap = ZV_Param::find_by_index(i, &type, &by_index);
        ASSERT_NE(ap, nullptr) << i;
        char name[ZV_MAX_NAME_SIZE + 1];
        ap->copy_name_token(by_index, name, sizeof(name), true);
        EXPECT_EQ(names[i], name);

        // By name the x element of a vector goes by the vector's own name.
        ap->copy_name_token(by_index, name, sizeof(name), false);
        ZV_Param::ParamToken by_name{};
        EXPECT_EQ(ZV_Param::find_by_name(name, &type, &by_name), ap) << name;
        EXPECT_EQ(by_name.key, by_index.key);
        EXPECT_EQ(by_name.group_element, by_index.group_element);
    }
    zv_var_type type;
    ZV_Param::ParamToken token{};
    // The first index past the end gives null, not the last parameter.
    EXPECT_EQ(ZV_Param::find_by_index(uint16_t(names.size()), &type, &token), nullptr);
    EXPECT_EQ(ZV_Param::find_by_name("NOPE", &type, &token), nullptr);
}

TEST_F(ParamTree, IdentityOfEachParameter)
{
    tree::Vehicle &v = vehicle();
    struct Case {
        const ZV_Param *param;
        uint16_t key;
        uint32_t group_element;
        uint8_t idx;
        const char *name;
    };
    const ZV_Param *ofs_z = reinterpret_cast<const ZV_Param *>(reinterpret_cast<const uint8_t *>(&v.ins.ofs) + 8);
    // Each level of nesting has six bits of the element number. INS_HNTCH_D_MODE is 2 in the
    // group, 4 below that and 2 at the innermost level: 2 + 256 + 8192 = 8450. Three levels make
    // 18 bits, which is what a record header has left from bit 14 up.
    const Case cases[] = {
        {&v.sysid, 102, 0, 0, "SYSID_THISMAV"},
        {&v.ins.rate, 112, 0, 0, "INS_RATE"},
        {ofs_z, 112, 1, 2, "INS_OFS_Z"},
        {&v.ins.hntch.enable, 112, 2 + (1 << 6), 0, "INS_HNTCH_ENABLE"},
        {&v.ins.hntch.zeroth, 112, 2 + (63 << 6), 0, "INS_HNTCH_ZERO"},     // index 0 nested counts as 63
        {&v.ins.hntch.deep.mode, 112, 2 + (4 << 6) + (2 << 12), 0, "INS_HNTCH_D_MODE"},
        {&v.ins.keep.first, 112, 4, 0, "INS_K_FIRST"},                      // unless the entry says not
        {&v.base.frsky, 257, 6, 0, "FRSKY_ID"},
    };
    for (const Case &c : cases) {
        // Starts from values that no case expects, so an output the call leaves unset is noticed.
        uint32_t element = 0xFFFFFFFF;
        const ZV_Param::GroupInfo *ginfo;
        ZV_Param::GroupNesting nesting;
        uint8_t idx = 0xFF;
        const ZV_Param::Info *info = c.param->find_var_info(&element, ginfo, nesting, &idx);
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->key, c.key) << c.name;
        EXPECT_EQ(element, c.group_element) << c.name;
        EXPECT_EQ(idx, c.idx) << c.name;
        char name[ZV_MAX_NAME_SIZE + 1];
        c.param->copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), true);
        EXPECT_STREQ(name, c.name);
    }
    uint16_t key = 0;
    EXPECT_TRUE(ZV_Param::find_key_by_pointer(&v.ins.hntch.deep, key));
    EXPECT_EQ(key, 112);
    EXPECT_TRUE(ZV_Param::find_top_level_key_by_pointer(&v.compass, key));
    EXPECT_EQ(key, 108);
    // A nested object has a key through its parent but is not itself a root entry, so only
    // find_key_by_pointer accepts it.
    EXPECT_FALSE(ZV_Param::find_top_level_key_by_pointer(&v.ins.hntch, key));
}

TEST_F(ParamTree, SetFloatRoundsClampsAndIgnoresNonNumbers)
{
    tree::Vehicle &v = vehicle();
    struct Case {
        ZV_Param *param;
        zv_var_type type;
        float value;
        float expected;
    };
    // The cases run in order on shared parameters. NAN and INFINITY must leave the value of an
    // earlier case standing: 0.1 for start_lat, and -128 for compass.use.
    const Case cases[] = {
        {&v.compass.use, ZV_PARAM_INT8, 2.995f, 3},
        {&v.ins.rate, ZV_PARAM_INT16, -0.995f, -1},
        {&v.compass.use, ZV_PARAM_INT8, 300, 127},
        {&v.compass.use, ZV_PARAM_INT8, -300, -128},
        {&v.ins.rate, ZV_PARAM_INT16, 1e9f, 32767},
        {&v.log_bitmask, ZV_PARAM_INT32, 3e9f, 2147483647.0f},
        {&v.log_bitmask, ZV_PARAM_INT32, -3e9f, -2147483648.0f},
        {&v.start_lat, ZV_PARAM_FLOAT, 0.1f, 0.1f},
        {&v.start_lat, ZV_PARAM_FLOAT, NAN, 0.1f},
        {&v.start_lat, ZV_PARAM_FLOAT, INFINITY, 0.1f},
        {&v.compass.use, ZV_PARAM_INT8, NAN, -128},
    };
    for (const Case &c : cases) {
        c.param->set_float(c.value, c.type);
        EXPECT_EQ(c.param->cast_to_float(c.type), c.expected) << c.value;
    }
    const float unknown = v.start_lat.cast_to_float(ZV_PARAM_GROUP);
    uint32_t bits;
    memcpy(&bits, &unknown, sizeof(bits));
    // A type with no number gives a NaN. It is compared by its bits, because a NaN is not equal
    // even to itself.
    EXPECT_EQ(bits, 0x7FC00000u);

    float value = 0;
    EXPECT_TRUE(ZV_Param::get("INS_RATE", value));
    // Left by the clamped 1e9 above.
    EXPECT_EQ(value, 32767);
    // A vector has no single number to return.
    EXPECT_FALSE(ZV_Param::get("INS_OFS", value));
    EXPECT_FALSE(ZV_Param::get("NOPE", value));
}

// Tables with one fault each.
namespace bad {

// Supplies members for the tables to point at; the tests check only the tables and do not use the
// values.
struct Holder {
    ZV_Int8 a;
    ZV_Int8 b;
    ZV_Vector3f vec;
    ZV_Int8 *ptr = nullptr;
    struct Inner {
        ZV_Int8 x;
        static const ZV_Param::GroupInfo deep_group[];
        static const ZV_Param::GroupInfo with_group[];
    } inner;
    static const ZV_Param::GroupInfo dup_idx[];
    static const ZV_Param::GroupInfo idx64[];
    static const ZV_Param::GroupInfo long_name[];
    static const ZV_Param::GroupInfo long_vector[];
    static const ZV_Param::GroupInfo fine[];
    static const ZV_Param::GroupInfo zero_vs_63[];
    static const ZV_Param::GroupInfo three_deep[];
} h;

const ZV_Param::GroupInfo Holder::Inner::deep_group[] = {
    ZV_GROUPINFO("X", 1, Holder::Inner, x, 0),
    ZV_GROUPEND,
};
// Harmless by itself. It breaks the depth rule only when reached through Outer::nest_three and
// three_deep, because its group entry then sits in the third table and would need a fourth level
// of six bits.
const ZV_Param::GroupInfo Holder::Inner::with_group[] = {
    ZV_SUBGROUPEXTENSION("G", 2, Holder::Inner, deep_group),
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::dup_idx[] = {
    ZV_GROUPINFO("A", 1, Holder, a, 0),
    ZV_GROUPINFO("B", 1, Holder, b, 0),
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::idx64[] = {
    ZV_GROUPINFO("A", 64, Holder, a, 0),
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::long_name[] = {
    ZV_GROUPINFO("ABCDEFGHIJKLM", 1, Holder, a, 0), // "GRP_" + 13: 17 characters
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::long_vector[] = {
    ZV_GROUPINFO("VECTORVECTO", 1, Holder, vec, 0), // listed as GRP_VECTORVECTO_X: 17
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::fine[] = {
    ZV_GROUPINFO("ABCDEFGHIJKL", 1, Holder, a, 0), // 16 characters
    ZV_GROUPINFO("VECTORVECT", 2, Holder, vec, 0), // listed with 16
    ZV_GROUPEND,
};
// Valid directly below a root entry, where 0 and 63 are different numbers. Nested, index 0 counts
// as 63, so both members would get the same element number.
const ZV_Param::GroupInfo Holder::zero_vs_63[] = {
    ZV_GROUPINFO("A", 0, Holder, a, 0),
    ZV_GROUPINFO("B", 63, Holder, b, 0),
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Holder::three_deep[] = {
    {"I", uint32_t(offsetof(Holder, inner)), ZV_Param::ParamDefault(Holder::Inner::with_group),
     ZV_PARAM_FLAG_NESTED_OFFSET, 1, ZV_PARAM_GROUP},
    ZV_GROUPEND,
};

// A nested table whose own entries sit at index 0 and 63.
struct Outer {
    Holder holder;
    static const ZV_Param::GroupInfo nest_zero_63[];
    static const ZV_Param::GroupInfo nest_three[];
} outer;
const ZV_Param::GroupInfo Outer::nest_zero_63[] = {
    {"N", uint32_t(offsetof(Outer, holder)), ZV_Param::ParamDefault(Holder::zero_vs_63), ZV_PARAM_FLAG_NESTED_OFFSET, 1,
     ZV_PARAM_GROUP},
    ZV_GROUPEND,
};
const ZV_Param::GroupInfo Outer::nest_three[] = {
    {"N", uint32_t(offsetof(Outer, holder)), ZV_Param::ParamDefault(Holder::three_deep), ZV_PARAM_FLAG_NESTED_OFFSET,
     1, ZV_PARAM_GROUP},
    ZV_GROUPEND,
};

ZV_Int16 first_scalar;
ZV_Int16 other;

// A valid scalar comes first with a key of its own, because a root table may not begin with a
// group. That leaves the group table as the only possible cause of a rejection. The prefix GRP_
// adds 4 characters to every name.
#define ROOT_WITH(table, obj) \
    { {"FIRST", &first_scalar, ZV_Param::ParamDefault(0.0f), 0, 1, ZV_PARAM_INT16}, \
      {"GRP_", &(obj), ZV_Param::ParamDefault(table), 0, 2, ZV_PARAM_GROUP}, ZV_ROOT_END }

const ZV_Param::Info ok_fine[] = ROOT_WITH(Holder::fine, h);
const ZV_Param::Info ok_nested[] = ROOT_WITH(Outer::nest_zero_63, outer);
const ZV_Param::Info dup_idx[] = ROOT_WITH(Holder::dup_idx, h);
const ZV_Param::Info idx64[] = ROOT_WITH(Holder::idx64, h);
const ZV_Param::Info long_name[] = ROOT_WITH(Holder::long_name, h);
const ZV_Param::Info long_vector[] = ROOT_WITH(Holder::long_vector, h);
const ZV_Param::Info three_deep[] = ROOT_WITH(Outer::nest_three, outer);
const ZV_Param::Info zero_63_flat[] = ROOT_WITH(Holder::zero_vs_63, h);
// Both entries are sound on their own; only the shared key 1 is wrong, as their records could not
// be told apart.
const ZV_Param::Info dup_key[] = {
    {"FIRST", &first_scalar, ZV_Param::ParamDefault(0.0f), 0, 1, ZV_PARAM_INT16},
    {"OTHER", &other, ZV_Param::ParamDefault(0.0f), 0, 1, ZV_PARAM_INT16},
    ZV_ROOT_END,
};
const ZV_Param::Info group_first[] = {
    {"GRP_", &h, ZV_Param::ParamDefault(Holder::fine), 0, 2, ZV_PARAM_GROUP},
    ZV_ROOT_END,
};
const ZV_Param::Info pointer_scalar[] = {
    {"FIRST", &h.ptr, ZV_Param::ParamDefault(0.0f), ZV_PARAM_FLAG_POINTER, 1, ZV_PARAM_INT8},
    ZV_ROOT_END,
};
const ZV_Param::Info bad_type[] = {
    {"FIRST", &first_scalar, ZV_Param::ParamDefault(0.0f), 0, 1, 9},
    ZV_ROOT_END,
};

} // namespace bad

TEST(ParamTables, EachBrokenRuleIsFound)
{
    struct Case {
        const char *what;
        const ZV_Param::Info *table;
        bool valid;
    };
    const Case cases[] = {
        {"sixteen-character names", bad::ok_fine, true},
        {"index 0 and 63 at the top level", bad::zero_63_flat, true},
        {"index 0 and 63 in a nested table", bad::ok_nested, false},
        {"duplicate index", bad::dup_idx, false},
        {"index 64", bad::idx64, false},
        {"seventeen characters", bad::long_name, false},
        {"vector listed with seventeen", bad::long_vector, false},
        {"group at depth 2", bad::three_deep, false},
        {"duplicate key", bad::dup_key, false},
        {"group first", bad::group_first, false},
        {"scalar through a pointer", bad::pointer_scalar, false},
        {"unknown type", bad::bad_type, false},
        {"the test tree", tree::Vehicle::var_info, true},
    };
    for (const Case &c : cases) {
        // The loader lives for one pass only: it makes the table current for var_info_valid() and
        // must be gone before the next one is built.
        ZV_Param loader(c.table);
        EXPECT_EQ(ZV_Param::var_info_valid(), c.valid) << c.what;
    }
}

TEST(ParamTablesDeathTest, BadTableAndSecondLoaderStopTheSystem)
{
    // Each block runs in a child process that is expected to die with the given message, so the
    // loaders made in it do not exist in the test process.
    EXPECT_DEATH(
        {
            ZV_Param loader(bad::long_name);
            ZV_Param::check_var_info();
        },
        "Bad parameter table");
    EXPECT_DEATH(
        {
            ZV_Param a(tree::Vehicle::var_info);
            ZV_Param b(tree::Vehicle::var_info);
        },
        "ZV_Param must be singleton");
}
