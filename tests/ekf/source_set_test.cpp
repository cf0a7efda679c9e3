/*
 * Checks how the navigation filter's source table, with its three sets, answers for the active
 * set: which sensor feeds velocity and yaw, and when GPS counts as used. The fixture hooks the
 * event writer and the compass check to two file-level variables, so a test can read the events
 * and switch the compass off without hardware. SetUp restores both variables, since they outlive
 * each test's own table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "estimation/ekf/ZV_NavEKF_Source.h"

namespace {

std::vector<uint8_t> events;
bool compass_usable = true;

class SourceSetTest : public ::testing::Test {
protected:
    ZV_NavEKF_Source src;
    void SetUp() override
    {
        events.clear();
        compass_usable = true;
        src.set_event_writer([](uint8_t id) { events.push_back(id); });
        src.set_compass_usable([] { return compass_usable; });
    }
};

TEST_F(SourceSetTest, SelectingASetWritesItsEventAndOutOfRangeDoesNothing)
{
    src.setPosVelYawSourceSet(2);
    EXPECT_EQ(src.getActiveSourceSet(), 2);
    src.setPosVelYawSourceSet(3);
    EXPECT_EQ(src.getActiveSourceSet(), 2);
    // The third set, index 2, writes event 87. The refused index 3 must add no second entry.
    EXPECT_EQ(events, (std::vector<uint8_t>{87}));
}

TEST_F(SourceSetTest, VelocitySourcesOfOtherSetsOnlyWithFuseAll)
{
    src.velxy(1).set(5);
    src.options().set(0);
    EXPECT_FALSE(src.useVelXYSource(ZV_NavEKF_Source::SourceXY::OPTFLOW));
    EXPECT_TRUE(src.useVelXYSource(ZV_NavEKF_Source::SourceXY::GPS));
    src.options().set(1);
    EXPECT_TRUE(src.useVelXYSource(ZV_NavEKF_Source::SourceXY::OPTFLOW));
    src.velz(0).set(0);
    src.velz(2).set(6);
    EXPECT_TRUE(src.haveVelZSource());
    src.options().set(0);
    EXPECT_FALSE(src.haveVelZSource());
}

TEST_F(SourceSetTest, CompassYawReadsAsNoneWhenTheCompassIsUnusable)
{
    EXPECT_EQ(src.getYawSource(), ZV_NavEKF_Source::SourceYaw::COMPASS);
    compass_usable = false;
    EXPECT_EQ(src.getYawSource(), ZV_NavEKF_Source::SourceYaw::NONE);
}

TEST_F(SourceSetTest, GpsUseAndGpsYaw)
{
    EXPECT_TRUE(src.usingGPS());
    src.posxy(0).set(0);
    src.velxy(0).set(0);
    src.velz(0).set(0);
    EXPECT_FALSE(src.usingGPS());
    src.yaw(0).set(8);
    EXPECT_TRUE(src.usingGPS());
    // Yaw code 8 counts as GPS use but not as GPS yaw; code 3 does, even in a set that is not
    // active.
    EXPECT_FALSE(src.gps_yaw_enabled());
    src.yaw(2).set(3);
    EXPECT_TRUE(src.gps_yaw_enabled());
}

} // namespace
