/*
 * Pins down what the range finder, airspeed, RPM, RSSI and optical flow classes report when
 * nothing is configured, and how DroneCAN messages get into them. Messages are passed straight to
 * the static handlers; for the range finder, the tests then call update() before they read status
 * and distance. The fixture resets the simulated board before each test, while registrations held
 * by the DroneCAN classes are cleared or withdrawn by the tests that use them.
 */
#include <gtest/gtest.h>

#include <string>

#include "sensors/other/RangeFinder.h"
#include "sensors/other/ZV_Airspeed.h"
#include "sensors/other/ZV_Airspeed_DroneCAN.h"
#include "sensors/other/ZV_OpticalFlow.h"
#include "sensors/other/ZV_RPM.h"
#include "sensors/other/ZV_RSSI.h"
#include "sensors/other/ZV_RangeFinder_Backend.h"
#include "sensors/other/ZV_RangeFinder_DroneCAN.h"
#include "sensors/other/ZV_WheelEncoder.h"
#include "tests/hal/support/test_hal.h"

namespace {

class SensorStubTest : public testing::Test {
protected:
    void SetUp() override { test_hal::reset(); }
};

TEST_F(SensorStubTest, IdleFrontEndsAreAbsent)
{
    ZV_Airspeed airspeed;
    // Stays null although an airspeed front end exists; the range finder's accessor in the next
    // test does give the constructed object.
    EXPECT_EQ(ZV::airspeed(), nullptr);
    EXPECT_EQ(ZV::rpm(), nullptr);
    EXPECT_EQ(ZV::opticalflow(), nullptr);
    EXPECT_EQ(ZV::wheelencoder(), nullptr);
    EXPECT_FALSE(airspeed.enabled());
    EXPECT_FALSE(airspeed.healthy());
    EXPECT_FALSE(airspeed.use());
    EXPECT_EQ(airspeed.get_airspeed(), 0.0f);
    float t;
    EXPECT_FALSE(airspeed.get_temperature(t));
    ZV_RPM rpm;
    float value;
    EXPECT_FALSE(rpm.get_rpm(0, value));
    char buf[50] = {};
    EXPECT_TRUE(rpm.arming_checks(sizeof(buf), buf));
}

TEST_F(SensorStubTest, RangeFinderConfiguredNowhereHasNoSensors)
{
    RangeFinder rf;
    rf.init(ROTATION_PITCH_270);
    rf.update();
    EXPECT_EQ(ZV::rangefinder(), &rf);
    char buf[50] = {};
    EXPECT_TRUE(rf.prearm_healthy(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    for (unsigned i : {0u, 9u, 10u, 255u}) {
        EXPECT_EQ(rf.get_backend(uint8_t(i)), nullptr) << i;
    }
    EXPECT_EQ(rf.distance_orient(ROTATION_PITCH_270), 0.0f);
    EXPECT_EQ(rf.max_distance_cm_orient(ROTATION_PITCH_270), 0);
    EXPECT_EQ(rf.ground_clearance_cm_orient(ROTATION_PITCH_270), 0);
    EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), RangeFinder::Status::NotConnected);
}

// A DroneCAN range sensor is created for its instance by its first message and then bound to
// that node; its readings set the status the way the arming check reads it.
TEST_F(SensorStubTest, DroneCANRangeSensorFromFirstMessage)
{
    RangeFinder rf;
    // Parameter sets count from zero, as does the text about the added node, while the arming text
    // counts from one: index 2 is Rangefinder 3.
    rf.params(2).type.set(int8_t(RangeFinder::Type::DRONECAN));
    rf.params(2).address.set(7);
    char buf[60] = {};
    EXPECT_FALSE(rf.prearm_healthy(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "Rangefinder 3: Not Detected");

    using M = ZV_RangeFinder_DroneCAN::Measurement;
    ZV_RangeFinder_DroneCAN::handle_measurement(rf, 0, 42, M{7, 2, 1, 3.5f});
    ASSERT_NE(rf.get_backend(2), nullptr);
    EXPECT_EQ(test_hal::state().status_texts.back(), "RangeFinder[2]: added DroneCAN node 42 addr 7");
    rf.update();
    EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), RangeFinder::Status::Good);
    EXPECT_FLOAT_EQ(rf.distance_orient(ROTATION_PITCH_270), 3.5f);
    EXPECT_EQ(rf.get_backend(2)->get_mav_distance_sensor_type(), 0);
    EXPECT_TRUE(rf.prearm_healthy(buf, sizeof(buf)));

    // Another node with the same address is ignored.
    ZV_RangeFinder_DroneCAN::handle_measurement(rf, 0, 43, M{7, 2, 3, 0.0f});
    // Reading type 3 would give OutOfRangeHigh if it were taken, so Good shows that node 43 was
    // dropped.
    rf.update();
    EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), RangeFinder::Status::Good);

    const struct {
        uint8_t reading_type;
        float range;
        RangeFinder::Status status;
    } readings[] = {
        {2, 0.0f, RangeFinder::Status::OutOfRangeLow},
        {3, 0.0f, RangeFinder::Status::OutOfRangeHigh},
        {1, 9.0f, RangeFinder::Status::OutOfRangeHigh},   // beyond MAX_CM 700
        {1, 0.1f, RangeFinder::Status::OutOfRangeLow},    // below MIN_CM 20
        {1, 2.0f, RangeFinder::Status::Good},
    };
    // Types 2 and 3 name their status outright; type 1 is judged by its distance, 9.0 m being 900
    // cm against the limit of 700. The last row ends on Good, so the timeout below starts from a
    // working sensor.
    for (const auto &r : readings) {
        ZV_RangeFinder_DroneCAN::handle_measurement(rf, 0, 42, M{7, 2, r.reading_type, r.range});
        rf.update();
        EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), r.status) << int(r.reading_type) << " " << r.range;
    }

    // 600 ms of silence outdates the last reading. The sensor has been seen by now, so the arming
    // text is No Data and no longer Not Detected.
    test_hal::state().now_us += 600000;
    rf.update();
    EXPECT_EQ(rf.status_orient(ROTATION_PITCH_270), RangeFinder::Status::NoData);
    EXPECT_FALSE(rf.prearm_healthy(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "Rangefinder 3: No Data");
}

