// The front end on the simulated board: loop pacing with both IMUs in lock-step time, a
// stalled or unused IMU, registration, notch budget, health and the calibrations.
#include <math.h>

#include "core/param/ZV_Param.h"
#include "tests/imu/support/imu_test_support.h"

using imu_test::gravity_at_rest;
using imu_test::has_text;
using imu_test::now_us;
using imu_test::run;
using imu_test::TestBackend;
using zavik::chips::ImuChipModel;

namespace {

// A pass may leave up to a FIFO period (and a poll) after its grid point.
constexpr uint64_t SAMPLE_LATENCY_US = 1100;

// One pass of the main loop: wait, note the time, publish.
uint64_t pass(ZV_InertialSensor &ins)
{
    // The time is taken between the wait and the update, so it marks when the loop was released
    // and leaves out the time spent publishing.
    ins.wait_for_sample();
    const uint64_t t = now_us();
    ins.update();
    return t;
}

void sleep_until(uint64_t t)
{
    const uint64_t now = now_us();
    // The guard matters because both times are unsigned: with t already past, t - now would wrap
    // to a huge value and the cast would turn it into an arbitrary long sleep.
    if (t > now) {
        zk::sleep_us(uint32_t(t - now));
    }
}

// The parameter is the loop rate in Hz, which goes to init() unchanged.
class Pacing : public imu_test::ImuFixture, public testing::WithParamInterface<uint16_t> {};

TEST_P(Pacing, PassesFollowAFixedGridOfOneLoopPeriod)
{
    const uint16_t rate = GetParam();
    // Whole microseconds: 50 Hz gives 20000 and 400 Hz gives 2500, so neither rate loses a
    // remainder that would add up over the second measured below.
    const uint64_t period = 1000000U / rate;
    std::vector<uint64_t> times;
    int healthy = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        s.init(rate);
        // These passes go untimed, so that start-up does not count against the grid or the health
        // tally.
        for (int i = 0; i < 10; i++) {
            pass(s);
        }
        // The loop runs rate + 1 times because n intervals need n + 1 times: at 50 Hz, 51 passes
        // span exactly one second.
        for (int i = 0; i <= rate; i++) {
            times.push_back(pass(s));
            // The conditional binds more loosely than &&, so a pass counts only when all gyros and
            // all accelerometers are healthy in it.
            healthy += s.get_gyro_health_all() && s.get_accel_health_all() ? 1 : 0;
        }
    });
    ASSERT_EQ(ins->get_gyro_count(), 2);
    EXPECT_EQ(healthy, rate + 1);
    for (size_t i = 1; i < times.size(); i++) {
        // Made signed so that an interval shorter than the period compares as a small negative
        // difference instead of wrapping.
        const int64_t interval = int64_t(times[i] - times[i - 1]);
        // Either end of an interval can be late by up to the latency. A late start shortens it and
        // a late end lengthens it, hence the same tolerance both ways.
        EXPECT_NEAR(interval, int64_t(period), int64_t(SAMPLE_LATENCY_US)) << "pass " << i;
    }
    // Over a second the grid does not drift.
    EXPECT_NEAR(int64_t(times.back() - times.front()), int64_t(period * rate), int64_t(SAMPLE_LATENCY_US));
    // The tolerance is the same latency in seconds, 0.0011, against a nominal 0.02 at 50 Hz and
    // 0.0025 at 400 Hz.
    EXPECT_NEAR(ins->get_delta_time(), 1.0f / rate, SAMPLE_LATENCY_US * 1e-6f);
    EXPECT_EQ(ins->get_sample_timeouts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing, testing::Values(uint16_t(50), uint16_t(400)));

