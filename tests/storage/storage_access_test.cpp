#include <string.h>

#include <gtest/gtest.h>

#include "core/hal/ZV_HAL.h"
#include "core/storage/StorageManager.h"
#include "tests/param/support/param_test_hal.h"

TEST(StorageAccess, AreasOfOneKindReadAsOneRange)
{
    param_test::use_board(nullptr);
    struct Size {
        StorageManager::StorageType type;
        uint16_t size;
    };
    const Size sizes[] = {
        {StorageManager::StorageParam, 8704}, {StorageManager::StorageMission, 4638},
        {StorageManager::StorageRally, 450},  {StorageManager::StorageFence, 416},
        {StorageManager::StorageKeys, 64},    {StorageManager::StorageBindInfo, 56},
        {StorageManager::StorageCANDNA, 1024},
    };
    for (const Size &s : sizes) {
        EXPECT_EQ(StorageAccess(s.type).size(), s.size) << int(s.type);
    }

    // Mark each image byte with its own offset, then read through the parameter areas.
    for (uint16_t ofs = 0; ofs < HAL_STORAGE_SIZE; ofs += 2) {
        const uint16_t v = ofs;
        hal.storage->write_block(ofs, &v, 2);
    }
    const StorageAccess params(StorageManager::StorageParam);
    struct Read {
        uint16_t logical;
        uint16_t image;
    };
    const Read reads[] = {{0, 0}, {1280, 4096}, {2560, 8192}, {8702, 14334}};
    for (const Read &r : reads) {
        EXPECT_EQ(params.read_uint16(r.logical), r.image) << r.logical;
    }
    // Four bytes at 1278: two from the end of the first area, two from the start of the second.
    EXPECT_EQ(params.read_uint32(1278), uint32_t(1278) | (uint32_t(4096) << 16));

    // A range past the end reads what fits and says it did not get everything.
    uint8_t buf[4] = {0, 0, 0xEE, 0xEE};
    EXPECT_FALSE(params.read_block(buf, 8702, 4));
    EXPECT_EQ(buf[2], 0xEE);
    EXPECT_TRUE(params.read_block(buf, 8700, 4));

    // Writes map the same way.
    params.write_uint32(1278, 0xA1B2C3D4);
    uint8_t img[2];
    hal.storage->read_block(img, 4096, 2);
    EXPECT_EQ(img[0], 0xB2);
    EXPECT_EQ(img[1], 0xA1);
    const StorageAccess mission(StorageManager::StorageMission);
    EXPECT_EQ(mission.read_uint16(2506), 5932);
}
