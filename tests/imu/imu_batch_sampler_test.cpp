// The batch sampler and the raw sample records on a test backend: batches of one sensor at a
// time, rotated through the selected IMUs, sent as ISBH and ISBD records in chunks.
#include <math.h>
#include <string.h>

#include "sensors/imu/ZV_InertialSensor_LogRecords.h"
#include "tests/imu/support/imu_test_support.h"

using imu_test::run;
using imu_test::TestBackend;
using Sampler = ZV_InertialSensor_BatchSampler;

namespace {

// 625 microseconds between samples is 1600 samples a second.
constexpr uint32_t PERIOD_US = 625;

// One header with the data records that followed it, in the order they were logged.
struct Batch {
    ins_log::log_ISBH header;
    std::vector<ins_log::log_ISBD> chunks;
};

class BatchSampler : public imu_test::ImuFixture {
protected:
    // The parameters are set before init so that the sampler starts up with them, and the backend
    // is added before init so that its sensors are there to be sampled. Must be called inside run,
    // as the tests do.
    void start(uint8_t imus, int16_t count, int8_t mask, int8_t options, int16_t per_msg)
    {
        ZV_InertialSensor &s = make_ins();
        set_param("ENABLE_MASK", 0);
        set_param("LOG_BAT_CNT", count);
        set_param("LOG_BAT_MASK", mask);
        set_param("LOG_BAT_OPT", options);
        set_param("LOG_BAT_LGCT", per_msg);
        set_param("LOG_BAT_LGIN", 0);
        backend = new TestBackend(s, imus);
        s._add_backend(backend);
        s.init(50);
    }

    // n periods of every sensor; sample j carries (j, -j, 2j) in the sensor's units / 100,
    // and the sampler sends after every period.
    void feed(uint8_t imus, int n)
    {
        for (int j = 0; j < n; j++) {
            // sample_no carries on over several calls of feed, so a value tells which period it
            // came from: the 41st period carries 0.40 even if logging began late.
            const float v = float(sample_no++) * 0.01f;
            for (uint8_t k = 0; k < imus; k++) {
                backend->gyro(k, Vector3f(v, -v, 2 * v));
                backend->accel(k, Vector3f(v, -v, 2 * v));
            }
            // Called once a period, so a batch is sent bit by bit while further samples arrive.
            ins->periodic();
            zk::sleep_us(PERIOD_US);
        }
    }

    std::vector<Batch> batches() const
    {
        std::vector<Batch> out;
        for (const std::vector<uint8_t> &r : hooks.records) {
            // The third byte of a record holds its message type. Records of other types are
            // skipped, so they may lie between those of a batch.
            if (r[2] == ins_log::ISBH_MSG) {
                EXPECT_EQ(r.size(), sizeof(ins_log::log_ISBH));
                out.emplace_back();
                memcpy(&out.back().header, r.data(), sizeof(ins_log::log_ISBH));
            } else if (r[2] == ins_log::ISBD_MSG) {
                EXPECT_EQ(r.size(), sizeof(ins_log::log_ISBD));
                // An ASSERT would not compile in a function that returns a value, so the failure
                // is noted here and the test below keeps back() from being called on an empty
                // vector.
                EXPECT_FALSE(out.empty()) << "data before its header";
                if (!out.empty()) {
                    out.back().chunks.emplace_back();
                    memcpy(&out.back().chunks.back(), r.data(), sizeof(ins_log::log_ISBD));
                }
            }
        }
        return out;
    }

