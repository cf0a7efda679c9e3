/*
 * Sets and reads parameters by name for the frame tests. Both calls look the name up in a
 * two-group table that follows the under-test pointers, so a test must set the matching pointer
 * first.
 */
#include "tests/frame/frame_params.h"

#include <gtest/gtest.h>

namespace frame_test {

ZV_Scheduler *sched_under_test;
ZV_BoardConfig *config_under_test;

namespace {

const ZV_Param::Info root_table[] = {
    ZV_ROOT_GROUP_PTR("SCHED_", 111, sched_under_test, ZV_Scheduler),
    ZV_ROOT_GROUP_PTR("BRD_", 124, config_under_test, ZV_BoardConfig),
    ZV_ROOT_END,
};

ZV_Param *find(const char *name, zv_var_type &type)
{
    // Static, so the table is handed over once, on the first lookup.
    static ZV_Param loader(root_table);
    ZV_Param *p = ZV_Param::find(name, &type);
    EXPECT_NE(p, nullptr) << name;
    return p;
}

} // namespace

void set_param(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *p = find(name, type);
    if (p != nullptr) {
        p->set_float(value, type);
    }
}

float get_param(const char *name)
{
    zv_var_type type;
    ZV_Param *p = find(name, type);
    // A missing name gives -1, after find has added a failure.
    return p != nullptr ? p->cast_to_float(type) : -1.0f;
}

} // namespace frame_test
