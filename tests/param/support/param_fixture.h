/*
 * Gives each test a fresh start on state that outlives it: the static vehicle, the HAL double's
 * globals and the parameter store. SetUp empties the storage, builds the store on the test tree,
 * resets the values and only then loads; TearDown drops the store and the IO callbacks. listing()
 * walks the loaded tree by name.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "tests/param/support/param_test_hal.h"
#include "tests/param/support/test_tree.h"

// The test tree loaded from an empty parameter area, every value at its default.
class ParamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede the erase below, which would otherwise go to a board still selected by an
        // earlier test.
        param_test::use_board(nullptr);
        param_test::clear_io();
        param_test::set_soft_armed(false);
        param_test::console().clear();
        hal.storage->erase();
        ZV_Param::set_defaults_block(nullptr);
        loader.reset(new ZV_Param(tree::Vehicle::var_info));
        reset_values();
        ZV_Param::load_all();
        // Comes last, so announcements made during setup are not counted as the test's own.
        param_test::clear_sent();
    }

    void TearDown() override
    {
        loader.reset();
        param_test::clear_io();
    }

    // Nested groups each get their own call with their own table. The extra pointer is not touched
    // and keeps what a test put there.
    static void reset_values()
    {
        tree::Vehicle &v = tree::vehicle();
        ZV_Param::setup_sketch_defaults();
        ZV_Param::setup_object_defaults(&v.ins, tree::Ins::var_info);
        ZV_Param::setup_object_defaults(&v.ins.hntch, tree::Notch::var_info);
        ZV_Param::setup_object_defaults(&v.ins.hntch.deep, tree::Deep::var_info);
        ZV_Param::setup_object_defaults(&v.ins.keep, tree::Keep0::var_info);
        ZV_Param::setup_object_defaults(&v.compass, tree::Compass::var_info);
        ZV_Param::setup_object_defaults(&v.base, tree::Base::var_info);
        v.root_vec.set(Vector3f());
    }

    // Every listed scalar by name, in iteration order.
    static std::vector<std::string> listing()
    {
        std::vector<std::string> names;
        ZV_Param::ParamToken token{};
        zv_var_type type;
        // The token carries the position of the walk from one call to the next.
        for (ZV_Param *ap = ZV_Param::first(&token, &type); ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
            char name[ZV_MAX_NAME_SIZE + 1];
            ap->copy_name_token(token, name, sizeof(name), true);
            names.push_back(name);
        }
        return names;
    }

    std::unique_ptr<ZV_Param> loader;
};