    TestBackend *backend = nullptr;
    int sample_no = 0;
};

struct CountCase {
    int16_t requested;
    bool initialised;
    // The value the parameter holds afterwards, which for a negative request is the request
    // itself.
    int16_t used;
};

class BatchCount : public BatchSampler, public testing::WithParamInterface<CountCase> {};

TEST_P(BatchCount, RoundsDownToWholeRecordsAndWritesItBack)
{
    const CountCase c = GetParam();
    run([&] { start(1, c.requested, 1, 0, 32); });
    EXPECT_EQ(ins->batchsampler.initialised(), c.initialised);
    if (c.initialised) {
        EXPECT_EQ(ins->batchsampler.count(), uint16_t(c.used));
        // Six bytes go to each sample, so a request for 1000 is cut to 31 records of 32, or 992
        // samples, and the text names 5952 bytes.
        EXPECT_TRUE(imu_test::has_text("7:INS: alloc " + std::to_string(c.used * 6) + " bytes for ISB (free="));
    }
    EXPECT_EQ(get_param("LOG_BAT_CNT"), float(c.used));
}

INSTANTIATE_TEST_SUITE_P(Table, BatchCount,
                         testing::Values(CountCase{1000, true, 992}, CountCase{1024, true, 1024},
                                         CountCase{32, true, 32}, CountCase{31, false, 0},
                                         CountCase{0, false, 0}, CountCase{-64, false, -64}),
                         [](const testing::TestParamInfo<CountCase> &i) {
                             // Test names may not contain a minus sign, so negative requests are
                             // shown as 0. The index keeps them unique: 0 and -64 become count_4_0
                             // and count_5_0.
                             return "count_" + std::to_string(i.index) + "_" +
                                    std::to_string(i.param.requested < 0 ? 0 : i.param.requested);
                         });

// Which sensor each batch holds, as its header names it.
struct RotationCase {
    const char *name;
    uint8_t imus;
    int8_t mask;
    int8_t options;
    // One entry for each expected batch: the sensor type, 0 for the accelerometer and 1 for the
    // gyro, then the instance. The list also sets how many batches are fed, and post_filter needs
    // an entry for each of them.
    std::vector<std::pair<uint8_t, uint8_t>> type_and_instance;
    std::vector<bool> post_filter;
};

// Found by the test framework through the argument's namespace, it makes a failure show the case's
// name instead of the bytes of the struct.
void PrintTo(const RotationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Rotation : public BatchSampler, public testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, BatchesFollowTheMaskAccelerometerThenGyro)
{
    const RotationCase c = GetParam();
    std::vector<bool> post;
    run([&] {
        start(c.imus, 32, c.mask, c.options, 32);
        for (size_t b = 0; b < c.type_and_instance.size(); b++) {
            // Asked before feeding, because the sampler moves on to the next sensor once this
            // batch is done.
            post.push_back(ins->batchsampler.doing_post_filter_logging());
            // 32 periods fill the batch, and the two extra ones give the sampler calls in which to
            // send it and move on.
            feed(c.imus, 34);
        }
    });
    const std::vector<Batch> got = batches();
    ASSERT_GE(got.size(), c.type_and_instance.size());
    for (size_t b = 0; b < c.type_and_instance.size(); b++) {
        EXPECT_EQ(got[b].header.sensor_type, c.type_and_instance[b].first) << "batch " << b;
        EXPECT_EQ(got[b].header.instance, c.type_and_instance[b].second) << "batch " << b;
        // Batches are numbered from 0 without gaps across sensors, so a lost or repeated one shows
        // here.
        EXPECT_EQ(got[b].header.seqno, b);
        EXPECT_EQ(got[b].header.sample_count, 32);
        EXPECT_FLOAT_EQ(got[b].header.sample_rate_hz, float(TestBackend::RATE_HZ));
        EXPECT_EQ(post[b], c.post_filter[b]) << "batch " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rotation,
    testing::Values(RotationCase{"one_imu", 1, 1, 0, {{0, 0}, {1, 0}, {0, 0}, {1, 0}}, {false, false, false, false}},
                    // Every second pair is after the filters, logged as the instance after the sensors'.
                    RotationCase{"pre_and_post", 1, 1, 4, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 0}},
                                 {false, false, true, true, false}},
                    RotationCase{"post_only", 1, 1, 2, {{0, 0}, {1, 0}, {0, 0}}, {true, true, true}},
                    RotationCase{"two_imus", 2, 3, 0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 0}},
                                 {false, false, false, false, false}},
                    RotationCase{"second_imu_only", 2, 2, 0, {{0, 1}, {1, 1}, {0, 1}}, {false, false, false}},
                    // A mask bit beyond the IMUs fitted falls back to the first.
                    RotationCase{"mask_beyond_imus", 1, 4, 0, {{0, 0}, {1, 0}, {0, 0}}, {false, false, false}}),
    [](const testing::TestParamInfo<RotationCase> &i) { return std::string(i.param.name); });

// Any samples-per-record setting sends every sample once, in order, and ends the batch.
struct ChunkCase {
    const char *name;
    int16_t per_msg;
    // Expected number of samples in each data record. They must add up to the 64 of the batch, as
    // 24, 24 and 16 do.
    std::vector<uint16_t> chunk_sizes;
};