// A pass that starts less than an eighth of a period late keeps the grid; later than that, a
// new grid starts from it. Once the samples flow a pass leaves right at its grid point.
TEST_F(Pacing, SlightlyLateKeepsTheGridLaterStartsANewOne)
{
    // An eighth of this period is 2500 us, so the two delays below, 2000 and 3000 us, fall on
    // either side of the limit.
    const uint64_t period = 20000;
    uint64_t t0 = 0, late_keep = 0, back_on_grid = 0, late_resync = 0, new_grid = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        s.init(50);
        for (int i = 0; i < 5; i++) {
            pass(s);
        }
        // This pass is taken as grid point 5. Counting back five periods gives the origin, so the
        // next pass is due at t0 + 6 * period.
        t0 = pass(s) - 5 * period;
        sleep_until(t0 + 6 * period + 2000);
        late_keep = pass(s);
        // If the grid was kept, this pass comes only about 18000 us after the late one, at point 7
        // of the old grid.
        back_on_grid = pass(s);
        // 3000 us after point 8 is beyond the 2500 us limit, so the grid should now restart from
        // this pass.
        sleep_until(t0 + 8 * period + 3000);
        late_resync = pass(s);
        new_grid = pass(s);
    });
    EXPECT_GE(late_keep, t0 + 6 * period + 2000);
    EXPECT_LT(late_keep, t0 + 6 * period + 2000 + SAMPLE_LATENCY_US);
    EXPECT_GE(back_on_grid, t0 + 7 * period);
    // This bound is what proves the grid was kept: a restart at the late pass would put this one
    // at 7 * period + 2000, past the 1100 us allowed.
    EXPECT_LT(back_on_grid, t0 + 7 * period + SAMPLE_LATENCY_US);
    EXPECT_GE(late_resync, t0 + 8 * period + 3000);
    EXPECT_LT(late_resync, t0 + 8 * period + 3000 + SAMPLE_LATENCY_US);
    // The lower bound proves the restart, since a pass on the old grid would come at 9 * period,
    // 3000 us too early.
    EXPECT_GE(new_grid, t0 + 9 * period + 3000);
    EXPECT_LT(new_grid, t0 + 9 * period + 3000 + SAMPLE_LATENCY_US);
}

// Time of a pass after the grid point it belongs to, for a grid started at t0.
int64_t after_grid(uint64_t t, uint64_t t0, uint64_t period)
{
    // The remainder is folded into the range from minus half a period to plus half. With a period
    // of 20000, 20500 gives 500 and 39900 gives -100, not 19900. The time t must not be before t0,
    // and a delay of more than half a period reads as early.
    int64_t late = int64_t((t - t0) % period);
    return late > int64_t(period / 2) ? late - int64_t(period) : late;
}

class StalledImu : public imu_test::ImuFixture {};

// A dead IMU holds up one pass until the poll limit, then drops out of the wait; it is
// unhealthy meanwhile and rejoins when it delivers again.
TEST_F(StalledImu, HoldsUpOnePassThenDropsOutAndRejoins)
{
    const uint64_t period = 20000;
    std::vector<int64_t> lateness;
    bool healthy0 = true, healthy1 = false;
    uint8_t first_usable = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        s.init(50);
        for (int i = 0; i < 10; i++) {
            pass(s);
        }
        // The grid origin is taken from the last pass before the fault, so each lateness below is
        // measured against the undisturbed grid.
        const uint64_t t0 = pass(s);
        bmi270.set_fault(ImuChipModel::Fault::STUCK);
        for (int i = 0; i < 10; i++) {
            lateness.push_back(after_grid(pass(s), t0, period));
        }
        // Health and the first usable gyro are read while the fault is still on; after the run,
        // ins shows the recovered state instead.
        healthy0 = s.get_gyro_health(0);
        healthy1 = s.get_gyro_health(1) && s.get_accel_health(1);
        first_usable = s.get_first_usable_gyro();
        bmi270.set_fault(ImuChipModel::Fault::NONE);
        // Five passes give the revived IMU time to deliver and be counted healthy again before the
        // checks that follow the run.
        for (int i = 0; i < 5; i++) {
            pass(s);
        }
    });
    // The first pass without its samples (the one after the stall, or the next when a frame
    // was still in the FIFO) polls 66 times 100 us; no other waits.
    int held_up = -1;
    for (size_t i = 0; i < lateness.size(); i++) {
        // 66 polls of 100 us make 6600 us, so the window runs from 6600 up to 7700. Once held_up
        // is set, a second delay of this size falls through to the checks below and fails them.
        if (lateness[i] >= 6600 && lateness[i] < 6600 + int64_t(SAMPLE_LATENCY_US) && held_up < 0) {
            held_up = int(i);
            continue;
        }
        EXPECT_GE(lateness[i], 0) << "pass " << i;
        EXPECT_LT(lateness[i], int64_t(SAMPLE_LATENCY_US)) << "pass " << i;
    }
    // A value of -1 means no pass was held up, in which case the fault never reached the wait and
    // the test would prove nothing.
    EXPECT_GE(held_up, 0);
    EXPECT_LE(held_up, 1);
    EXPECT_FALSE(healthy0);
    EXPECT_TRUE(healthy1);
    EXPECT_EQ(first_usable, 1);
    EXPECT_TRUE(ins->get_gyro_health(0));
    EXPECT_EQ(ins->get_first_usable_gyro(), 0);
    // The count stays at zero because the other IMU kept delivering; it goes up when the wait ends
    // with no samples at all, as in the test with both chips stuck.
    EXPECT_EQ(ins->get_sample_timeouts(), 0u);
}

