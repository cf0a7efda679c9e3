// The battery monitor in a parameter tree over storage: values kept under the layout before
// the backend groups move into the backend's parameters when the monitor starts.
#include <gtest/gtest.h>

#include "core/param/ZV_Param.h"
#include "core/storage/StorageManager.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "tests/param/support/param_test_hal.h"

namespace {

ZV_BattMonitor battery(0x40, ZV_BattMonitor::battery_failsafe_handler_fn_t(), nullptr);

const ZV_Param::Info var_info[] = {
    ZV_ROOT_GROUP("BATT", 143, battery, ZV_BattMonitor),
    ZV_ROOT_END,
};

StorageAccess area(StorageManager::StorageParam);

// One record as the store keeps it: key, type and group element in the header, then the value.
uint16_t write_record(uint16_t ofs, uint16_t key, zv_var_type type, uint32_t group_element, const void *value)
{
    const uint32_t header =
        uint32_t(key & 0xFF) | (uint32_t(type) << 8) | (uint32_t(key >> 8) << 13) | (group_element << 14);
    area.write_uint32(ofs, header);
    const uint8_t size = ZV_Param::type_size(type);
    area.write_block(uint16_t(ofs + 4), value, size);
    return uint16_t(ofs + 4 + size);
}

} // namespace

TEST(BatteryParameters, OldLayoutValuesMoveIntoTheBackendGroup)
{
    param_test::use_board(nullptr);
    hal.storage->erase();
    ZV_Param loader(var_info);
    ASSERT_TRUE(ZV_Param::setup());

    // Slot 1's group is element 1 of the monitor's table; old elements 2 (VOLT_PIN) and 4
    // (VOLT_MULT) of that group, and the monitor type.
    const int8_t volt_pin = 13;
    const float volt_mult = 10.1f;
    const int8_t monitor = 4;
    uint16_t ofs = 4;
    ofs = write_record(ofs, 143, ZV_PARAM_INT8, (2u << 6) | 1u, &volt_pin);
    ofs = write_record(ofs, 143, ZV_PARAM_FLOAT, (4u << 6) | 1u, &volt_mult);
    ofs = write_record(ofs, 143, ZV_PARAM_INT8, (1u << 6) | 1u, &monitor);
    area.write_uint32(ofs, 0x1Fu << 8);
    ASSERT_TRUE(ZV_Param::load_all());
    float value = 0;
    ASSERT_TRUE(ZV_Param::get("BATT_MONITOR", value));
    ASSERT_EQ(value, 4);

    battery.init();
    ASSERT_TRUE(ZV_Param::get("BATT_VOLT_PIN", value));
    EXPECT_EQ(value, 13);
    ASSERT_TRUE(ZV_Param::get("BATT_VOLT_MULT", value));
    EXPECT_FLOAT_EQ(value, 10.1f);
    // Not in the old records: the default stays.
    ASSERT_TRUE(ZV_Param::get("BATT_CURR_PIN", value));
    EXPECT_EQ(value, 15);
    EXPECT_EQ(param_test::console().find("Unknown conversion"), std::string::npos) << param_test::console();
}