TEST_F(SensorStubTest, GoodReadingCountIsCappedAndReset)
{
    RangeFinder::RangeFinder_State state;
    // Fifteen good readings run into the cap of 10; one NoData brings the count back to zero.
    for (int i = 0; i < 15; i++) {
        ZV_RangeFinder_Backend::set_status(state, RangeFinder::Status::Good);
    }
    EXPECT_EQ(state.range_valid_count, 10);
    ZV_RangeFinder_Backend::set_status(state, RangeFinder::Status::NoData);
    EXPECT_EQ(state.range_valid_count, 0);
}

TEST_F(SensorStubTest, RssiIsZeroAndScalesEitherWay)
{
    ZV_RSSI rssi;
    rssi.init();
    EXPECT_EQ(ZV::rssi(), &rssi);
    EXPECT_FALSE(rssi.enabled());
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);

    const struct {
        float value, low, high, out;
    } cases[] = {
        {1500, 1000, 2000, 0.5f}, {2500, 1000, 2000, 1.0f}, {500, 1000, 2000, 0.0f},
        {1000, 2000, 1000, 1.0f}, {2000, 2000, 1000, 0.0f}, {1250, 2000, 1000, 0.75f},
        {1500, 1500, 1500, 0.0f}, {2.5f, 0.0f, 5.0f, 0.5f},
    };
    // Low may lie above high, which reverses the scale: 1250 in 2000..1000 is (2000 - 1250) / 1000
    // = 0.75. Values outside are clamped to 0 or 1, and equal ends give 0 instead of a division by
    // zero.
    for (const auto &c : cases) {
        EXPECT_FLOAT_EQ(ZV_RSSI::scale_and_constrain_float_rssi(c.value, c.low, c.high), c.out)
            << c.value << " in " << c.low << ".." << c.high;
    }
}

TEST_F(SensorStubTest, DroneCANAirspeedNodesAreOnlyRegistered)
{
    // The registry belongs to the class and not to an object, so it is emptied first.
    ZV_Airspeed_DroneCAN::clear_registry();
    const ZV_Airspeed_DroneCAN::RawAirData msg{12.0f, 290.0f};
    for (uint8_t node : {10, 11, 10, 12}) {
        ZV_Airspeed_DroneCAN::handle_airspeed(0, node, msg);
    }
    // The repeated 10 takes no second place, and index 2 stays empty although three different
    // nodes reported.
    uint8_t iface, node;
    ASSERT_TRUE(ZV_Airspeed_DroneCAN::registered_node(0, iface, node));
    EXPECT_EQ(node, 10);
    ASSERT_TRUE(ZV_Airspeed_DroneCAN::registered_node(1, iface, node));
    EXPECT_EQ(node, 11);
    EXPECT_FALSE(ZV_Airspeed_DroneCAN::registered_node(2, iface, node));
}

TEST_F(SensorStubTest, FlowCalibrationTexts)
{
    ZV_OpticalFlow flow;
    flow.start_calibration();
    // A second start while calibrating adds no text, hence the single Started below.
    flow.start_calibration();
    flow.stop_calibration();
    const std::vector<std::string> expected{"FlowCal: Started", "FlowCal: Stopped"};
    EXPECT_EQ(test_hal::state().status_texts, expected);

    // With no flow driver every DroneCAN flow message is dropped.
    ZV_OpticalFlow_DroneCAN::handle_measurement(0, 5, ZV_OpticalFlow_DroneCAN::Measurement{0.1f, {1, 2}, {3, 4}, 200});
    ZV_OpticalFlow_DroneCAN driver;
    ZV_OpticalFlow_DroneCAN::set_driver(&driver);
    // This first message binds the driver to node 5, so the one from node 6 with quality 9 leaves
    // quality 200 in place.
    ZV_OpticalFlow_DroneCAN::handle_measurement(0, 5, ZV_OpticalFlow_DroneCAN::Measurement{0.1f, {1, 2}, {3, 4}, 200});
    ZV_OpticalFlow_DroneCAN::handle_measurement(0, 6, ZV_OpticalFlow_DroneCAN::Measurement{0.2f, {0, 0}, {0, 0}, 9});
    // The driver is a local object, so the class must let go of its address before it is
    // destroyed.
    ZV_OpticalFlow_DroneCAN::set_driver(nullptr);
    EXPECT_TRUE(driver.bound());
    EXPECT_EQ(driver.last().quality, 200);
    EXPECT_FLOAT_EQ(driver.last().flow_integral[1], 4.0f);
}

} // namespace