// With INS_USE2 off the loop never waits for the second IMU, which is still published.
TEST_F(StalledImu, AnUnusedImuIsPublishedButNeverWaitedFor)
{
    const uint64_t period = 20000;
    bool published = false;
    std::vector<int64_t> lateness;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        // Set before init(), so that no pass of this run, the first included, treats the second
        // IMU as one to wait for.
        set_param("USE2", 0);
        s.init(50);
        for (int i = 0; i < 5; i++) {
            pass(s);
        }
        const uint64_t t0 = pass(s);
        // Being healthy and being used are separate: instance 1 must report health here although
        // use_gyro() is false for it.
        published = s.get_gyro_health(1) && !s.use_gyro(1) && s.use_gyro(0);
        icm42688.set_fault(ImuChipModel::Fault::STUCK);
        for (int i = 0; i < 5; i++) {
            lateness.push_back(after_grid(pass(s), t0, period));
        }
    });
    EXPECT_TRUE(published);
    for (size_t i = 0; i < lateness.size(); i++) {
        // Unlike in the test above, no pass is excused: even the first one after the fault must
        // leave within 1100 us of its grid point.
        EXPECT_GE(lateness[i], 0) << "pass " << i;
        EXPECT_LT(lateness[i], int64_t(SAMPLE_LATENCY_US)) << "pass " << i;
    }
    EXPECT_FALSE(ins->get_gyro_health(1));
}

// With every IMU silent the loop still runs, after 100 ms (five periods at 50 Hz), with its
// sensors unhealthy, and says so once.
TEST_F(StalledImu, EveryImuSilentEndsTheWaitAfterOneHundredMilliseconds)
{
    const uint64_t period = 20000;
    std::vector<uint64_t> intervals;
    bool any_healthy = false;
    uint32_t timeouts_before = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        s.init(50);
        for (int i = 0; i < 5; i++) {
            pass(s);
        }
        bmi270.set_fault(ImuChipModel::Fault::STUCK);
        icm42688.set_fault(ImuChipModel::Fault::STUCK);
        // The frames still in the FIFOs.
        pass(s);
        // Timing starts here, after two passes for leftover frames, so that each measured interval
        // lies wholly within the silence.
        uint64_t prev = pass(s);
        // The count is taken after the same two passes, since either may or may not have timed
        // out. The four that follow must each add one.
        timeouts_before = s.get_sample_timeouts();
        for (int i = 0; i < 4; i++) {
            const uint64_t t = pass(s);
            intervals.push_back(t - prev);
            prev = t;
            // The flag gathers over all four passes, so a single sensor reported healthy in just
            // one of them fails the test.
            any_healthy = any_healthy || s.get_gyro_health(0) || s.get_gyro_health(1) || s.get_accel_health(0) ||
                          s.get_accel_health(1);
        }
        bmi270.set_fault(ImuChipModel::Fault::NONE);
        icm42688.set_fault(ImuChipModel::Fault::NONE);
        for (int i = 0; i < 5; i++) {
            pass(s);
        }
    });
    for (uint64_t interval : intervals) {
        // Five periods are the full 100 ms wait. The upper bound of 140 ms leaves two periods of
        // slack for where on the grid the next wait begins.
        EXPECT_GE(interval, 5 * period);
        EXPECT_LT(interval, 7 * period);
    }
    EXPECT_FALSE(any_healthy);
    EXPECT_EQ(ins->get_sample_timeouts() - timeouts_before, 4u);
    int texts = 0;
    for (const std::string &t : imu_test::status_texts()) {
        texts += t == "2:INS: no samples from any IMU" ? 1 : 0;
    }
    // At least four passes timed out, yet the text may appear only once in the whole run.
    EXPECT_EQ(texts, 1);
    EXPECT_TRUE(ins->get_gyro_health_all());
    EXPECT_TRUE(ins->get_accel_health_all());
}

