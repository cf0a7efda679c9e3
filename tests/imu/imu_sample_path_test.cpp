// The sample path of the backend base on synthetic samples: correction and rotation, delta
// angles and velocities, filters and notches, clipping and vibration. Samples are fed from
// the main thread with the kernel clock advancing between them, and published at once.
#include <math.h>

#include "tests/imu/support/imu_test_support.h"

using imu_test::expect_near;
using imu_test::run;

namespace {

using imu_test::TestBackend;

constexpr uint16_t RATE_HZ = TestBackend::RATE_HZ;
constexpr uint32_t PERIOD_US = 625;
constexpr float DT = 1.0f / RATE_HZ;

class SamplePath : public imu_test::ImuFixture {
protected:
    // A front end on a test backend of count IMUs, started inside the run.
    void start(uint8_t count)
    {
        ZV_InertialSensor &s = *ins;
        backend = new TestBackend(s, count);
        s._add_backend(backend);
        s.init(50);
    }

    void make()
    {
        make_ins();
        set_param("ENABLE_MASK", 0);
    }

    // One sample of each sensor of instance k, then one sample period.
    void feed(uint8_t k, const Vector3f &g, const Vector3f &a)
    {
        backend->gyro(k, g);
        backend->accel(k, a);
        zk::sleep_us(PERIOD_US);
    }

    Vector3f delta_angle(uint8_t i, float &dt)
    {
        Vector3f v;
        EXPECT_TRUE(ins->get_delta_angle(i, v, dt));
        return v;
    }
    Vector3f delta_velocity(uint8_t i, float &dt)
    {
        Vector3f v;
        EXPECT_TRUE(ins->get_delta_velocity(i, v, dt));
        return v;
    }

