// The main road flown twice from power-on, once on the direction-cosine estimator alone
// (AHRS_EKF_TYPE 0) and once as the unit comes (the navigation filter taking over): the
// vehicle circling the unit at 300 m.
// Each run has a process of its own, as the firmware owns the board; the figures of both are
// printed, and the filter must point no worse.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/scenario/support/unit_scenario.h"
#include "vehicle/Vanemast.h"

using namespace zavik::world;

namespace {

struct EstimatorRun {
    bool ok;
    bool filter_active;
    size_t swings;
    PointingFigures all;
    PointingFigures tracking;
};

EstimatorRun run_in_child(bool nav_filter)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return EstimatorRun{};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        zavik::world::ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 140);
        if (!nav_filter) {
            settings.defaults = "AHRS_EKF_TYPE 0\n";
        }
        Scenario s(settings);
        EstimatorRun r{};
        r.ok = scenario::run_unit(s) == 0;
        r.filter_active = vanemast.ahrs.active_EKF_type() == ZV_AHRS::EKFType::THREE;
        const char *name = nav_filter ? "circling at 300 m, navigation filter" : "circling at 300 m, direction-cosine";
        // From 30 s: by then both have the unit's own position and declination from the
        // first fixes (about 15 s), which move the bearing and the heading at once.
        r.all = scenario::report(name, s, 30, 140);
        const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 30, 140);
        r.swings = swings.size();
        r.tracking = scenario::report_tracking(name, s, 30, 140, swings, 2, 10);
        fflush(stdout);
        const ssize_t n = write(fds[1], &r, sizeof(r));
        _exit(n == ssize_t(sizeof(r)) ? 0 : 1);
    }
    close(fds[1]);
    EstimatorRun r{};
    const ssize_t n = read(fds[0], &r, sizeof(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != ssize_t(sizeof(r)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.ok = false;
    }
    return r;
}

TEST(Pointing, TheNavigationFilterPointsNoWorseThanTheDirectionCosineEstimator)
{
    const EstimatorRun dcm = run_in_child(false);
    const EstimatorRun ekf = run_in_child(true);
    ASSERT_TRUE(dcm.ok);
    ASSERT_TRUE(ekf.ok);
    EXPECT_FALSE(dcm.filter_active);
    EXPECT_TRUE(ekf.filter_active);
    printf("tracking RMS across the line of sight: direction-cosine %.3f deg, navigation filter %.3f deg; "
           "tilt %.3f / %.3f deg; worst %.3f / %.3f deg\n",
           dcm.tracking.cross_rms_deg, ekf.tracking.cross_rms_deg, dcm.tracking.tilt_rms_deg,
           ekf.tracking.tilt_rms_deg, dcm.tracking.error_max_deg, ekf.tracking.error_max_deg);
    printf("30..140 s: RMS total %.3f / %.3f deg, %zu / %zu swing(s)\n", dcm.all.error_rms_deg, ekf.all.error_rms_deg,
           dcm.swings, ekf.swings);
    EXPECT_EQ(ekf.swings, dcm.swings);
    // Equal within the noise of one run: a tenth of a degree.
    EXPECT_LE(ekf.tracking.cross_rms_deg, dcm.tracking.cross_rms_deg + 0.1);
    EXPECT_LE(ekf.tracking.tilt_rms_deg, dcm.tracking.tilt_rms_deg + 0.1);
    EXPECT_LE(ekf.all.error_rms_deg, dcm.all.error_rms_deg + 0.1);
}

} // namespace