class Registration : public imu_test::ImuFixture {};

TEST_F(Registration, TwoOfEachKindAndEachIdOnce)
{
    ZV_InertialSensor &s = make_ins();
    uint8_t instance = 0xFF;
    // The instance is an output: it receives the slot given to the sensor, counted from 0.
    EXPECT_TRUE(s.register_gyro(instance, 1000, 11));
    EXPECT_EQ(instance, 0);
    // A repeated id is refused silently and takes no slot, which the empty text list and the still
    // free slot 1 confirm.
    EXPECT_FALSE(s.register_gyro(instance, 1000, 11));
    EXPECT_TRUE(imu_test::status_texts().empty());
    // This tells which slot the next registration would get without taking it: the next call
    // registers into the same slot 1. It returns false once both are taken.
    EXPECT_TRUE(s.get_gyro_instance(instance));
    EXPECT_EQ(instance, 1);
    EXPECT_TRUE(s.register_gyro(instance, 2000, 12));
    EXPECT_EQ(instance, 1);
    EXPECT_FALSE(s.get_gyro_instance(instance));
    // Here the id is new but the slots are full, and unlike a duplicate this refusal is reported
    // with the id.
    EXPECT_FALSE(s.register_gyro(instance, 1000, 13));
    EXPECT_TRUE(has_text("4:Failed to register gyro id 13"));

    // Id 11 is already taken by a gyro and still accepted, because ids need to be unique only
    // within their own kind.
    EXPECT_TRUE(s.register_accel(instance, 1000, 11));
    EXPECT_TRUE(s.register_accel(instance, 1000, 21));
    EXPECT_FALSE(s.register_accel(instance, 1000, 22));
    EXPECT_TRUE(has_text("4:Failed to register accel id 22"));

    EXPECT_EQ(s.get_gyro_count(), 2);
    EXPECT_EQ(s.get_accel_count(), 2);
    EXPECT_EQ(s.get_gyro_id(1), 12u);
    EXPECT_EQ(s.get_gyro_rate_hz(1), 2000.0f);
    EXPECT_EQ(s.get_gyro_raw_sampling_multiplier(0), 938);
    EXPECT_EQ(s.get_accel_raw_sampling_multiplier(0), 208);
}

// Every name of the group fits the 16 characters under its root, and the table passes the
// parameter system's checks.
TEST_F(Registration, TheParameterTableIsValidUnderItsRoot)
{
    // These are static because the table, itself static, refers to them. The pointer is filled in
    // before the loader is built, so lookups in the group reach a live object.
    static ZV_InertialSensor *ins_ptr;
    static ZV_Int16 format_version;
    static const ZV_Param::Info root[] = {
        ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
        ZV_ROOT_GROUP_PTR("INS_", 1, ins_ptr, ZV_InertialSensor),
        ZV_ROOT_END,
    };
    ins_ptr = &make_ins();
    ZV_Param loader(root);
    EXPECT_TRUE(ZV_Param::var_info_valid());
    // Four of these names, such as INS_HNTCH_FM_RAT, are exactly 16 characters long with the
    // root's four included, so a longer root or name would no longer fit.
    const char *names[] = {"INS_GYROFFS", "INS_ACC2OFFS", "INS_STILL_THRESH", "INS_HNTCH_FM_RAT",
                           "INS_HNTC2_ENABLE", "INS_LOG_BAT_LGCT", "INS_RAW_LOG_OPT"};
    for (const char *name : names) {
        zv_var_type type;
        EXPECT_NE(ZV_Param::find(name, &type), nullptr) << name;
    }
    float value = 0.0f;
    EXPECT_TRUE(ZV_Param::get("INS_ENABLE_MASK", value));
    EXPECT_EQ(value, 127.0f);
    EXPECT_TRUE(ZV_Param::get("INS_HNTCH_FREQ", value));
    EXPECT_EQ(value, 80.0f);
}