void PrintTo(const ChunkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Chunks : public BatchSampler, public testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, EverySampleOnceShortLastChunkZeroPadded)
{
    const ChunkCase c = GetParam();
    run([&] {
        start(1, 64, 1, 0, c.per_msg);
        // The periods have to cover filling a batch, sending it even as 64 records of one sample,
        // and filling the second batch, whose header is looked for below.
        feed(1, 200);
    });
    const std::vector<Batch> got = batches();
    // The batch ended: the gyro's followed.
    ASSERT_GE(got.size(), 2u);
    const Batch &b = got[0];
    ASSERT_EQ(b.chunks.size(), c.chunk_sizes.size());
    const float mul = float(int16_t(b.header.multiplier));
    // Samples follow one another: each a hundredth more than the one before.
    const int16_t first = b.chunks[0].x[0];
    // Counts over all chunks, so the expected value runs on across a chunk boundary and a sample
    // dropped or sent twice there is caught.
    size_t n = 0;
    for (size_t k = 0; k < b.chunks.size(); k++) {
        const ins_log::log_ISBD &d = b.chunks[k];
        EXPECT_EQ(d.seqno, k);
        // Ties the data to the first batch, whose header has number 0.
        EXPECT_EQ(d.isb_seqno, 0);
        // Walks the whole fixed-size array, since a short record still has all its places and the
        // unused ones must be zero.
        for (uint16_t j = 0; j < Sampler::SAMPLES_PER_RECORD; j++) {
            if (j < c.chunk_sizes[k]) {
                // The tenth sample after the first should be larger by a tenth of the multiplier.
                // The tolerance allows for both values being whole numbers.
                EXPECT_NEAR(d.x[j] - first, mul * 0.01f * float(n), 1.5f) << "chunk " << k << " value " << j;
                EXPECT_NEAR(d.y[j], -d.x[j], 1.0f);
                n++;
            } else {
                EXPECT_EQ(d.x[j], 0);
                EXPECT_EQ(d.z[j], 0);
            }
        }
    }
    EXPECT_EQ(n, 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Chunks,
    testing::Values(ChunkCase{"whole_records", 32, {32, 32}}, ChunkCase{"not_a_divisor", 24, {24, 24, 16}},
                    ChunkCase{"one_per_record", 1, std::vector<uint16_t>(64, 1)},
                    ChunkCase{"above_a_record", 40, {32, 32}}, ChunkCase{"zero", 0, std::vector<uint16_t>(64, 1)},
                    ChunkCase{"negative", -5, std::vector<uint16_t>(64, 1)}),
    [](const testing::TestParamInfo<ChunkCase> &i) { return std::string(i.param.name); });

TEST_F(BatchSampler, ARefusedRecordIsRetriedWithoutLosingSamples)
{
    int refusals = 3;
    // The type is tested first, so headers do not use up refusals. The first three attempts to log
    // data are turned down and the fourth goes through.
    hooks.refuse = [&](const uint8_t *r, uint16_t) { return r[2] == ins_log::ISBD_MSG && refusals-- > 0; };
    run([&] {
        start(1, 64, 1, 0, 32);
        feed(1, 100);
    });
    const std::vector<Batch> got = batches();
    ASSERT_GE(got.size(), 1u);
    ASSERT_EQ(got[0].chunks.size(), 2u);
    EXPECT_EQ(got[0].chunks[1].seqno, 1);
    // The last value of one chunk and the first of the next are a single step apart, so the
    // refusals neither skipped nor repeated a sample.
    EXPECT_NEAR(got[0].chunks[1].x[0] - got[0].chunks[0].x[31], float(int16_t(got[0].header.multiplier)) * 0.01f,
                1.0f);
}

TEST_F(BatchSampler, NothingIsSampledWhileTheLoggerLogsNothing)
{
    hooks.logging = false;
    run([&] {
        start(1, 32, 1, 0, 32);
        feed(1, 40);
        hooks.logging = true;
        feed(1, 40);
    });
    const std::vector<Batch> got = batches();
    ASSERT_GE(got.size(), 1u);
    // The first batch began when logging did.
    EXPECT_GE(got[0].chunks.at(0).x[0], int16_t(float(int16_t(got[0].header.multiplier)) * 0.39f));
}

struct Int16Case {
    float in;
    int16_t out;
};

TEST(BatchSamplerConversion, SaturatesOutOfRangeValues)
{
    // Fractions are cut towards zero, so 12.9 gives 12 and -12.9 gives -12. Converting an
    // out-of-range float or a NaN to an integer is undefined in C++, so these need handling before
    // the cast.
    const Int16Case cases[] = {{0.0f, 0},          {12.9f, 12},          {-12.9f, -12},        {32766.5f, 32766},
                               {32767.0f, 32767},  {40000.0f, 32767},    {-32768.0f, -32768},  {-1e9f, -32768},
                               {INFINITY, 32767},  {-INFINITY, -32768},  {NAN, 0}};
    for (const Int16Case &c : cases) {
        EXPECT_EQ(Sampler::to_int16(c.in), c.out) << c.in;
    }
}

// INS_RAW_LOG_OPT 9: the primary gyro before and after its filters, the latter as the
// instance after the gyros fitted; and no batch sample of it meanwhile.
TEST_F(BatchSampler, RawGyroRecordsOfThePrimaryGyroBeforeAndAfterTheFilters)
{
    hooks.primary_gyro = 0;
    run([&] {
        start(2, 32, 3, 0, 32);
        // Set after init, so the option has to take effect on a sampler that is already running.
        set_param("RAW_LOG_OPT", 9);
        feed(2, 10);
    });
    // With two gyros fitted, 0 and 1 are the sensors and 2 and 3 their filtered counterparts: gyro
    // 0 after its filters is logged as 0 + 2.
    int by_instance[4] = {};
    for (const std::vector<uint8_t> &r : hooks.records) {
        if (r[2] != ins_log::GYR_MSG) {
            continue;
        }
        ASSERT_EQ(r.size(), sizeof(ins_log::log_raw_sample));
        ins_log::log_raw_sample s;
        memcpy(&s, r.data(), sizeof(s));
        // Guards the index into by_instance.
        ASSERT_LT(s.instance, 4);
        by_instance[s.instance]++;
    }
    EXPECT_EQ(by_instance[0], 10);
    EXPECT_EQ(by_instance[2], 10);
    // Counts cannot be negative, so a zero sum shows that the second gyro was logged neither
    // before nor after its filters.
    EXPECT_EQ(by_instance[1] + by_instance[3], 0);
}

} // namespace