    TestBackend *backend = nullptr;
};

struct CorrectionCase {
    const char *name;
    enum Rotation orientation;
    enum Rotation board;
    Vector3f gyro_offset;
    Vector3f accel_offset;
    Vector3f accel_scale;
    Vector3f raw_gyro;
    Vector3f raw_accel;
    Vector3f gyro;
    Vector3f accel;
};

void PrintTo(const CorrectionCase &c, std::ostream *os)
{
    *os << c.name;
}

class Correction : public SamplePath, public testing::WithParamInterface<CorrectionCase> {};

// The sensor's own rotation comes first, the calibration then works in the body frame of
// the board, and the board's rotation comes last.
TEST_P(Correction, RotatesThenCorrectsThenRotatesByTheBoard)
{
    const CorrectionCase c = GetParam();
    run([&] {
        make();
        set_vector_param("GYROFFS", c.gyro_offset);
        set_vector_param("ACCOFFS", c.accel_offset);
        set_vector_param("ACCSCAL", c.accel_scale);
        start(1);
        backend->orient(0, c.orientation);
        ins->set_board_orientation(c.board);
        for (int i = 0; i < 5; i++) {
            feed(0, c.raw_gyro, c.raw_accel);
        }
        backend->update();
    });
    expect_near(ins->get_gyro(0), c.gyro, 1e-5f);
    expect_near(ins->get_accel(0), c.accel, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Correction,
    testing::Values(
        CorrectionCase{"offsets_and_scale", ROTATION_NONE, ROTATION_NONE, {0.01f, 0.02f, 0.03f}, {1, 1, 1},
                       {1.1f, 0.9f, 1.0f}, {0.11f, 0.22f, 0.33f}, {2, 2, 2}, {0.1f, 0.2f, 0.3f}, {1.1f, 0.9f, 1.0f}},
        CorrectionCase{"sensor_yaw_90", ROTATION_YAW_90, ROTATION_NONE, {}, {0, 0.5f, 0}, {1, 1, 1}, {1, 0, 0},
                       {1, 0, 0}, {0, 1, 0}, {0, 0.5f, 0}},
        CorrectionCase{"board_roll_180", ROTATION_NONE, ROTATION_ROLL_180, {0, 0, 0.5f}, {}, {2, 2, 2}, {0, 1, 1},
                       {1, 1, 1}, {0, -1, -0.5f}, {2, -2, -2}}),
    [](const testing::TestParamInfo<CorrectionCase> &i) { return std::string(i.param.name); });

// Rotation about a fixed axis sums exactly; on a cone the coning term recovers the rotation
// that a plain sum of small rotations misses.
TEST_F(SamplePath, DeltaAnglesFollowTheTrueRotation)
{
    const float amplitude = 5.0f;
    const float omega = 2.0f * ZV_PI * 15.0f;
    auto coning = [&](float t) { return Vector3f(amplitude * cosf(omega * t), amplitude * sinf(omega * t), 0.0f); };
    const int n = 32;
    Vector3f fixed_axis, cone;
    float fixed_dt = 0.0f, cone_dt = 0.0f;
    Vector3f plain_sum;
    run([&] {
        make();
        set_param("GYRO_FILTER", 0);
        start(1);
        const Vector3f rate(0.3f, -0.4f, 1.2f);
        for (int i = 0; i <= n; i++) {
            if (i == 1) {
                backend->update();
            }
            feed(0, rate, imu_test::gravity_at_rest());
        }
        backend->update();
        fixed_axis = delta_angle(0, fixed_dt);

        feed(0, coning(0.0f), imu_test::gravity_at_rest());
        backend->update();
        for (int i = 1; i <= n; i++) {
            plain_sum += (coning(i * DT) + coning((i - 1) * DT)) * (0.5f * DT);
            feed(0, coning(i * DT), imu_test::gravity_at_rest());
        }
        backend->update();
        cone = delta_angle(0, cone_dt);
    });
    EXPECT_NEAR(fixed_dt, n * DT, 1e-6f);
    expect_near(fixed_axis, Vector3f(0.3f, -0.4f, 1.2f) * (n * DT), 1e-5f);

    // The truth: the body's rotation over the 32 periods, integrated finely.
    Quaternion q;
    const int substeps = 200;
    for (int i = 0; i < n * substeps; i++) {
        const float t = (i + 0.5f) * DT / substeps;
        q.rotate(coning(t) * (DT / substeps));
    }
    Vector3f truth;
    q.to_axis_angle(truth);
    EXPECT_NEAR(cone_dt, n * DT, 1e-6f);
    const float coning_error = (cone - truth).length();
    const float plain_error = (plain_sum - truth).length();
    EXPECT_GT(plain_error, 1e-3f);
    EXPECT_LT(coning_error, plain_error * 0.1f) << "coning " << coning_error << " plain " << plain_error;
}

// A gap of more than 100 ms starts the integration afresh instead of spanning the gap.
TEST_F(SamplePath, AGapDiscardsWhatWasIntegratedBeforeIt)
{
    const Vector3f rate(0.0f, 0.0f, 1.0f);
    const Vector3f accel(0.0f, 2.0f, -9.80665f);
    Vector3f da, dv;
    float da_dt = 0.0f, dv_dt = 0.0f;
    run([&] {
        make();
        start(1);
        feed(0, rate, accel);
        backend->update();
        for (int i = 0; i < 10; i++) {
            feed(0, rate, accel);
        }
        zk::sleep_us(150000);
        for (int i = 0; i < 5; i++) {
            feed(0, rate, accel);
        }
        backend->update();
        da = delta_angle(0, da_dt);
        dv = delta_velocity(0, dv_dt);
    });
    // The first sample after the gap counts for nothing; four periods follow it.
    EXPECT_NEAR(da_dt, 4 * DT, 1e-6f);
    EXPECT_NEAR(dv_dt, 4 * DT, 1e-6f);
    expect_near(da, rate * (4 * DT), 1e-5f);
    expect_near(dv, accel * (4 * DT), 1e-5f);
}

struct BadSampleCase {
    const char *name;
    bool gyro;
    float value;
};

void PrintTo(const BadSampleCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadSample : public SamplePath, public testing::WithParamInterface<BadSampleCase> {};

// A NaN or infinite sample resets the filters and leaves the last good value published; it
// is not integrated, so the delta values stay finite; good samples afterwards take over.
TEST_P(BadSample, KeepsThePublishedValueAndTheDeltasFinite)
{
    const BadSampleCase c = GetParam();
    const Vector3f rate(0.1f, 0.2f, 0.3f);
    const Vector3f accel(0.5f, -0.5f, -9.80665f);
    Vector3f kept_gyro, kept_accel, da, dv;
    float da_dt = 0.0f, dv_dt = 0.0f;
    run([&] {
        make();
        start(1);
        for (int i = 0; i < 20; i++) {
            feed(0, rate, accel);
        }
        backend->update();
        const Vector3f bad(c.value, 0.0f, 0.0f);
        for (int i = 0; i < 3; i++) {
            feed(0, c.gyro ? bad : rate, c.gyro ? accel : bad);
        }
        backend->update();
        kept_gyro = ins->get_gyro(0);
        kept_accel = ins->get_accel(0);
        da = delta_angle(0, da_dt);
        dv = delta_velocity(0, dv_dt);
        for (int i = 0; i < 3; i++) {
            feed(0, rate, accel);
        }
        backend->update();
    });
    expect_near(kept_gyro, rate, 1e-4f);
    expect_near(kept_accel, accel, 1e-4f);
    EXPECT_FALSE(da.is_nan() || da.is_inf());
    EXPECT_FALSE(dv.is_nan() || dv.is_inf());
    EXPECT_TRUE(ins->get_gyro_health(0));
    expect_near(ins->get_gyro(0), rate, 1e-4f);
    expect_near(ins->get_accel(0), accel, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Table, BadSample,
                         testing::Values(BadSampleCase{"gyro_nan", true, NAN},
                                         BadSampleCase{"gyro_inf", true, INFINITY},
                                         BadSampleCase{"accel_nan", false, NAN},
                                         BadSampleCase{"accel_inf", false, -INFINITY}),
                         [](const testing::TestParamInfo<BadSampleCase> &i) { return std::string(i.param.name); });

struct NotchCase {
    const char *name;
    int16_t options;
    int primary;
    bool notched[2];
};

void PrintTo(const NotchCase &c, std::ostream *os)
{
    *os << c.name;
}

class NotchSelection : public SamplePath, public testing::WithParamInterface<NotchCase> {};

// Without the every-IMU option only the AHRS's primary gyro is notched.
TEST_P(NotchSelection, NotchesThePrimaryGyroOrEvery)
{
    const NotchCase c = GetParam();
    const float tone_hz = 80.0f;
    float peak[2] = {};
    run([&] {
        make();
        hooks.primary_gyro = c.primary;
        set_param("GYRO_FILTER", 0);
        set_param("HNTCH_ENABLE", 1);
        set_param("HNTCH_FREQ", tone_hz);
        set_param("HNTCH_HMNCS", 1);
        set_param("HNTCH_OPTS", c.options);
        start(2);
        for (int i = 0; i < RATE_HZ; i++) {
            const Vector3f g(sinf(2.0f * ZV_PI * tone_hz * i * DT), 0.0f, 0.0f);
            backend->gyro(0, g);
            backend->gyro(1, g);
            zk::sleep_us(PERIOD_US);
            backend->update();
            if (i > RATE_HZ / 2) {
                for (uint8_t k = 0; k < 2; k++) {
                    peak[k] = fmaxf(peak[k], fabsf(ins->get_gyro(k).x));
                }
            }
        }
    });
    for (uint8_t k = 0; k < 2; k++) {
        if (c.notched[k]) {
            EXPECT_LT(peak[k], 0.05f) << "gyro " << int(k);
        } else {
            EXPECT_GT(peak[k], 0.95f) << "gyro " << int(k);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NotchSelection,
                         testing::Values(NotchCase{"primary_0", 0, 0, {true, false}},
                                         NotchCase{"primary_1", 0, 1, {false, true}},
                                         NotchCase{"every_imu", 8, 0, {true, true}}),
                         [](const testing::TestParamInfo<NotchCase> &i) { return std::string(i.param.name); });

// Samples beyond the backend's clip limit on any axis are counted; vibration is the
// deviation from a 5 Hz floor, smoothed, of instance 0 only.
TEST_F(SamplePath, CountsClippingAndMeasuresVibrationOfTheFirstImu)
{
    const float clip = 15.5f * ZV_InertialSensor::GRAVITY_MSS;
    Vector3f vibe0, vibe1;
    run([&] {
        make();
        start(2);
        for (int i = 0; i < 10; i++) {
            feed(0, Vector3f(), Vector3f(0.0f, -clip - 1.0f, 0.0f));
        }
        feed(0, Vector3f(), Vector3f(0.0f, clip - 1.0f, 0.0f));
        for (int i = 0; i < 3 * RATE_HZ; i++) {
            const Vector3f a(2.0f * sinf(2.0f * ZV_PI * 30.0f * i * DT), 0.0f, -9.80665f);
            backend->accel(0, a);
            backend->accel(1, a);
            zk::sleep_us(PERIOD_US);
        }
        vibe0 = ins->get_vibration_levels(0);
        vibe1 = ins->get_vibration_levels(1);
    });
    EXPECT_EQ(ins->get_accel_clip_count(0), 10u);
    EXPECT_EQ(ins->get_accel_clip_count(1), 0u);
    EXPECT_EQ(ins->get_accel_clip_count(2), 0u);
    // A 2 m/s/s sine well above the floor's cutoff: about its RMS, sqrt(2).
    EXPECT_NEAR(vibe0.x, 1.41f, 0.15f);
    EXPECT_LT(vibe0.y, 0.01f);
    EXPECT_LT(vibe0.z, 0.01f);
    EXPECT_TRUE(vibe1.is_zero());
}

} // namespace
