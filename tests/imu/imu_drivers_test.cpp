// The IMU drivers against the register-level chip models, through the board's SPI devices
// and bus threads, in lock-step kernel time.
#include "sensors/imu/ZV_InertialSensor_Invensensev3.h"
#include "tests/imu/support/imu_test_support.h"

using imu_test::gravity_at_rest;
using imu_test::has_text;
using imu_test::expect_near;
using imu_test::run;

namespace {

constexpr uint8_t ONLY_BMI270 = ZV_InertialSensor::DRIVER_BMI270;
constexpr uint8_t ONLY_INVENSENSE = ZV_InertialSensor::DRIVER_INVENSENSE;

// The bus thread's first pass comes up to 50 ms after the driver starts, so the first read
// finds a backlog that lifts the measured sample rate for a few seconds.
constexpr float RATE_TOL = 0.015f;

// Quantisation of the two chips at their full scales, with a margin.
constexpr float GYRO_TOL = 0.002f;
constexpr float ACCEL_TOL = 0.01f;

// Runs the main loop for n passes and sums what the front end published for instance 0.
struct LoopTotals {
    Vector3f delta_angle;
    float delta_angle_dt = 0.0f;
    float delta_velocity_dt = 0.0f;
    int healthy_passes = 0;
};

LoopTotals run_loop(ZV_InertialSensor &ins, int passes)
{
    LoopTotals t;
    for (int i = 0; i < passes; i++) {
        ins.update();
        Vector3f da, dv;
        float dt = 0.0f;
        if (ins.get_delta_angle(0, da, dt)) {
            t.delta_angle += da;
            t.delta_angle_dt += dt;
        }
        if (ins.get_delta_velocity(0, dv, dt)) {
            t.delta_velocity_dt += dt;
        }
        if (ins.get_gyro_health(0) && ins.get_accel_health(0)) {
            t.healthy_passes++;
        }
    }
    return t;
}

class BMI270Driver : public imu_test::ImuFixture {};

TEST_F(BMI270Driver, ComesUpAndDeliversEverySampleInTheBodyFrame)
{
    const Vector3f rates(0.1f, -0.2f, 0.3f);
    bmi270.set_motion(rates, gravity_at_rest());
    bmi270.set_temperature(41.5f);
    LoopTotals totals;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_BMI270);
        s.init(50);
        ASSERT_EQ(s.get_gyro_count(), 1);
        ASSERT_EQ(s.get_accel_count(), 1);
        run_loop(s, 5);
        totals = run_loop(s, 100);
    });
    EXPECT_NE(console.text.find("BMI270 initialized after 1 retries\n"), std::string::npos) << console.text;
    EXPECT_TRUE(bmi270.initialised());
    const uint32_t id = ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_SPI, 1, 1, 0x38);
    EXPECT_EQ(ins->get_gyro_id(0), id);
    EXPECT_EQ(ins->get_accel_id(0), id);
    EXPECT_NEAR(ins->get_gyro_rate_hz(0), 1600.0f, 1600.0f * RATE_TOL);

    // The chip's turned axes come out as the body's.
    expect_near(ins->get_gyro(0), rates, GYRO_TOL);
    expect_near(ins->get_accel(0), gravity_at_rest(), ACCEL_TOL);
    EXPECT_NEAR(ins->get_temperature(0), 41.5f, 0.01f);

    // Two seconds of loop: the delta values cover all of it.
    EXPECT_EQ(totals.healthy_passes, 100);
    EXPECT_NEAR(totals.delta_angle_dt, 2.0f, 2.0f * RATE_TOL);
    EXPECT_NEAR(totals.delta_velocity_dt, totals.delta_angle_dt, 0.001f);
    expect_near(totals.delta_angle, rates * totals.delta_angle_dt, 0.002f);
    EXPECT_EQ(bmi270.frames_dropped(), 0u);
    EXPECT_EQ(ins->get_gyro_error_count(0), 0u);
}

struct ProbeFailure {
    const char *name;
    bool absent;
    bool load_fails;
    bool failed_text;
};

void PrintTo(const ProbeFailure &c, std::ostream *os)
{
    *os << c.name;
}

class BMI270ProbeFailure : public imu_test::ImuFixture, public testing::WithParamInterface<ProbeFailure> {};

