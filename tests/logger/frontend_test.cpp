// The front end's write permission, rate limits, run-time record types and the files copied
// into the log after arming.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "core/frame/ZV_InternalError.h"
#include "core/storage/StorageManager.h"
#include "tests/logger/support/logger_harness.h"

using namespace logger_test;

namespace {


// A streaming row of the table (BARO) and a non-streaming one (ORGN), as their writers pack
// them.
void write_baro(ZV_Logger &logger, uint8_t instance)
{
    // The type is the third byte, the time fills bytes 3 to 10 and the instance is byte 11. The
    // rest stays zero.
    uint8_t rec[39] = {0xA3, 0x95, LOG_BARO_MSG};
    const uint64_t t = ZV_HAL::micros64();
    // Offset 3 is not aligned for a 64-bit value, so the time is copied in bytewise.
    memcpy(&rec[3], &t, 8);
    rec[11] = instance;
    logger.WriteBlock(rec, sizeof(rec));
}

void write_orgn(ZV_Logger &logger)
{
    // Everything after the type is zero, so these records carry no usable time and have to be
    // counted without a time window.
    uint8_t rec[24] = {0xA3, 0x95, LOG_ORGN_MSG};
    logger.WriteBlock(rec, sizeof(rec));
}

size_t count_after(const LogReader &r, const std::string &name, uint64_t from_us)
{
    size_t n = 0;
    for (const LogRecord *rec : r.named(name)) {
        // The window includes from_us itself. Callers take it from micros64, the clock that also
        // stamps the records.
        if (rec->u64("TimeUS") >= from_us) {
            n++;
        }
    }
    return n;
}

TEST(LoggerFrontEndTest, ShouldLogFollowsMaskArmingAndDisarmedLogging)
{
    run_in_child([] {
        Harness h;
        h.init();
        struct Case {
            int32_t bitmask;
            uint32_t mask;
            bool armed;
            int8_t log_disarmed;
            bool expect;
        };
        // One shared bit between bitmask and mask is enough: 127 has no bit 128, and a mask of 0
        // shares none with anything. When disarmed, both 1 and 3 in the last setting permit
        // logging.
        const Case cases[] = {
            {127, 1, true, 0, true},   {127, 128, true, 0, false}, {4, 4, true, 0, true},
            {4, 2, true, 0, false},    {127, 1, false, 0, false},  {127, 1, false, 1, true},
            {127, 1, false, 3, true},  {0, 1, true, 0, false},     {127, 0, true, 0, false},
        };
        // The rows share one logger, so each sets all three inputs and takes nothing over from the
        // row before.
        for (const Case &c : cases) {
            set_param("LOG_BITMASK", float(c.bitmask));
            set_param("LOG_DISARMED", c.log_disarmed);
            h.logger().set_vehicle_armed(c.armed);
            EXPECT_EQ(h.logger().should_log(c.mask), c.expect)
                << "bitmask " << c.bitmask << " mask " << c.mask << " armed " << c.armed << " disarmed "
                << int(c.log_disarmed);
        }
        // A disarm keeps the log open for the persistence window.
        set_param("LOG_DISARMED", 0);
        set_param("LOG_BITMASK", 127);
        h.arm(true);
        h.passes(5);
        h.arm(false);
        h.passes(10);
        EXPECT_TRUE(h.logger().in_log_persistance());
        EXPECT_TRUE(h.logger().should_log(1));
        // Turns the window from milliseconds into passes. With the 10 passes already run since the
        // disarm, this ends beyond it.
        h.passes(ZV_Logger::PERSISTENCE_MS * 1000 / Harness::PASS_US);
        EXPECT_FALSE(h.logger().in_log_persistance());
        EXPECT_FALSE(h.logger().should_log(1));
    });
}

TEST(LoggerFrontEndTest, WithoutABackendNothingIsLogged)
{
    run_in_child([] {
        Harness h;
        set_param("LOG_BACKEND_TYPE", 0);
        h.init();
        h.arm(true);
        EXPECT_FALSE(h.logger().logging_present());
        EXPECT_TRUE(h.logger().logging_failed());
        EXPECT_FALSE(h.logger().should_log(1));
        EXPECT_EQ(h.memory(), nullptr);
        // These two writes return nothing to check; the test only needs them to get through
        // without a backend.
        h.logger().Write_Message("nowhere");
        h.logger().Write_NamedValueFloat("X", 1.0f);
        EXPECT_FALSE(h.logger().WriteBlock_first_succeed("abc", 3));
        EXPECT_EQ(h.logger().get_num_logs(), 0);
    });
}

TEST(LoggerFrontEndTest, RateLimitThinsStreamingTypesOnlyAndKeepsOneDecisionPerTick)
{
    run_in_child([] {
        Harness h;
        set_param("LOG_FILE_RATEMAX", 10);
        h.init();
        h.arm(true);
        ASSERT_TRUE(h.run_until_started());
        // Runs in each pass, 50 times a second, so the limiter sees two BARO instances, one ORGN,
        // one text and one named value every 20 ms.
        h.each_pass = [&] {
            write_baro(h.logger(), 0);
            write_baro(h.logger(), 1);
            write_orgn(h.logger());
            h.logger().Write_Message("every pass");
            h.logger().Write_NamedValueFloat("NV", 2.0f);
        };
        // The limiter comes with the first 1 Hz task.
        h.passes(60);
        // 60 passes are 1.2 s, enough for a 1 Hz task to have run. Records from before this point
        // may be unthinned and are left out of the rates.
        const uint64_t from = ZV_HAL::micros64();
        h.passes(250);
        const LogReader &r = h.read();
        // 5 s at 10 Hz of a type written 50 times a second.
        EXPECT_NEAR(double(count_after(r, "BARO", from)), 2 * 50.0, 4.0);
        // A type made at run time is thinned like a streaming one: 250 passes offer 250 records
        // and about 50 remain.
        EXPECT_NEAR(double(count_after(r, "NVF", from)), 50.0, 2.0);
        size_t msgs = 0;
        for (const LogRecord *rec : r.named("MSG")) {
            // Adds 1 for a match and 0 otherwise; the text check keeps other messages out of the
            // count.
            msgs += rec->u64("TimeUS") >= from && rec->text("Message") == "every pass";
        }
        EXPECT_EQ(msgs, 250u);
        // One for each of the 60 + 250 passes, so none was thinned.
        EXPECT_GE(r.named("ORGN").size(), 310u);
        // Both instances of one pass share its decision.
        std::map<uint64_t, int> per_tick;
        for (const LogRecord *rec : r.named("BARO")) {
            // Dividing the time by the pass length gives the pass number, which both instances
            // share. Passes from before the limiter started also hold two records, so the whole
            // log can be checked.
            per_tick[rec->u64("TimeUS") / Harness::PASS_US]++;
        }
        for (const auto &kv : per_tick) {
            EXPECT_EQ(kv.second, 2) << "pass at " << kv.first;
        }
    });
}

TEST(LoggerFrontEndTest, RateLimitBelowOnePer65SecondsIsStillMetAgain)
{
    run_in_child([] {
        Harness h;
        // One record every 100 s, longer than the 65.536 s that a 16-bit count of milliseconds can
        // span.
        set_param("LOG_FILE_RATEMAX", 0.01f);
        h.init();
        h.arm(true);
        ASSERT_TRUE(h.run_until_started());
        h.each_pass = [&] { write_baro(h.logger(), 0); };
        // The limiter starts with the first 1 Hz task and accepts one record at once; from
        // then on one every 100 s.
        h.passes(100);
        const uint64_t from = ZV_HAL::micros64();
        // 320 s of passes. The record accepted at the limiter's start lies before the window, so
        // those about 100, 200 and 300 s after it fall inside: three.
        h.passes(320 * 50);
        const LogReader &r = h.read();
        std::vector<const LogRecord *> baro;
        for (const LogRecord *rec : r.named("BARO")) {
            if (rec->u64("TimeUS") >= from) {
                baro.push_back(rec);
            }
        }
        // Stops here on any other count, as the lines below index three entries.
        ASSERT_EQ(baro.size(), 3u);
        EXPECT_NEAR(double(baro[1]->u64("TimeUS") - baro[0]->u64("TimeUS")), 100e6, 0.1e6);
        EXPECT_NEAR(double(baro[2]->u64("TimeUS") - baro[1]->u64("TimeUS")), 100e6, 0.1e6);
    });
}

// Distinct names at distinct addresses, as many writers would have them.
char g_names[130][5];

TEST(LoggerFrontEndTest, RunTimeTypesAreDescribedOnceEachAndIdsRunOutCleanly)
{
    run_in_child([] {
        Harness h;
        h.init();
        h.arm(true);
        // Before the start-up formats: refused and counted as dropped.
        h.logger().Write_NamedValueFloat("EARLY", 1.0f);
        EXPECT_GE(h.memory()->num_dropped(), 1u);
        ASSERT_TRUE(h.run_until_started());
        for (int k = 0; k < 3; k++) {
            h.logger().Write_NamedValueFloat("ALT", float(k));
        }
        const uint32_t count_before = ZV::internalerror().count();
        // The format character x is refused: the call raises exactly one internal error and leaves
        // no format for TSTA in the log.
        h.logger().Write("TSTA", "TimeUS,Bad", "Qx", uint64_t(1), 2);
        EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::mapfailure), 0u);
        EXPECT_EQ(ZV::internalerror().count(), count_before + 1);
        h.logger().Write("TSTB", "TimeUS,N,Text", "QhZ", ZV_HAL::micros64(), -5, "hello");
        const LogReader &r = h.read();
        const LogFormat *nvf = r.format_of("NVF");
        ASSERT_NE(nvf, nullptr);
        // The first run-time type gets the highest id; later ones count down from there.
        EXPECT_EQ(nvf->type, 254);
        EXPECT_EQ(nvf->format, "QNf");
        // One unit and one multiplier character for each of the three fields in QNf.
        EXPECT_EQ(r.format_units.at(254), std::make_pair(std::string("s#-"), std::string("F--")));
        size_t nvf_fmts = 0;
        for (const LogRecord *f : r.named("FMT")) {
            nvf_fmts += f->text("Name") == "NVF";
        }
        // Three writes of the same type share a single description.
        EXPECT_EQ(nvf_fmts, 1u);
        ASSERT_EQ(r.named("NVF").size(), 3u);
        EXPECT_EQ(r.named("NVF")[2]->text("Name"), "ALT");
        EXPECT_FLOAT_EQ(float(r.named("NVF")[2]->num("Value")), 2.0f);
        EXPECT_EQ(r.format_of("TSTA"), nullptr);
        ASSERT_NE(r.format_of("TSTB"), nullptr);
        // TSTB was written without units, so its fields get a question mark, except for the
        // leading TimeUS.
        EXPECT_EQ(r.format_units.at(r.format_of("TSTB")->type), std::make_pair(std::string("s??"), std::string("F??")));
        EXPECT_EQ(r.named("TSTB")[0]->num("N"), -5);
        EXPECT_EQ(r.named("TSTB")[0]->text("Text"), "hello");

        // Ids from 254 down run out at 1; every further type is refused. 145 of those ids
        // belong to the table, two to NVF and TSTB: 107 are left.
        const uint32_t errors_before = ZV::internalerror().count();
        for (int k = 0; k < 130; k++) {
            // Three digits make each name four characters long, which with the terminator fills
            // its five bytes.
            snprintf(g_names[k], sizeof(g_names[k]), "R%03d", k);
            h.logger().Write(g_names[k], "TimeUS", "Q", uint64_t(k));
        }
        // The first 107 names get an id. The other 23 are refused with one internal error each.
        EXPECT_EQ(ZV::internalerror().count() - errors_before, 130u - 107u);
        const LogReader &r2 = h.read();
        std::map<uint8_t, int> ids;
        for (const auto &kv : r2.formats()) {
            ids[kv.first]++;
        }
        // The table and the run-time types together must fill 1 to 254 without a gap. Had the
        // refused TSTA used up an id, one would be missing here and only 106 would have been left
        // above.
        for (uint16_t id = 1; id <= 254; id++) {
            EXPECT_EQ(ids.count(uint8_t(id)), 1u) << "id " << id;
        }
        EXPECT_EQ(ids.count(255), 0u);
    });
}

