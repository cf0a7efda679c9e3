#pragma once

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/math/vector3.h"

// Parameter tables take member offsets with offsetof, also in classes that are not standard
// layout; every compiler this firmware is built with lays such members out at fixed offsets.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Longest parameter name, without its terminator.
#define ZV_MAX_NAME_SIZE 16

enum zv_var_type : uint8_t {
    ZV_PARAM_NONE = 0,
    ZV_PARAM_INT8 = 1,
    ZV_PARAM_INT16 = 2,
    ZV_PARAM_INT32 = 3,
    ZV_PARAM_FLOAT = 4,
    ZV_PARAM_VECTOR3F = 5,
    ZV_PARAM_GROUP = 6,
};

// Entry flags, the same bits in root and group tables.
#define ZV_PARAM_FLAG_NESTED_OFFSET (1U << 0)
#define ZV_PARAM_FLAG_POINTER (1U << 1)
#define ZV_PARAM_FLAG_ENABLE (1U << 2)
#define ZV_PARAM_FLAG_NO_SHIFT (1U << 3)
#define ZV_PARAM_FLAG_INFO_POINTER (1U << 4)
#define ZV_PARAM_FLAG_INTERNAL_USE_ONLY (1U << 5)
#define ZV_PARAM_FLAG_HIDDEN (1U << 6)
#define ZV_PARAM_FLAG_DEFAULT_POINTER (1U << 7)
// Bits 8-15: vehicle kinds an entry is listed for.
#define ZV_PARAM_KIND_SHIFT 8

template <class T>
class ObjectBuffer_TS;

class ZV_Param {
public:
    struct GroupInfo;

    // Distance in bytes from a parameter back to the float that holds its default.
    struct DefaultOffset {
        int32_t distance;
    };

    // Default value or group table of an entry.
    union ParamDefault {
        constexpr ParamDefault() : def_value(0.0f) {}
        constexpr ParamDefault(float v) : def_value(v) {}
        constexpr ParamDefault(const GroupInfo *g) : group_info(g) {}
        constexpr ParamDefault(const GroupInfo *const *g) : group_info_ptr(g) {}
        constexpr ParamDefault(DefaultOffset d) : def_value_offset(d.distance) {}

        float def_value;
        const GroupInfo *group_info;
        // Flag ZV_PARAM_FLAG_INFO_POINTER: a variable holding the table (null when absent).
        const GroupInfo *const *group_info_ptr;
        int32_t def_value_offset;
    };

    struct GroupInfo {
        const char *name;
        uint32_t offset;
        ParamDefault def;
        uint16_t flags;
        uint8_t idx;
        uint8_t type;
    };

    struct Info {
        const char *name;
        const void *ptr;
        ParamDefault def;
        uint16_t flags;
        uint16_t key;
        uint8_t type;
    };

    // Iteration cursor: root entry, vector element counter, group element, and whether the
    // last item disabled the rest of its group.
    struct ParamToken {
        uint32_t key : 9;
        uint32_t idx : 4;
        uint32_t group_element : 18;
        uint32_t last_disabled : 1;
    };

    struct GroupNesting {
        static constexpr uint8_t numlevels = 2;
        uint8_t level;
        const GroupInfo *group_ret[numlevels];
    };

    struct ConversionInfo {
        uint16_t old_key;
        uint32_t old_group_element;
        zv_var_type type;
        const char *new_name;
    };

    // Flags of convert_old_parameter.
    static constexpr uint8_t CONVERT_FLAG_REVERSE = 1;
    static constexpr uint8_t CONVERT_FLAG_FORCE = 2;

    // The embedded defaults block, a data object a tool may fill after the build.
    struct __attribute__((packed)) DefaultsBlock {
        char magic_str[8];
        uint8_t param_magic[8];
        uint16_t max_length;
        volatile uint16_t length;
        volatile char data[1024];
    };

    // Announces a saved or changed value to the ground stations (the link layer sets it).
    typedef void (*SendParameterFn)(const char *name, zv_var_type type, float value);