struct NotchBudgetCase {
    const char *name;
    // The sets are enabled in order from the first, so this is also how many entries of harmonics
    // are used.
    int enabled_sets;
    // One bit for each harmonic: 0x3 asks for two and 0x7 for three.
    uint32_t harmonics[2];
    int16_t options;
    bool use2;
    // The exact configuration error expected, or null when the setup must be accepted.
    const char *error;
};

// Found by GoogleTest through argument lookup, so a failure shows the case's name instead of the
// raw bytes of the struct.
void PrintTo(const NotchBudgetCase &c, std::ostream *os)
{
    *os << c.name;
}

class NotchBudget : public imu_test::ImuFixture, public testing::WithParamInterface<NotchBudgetCase> {};

TEST_P(NotchBudget, TwentyFourNotchesAtMost)
{
    const NotchBudgetCase c = GetParam();
    run([&] {
        ZV_InertialSensor &s = make_ins();
        // With no chip driver enabled, the two sensors of the test backend are the only ones,
        // which fixes the IMU count the budget is multiplied by.
        set_param("ENABLE_MASK", 0);
        set_param("USE2", c.use2 ? 1 : 0);
        const char *prefixes[] = {"HNTCH_", "HNTC2_"};
        for (int k = 0; k < c.enabled_sets; k++) {
            set_param((std::string(prefixes[k]) + "ENABLE").c_str(), 1);
            set_param((std::string(prefixes[k]) + "OPTS").c_str(), c.options);
        }
        // A full 32-bit mask does not pass through a float.
        for (int k = 0; k < c.enabled_sets; k++) {
            // Written straight into the parameters and before init(), which checks the budget. A
            // float has 24 bits of precision and would round 0xFFFFFFFF up to 4294967296.
            s.harmonic_notches[k].params.set_harmonics(c.harmonics[k]);
        }
        s._add_backend(new TestBackend(s, 2));
        s.init(50);
    });
    if (c.error == nullptr) {
        EXPECT_TRUE(hooks.config_errors.empty());
        EXPECT_GT(ins->harmonic_notches[0].filter[0].num_filters(), 0);
    } else {
        // An assertion rather than an expectation, because the next line reads element 0 and must
        // not run on an empty list.
        ASSERT_EQ(hooks.config_errors.size(), 1u);
        EXPECT_EQ(hooks.config_errors[0], c.error);
        // A refused budget must leave no filters at all, not just as many as would fit.
        EXPECT_EQ(ins->harmonic_notches[0].filter[0].num_filters(), 0);
    }
}

// The total is harmonics times notches per harmonic times IMUs, summed over the sets. Options 16 |
// 8 give three per harmonic, so 0x3 on two IMUs is 2 * 3 * 2 = 12, and 0x7 is 18, making 30 with
// the other set. With one IMU used, two sets of 0x7 need only 9 + 9 = 18. Options 1 | 8 give two:
// 32 * 2 * 2 = 128 a set.
INSTANTIATE_TEST_SUITE_P(
    Table, NotchBudget,
    testing::Values(NotchBudgetCase{"two_sets_of_12", 2, {0x3, 0x3}, 16 | 8, true, nullptr},
                    NotchBudgetCase{"one_harmonic_more", 2, {0x7, 0x3}, 16 | 8, true, "Too many notches: 30 > 24"},
                    NotchBudgetCase{"one_imu_used", 2, {0x7, 0x7}, 16 | 8, false, nullptr},
                    // 256 in all: summed in 8 bits this would have been 0.
                    NotchBudgetCase{"sum_past_8_bits", 2, {0xFFFFFFFFu, 0xFFFFFFFFu}, 1 | 8, true,
                                    "Too many notches: 256 > 24"}),
    [](const testing::TestParamInfo<NotchBudgetCase> &i) { return std::string(i.param.name); });

