// The GPS front end on the unit-test hardware record: a clock the test moves, memory ports in
// place of the serial ports, and the GPS parameters reachable by name.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/param/ZV_Param.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_UBLOX.h"
#include "tests/gps/support/memory_port.h"
#include "tests/gps/support/ubx_frames.h"
#include "tests/hal/support/test_hal.h"

class GpsUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_hal::reset();
        test_hal::state().now_us = 10000000;
        gps.reset(new ZV_GPS());
        const ZV_Param::Info group = ZV_ROOT_GROUP("GPS", 125, *gps, ZV_GPS);
        const ZV_Param::Info end = ZV_ROOT_END;
        root = {group, end};
        loader.reset(new ZV_Param(root.data()));
        // No blob and no configuration: the driver only decodes what it is fed.
        set("GPS_AUTO_CONFIG", 0);
    }

    void TearDown() override
    {
        loader.reset();
        gps.reset();
    }

    void set(const char *name, float value)
    {
        zv_var_type type;
        ZV_Param *p = ZV_Param::find(name, &type);
        ASSERT_NE(p, nullptr) << name;
        p->set_float(value, type);
    }

    void start() { gps->init(&ports[0], &ports[1]); }

    void advance_ms(uint32_t ms) { test_hal::state().now_us += uint64_t(ms) * 1000U; }

    void step(uint32_t ms = 100)
    {
        advance_ms(ms);
        gps->update();
    }

    // Feeds a first frame and updates until the driver exists.
    ZV_GPS_UBLOX *detect(uint8_t instance)
    {
        for (int i = 0; i < 100 && gps->get_backend(instance) == nullptr; i++) {
            ports[instance].feed(gps_test::nav_dop(1, 100, 100));
            step();
        }
        ports[instance].rx.clear();
        return static_cast<ZV_GPS_UBLOX *>(gps->get_backend(instance));
    }

    // Feeds bytes to a receiver and runs one update.
    void feed(uint8_t instance, const std::vector<uint8_t> &bytes, uint32_t ms = 100)
    {
        ports[instance].feed(bytes);
        step(ms);
    }

    static std::vector<std::string> &texts() { return test_hal::state().status_texts; }

    gps_test::MemoryPort ports[2];
    std::unique_ptr<ZV_GPS> gps;
    std::vector<ZV_Param::Info> root;
    std::unique_ptr<ZV_Param> loader;
};