    // The one loader object, built with the root table.
    explicit ZV_Param(const Info *info);
    ~ZV_Param();
    ZV_Param(const ZV_Param &) = delete;
    ZV_Param &operator=(const ZV_Param &) = delete;

    static constexpr uint8_t type_size(zv_var_type type)
    {
        return type == ZV_PARAM_INT8      ? 1
               : type == ZV_PARAM_INT16   ? 2
               : type == ZV_PARAM_INT32   ? 4
               : type == ZV_PARAM_FLOAT   ? 4
               : type == ZV_PARAM_VECTOR3F ? 12
                                           : 0;
    }

    // Identity and names.
    const Info *find_var_info(uint32_t *group_element, const GroupInfo *&group_ret, GroupNesting &nesting,
                              uint8_t *idx) const;
    const Info *find_var_info_token(const ParamToken &token, uint32_t *group_element, const GroupInfo *&group_ret,
                                    GroupNesting &nesting, uint8_t *idx) const;
    // Writes the name into a buffer of size bytes (17 holds every name).
    void copy_name_info(const Info *info, const GroupInfo *ginfo, const GroupNesting &nesting, uint8_t idx,
                        char *buffer, size_t size, bool force_scalar = false) const;
    void copy_name_token(const ParamToken &token, char *buffer, size_t size, bool force_scalar = false) const;

    // Lookups by name read at most ZV_MAX_NAME_SIZE characters: a name need not be terminated.
    static ZV_Param *find(const char *name, zv_var_type *ptype, uint16_t *flags = nullptr);
    static ZV_Param *find_by_name(const char *name, zv_var_type *ptype, ParamToken *token);
    static ZV_Param *find_by_index(uint16_t idx, zv_var_type *ptype, ParamToken *token);
    static bool find_key_by_pointer(const void *ptr, uint16_t &key);
    static bool find_top_level_key_by_pointer(const void *ptr, uint16_t &key);
    static bool get(const char *name, float &value);
    static bool set_and_save_by_name(const char *name, float value);
    static bool set_default_by_name(const char *name, float value);

    // Iteration in the order ground stations see.
    static ZV_Param *first(ParamToken *token, zv_var_type *ptype, float *default_val = nullptr);
    static ZV_Param *next(ParamToken *token, zv_var_type *ptype, bool skip_disabled = false,
                          float *default_val = nullptr);
    static ZV_Param *next_scalar(ParamToken *token, zv_var_type *ptype, float *default_val = nullptr);
    static uint16_t count_parameters();
    static void invalidate_count();

    // Stops the system with "Bad parameter table" when a table breaks a rule.
    static void check_var_info();
    // The same checks, without stopping.
    static bool var_info_valid();

    // Values.
    void set_float(float value, zv_var_type type);
    static void set_value(zv_var_type type, void *ptr, float value);
    float cast_to_float(zv_var_type type) const;
    void notify() const;

    // Storage.
    static bool setup();
    static void erase_all();
    static bool load_all();
    bool load();
    void save(bool force_save = false);
    void save_sync(bool force_save, bool send_to_gcs);
    static void flush();
    bool configured_in_storage() const;
    bool configured() const;
    bool is_read_only() const;
    static void setup_object_defaults(const void *object_pointer, const GroupInfo *group_info);
    static void setup_sketch_defaults();
    static void load_object_from_eeprom(const void *object_pointer, const GroupInfo *group_info);
    static bool find_old_parameter(const ConversionInfo *info, ZV_Param *value);
    static void convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags = 0);
    bool _convert_parameter_width(zv_var_type previous_type, float scaler = 1.0f, bool bitwise = false);
    static void add_default(ZV_Param *ap, float value);

    // The parameter area is full: the arming checks report it.
    static bool storage_failed() { return _storage_full; }
    // Saves dropped because the queue was full while armed in the main thread.
    static uint32_t dropped_saves() { return _dropped_saves; }

    static void set_send_handler(SendParameterFn fn) { _send_handler = fn; }
    // Replaces the embedded defaults block (a board or a test supplies its own).
    static void set_defaults_block(const DefaultsBlock *block);

    // Vehicle kinds (none are set on this vehicle).
    static void set_kind_flags(uint16_t flags) { _kind_flags = flags; }
    static void set_hide_disabled_groups(bool hide) { _hide_disabled_groups = hide; }

    // Size of the save queue, in requests.
    static constexpr uint8_t save_queue_length = 30;