// A sensor whose errors grow after start-up is distrusted only while another is clean.
struct HealthCase {
    const char *name;
    bool errors_on_0;
    bool errors_on_1;
    // The clock time at which the errors are added: 500 ms still counts as start-up, 3000 ms does
    // not.
    uint32_t after_ms;
    bool healthy[2];
};

void PrintTo(const HealthCase &c, std::ostream *os)
{
    *os << c.name;
}

class Health : public imu_test::ImuFixture, public testing::WithParamInterface<HealthCase> {};

TEST_P(Health, GrowingErrorsCountOnlyAgainstAnotherCleanSensor)
{
    const HealthCase c = GetParam();
    // The first index is the IMU, the second the kind: 0 for gyro, 1 for accelerometer.
    bool healthy[2][2] = {};
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", 0);
        TestBackend *backend = new TestBackend(s, 2);
        s._add_backend(backend);
        s.init(50);
        bool stop = false;
        // The feeder takes stop and backend by reference from this run, so it has to end before
        // the run's locals go away.
        std::function<void()> feeder = [&] {
            while (!stop) {
                for (uint8_t k = 0; k < 2; k++) {
                    backend->gyro(k, Vector3f());
                    backend->accel(k, gravity_at_rest());
                }
                // 625 us between samples is 1600 Hz, or 32 samples in each 50 Hz pass.
                zk::sleep_us(625);
            }
        };
        // At the priority of an SPI bus thread.
        imu_test::spawn("feeder", feeder, 181);
        while (ZV_HAL::millis() < c.after_ms) {
            pass(s);
        }
        if (c.errors_on_0) {
            backend->count_errors(0);
        }
        if (c.errors_on_1) {
            backend->count_errors(1);
        }
        // The errors are added between passes, so a few more are needed for the front end to see
        // them and judge health anew.
        for (int i = 0; i < 3; i++) {
            pass(s);
        }
        for (uint8_t k = 0; k < 2; k++) {
            healthy[k][0] = s.get_gyro_health(k);
            healthy[k][1] = s.get_accel_health(k);
        }
        stop = true;
        // Longer than the feeder's 625 us sleep, so it wakes, sees stop and returns while the
        // variables it refers to still exist.
        zk::sleep_us(1000);
    });
    for (uint8_t k = 0; k < 2; k++) {
        EXPECT_EQ(healthy[k][0], c.healthy[k]) << "gyro " << int(k);
        EXPECT_EQ(healthy[k][1], c.healthy[k]) << "accel " << int(k);
    }
}

// In the second case both sensors stay healthy because neither is clean, so the loop is never left
// without one. In the third the errors come too early to count.
INSTANTIATE_TEST_SUITE_P(Table, Health,
                         testing::Values(HealthCase{"one_after_start_up", false, true, 3000, {true, false}},
                                         HealthCase{"both_after_start_up", true, true, 3000, {true, true}},
                                         HealthCase{"during_start_up", false, true, 500, {true, true}}),
                         [](const testing::TestParamInfo<HealthCase> &i) { return std::string(i.param.name); });

class Calibration : public imu_test::ImuFixture {};

// The chips' biases in their own axes, given in the body frame.
void set_body_gyro_bias(zavik::chips::ImuChipModel &chip, enum Rotation mounting, Vector3f bias)
{
    // The inverse of the mounting takes body axes to chip axes, undoing the rotation applied to
    // each sample. The bias is passed by value, so the caller's copy stays in the body frame for
    // comparing with the offsets.
    bias.rotate_inverse(mounting);
    chip.set_gyro_bias(bias);
}

