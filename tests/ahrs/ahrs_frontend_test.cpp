#include <gtest/gtest.h>

#include <string.h>

#include "estimation/ahrs/ZV_AHRS_LogRecords.h"
#include "tests/ahrs/ahrs_fixture.h"

using namespace ahrs_test;

namespace {

class AhrsFrontEndTest : public AhrsFixture {};

const Location kHome(475000000, 82500000, 50000, Location::AltFrame::ABSOLUTE);

// The ORGN records written so far, as (type, lat, lng, alt).
std::vector<ZV_AHRS_Log::ORGN> orgn_records(const RecordingHooks &hooks)
{
    std::vector<ZV_AHRS_Log::ORGN> out;
    for (const RecordingHooks::Record &r : hooks.records) {
        if (r.bytes.size() == sizeof(ZV_AHRS_Log::ORGN) && r.bytes[2] == ZV_AHRS_Log::LOG_ORGN_MSG) {
            ZV_AHRS_Log::ORGN pkt;
            memcpy(&pkt, r.bytes.data(), sizeof(pkt));
            out.push_back(pkt);
        }
    }
    return out;
}

TEST_F(AhrsFrontEndTest, RefusesHomesThatAreNotPositions)
{
    start();
    const Location refused[] = {
        Location(0, 0, 0, Location::AltFrame::ABSOLUTE),
        Location(910000000, 0, 100, Location::AltFrame::ABSOLUTE),
        // Above a home that does not exist yet: no absolute altitude to be had.
        Location(475000000, 82500000, 1000, Location::AltFrame::ABOVE_HOME),
    };
    for (const Location &loc : refused) {
        EXPECT_FALSE(ahrs->set_home(loc)) << loc.lat << "," << loc.lng << "," << loc.alt;
    }
    EXPECT_FALSE(ahrs->home_is_set());
    EXPECT_TRUE(hooks.events.empty());
    EXPECT_EQ(hal.util->persistent_data.home_lat, 0);
}

// Home is kept absolute, in the AHRS and in the record a watchdog reset restores it from,
// whatever frame it was given in.
TEST_F(AhrsFrontEndTest, HomeSurvivesWatchdogResetAsAbsolute)
{
    start();
    ASSERT_TRUE(ahrs->set_home(kHome));
    EXPECT_EQ(hooks.events, std::vector<uint8_t>{ZV_AHRS_Log::EVENT_SET_HOME});
    EXPECT_EQ(hooks.home_messages, 1);
    const auto orgn = orgn_records(hooks);
    ASSERT_FALSE(orgn.empty());
    EXPECT_EQ(orgn.back().origin_type, ZV_AHRS_Log::ORGN_AHRS_HOME);
    EXPECT_EQ(orgn.back().altitude, 50000);

    // 10 m above the current home.
    ASSERT_TRUE(ahrs->set_home(Location(475010000, 82510000, 1000, Location::AltFrame::ABOVE_HOME)));
    EXPECT_EQ(hooks.events.size(), 1u) << "the home event is written once";
    EXPECT_EQ(ahrs->get_home().alt, 51000);
    EXPECT_EQ(ahrs->get_home().get_alt_frame(), Location::AltFrame::ABSOLUTE);
    const ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    EXPECT_EQ(pd.home_lat, 475010000);
    EXPECT_EQ(pd.home_lon, 82510000);
    EXPECT_EQ(pd.home_alt_cm, 51000);

    // The board comes back from a watchdog reset with the record of the run before.
    ahrs->update(true);
    hal.util->last_persistent_data = hal.util->persistent_data;
    hal.util->last_persistent_data.roll_rad = radians(10.0f);
    hal.util->last_persistent_data.pitch_rad = radians(-20.0f);
    hal.util->last_persistent_data.yaw_rad = radians(30.0f);
    hal.util->persistent_data = {};
    test_hal::state().now_us = 0;
    test_hal::state().status_texts.clear();
    test_hal::state().watchdog_reset = true;
    start();
    ahrs->update(true);
    EXPECT_TRUE(ahrs->home_is_set());
    EXPECT_TRUE(ahrs->home_is_locked());
    EXPECT_EQ(ahrs->get_home().lat, 475010000);
    EXPECT_EQ(ahrs->get_home().alt, 51000);
    EXPECT_EQ(ahrs->get_home().get_alt_frame(), Location::AltFrame::ABSOLUTE);
    EXPECT_NEAR(degrees(ahrs->get_roll()), 10.0f, 0.1f);
    EXPECT_NEAR(degrees(ahrs->get_pitch()), -20.0f, 0.1f);
    const auto &texts = test_hal::state().status_texts;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Restored watchdog home"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Restored watchdog attitude 10 -20 30"), texts.end());
}