// Serves the storage image with a recognisable fill; every other file is missing.
class ImageSource : public ZV_Logger_FileSource {
public:
    // The fill is not zero, so bytes blanked in the copy stand out from copied ones.
    std::vector<uint8_t> image = std::vector<uint8_t>(15360, 0xAB);
    // Opening rewinds and returns 3 as the descriptor. There is one position for the whole source,
    // so it serves one open file at a time.
    int open_read(const char *path) override { return strcmp(path, "@SYS/storage.bin") == 0 ? (pos = 0, 3) : -1; }
    int32_t read(int fd, void *buf, uint32_t count) override
    {
        // Cuts a read at the end of the image: at 15300 a request for 100 bytes gives 60, and at
        // 15360 it gives 0.
        const uint32_t n = pos + count <= image.size() ? count : uint32_t(image.size() - pos);
        memcpy(buf, &image[pos], n);
        pos += n;
        return int32_t(n);
    }
    int32_t seek_set(int fd, uint32_t offset) override
    {
        pos = offset;
        return int32_t(offset);
    }
    int close(int fd) override { return 0; }
    uint32_t pos = 0;
};

TEST(LoggerFrontEndTest, StorageImageIsCopiedAfterArmingWithoutTheSigningKeys)
{
    run_in_child([] {
        Harness h;
        ImageSource source;
        h.logger().set_file_source(&source);
        h.init();
        h.arm(true);
        ASSERT_TRUE(h.run_until_started());
        // 200 passes are 4 s, in which the whole image has to reach the log.
        h.passes(200);
        const LogReader &r = h.read();
        // -1 marks a byte that no record has delivered. It equals neither 0 nor 0xAB, so a gap in
        // the copy fails the check below.
        std::vector<int> copy(15360, -1);
        for (const LogRecord *rec : r.named("FILE")) {
            EXPECT_EQ(rec->text("FileName"), "@SYS/storage.bin");
            const std::vector<uint8_t> data = rec->raw("Data");
            const uint32_t offset = uint32_t(rec->num("Offset"));
            const uint32_t len = uint32_t(rec->num("Length"));
            // Has to stop the test before the loop would write outside the copy.
            ASSERT_LE(offset + len, copy.size());
            for (uint32_t k = 0; k < len; k++) {
                copy[offset + k] = data[k];
            }
        }
        uint32_t keys = 0;
        for (uint32_t k = 0; k < copy.size(); k++) {
            bool in_keys = false;
            for (const StorageManager::StorageArea &a : StorageManager::layout) {
                // An area includes its offset and ends just before offset + length. The layout may
                // hold several areas, so one match is enough.
                in_keys = in_keys || (a.type == StorageManager::StorageKeys && k >= a.offset && k < a.offset + a.length);
            }
            keys += in_keys;
            ASSERT_EQ(copy[k], in_keys ? 0 : 0xAB) << "byte " << k;
        }
        // Without any key area the loop above would pass without having tested the blanking.
        EXPECT_GT(keys, 0u);
    });
}