protected:
    // Typed values derive from this without adding a base subobject of any size.
    ZV_Param() {}

private:
    struct __attribute__((packed)) param_save {
        ZV_Param *param;
        bool force_save;
    };

    struct Override {
        ZV_Param *param;
        float value;
        bool read_only;
    };

    struct RuntimeDefault {
        ZV_Param *param;
        float value;
        RuntimeDefault *next;
    };

    static ZV_Param *_singleton;
    static ObjectBuffer_TS<param_save> *_save_queue;
    static const Info *_var_info;
    static uint16_t _num_vars;
    static uint16_t _kind_flags;
    static bool _hide_disabled_groups;
    static uint16_t _parameter_count;
    static uint16_t _count_marker;
    static uint16_t _count_marker_done;
    static bool _storage_full;
    static bool _registered_save_handler;
    static uint32_t _dropped_saves;
    static SendParameterFn _send_handler;
    static const DefaultsBlock *_defaults_block;
    static Override *_overrides;
    static uint16_t _num_overrides;
    static uint16_t _num_read_only;
    static RuntimeDefault *_runtime_defaults;

    // Tree walking.
    static bool listed(uint16_t flags);
    static uint8_t *root_object(const Info &info);
    static const GroupInfo *root_table(const Info &info);
    static const GroupInfo *group_table(const GroupInfo &g);
    static uint8_t *member_object(const GroupInfo &g, uint8_t *base);
    static uint32_t group_id(const GroupInfo *grpinfo, uint32_t base, uint8_t i, uint8_t shift);
    bool find_var_info_group(const GroupInfo *group_info, uint32_t group_base, uint8_t group_shift, uint8_t *base,
                             uint32_t *group_element, const GroupInfo *&group_ret, GroupNesting &nesting,
                             uint8_t *idx) const;
    bool matches(const void *ptr, zv_var_type type, uint8_t *idx) const;
    static ZV_Param *find_group(const char *name, size_t len, const GroupInfo *group_info, uint8_t *base,
                                uint8_t depth, zv_var_type *ptype, uint16_t *flags);
    static bool find_key_in_group(const void *ptr, const GroupInfo *group_info, uint8_t *base, uint8_t depth);
    static bool check_group_info(const GroupInfo *group_info, uint8_t group_shift, size_t prefix_length);
    static ZV_Param *next_group(uint16_t vindex, const GroupInfo *group_info, bool *found_current,
                                uint32_t group_base, uint8_t group_shift, uint8_t *base, ParamToken *token,
                                zv_var_type *ptype, bool skip_disabled, float *default_val);

    // Records.
    static uint32_t make_header(uint16_t key, zv_var_type type, uint32_t group_element);
    static bool scan(uint32_t header, uint16_t *pofs);
    static void *find_by_header(uint32_t header);
    static void *find_by_header_group(uint32_t header, const GroupInfo *group_info, uint8_t *base,
                                      uint32_t group_base, uint8_t group_shift);
    void write_value(uint16_t ofs, zv_var_type type) const;
    bool relocate(uint16_t old_ofs, uint32_t header, zv_var_type type) const;
    static void commit_header(uint16_t ofs, uint32_t header);
    static void eeprom_full();
    void send_parameter(const char *name, zv_var_type type, uint8_t idx) const;
    void save_io_handler();
    static bool in_writer_thread();

    // Defaults.
    static float table_default(const void *ptr, const ParamDefault &def, uint16_t flags);
    static float get_default_value(const ZV_Param *vp, const ParamDefault &def, uint16_t flags);
    static float iteration_default(const ZV_Param *vp, const ParamDefault &def, uint16_t flags);
    static const Override *find_override(const ZV_Param *vp);
    static bool differs_from_default(const ZV_Param *vp, zv_var_type type, float def);
    static void load_object_group(const uint8_t *object, const GroupInfo *group_info, uint16_t key, uint8_t depth);
    static void load_embedded_param_defaults();
    static uint16_t parse_defaults(Override *table);
    static bool parse_param_line(char *line, char **vname, float &value, bool &read_only);
};

