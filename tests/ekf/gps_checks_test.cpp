#include <gtest/gtest.h>

#include <string>

#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"

using namespace ekf_test;

namespace {

// A resting unit at 50 Hz with a GPS at 5 Hz; the filter runs as the AHRS runs it.
class GpsCheckRun {
public:
    VodUVA3 ekf;
    DalFeeder feeder;
    DalFeeder::Gps gps;
    double t = 0.0;
    bool started = false;
    double good_since = -1.0;

    GpsCheckRun() { feeder.loop_rate_hz = 50; }

    void run_until(double t_end)
    {
        const float dt = 0.02f;
        while (t < t_end - 1e-9) {
            t += dt;
            const uint64_t us = uint64_t(llround(t * 1e6));
            feeder.frame(us, Vector3f(), Vector3f(0.0f, 0.0f, -9.80665f * dt), dt);
            feeder.gps(uint32_t(llround(floor(t * 5.0) * 200.0)), gps);
            if (!started) {
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
            }
            VodUVA3_core *c = ekf.core(0);
            if (c != nullptr && c->gpsIsGoodToAlign() && good_since < 0.0) {
                good_since = t;
            }
        }
    }
    VodUVA3_core &core() { return *ekf.core(0); }
};

// With every check off the GPS still needs ten clean seconds before it is good to align;
// then it sets the origin.
TEST(GpsChecks, CleanChecksTakeTenSeconds)
{
    GpsCheckRun run;
    run.ekf._gpsCheck.set(0);
    run.gps.sats = 4;
    run.run_until(14.0);
    ASSERT_GT(run.good_since, 0.0);
    EXPECT_GT(run.good_since, 10.0);
    EXPECT_LT(run.good_since, 10.5);
    EXPECT_TRUE(run.core().statesInitialised());
    // The first good fix sets the origin, shared by the lanes.
    Location origin;
    ASSERT_TRUE(run.ekf.getOriginLLH(origin));
    EXPECT_EQ(origin.lat, run.gps.lat);
    EXPECT_EQ(origin.lng, run.gps.lng);
}

TEST(GpsChecks, FailingChecksNameTheirReason)
{
    struct Case {
        const char *what;
        DalFeeder::Gps gps;
        int16_t scale;
        const char *text;  // null: no check fails
        uint16_t bit;
    };
    DalFeeder::Gps hdop;
    hdop.sats = 7;
    hdop.hdop = 260;
    DalFeeder::Gps sats;
    sats.sats = 5;
    DalFeeder::Gps hacc;
    hacc.hacc = 8.0f;
    DalFeeder::Gps climbing_no_vz;
    climbing_no_vz.have_vz = false;
    climbing_no_vz.velocity = Vector3f(0.0f, 0.0f, -3.0f);
    const Case cases[] = {
        {"hdop", hdop, 100, "GPS HDOP 2.6 (needs 2.5)", 1U << 7},
        {"sats", sats, 100, "GPS numsats 5 (needs 6)", 1U << 4},
        {"horizontal accuracy", hacc, 100, "GPS horiz error 8.0m (needs 5.0)", 1U << 1},
        {"scale 200 doubles the limits", hacc, 200, nullptr, 0},
        {"no vertical velocity reported", climbing_no_vz, 100, nullptr, 0},
    };
    for (const Case &c : cases) {
        GpsCheckRun run;
        run.gps = c.gps;
        run.ekf._gpsCheckScaler.set(c.scale);
        run.run_until(12.0);
        ASSERT_NE(run.ekf.core(0), nullptr) << c.what;
        if (c.text != nullptr) {
            EXPECT_FALSE(run.core().gpsIsGoodToAlign()) << c.what;
            EXPECT_EQ(std::string(run.core().prearm_failure_reason()), c.text) << c.what;
            EXPECT_NE(run.core().getGpsCheckStatus() & c.bit, 0) << c.what;
        } else {
            EXPECT_TRUE(run.core().gpsIsGoodToAlign()) << c.what;
            EXPECT_EQ(run.core().getGpsCheckStatus(), 0) << c.what;
        }
    }
}

// Without a 3-D fix no check runs and the reason says so.
TEST(GpsChecks, NoFixWaitsForOne)
{
    GpsCheckRun run;
    run.gps.status = 2;
    run.run_until(12.0);
    ASSERT_NE(run.ekf.core(0), nullptr);
    EXPECT_FALSE(run.core().gpsIsGoodToAlign());
    EXPECT_EQ(std::string(run.core().prearm_failure_reason()), "Waiting for 3D fix");
}

} // namespace