TEST_P(BMI270ProbeFailure, LeavesNoDriverAndRaisesTheConfigurationError)
{
    const ProbeFailure c = GetParam();
    bmi270.set_fault(c.absent ? zavik::chips::ImuChipModel::Fault::ABSENT : zavik::chips::ImuChipModel::Fault::NONE);
    bmi270.set_config_load_fails(c.load_fails);
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_BMI270);
        s.init(50);
    });
    EXPECT_EQ(ins->get_backend_count(), 0);
    EXPECT_EQ(console.text.find("initialized"), std::string::npos);
    EXPECT_EQ(console.text.find("BMI270: failed to init\n") != std::string::npos, c.failed_text) << console.text;
    // Every attempt starts with a soft reset; an absent chip never takes one.
    EXPECT_EQ(bmi270.soft_resets(), c.absent ? 0u : 5u);
    ASSERT_EQ(hooks.config_errors.size(), 1u);
    EXPECT_EQ(hooks.config_errors[0], "INS: unable to initialise driver");
    EXPECT_TRUE(has_text("7:INS: unable to initialise driver"));
    EXPECT_NE(console.text.find("INS: unable to initialise driver\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, BMI270ProbeFailure,
                         testing::Values(ProbeFailure{"absent", true, false, false},
                                         ProbeFailure{"config_load_fails", false, true, true}),
                         [](const testing::TestParamInfo<ProbeFailure> &i) { return std::string(i.param.name); });

struct FifoFault {
    const char *name;
    void (*inject)(zavik::chips::BMI270 &chip);
};

void PrintTo(const FifoFault &c, std::ostream *os)
{
    *os << c.name;
}

class BMI270FifoFault : public imu_test::ImuFixture, public testing::WithParamInterface<FifoFault> {};

TEST_P(BMI270FifoFault, FlushesTheFifoAndGoesOnSampling)
{
    uint32_t flushes_before = 0;
    LoopTotals after;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_BMI270);
        s.init(50);
        run_loop(s, 10);
        flushes_before = bmi270.fifo_flushes();
        GetParam().inject(bmi270);
        // Frames after the fault, so that it is not left in a tail too short to walk.
        bmi270.inject_backlog(2);
        run_loop(s, 2);
        after = run_loop(s, 10);
    });
    // The flush command is written with read-back, and the command register reads 0: it
    // goes out eight times.
    EXPECT_EQ(bmi270.fifo_flushes(), flushes_before + 8);
    EXPECT_EQ(after.healthy_passes, 10);
    expect_near(ins->get_accel(0), gravity_at_rest(), ACCEL_TOL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BMI270FifoFault,
    testing::Values(FifoFault{"overflow", [](zavik::chips::BMI270 &c) { c.inject_fifo_overflow(); }},
                    FifoFault{"invalid_frame", [](zavik::chips::BMI270 &c) { c.inject_bad_frame(); }}),
    [](const testing::TestParamInfo<FifoFault> &i) { return std::string(i.param.name); });

// A backlog is read 104 bytes at a time, and a frame the read cuts off is taken whole next
// time: each accelerometer sample arrives exactly once. The samples clip, so the clip count
// counts them.
TEST_F(BMI270Driver, ReadsABacklogInBoundedBurstsWithoutSplittingFrames)
{
    bmi270.set_motion(Vector3f(), Vector3f(200.0f, 0.0f, -9.80665f));
    uint32_t clips_before = 0;
    uint32_t queued_before = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_BMI270);
        s.init(50);
        run_loop(s, 5);
        // Stop the chip between reads, so that the backlog is all there is.
        bmi270.set_fault(zavik::chips::ImuChipModel::Fault::STUCK);
        run_loop(s, 2);
        clips_before = s.get_accel_clip_count(0);
        queued_before = bmi270.accel_samples_queued();
        // Two 7-byte frames ahead of the 13-byte ones leave 12 bytes of the seventh in the
        // first read: one short of the frame.
        bmi270.inject_accel_frames(2);
        bmi270.inject_backlog(20);
        run_loop(s, 5);
    });
    EXPECT_EQ(bmi270.longest_fifo_burst(), 104u);
    EXPECT_EQ(bmi270.fifo_bytes(), 0u);
    EXPECT_EQ(bmi270.accel_samples_queued() - queued_before, 22u);
    EXPECT_EQ(ins->get_accel_clip_count(0) - clips_before, 22u);
}

class InvensenseDriver : public imu_test::ImuFixture {};

TEST_F(InvensenseDriver, ComesUpAsTheChipTypeOfItsIdentity)
{
    const Vector3f rates(-0.5f, 0.25f, 1.0f);
    icm42688.set_motion(rates, gravity_at_rest());
    icm42688.set_temperature(30.0f);
    LoopTotals totals;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_INVENSENSE);
        s.init(50);
        ASSERT_EQ(s.get_backend_count(), 1);
        run_loop(s, 5);
        totals = run_loop(s, 50);
    });
    EXPECT_EQ(ins->get_gyro_id(0), ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_SPI, 2, 1, 52));
    EXPECT_NEAR(ins->get_gyro_rate_hz(0), 1000.0f, 1000.0f * RATE_TOL);
    EXPECT_NEAR(icm42688.packet_rate_hz(), 1000.0f, 0.1f);
    expect_near(ins->get_gyro(0), rates, GYRO_TOL);
    expect_near(ins->get_accel(0), gravity_at_rest(), ACCEL_TOL);
    // The die temperature travels as a byte of 1/2.07 degrees.
    EXPECT_NEAR(ins->get_temperature(0), 30.0f, 0.25f);
    EXPECT_EQ(totals.healthy_passes, 50);
    EXPECT_NEAR(totals.delta_angle_dt, 1.0f, RATE_TOL);
    EXPECT_EQ(icm42688.packets_dropped(), 0u);
    // Automatic full-scale switching is off, and the register stays checked.
    EXPECT_EQ(icm42688.peek(zavik::chips::ICM42688::REG_INTF_CONFIG1) & 0xC0, 0x40);
    char banner[50];
    EXPECT_FALSE(ins->get_output_banner(0, banner, sizeof(banner)));
}