// One value of one type; the value is its only data, so its address is the parameter.
template <typename T, zv_var_type PT>
class ZV_ParamT : public ZV_Param {
public:
    static constexpr zv_var_type vtype = PT;

    ZV_ParamT() : _value(0) {}

    using ZV_Param::cast_to_float;

    const T &get() const { return _value; }
    void set(const T &v) { _value = v; }

    // An unchanged value is saved all the same (forced), so the record exists afterwards.
    void set_and_save(const T &v)
    {
        const bool force = fabsf(float(_value) - float(v)) < FLT_EPSILON;
        set(v);
        save(force);
    }
    void set_and_save_ifchanged(const T &v)
    {
        if (v == _value) {
            return;
        }
        set(v);
        save(true);
    }
    void set_and_notify(const T &v)
    {
        if (v != _value) {
            set(v);
            notify();
        }
    }
    void set_default(const T &v)
    {
        add_default(this, float(v));
        if (!configured()) {
            set(v);
        }
    }
    void set_and_default(const T &v)
    {
        add_default(this, float(v));
        set(v);
    }
    // For enable parameters: a change adds or removes parameters from the listing.
    void set_enable(const T &v)
    {
        if (v != _value) {
            invalidate_count();
        }
        set(v);
    }
    float cast_to_float() const { return float(_value); }

    operator const T &() const { return _value; }
    ZV_ParamT &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

protected:
    T _value;
};

// A vector of three floats, stored and saved as one record and listed as three floats.
template <typename T, zv_var_type PT>
class ZV_ParamV : public ZV_Param {
public:
    static constexpr zv_var_type vtype = PT;

    const T &get() const { return _value; }
    void set(const T &v) { _value = v; }
    void set_and_save(const T &v)
    {
        set(v);
        save();
    }
    void set_and_save_ifchanged(const T &v)
    {
        if (v == _value) {
            return;
        }
        set(v);
        save(true);
    }
    void set_and_notify(const T &v)
    {
        if (v != _value) {
            set(v);
            notify();
        }
    }
    void set_default(const T &v)
    {
        if (!configured()) {
            set(v);
        }
    }

    operator const T &() const { return _value; }
    ZV_ParamV &operator=(const T &v)
    {
        _value = v;
        return *this;
    }

protected:
    T _value;
};

typedef ZV_ParamT<int8_t, ZV_PARAM_INT8> ZV_Int8;
typedef ZV_ParamT<int16_t, ZV_PARAM_INT16> ZV_Int16;
typedef ZV_ParamT<int32_t, ZV_PARAM_INT32> ZV_Int32;
typedef ZV_ParamT<float, ZV_PARAM_FLOAT> ZV_Float;
typedef ZV_ParamV<Vector3f, ZV_PARAM_VECTOR3F> ZV_Vector3f;

static_assert(sizeof(ZV_Int8) == 1 && sizeof(ZV_Int16) == 2 && sizeof(ZV_Int32) == 4 && sizeof(ZV_Float) == 4 &&
                  sizeof(ZV_Vector3f) == 12,
              "a parameter is its value and nothing else");

/*
 * Table entries. Group tables end with ZV_GROUPEND, the root table with ZV_ROOT_END.
 */
#define ZV_PARAM_TYPE_OF(clazz, element) decltype(clazz::element)::vtype

#define ZV_GROUPINFO_FLAGS(name, idx, clazz, element, def, flags)                                       \
    {                                                                                                   \
        name, uint32_t(offsetof(clazz, element)), ZV_Param::ParamDefault(float(def)), uint16_t(flags), \
            idx, ZV_PARAM_TYPE_OF(clazz, element)                                                       \
    }