TEST_F(Calibration, GyroOffsetsConvergeOnAStillUnit)
{
    const Vector3f bias0(0.01f, -0.02f, 0.005f);
    const Vector3f bias1(-0.03f, 0.0f, 0.015f);
    set_body_gyro_bias(bmi270, ROTATION_ROLL_180_YAW_270, bias0);
    set_body_gyro_bias(icm42688, ROTATION_NONE, bias1);
    bmi270.set_noise(0.002f, 0.02f, 7);
    icm42688.set_noise(0.002f, 0.02f, 8);
    run([&] {
        // No calibration is called in this test: with this argument init() performs it, and the
        // offsets are checked afterwards.
        ZV_InertialSensor &s = make_ins(true);
        s.init(50);
        for (int i = 0; i < 20; i++) {
            pass(s);
        }
    });
    // About 0.00175 rad/s, far below either bias (bias0 is about 0.023 long), so offsets left at
    // zero could not pass.
    const float tol = 0.1f * DEG_TO_RAD;
    EXPECT_TRUE(ins->gyro_calibrated_ok_all());
    EXPECT_NEAR((ins->get_gyro_offsets(0) - bias0).length(), 0.0f, tol);
    EXPECT_NEAR((ins->get_gyro_offsets(1) - bias1).length(), 0.0f, tol);
    EXPECT_LT(ins->get_gyro(0).length(), tol);
    EXPECT_LT(ins->get_gyro(1).length(), tol);
    EXPECT_EQ(hooks.gyro_calibrated, 1);
    EXPECT_FALSE(hooks.initialising);
    EXPECT_NE(console.text.find("Init Gyro*"), std::string::npos) << console.text;
}

// Every trial on a moving unit is thrown away; after the last one the best averages stand,
// not reported as a calibration.
TEST_F(Calibration, AMovingUnitNeverConverges)
{
    set_body_gyro_bias(bmi270, ROTATION_ROLL_180_YAW_270, Vector3f(0.01f, 0.0f, 0.0f));
    run([&] {
        bool stop = false;
        std::function<void()> world = [&] {
            // The unit keeps tilting: the specific force swings by 0.3 m/s/s a second.
            while (!stop) {
                const float t = ZV_HAL::millis() * 1e-3f;
                bmi270.set_motion(Vector3f(), Vector3f(0.3f * t, 0.0f, -9.80665f));
                zk::sleep_us(10000);
            }
        };
        imu_test::spawn("world", world, 100);
        ZV_InertialSensor &s = make_ins();
        // One gyro only, so index 0 is the BMI270 and the console holds the report of a single
        // sensor.
        set_param("ENABLE_MASK", ZV_InertialSensor::DRIVER_BMI270);
        s.init(50);
        EXPECT_FALSE(s.calibrate_gyros());
        stop = true;
        // Twice the 10 ms sleep of the other thread, so it has seen stop and finished before the
        // locals it refers to are gone.
        zk::sleep_us(20000);
    });
    EXPECT_FALSE(ins->gyro_calibrated_ok(0));
    EXPECT_FALSE(ins->gyro_calibrated_ok_all());
    EXPECT_EQ(hooks.gyro_drift_resets, 0);
    // No trial was accepted, so there is no best difference either.
    EXPECT_NE(console.text.find("gyro[0] did not converge: diff=-57.29"), std::string::npos) << console.text;
    size_t trials = 0;
    for (char ch : console.text) {
        trials += ch == '*' ? 1 : 0;
    }
    // Stars are counted over the whole console text, so a second calibration in the same run would
    // break this count as well.
    EXPECT_EQ(trials, 121u);
}

struct TrimCase {
    const char *name;
    float roll_deg;
    float pitch_deg;
    MAV_RESULT result;
    const char *text;
};

void PrintTo(const TrimCase &c, std::ostream *os)
{
    *os << c.name;
}

class Trim : public imu_test::ImuFixture, public testing::WithParamInterface<TrimCase> {};

// Specific force at rest for a roll and a pitch.
Vector3f tilted(float roll, float pitch)
{
    // Level gives (0, 0, -g), and the length is g for any tilt. A roll of 3 and a pitch of -2
    // degrees give about (-0.34, -0.51, -9.79).
    const float g = ZV_InertialSensor::GRAVITY_MSS;
    return Vector3f(g * sinf(pitch), -g * sinf(roll) * cosf(pitch), -g * cosf(roll) * cosf(pitch));
}