TEST_F(InvensenseDriver, AnUnknownIdentityFailsTheProbe)
{
    icm42688.set_identity(0x12);
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_INVENSENSE);
        s.init(50);
    });
    EXPECT_EQ(ins->get_backend_count(), 0);
    EXPECT_EQ(hooks.config_errors.size(), 1u);
}

struct FastCase {
    int8_t rate_exponent;
    int8_t fast_mask;
    uint16_t rate_hz;
    uint8_t odr_code;
    uint8_t gyro_aaf_delta;
    const char *banner;
};

void PrintTo(const FastCase &c, std::ostream *os)
{
    *os << "exponent " << int(c.rate_exponent) << " mask " << int(c.fast_mask);
}

class InvensenseFastSampling : public imu_test::ImuFixture, public testing::WithParamInterface<FastCase> {};

TEST_P(InvensenseFastSampling, RateFiltersAndBannerFollowTheSettings)
{
    const FastCase c = GetParam();
    uint32_t dropped_at_start = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_INVENSENSE);
        set_param("GYRO_RATE", c.rate_exponent);
        set_param("FAST_SAMPLE", c.fast_mask);
        s.init(50);
        // At 4 kHz and more the start-up backlog overfills the FIFO once.
        s.update();
        dropped_at_start = icm42688.packets_dropped();
        for (int i = 0; i < 100; i++) {
            s.update();
        }
    });
    EXPECT_NEAR(icm42688.packet_rate_hz(), c.rate_hz, 0.1f);
    EXPECT_NEAR(ins->get_gyro_rate_hz(0), c.rate_hz, c.rate_hz * RATE_TOL);
    EXPECT_EQ(icm42688.peek(zavik::chips::ICM42688::REG_GYRO_CONFIG0), c.odr_code);
    EXPECT_EQ(icm42688.peek(zavik::chips::ICM42688::REG_ACCEL_CONFIG0), c.odr_code);
    EXPECT_EQ(icm42688.peek_bank(1, 0x0C), c.gyro_aaf_delta);
    // The accelerometer filter keeps its 1 kHz setting.
    EXPECT_EQ(icm42688.peek_bank(2, 0x03), 5 << 1);
    EXPECT_EQ(icm42688.packets_dropped(), dropped_at_start);
    char banner[50] = {};
    EXPECT_EQ(ins->get_output_banner(0, banner, sizeof(banner)), c.banner != nullptr);
    if (c.banner != nullptr) {
        EXPECT_STREQ(banner, c.banner);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InvensenseFastSampling,
                         testing::Values(FastCase{0, 1, 1000, 6, 6, nullptr},
                                         FastCase{1, 0, 1000, 6, 6, nullptr},
                                         FastCase{1, 1, 2000, 5, 12, "IMU0: fast sampling enabled 2.0kHz"},
                                         FastCase{2, 1, 4000, 4, 21, "IMU0: fast sampling enabled 4.0kHz"},
                                         FastCase{3, 1, 8000, 3, 21, "IMU0: fast sampling enabled 8.0kHz"},
                                         FastCase{5, 1, 8000, 3, 21, "IMU0: fast sampling enabled 8.0kHz"}));

TEST_F(InvensenseDriver, ABadPacketHeaderFlushesTheFifo)
{
    uint32_t flushes_before = 0;
    LoopTotals after;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_INVENSENSE);
        s.init(50);
        run_loop(s, 10);
        flushes_before = icm42688.fifo_flushes();
        icm42688.inject_bad_packet();
        run_loop(s, 2);
        after = run_loop(s, 10);
    });
    EXPECT_EQ(icm42688.fifo_flushes(), flushes_before + 1);
    EXPECT_EQ(after.healthy_passes, 10);
}

// A chip that lost a setting (a brown-out) is noticed through the checked registers: the
// change is logged, counted against both sensors, and the setting written back.
TEST_F(InvensenseDriver, AChangedCheckedRegisterIsLoggedCountedAndRepaired)
{
    uint8_t written = 0;
    run([&] {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", ONLY_INVENSENSE);
        s.init(50);
        run_loop(s, 5);
        written = icm42688.peek(zavik::chips::ICM42688::REG_INTF_CONFIG1);
        icm42688.poke(zavik::chips::ICM42688::REG_INTF_CONFIG1, 0x91);
        run_loop(s, 5);
    });
    ASSERT_EQ(hooks.register_changes.size(), 1u);
    EXPECT_EQ(hooks.register_changes[0].regnum, zavik::chips::ICM42688::REG_INTF_CONFIG1);
    EXPECT_EQ(hooks.register_changes[0].value, 0x91);
    EXPECT_EQ(ins->get_gyro_error_count(0), 1u);
    EXPECT_EQ(ins->get_accel_error_count(0), 1u);
    EXPECT_EQ(icm42688.peek(zavik::chips::ICM42688::REG_INTF_CONFIG1), written);
}

} // namespace