// Both divisions by cos pitch are guarded: at and near +-90 degrees the roll terms stay
// finite and bounded.
TEST_F(AhrsFrontEndTest, TrigValuesStayFiniteNearVertical)
{
    for (float pitch : {90.0f, -90.0f, 89.9f, -89.9f}) {
        SetUp();
        sim.set_attitude_deg(30, pitch, 0);
        sim.have_compass = false;
        start();
        ahrs->update(true);
        SCOPED_TRACE(pitch);
        EXPECT_TRUE(isfinite(ahrs->cos_roll()));
        EXPECT_TRUE(isfinite(ahrs->sin_roll()));
        EXPECT_LE(fabsf(ahrs->cos_roll()), 1.0f);
        EXPECT_LE(fabsf(ahrs->sin_pitch()), 1.0f);
        EXPECT_LT(ahrs->cos_pitch(), 0.002f);
        EXPECT_NEAR(fabsf(ahrs->sin_pitch()), 1.0f, 1e-5f);
        if (fabsf(pitch) == 90.0f) {
            EXPECT_EQ(ahrs->cos_pitch(), 0.0f);
            EXPECT_NEAR(sq(ahrs->cos_roll()) + sq(ahrs->sin_roll()), 1.0f, 1e-5f);
        }
    }
}

TEST_F(AhrsFrontEndTest, TrigAndCentidegreesAtOrdinaryAttitude)
{
    sim.set_attitude_deg(-20, 10, -60);
    sim.have_compass = false;
    start();
    ahrs->update(true);
    // Truncated, so a hair short of the exact value may lose one.
    EXPECT_NEAR(ahrs->roll_sensor(), -2000, 1);
    EXPECT_NEAR(ahrs->pitch_sensor(), 1000, 1);
    EXPECT_NEAR(ahrs->cos_roll(), cosf(radians(-20)), 1e-4f);
    EXPECT_NEAR(ahrs->sin_roll(), sinf(radians(-20)), 1e-4f);
    EXPECT_NEAR(ahrs->cos_pitch(), cosf(radians(10)), 1e-4f);
    EXPECT_NEAR(ahrs->sin_pitch(), sinf(radians(10)), 1e-4f);
    // Yaw from reset is 0; centidegrees of a negative yaw wrap into 0..35999.
    sim.have_compass = true;
    run(1.0f);
    EXPECT_NEAR(float(ahrs->yaw_sensor()), 30000.0f, 50.0f);
}

TEST_F(AhrsFrontEndTest, TrimIsClampedToTenDegrees)
{
    start();
    const struct {
        float in, out;
    } cases[] = {{0.3f, 0.17453292f}, {-0.3f, -0.17453292f}, {0.1f, 0.1f}};
    for (const auto &c : cases) {
        ahrs->set_trim(Vector3f(c.in, c.in, c.in));
        EXPECT_FLOAT_EQ(ahrs->get_trim().x, c.out);
        EXPECT_FLOAT_EQ(ahrs->get_trim().y, c.out);
        EXPECT_FLOAT_EQ(ahrs->get_trim().z, c.out);
    }
}