TEST_P(Trim, LevelsTheAccelerationWithinTenDegrees)
{
    const TrimCase c = GetParam();
    const Vector3f a = tilted(c.roll_deg * DEG_TO_RAD, c.pitch_deg * DEG_TO_RAD);
    bmi270.set_motion(Vector3f(), a);
    icm42688.set_motion(Vector3f(), a);
    MAV_RESULT result = MAV_RESULT_ACCEPTED, again = result, later = result;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        // A yaw trim other than zero shows that levelling replaces roll and pitch and leaves z as
        // it was.
        hooks.trim = Vector3f(0.0f, 0.0f, 0.05f);
        s.init(50);
        result = s.calibrate_trim();
        // Called at once after the first, this must be turned away whether that one succeeded or
        // failed.
        again = s.calibrate_trim();
        zk::sleep_us(5000000);
        // Cleared so that the text check after the run can be met only by the third call, not by
        // what the first one said.
        imu_test::status_texts().clear();
        later = s.calibrate_trim();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(again, MAV_RESULT_TEMPORARILY_REJECTED);
    EXPECT_EQ(later, c.result);
    EXPECT_TRUE(has_text(c.text)) << c.text << " in " << testing::PrintToString(imu_test::status_texts());
    if (c.result == MAV_RESULT_ACCEPTED) {
        EXPECT_NEAR(hooks.trim.x, c.roll_deg * DEG_TO_RAD, 0.002f);
        EXPECT_NEAR(hooks.trim.y, c.pitch_deg * DEG_TO_RAD, 0.002f);
        EXPECT_EQ(hooks.trim.z, 0.05f);
    } else {
        // The count shows that no trim was stored at all, in any of the three calls, when the tilt
        // is over the limit.
        EXPECT_EQ(hooks.trims_set, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(TrimCase{"small", 3.0f, -2.0f, MAV_RESULT_ACCEPTED,
                             "6:Trim OK: roll=3.0"},
                    TrimCase{"roll_over", 12.0f, 0.0f, MAV_RESULT_FAILED,
                             "6:trim over maximum of 10 degrees"}),
    [](const testing::TestParamInfo<TrimCase> &i) { return std::string(i.param.name); });

// The level calibration takes each accelerometer's bias out and leaves gravity.
TEST_F(Calibration, SimpleAccelCalibrationLeavesGravity)
{
    Vector3f bias0(0.3f, -0.2f, 0.4f);
    // Rotated in place into the chip's axes, so the check of the offsets further down has to spell
    // out the body-frame values again.
    bias0.rotate_inverse(ROTATION_ROLL_180_YAW_270);
    bmi270.set_accel_bias(bias0);
    icm42688.set_accel_bias(Vector3f(-0.25f, 0.1f, -0.3f));
    MAV_RESULT result = MAV_RESULT_FAILED;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        s.init(50);
        // Set to something other than zero so that the final zero check proves the calibration
        // cleared the trim.
        hooks.trim = Vector3f(0.1f, 0.1f, 0.0f);
        result = s.simple_accel_cal();
        // The calibration changes offsets, not samples already published; these passes bring in
        // accelerations corrected with the new ones.
        for (int i = 0; i < 10; i++) {
            pass(s);
        }
    });
    EXPECT_EQ(result, MAV_RESULT_ACCEPTED);
    EXPECT_NE(console.text.find("\nPASSED\n"), std::string::npos);
    for (uint8_t i = 0; i < 2; i++) {
        EXPECT_NEAR((ins->get_accel(i) - gravity_at_rest()).length(), 0.0f, 0.01f) << "accel " << int(i);
    }
    EXPECT_NEAR((ins->get_accel_offsets(0) - Vector3f(0.3f, -0.2f, 0.4f)).length(), 0.0f, 0.01f);
    EXPECT_TRUE(ins->accel_calibrated_ok_all());
    EXPECT_TRUE(hooks.trim.is_zero());
    EXPECT_EQ(hooks.ahrs_resets, 1);
    EXPECT_FALSE(hooks.initialising);
}

} // namespace