TEST(LoggerFrontEndTest, MaxFilesReadsBackConstrainedAndSavesIt)
{
    run_in_child([] {
        Harness h;
        h.init();
        struct Case {
            float stored;
            uint16_t expect;
        };
        // Above the range, below it and inside it: 1000 comes down to 500, 1 goes up to 2, and 250
        // stays.
        const Case cases[] = {{1000, 500}, {1, 2}, {250, 250}};
        for (const Case &c : cases) {
            set_param("LOG_MAX_FILES", c.stored);
            EXPECT_EQ(h.logger().get_max_num_logs(), c.expect);
            // Read after the getter on purpose: it is that call which writes the constrained value
            // back to the parameter.
            EXPECT_EQ(get_param("LOG_MAX_FILES"), c.expect);
        }
    });
}

TEST(LoggerFrontEndTest, DisarmRotationClosesTheLogAtTheNextOneHertzTask)
{
    run_in_child([] {
        Harness h;
        set_param("LOG_FILE_DSRMROT", 1);
        h.init();
        h.arm(true);
        ASSERT_TRUE(h.run_until_started());
        EXPECT_TRUE(h.logger().logging_started());
        h.arm(false);
        // The disarm itself only marks the rotation as pending; the log is still open.
        EXPECT_TRUE(h.memory()->rotate_pending());
        // Still logging through the persistence window, then closed.
        h.passes(60);
        // 60 passes are 1.2 s, so a 1 Hz task has run by now and must have left the log open
        // because of the persistence window.
        EXPECT_TRUE(h.logger().logging_started());
        h.passes(ZV_Logger::PERSISTENCE_MS * 1000 / Harness::PASS_US);
        EXPECT_FALSE(h.logger().logging_started());
        // Closing the log also uses up the request, so it can't close the next one.
        EXPECT_FALSE(h.memory()->rotate_pending());
    });
}

} // namespace
