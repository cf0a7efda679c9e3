/*
 * Drives the data-access layer with fake sensors and an in-memory log, and checks which records a
 * frame writes and what its snapshots hold. A typical test changes a sensor field, moves the IMU
 * time on, calls start_frame, then reads the snapshot back and counts records by id. Without a new
 * IMU time a second start_frame joins the frame already open, so the order of these steps matters.
 * The replay test goes the other way and hands records in through handle_message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/frame/ZV_InternalError.h"
#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "estimation/ahrs/ZV_AHRS_Sensors.h"
#include "estimation/dal/ZV_DAL.h"

namespace {

// The plain fields are the inputs a test may change between frames; the rest is constant, so a
// record logged twice can be traced to the one field that moved.
class FixedSensors : public ZV_AHRS_Sensors {
public:
    // Tests step this by 20000 us, which is 0.02 s and so agrees with the 50 Hz loop rate and the
    // delta time below.
    uint64_t imu_us = 1000000;
    uint64_t ins_last_update_usec() const override { return imu_us; }
    uint16_t ins_loop_rate_hz() const override { return 50; }
    float ins_delta_time() const override { return 0.02f; }
    uint8_t ins_accel_count() const override { return 1; }
    uint8_t ins_gyro_count() const override { return 1; }
    bool ins_use_accel(uint8_t i) const override { return i == 0; }
    bool ins_gyro_healthy(uint8_t i) const override { return i == 0; }
    uint8_t gps_status() const override { return 3; }
    float baro_alt = 12.5f;
    float baro_altitude() const override { return baro_alt; }
    uint8_t airspeeds = 0;
    uint8_t airspeed_num_sensors() const override { return airspeeds; }
    // The value depends on the instance, 20.0 for 0 and 21.0 for 1, so that a snapshot mixing up
    // its instances would show.
    float airspeed(uint8_t i) const override { return 20.0f + i; }
    uint32_t airspeed_last_update_ms(uint8_t i) const override { return 950; }
    bool airspeed_healthy(uint8_t i) const override { return i == 0; }
    bool airspeed_use(uint8_t i) const override { return true; }
    bool compass_ok = true;
    bool compass_available() const override { return true; }
    bool compass_healthy() const override { return compass_ok; }
    uint8_t rangefinders = 0;
    uint8_t rangefinder_num_sensors() const override { return rangefinders; }
    int16_t rangefinder_ground_clearance_cm_down() const override { return 15; }
    uint16_t rangefinder_distance_cm(uint8_t i) const override { return 250; }
    uint8_t rangefinder_orientation(uint8_t i) const override { return 25; }
    uint8_t rangefinder_status(uint8_t i) const override { return 4; }
    Vector3f antenna{0.3f, -0.1f, 0.05f};
    Vector3f gps_antenna_offset() const override { return antenna; }
    bool have_yaw = true;
    bool gps_yaw_deg(float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const override
    {
        // The outputs are filled even when have_yaw is false, so only the return value says
        // whether there is a heading.
        yaw_deg = 123.0f;
        accuracy_deg = 2.0f;
        time_ms = 990;
        return have_yaw;
    }
};

// Stands in for the log. Not started and started but refusing writes are separate switches,
// because the layer has to recover from both.
class Log : public ZV_AHRS_Hooks {
public:
    bool started = true;
    bool fail_writes = false;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;

    bool replay_logging_started() const override { return started; }
    bool write_replay_block(uint8_t id, const void *payload, uint16_t size) override
    {
        // A refused record leaves no trace, so count() gives only the records that were taken.
        if (fail_writes) {
            return false;
        }
        const uint8_t *p = static_cast<const uint8_t *>(payload);
        // The bytes are copied, so the tests can inspect a record after the caller's payload has
        // gone.
        records.push_back({id, std::vector<uint8_t>(p, p + size)});
        return true;
    }
    int count(uint8_t id) const
    {
        int n = 0;
        for (const auto &r : records) {
            n += r.first == id;
        }
        return n;
    }
};

class DalTest : public ::testing::Test {
protected:
    FixedSensors sensors;
    Log log;
    // One instance shared by all tests, while sensors and log are built anew for each; SetUp
    // therefore has to put it back into a known state.
    ZV_DAL &dal = ZV::dal();

    void SetUp() override
    {
        dal.set_sources(&sensors, &log);
        dal.set_replay(false);
    }
    // The layer outlives the fixture, so its pointers to sensors and log are dropped before those
    // are destroyed.
    void TearDown() override { dal.set_sources(nullptr, nullptr); }
};

using namespace ZV_DAL_Log;

// Two frame starts for one IMU sample (initialise, then update) are one frame: one RFRH and
// one RFRF with both types.
TEST_F(DalTest, OneFramePerImuSample)
{
    dal.start_frame(ZV_DAL::FrameType::InitialiseFilterEKF3);
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    dal.end_frame();
    EXPECT_EQ(log.count(LOG_RFRH_MSG), 1);
    ASSERT_EQ(log.count(LOG_RFRF_MSG), 1);
    EXPECT_EQ(log.records.back().first, LOG_RFRF_MSG);
    // 12 is 8 + 4: two bits in one byte, as the two frame types are merged into a single record.
    EXPECT_EQ(log.records.back().second[0], 12);
    EXPECT_EQ(dal.micros64(), 1000000u);
    EXPECT_EQ(dal.millis(), 1000u);
    EXPECT_FLOAT_EQ(dal.baro_altitude(0), 12.5f);
}

// Unchanged snapshots are not logged again; a log that starts late gets them all once; a
// failed write is repeated at the next frame.
TEST_F(DalTest, ChangedRecordsOnlyExceptAtLogStartAndAfterFailures)
{
    log.started = false;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_TRUE(log.records.empty());

    log.started = true;
    // The sensor values stay as they were; only the time moves, so these records are written
    // because the log has none yet.
    sensors.imu_us += 20000;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(log.count(LOG_RISH_MSG), 1);
    EXPECT_EQ(log.count(LOG_RBRI_MSG), 1);
    EXPECT_EQ(log.count(LOG_RGPI_MSG), 1);

    sensors.imu_us += 20000;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    // The frame header is written for each new frame, two by now, while the unchanged snapshots
    // stay at one record.
    EXPECT_EQ(log.count(LOG_RFRH_MSG), 2);
    EXPECT_EQ(log.count(LOG_RISH_MSG), 1);
    EXPECT_EQ(log.count(LOG_RBRI_MSG), 1);

    // A changed barometer whose record fails to reach the log is written at the next frame,
    // although it did not change again.
    log.fail_writes = true;
    sensors.baro_alt = 13.0f;
    sensors.imu_us += 20000;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    // The altitude stays at 13.0 from here on, so a second barometer record can only be the repeat
    // of the refused one.
    log.fail_writes = false;
    sensors.imu_us += 20000;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(log.count(LOG_RBRI_MSG), 2);
    // The repeat covers just the record that failed; the unchanged IMU header is not sent again
    // with it.
    EXPECT_EQ(log.count(LOG_RISH_MSG), 1);
}

// The receiver's antenna position and dual-antenna heading reach the filter in the GPS
// snapshot; a receiver without a heading reports none.
TEST_F(DalTest, GpsSnapshotCarriesAntennaOffsetAndHeading)
{
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(dal.gps_antenna_offset(0), sensors.antenna);
    float yaw = 0.0f, accuracy = 0.0f;
    uint32_t time_ms = 0;
    ASSERT_TRUE(dal.gps_yaw_deg(0, yaw, accuracy, time_ms));
    EXPECT_FLOAT_EQ(yaw, 123.0f);
    EXPECT_FLOAT_EQ(accuracy, 2.0f);
    EXPECT_EQ(time_ms, 990u);

    sensors.have_yaw = false;
    sensors.imu_us += 20000;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_FALSE(dal.gps_yaw_deg(0, yaw, accuracy, time_ms));
}

// The airspeed snapshot exists only on a vehicle with an airspeed sensor, decided at the
// first frame, and is logged like the others.
TEST_F(DalTest, AirspeedSnapshotOnlyWithASensor)
{
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(dal.airspeed(), nullptr);
    EXPECT_EQ(log.count(LOG_RASI_MSG), 0);

    // Starts the layer afresh, so that the next frame counts as the first and looks at the sensor
    // count again.
    dal.set_replay(false);
    sensors.airspeeds = 2;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    const ZV_DAL_Airspeed *a = dal.airspeed();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->get_num_sensors(), 2u);
    EXPECT_FLOAT_EQ(a->get_airspeed(1), 21.0f);
    EXPECT_EQ(a->last_update_ms(0), 950u);
    EXPECT_TRUE(a->healthy(0));
    EXPECT_FALSE(a->healthy(1));
    EXPECT_EQ(log.count(LOG_RASH_MSG), 1);
    // One header serves the whole snapshot, then there is one record per instance, here two.
    EXPECT_EQ(log.count(LOG_RASI_MSG), 2);
}

// Likewise the range finders; only the downward orientation is recorded, and asking for
// another is a fault of the caller.
TEST_F(DalTest, RangeFinderSnapshotRecordsTheDownwardSensor)
{
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_EQ(dal.rangefinder(), nullptr);

    dal.set_replay(false);
    sensors.rangefinders = 1;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    const ZV_DAL_RangeFinder *r = dal.rangefinder();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ground_clearance_cm_orient(25), 15);
    ASSERT_NE(r->get_backend(0), nullptr);
    EXPECT_EQ(r->get_backend(0)->distance_cm(), 250u);
    EXPECT_EQ(r->get_backend(1), nullptr);
    EXPECT_EQ(log.count(LOG_RRNI_MSG), 1);

    // The error counter is shared by the whole process, so the test compares against its value
    // just before the call instead of zero.
    const uint32_t before = ZV::internalerror().count();
    EXPECT_EQ(r->ground_clearance_cm_orient(0), 0);
    EXPECT_EQ(ZV::internalerror().count(), before + 1);
    // Tests a single bit, since earlier errors may have left others set.
    EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::flow_of_ctrl), 0u);
}

// A compass that missed a read stays available; only its health drops.
TEST_F(DalTest, CompassMissingAReadStaysAvailable)
{
    sensors.compass_ok = false;
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    EXPECT_TRUE(dal.compass_available());
    EXPECT_TRUE(dal.compass_use_for_yaw(0));
    EXPECT_FALSE(dal.compass_healthy(0));
}

// An event has to follow the record that closes its frame, so log_event3 ends the open frame
// itself; no end_frame is called here.
TEST_F(DalTest, EventsEndTheFrameFirst)
{
    dal.start_frame(ZV_DAL::FrameType::UpdateFilterEKF3);
    dal.log_event3(ZV_DAL::Event::requestYawReset);
    // Stops the test before the unsigned size() - 2 below could wrap round.
    ASSERT_GE(log.records.size(), 2u);
    EXPECT_EQ(log.records[log.records.size() - 2].first, LOG_RFRF_MSG);
    EXPECT_EQ(log.records.back().first, LOG_REV3_MSG);
    EXPECT_EQ(log.records.back().second[0], 11);
}

// Records that do not fit their snapshot are refused, not copied.
TEST_F(DalTest, ReplayRefusesMalformedRecords)
{
    dal.set_replay(true);
    // Longer than the sizes passed with it, 3 and 10, so a refusal cannot be confused with a read
    // past the end.
    const uint8_t junk[80] = {};
    EXPECT_FALSE(dal.handle_message(LOG_RISH_MSG, junk, 3));
    log_RISI risi{};
    risi.instance = 7;
    // The size is right here; the instance number 7 alone makes the record unacceptable.
    EXPECT_FALSE(dal.handle_message(LOG_RISI_MSG, &risi, payload_size<log_RISI>()));
    EXPECT_FALSE(dal.handle_message(200, junk, 10));
    log_RBRI rbri{1234, 3.0f, 1, 0, 0};
    // A well-formed record is taken in the same mode, which shows that the refusals above are not
    // a blanket one.
    EXPECT_TRUE(dal.handle_message(LOG_RBRI_MSG, &rbri, payload_size<log_RBRI>()));
    EXPECT_FLOAT_EQ(dal.baro_altitude(0), 3.0f);
    EXPECT_EQ(dal.baro_last_update(0), 1234u);
}

} // namespace