// With the filter configured (the default) the first update announces the estimator that
// actually runs; configured for the direction-cosine estimator nothing is announced. Health
// and initialisation are the configured estimator's: the filter has not started yet.
TEST_F(AhrsFrontEndTest, AnnouncesActiveEstimator)
{
    for (int8_t type : {int8_t(3), int8_t(0)}) {
        SetUp();
        start(type);
        run(0.5f);
        const auto &texts = test_hal::state().status_texts;
        const auto n = std::count(texts.begin(), texts.end(), "AHRS: DCM active");
        EXPECT_EQ(n, type == 3 ? 1 : 0) << "AHRS_EKF_TYPE " << int(type);
        EXPECT_EQ(ahrs->active_EKF_type(), ZV_AHRS::EKFType::DCM);
        EXPECT_EQ(ahrs->healthy(), type == 0);
        EXPECT_EQ(ahrs->initialised(), type == 0);
    }
}

// The own position comes from the GPS; the POS record carries no origin altitude until
// there is a home to measure from.
TEST_F(AhrsFrontEndTest, PublishesGpsPositionAndLogsIt)
{
    sim.fix = 3;
    sim.location = Location(475000000, 82500000, 43000, Location::AltFrame::ABSOLUTE);
    sim.baro_alt_m = 3.0f;
    start();
    Location loc;
    EXPECT_FALSE(ahrs->get_location(loc));
    for (int i = 0; i < 10; i++) {
        sim.fix_ms = ZV_HAL::millis();
        run(0.2f);
    }
    ASSERT_TRUE(ahrs->get_location(loc));
    EXPECT_EQ(loc.lat, sim.location.lat);
    EXPECT_EQ(loc.lng, sim.location.lng);
    // Height from the barometer above an unset home.
    EXPECT_EQ(loc.alt, 300);

    auto last_pos = [&]() {
        ZV_AHRS_Log::POS pkt{};
        for (const RecordingHooks::Record &r : hooks.records) {
            if (r.bytes.size() == sizeof(pkt) && r.bytes[2] == ZV_AHRS_Log::LOG_POS_MSG) {
                memcpy(&pkt, r.bytes.data(), sizeof(pkt));
            }
        }
        return pkt;
    };
    ahrs->Log_Write();
    ZV_AHRS_Log::POS pos = last_pos();
    uint32_t bits;
    memcpy(&bits, &pos.rel_origin_alt, sizeof(bits));
    EXPECT_EQ(bits, 0x7fc05a56u);
    EXPECT_FLOAT_EQ(pos.rel_home_alt, 3.0f);

    ASSERT_TRUE(ahrs->set_home(Location(475000000, 82500000, 40000, Location::AltFrame::ABSOLUTE)));
    run(0.2f);
    hooks.records.clear();
    ahrs->Log_Write();
    pos = last_pos();
    EXPECT_FLOAT_EQ(pos.alt, 403.0f);
    EXPECT_NEAR(pos.rel_origin_alt, 3.0f, 0.01f);
    EXPECT_NEAR(pos.rel_home_alt, 3.0f, 0.01f);
}

TEST_F(AhrsFrontEndTest, AttitudeRecordCarriesCentidegrees)
{
    sim.set_attitude_deg(10, -5, 0);
    sim.have_compass = false;
    start();
    ahrs->update(true);
    ahrs->Write_Attitude(Vector3f(100, -200, -9000));
    ASSERT_FALSE(hooks.records.empty());
    const RecordingHooks::Record &r = hooks.records.back();
    ASSERT_EQ(r.bytes.size(), sizeof(ZV_AHRS_Log::ATT));
    ZV_AHRS_Log::ATT att;
    memcpy(&att, r.bytes.data(), sizeof(att));
    EXPECT_EQ(att.hdr.head1, 0xA3);
    EXPECT_EQ(att.hdr.head2, 0x95);
    EXPECT_EQ(att.hdr.msgid, 70);
    EXPECT_EQ(att.control_roll, 100);
    EXPECT_NEAR(att.roll, 1000, 1);
    EXPECT_NEAR(att.pitch, -500, 1);
    EXPECT_EQ(att.control_yaw, 27000);
    EXPECT_EQ(att.active, 0);
}

} // namespace