#define ZV_GROUPINFO(name, idx, clazz, element, def) ZV_GROUPINFO_FLAGS(name, idx, clazz, element, def, 0)

// The default is the float member def_element of the same object.
#define ZV_GROUPINFO_FLAGS_DEFAULT_POINTER(name, idx, clazz, element, def_element)                        \
    {                                                                                                     \
        name, uint32_t(offsetof(clazz, element)),                                                         \
            ZV_Param::ParamDefault(                                                                       \
                ZV_Param::DefaultOffset{int32_t(offsetof(clazz, element)) - int32_t(offsetof(clazz, def_element))}), \
            ZV_PARAM_FLAG_DEFAULT_POINTER, idx, ZV_PARAM_TYPE_OF(clazz, element)                          \
    }

// A member object with a table of its own, inside this object.
#define ZV_SUBGROUPINFO_FLAGS(element, name, idx, thisclazz, elclazz, flags)                        \
    {                                                                                               \
        name, uint32_t(offsetof(thisclazz, element)), ZV_Param::ParamDefault(elclazz::var_info),    \
            uint16_t(ZV_PARAM_FLAG_NESTED_OFFSET | (flags)), idx, ZV_PARAM_GROUP                    \
    }
#define ZV_SUBGROUPINFO(element, name, idx, thisclazz, elclazz) \
    ZV_SUBGROUPINFO_FLAGS(element, name, idx, thisclazz, elclazz, 0)

// A second table for this same object.
#define ZV_SUBGROUPEXTENSION(name, idx, clazz, vinfo) \
    { name, 0, ZV_Param::ParamDefault(clazz::vinfo), ZV_PARAM_FLAG_NESTED_OFFSET, idx, ZV_PARAM_GROUP }

// A member pointer to an object (absent while null).
#define ZV_SUBGROUPPTR(element, name, idx, thisclazz, elclazz)                                   \
    {                                                                                            \
        name, uint32_t(offsetof(thisclazz, element)), ZV_Param::ParamDefault(elclazz::var_info), \
            ZV_PARAM_FLAG_POINTER, idx, ZV_PARAM_GROUP                                           \
    }

// A member pointer to an object whose table is chosen at run time (var_info_ptr holds it).
#define ZV_SUBGROUPVARPTR(element, name, idx, thisclazz, var_info_ptr)                              \
    {                                                                                               \
        name, uint32_t(offsetof(thisclazz, element)), ZV_Param::ParamDefault(&(var_info_ptr)),      \
            ZV_PARAM_FLAG_POINTER | ZV_PARAM_FLAG_INFO_POINTER, idx, ZV_PARAM_GROUP                 \
    }

#define ZV_GROUPEND \
    { "", 0, ZV_Param::ParamDefault(static_cast<const ZV_Param::GroupInfo *>(nullptr)), 0, 0xFF, ZV_PARAM_NONE }

// Root entries.
#define ZV_ROOT_SCALAR(name, key, var, def) \
    { name, &(var), ZV_Param::ParamDefault(float(def)), 0, key, decltype(var)::vtype }
#define ZV_ROOT_SCALAR_FLAGS(name, key, var, def, flags) \
    { name, &(var), ZV_Param::ParamDefault(float(def)), uint16_t(flags), key, decltype(var)::vtype }
#define ZV_ROOT_GROUP(name, key, obj, clazz) \
    { name, &(obj), ZV_Param::ParamDefault(clazz::var_info), 0, key, ZV_PARAM_GROUP }
#define ZV_ROOT_GROUP_PTR(name, key, ptr, clazz) \
    { name, &(ptr), ZV_Param::ParamDefault(clazz::var_info), ZV_PARAM_FLAG_POINTER, key, ZV_PARAM_GROUP }
#define ZV_ROOT_END \
    { "", nullptr, ZV_Param::ParamDefault(0.0f), 0, 0, ZV_PARAM_NONE }
