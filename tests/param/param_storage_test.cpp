/*
 * Checks what parameter saves write to the storage area, byte by byte where the layout matters,
 * and what loading, defaults and conversions make of it. Most tests set a value, call save(), let
 * run_io() do the queued write on this thread, and then look at the area or reload. Nothing can be
 * expected in the area before run_io() has run, except where a full queue makes the writer's own
 * thread write at once. Several tests write records by hand and must then place the end marker
 * 0x003FFFFF behind the last one themselves.
 */
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/storage/StorageManager.h"
#include "tests/param/support/param_fixture.h"

using tree::vehicle;

namespace {

StorageAccess area(StorageManager::StorageParam);

// Offset of the end marker.
uint16_t end_of_records()
{
    uint16_t ofs = 4;
    while (ofs + 4 <= area.size()) {
        const uint32_t h = area.read_uint32(ofs);
        if (((h >> 8) & 0x1F) == 0x1F) {
            return ofs;
        }
        ofs = uint16_t(ofs + 4 + ZV_Param::type_size(zv_var_type((h >> 8) & 0x1F)));
    }
    return 0xFFFF;
}

// Queues the save and carries it out before returning, so the area can be checked on the next
// line.
void save_now(ZV_Param &p, bool force = false)
{
    p.save(force);
    param_test::run_io();
}

} // namespace

class ParamStorage : public ParamFixture {
protected:
    // Every value back to something else, then loaded from the area as after a restart.
    void reload()
    {
        reset_values();
        ZV_Param::load_all();
    }
};

TEST_F(ParamStorage, ErasedAreaGetsHeaderAndEndMarker)
{
    // Filled with 0xFF, the area has no valid header, so setup() has to write a new one.
    uint8_t ff[16];
    memset(ff, 0xFF, sizeof(ff));
    area.write_block(0, ff, sizeof(ff));
    EXPECT_TRUE(ZV_Param::setup());
    uint8_t hdr[8];
    area.read_block(hdr, 0, sizeof(hdr));
    // The last four bytes are the end marker 0x003FFFFF, low byte first; its bits 8 to 12 are all
    // ones, which is what end_of_records() looks for.
    const uint8_t expected[8] = {0x56, 0x5A, 0x06, 0x00, 0xFF, 0xFF, 0x3F, 0x00};
    EXPECT_EQ(memcmp(hdr, expected, sizeof(hdr)), 0);
    EXPECT_TRUE(ZV_Param::load_all());
}

TEST_F(ParamStorage, EveryTypeRoundTrips)
{
    tree::Vehicle &v = vehicle();
    v.compass.use.set_and_save(-5);
    v.ins.rate.set_and_save(-12345);
    // Needs more digits than a float has, so a detour through float on the way to the area or back
    // would change it.
    v.log_bitmask.set_and_save(-2000000001);
    v.start_lat.set_and_save(-35.3632621f);
    v.ins.ofs.set_and_save(Vector3f(1.5f, -2.25f, 1e-3f));
    v.root_vec.set_and_save(Vector3f(7, 8, 9));
    // The key of this one is above 255 and the next one sits in a group nested two deep, so the
    // wide key and the nested element number make the round trip too.
    v.base.frsky.set_and_save(257);
    v.ins.hntch.deep.mode.set_and_save(-1);
    param_test::run_io();

    reload();
    EXPECT_EQ(v.compass.use.get(), -5);
    EXPECT_EQ(v.ins.rate.get(), -12345);
    EXPECT_EQ(v.log_bitmask.get(), -2000000001);
    EXPECT_EQ(v.start_lat.get(), -35.3632621f);
    EXPECT_EQ(v.ins.ofs.get().x, 1.5f);
    EXPECT_EQ(v.ins.ofs.get().y, -2.25f);
    EXPECT_EQ(v.ins.ofs.get().z, 1e-3f);
    EXPECT_EQ(v.root_vec.get().z, 9.0f);
    EXPECT_EQ(v.base.frsky.get(), 257);
    EXPECT_EQ(v.ins.hntch.deep.mode.get(), -1);
}

TEST_F(ParamStorage, RecordLayout)
{
    tree::Vehicle &v = vehicle();
    // A vector is one record of 4 + 12 bytes; key 257 sets header bit 13.
    v.ins.ofs.set_and_save(Vector3f(1, 2, 3));
    param_test::run_io();
    // Key in the low eight bits, type from bit 8, element from bit 14: 0x70 + 0x500 + 0x4000 =
    // 0x4570. The record ends at 4 + 4 + 12 = 20.
    EXPECT_EQ(area.read_uint32(4), 112u | (5u << 8) | (1u << 14));
    float f[3];
    area.read_block(f, 8, sizeof(f));
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_EQ(end_of_records(), 20);

    v.base.frsky.set_and_save(9);
    param_test::run_io();
    // Only the low eight bits of key 257 fit at the bottom, so the ninth goes to bit 13. An int16
    // record takes 6 bytes and moves the end from 20 to 26.
    EXPECT_EQ(area.read_uint32(20), (257u & 0xFF) | (2u << 8) | (1u << 13) | (6u << 14));
    EXPECT_EQ(end_of_records(), 26);

    // An existing record is rewritten where it is, even with the default value.
    v.ins.ofs.set_and_save(Vector3f());
    param_test::run_io();
    EXPECT_EQ(end_of_records(), 26);
    area.read_block(f, 8, sizeof(f));
    EXPECT_EQ(f[0], 0.0f);
}

TEST_F(ParamStorage, DefaultsAreNotStoredUnlessForced)
{
    tree::Vehicle &v = vehicle();
    v.start_lat.set(0);
    save_now(v.start_lat);
    EXPECT_EQ(end_of_records(), 4);
    EXPECT_FALSE(v.start_lat.configured_in_storage());
    // The ground stations still hear the value.
    ASSERT_EQ(param_test::sent().size(), 1u);
    EXPECT_EQ(param_test::sent()[0].name, "START_LATITUDE");

    // set_and_save of the same value forces the record.
    v.start_lat.set_and_save(0);
    param_test::run_io();
    EXPECT_TRUE(v.start_lat.configured_in_storage());
    // A float record takes 8 bytes, so the marker moves from 4 to 12.
    EXPECT_EQ(end_of_records(), 12);
}

TEST_F(ParamStorage, SmallestChangeFromTheDefaultIsStored)
{
    tree::Vehicle &v = vehicle();
    struct Case {
        const char *what;
        std::function<void()> set;
        ZV_Param *param;
        bool stored;
    };
    // The order counts, as all cases share one area. The second case for ins.big sets the default,
    // yet is expected in storage because the case before it has made a record. The two float cases
    // place the limit between a relative change of 0.5e-4, which is not stored, and one of 1.1e-4,
    // which is.
    const Case cases[] = {
        {"int8 one up", [&] { v.compass.use.set(2); }, &v.compass.use, true},
        {"int16 one down", [&] { v.ins.rate.set(399); }, &v.ins.rate, true},
        // 2^24 + 1 cannot be told from 2^24 as a float.
        {"int32 one up at 2^24", [&] { v.ins.big.set(16777217); }, &v.ins.big, true},
        {"int32 at 2^24", [&] { v.ins.big.set(16777216); }, &v.ins.big, true}, // now stored: overwritten
        {"int32 at its default", [&] { v.log_bitmask.set(127); }, &v.log_bitmask, false},
        {"float 1.0002e-4 relative", [&] { v.ins.hntch.freq.set(80.0f * 1.00011f); }, &v.ins.hntch.freq, true},
        {"float 0.5e-4 relative", [&] { v.ins.hntch.bw.set(40.0f * 1.00005f); }, &v.ins.hntch.bw, false},
        {"float from the default pointer", [&] { v.compass.dia.set(1.5f); }, &v.compass.dia, false},
    };
    for (const Case &c : cases) {
        // The value is set here and not while the table is built, so each case is saved before the
        // next one changes anything.
        c.set();
        save_now(*c.param);
        EXPECT_EQ(c.param->configured_in_storage(), c.stored) << c.what;
    }
}

TEST_F(ParamStorage, FullAreaKeepsValuesInMemoryAndSaysSo)
{
    // Fill the area with records of an unknown key up to just before its end.
    const uint16_t size = area.size();
    uint16_t ofs = 4;
    const uint32_t filler = 99u | (3u << 8);
    // Leaves 13 to 20 bytes from ofs on. A vector record of 16 bytes with the 4-byte marker behind
    // it is to be refused there, while an int8 record of 5 bytes and the marker still fit.
    while (ofs + 8 + 12 < size) {
        area.write_uint32(ofs, filler);
        ofs = uint16_t(ofs + 8);
    }
    area.write_uint32(ofs, 0x003FFFFF);
    EXPECT_FALSE(ZV_Param::storage_failed());
    vehicle().ins.ofs.set_and_save(Vector3f(1, 1, 1));
    param_test::run_io();
    EXPECT_TRUE(ZV_Param::storage_failed());
    EXPECT_NE(param_test::console().find("EEPROM full\n"), std::string::npos);
    // A failed write must not undo the value in memory.
    EXPECT_EQ(vehicle().ins.ofs.get().x, 1.0f);
    // A small record still fits.
    vehicle().compass.use.set_and_save(0);
    param_test::run_io();
    EXPECT_TRUE(vehicle().compass.use.configured_in_storage());
}

TEST_F(ParamStorage, SaveQueueFullInTheWriterThreadWritesAtOnce)
{
    tree::Vehicle &v = vehicle();
    // This thread runs the writer, so it is the writer's thread from now on.
    param_test::run_io();

    // Another thread fills the queue: 30 different requests.
    ZV_Param *params[] = {&v.sysid, &v.ins.rate, &v.log_bitmask, &v.compass.use, &v.base.frsky};
    std::thread filler([&] {
        v.start_lat.save(true);
        for (int i = 1; i < ZV_Param::save_queue_length; i++) {
            // No two requests in a row name the same parameter, because a run of equal requests
            // would not fill the queue; see RepeatedRequestIsQueuedOnce.
            params[i % 5]->save(false);
        }
    });
    filler.join();

    // The queue is full; waiting here for the writer would wait for ever.
    v.ins.hntch.enable.set(1);
    v.ins.hntch.enable.save(true);
    // Checked without run_io(), which shows that save() itself wrote the record.
    EXPECT_TRUE(v.ins.hntch.enable.configured_in_storage());

    // Any other thread waits until the writer has made room.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        v.ins.opts.set(5);
        v.ins.opts.save(true);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The waiter is still inside save(). Joining it before run_io() has made room would block this
    // thread, and with it the only writer.
    EXPECT_FALSE(done);
    param_test::run_io();
    waiter.join();
    // The first run only made room for the request; this one writes it.
    param_test::run_io();
    EXPECT_TRUE(v.ins.opts.configured_in_storage());
}

TEST_F(ParamStorage, SaveQueueFullWhileArmedDropsMainThreadSaves)
{
    tree::Vehicle &v = vehicle();
    param_test::set_soft_armed(true);
    std::thread filler([&] {
        v.log_bitmask.save(true);
        // Two parameters in turn, again so that neighbouring requests differ. start_lat is not
        // among them, or the check at the end could find it stored by the filler.
        for (int i = 1; i < ZV_Param::save_queue_length; i++) {
            (i % 2 ? static_cast<ZV_Param &>(v.sysid) : static_cast<ZV_Param &>(v.ins.rate)).save(false);
        }
    });
    filler.join();
    // The counter is compared with its earlier value, as it may not start at zero here.
    const uint32_t before = ZV_Param::dropped_saves();
    v.start_lat.set(3);
    v.start_lat.save();
    // While armed, the main thread gives up the save at once and counts it instead of waiting for
    // room.
    EXPECT_EQ(ZV_Param::dropped_saves(), before + 1);
    param_test::run_io();
    EXPECT_FALSE(v.start_lat.configured_in_storage());
    // Arming is shared state, so it is put back for the tests that follow.
    param_test::set_soft_armed(false);
}

TEST_F(ParamStorage, RepeatedRequestIsQueuedOnce)
{
    tree::Vehicle &v = vehicle();
    v.start_lat.set(1);
    const uint64_t waited = param_test::delayed_us();
    // A hundred requests are more than the queue's 30 places. No time spent waiting therefore
    // means that the repeats took no places of their own.
    for (int i = 0; i < 100; i++) {
        v.start_lat.save();
    }
    EXPECT_EQ(param_test::delayed_us(), waited);
    param_test::run_io();
    EXPECT_TRUE(v.start_lat.configured_in_storage());
}

TEST_F(ParamStorage, AnnouncementsNameEachFloat)
{
    tree::Vehicle &v = vehicle();
    v.ins.ofs.set_and_save(Vector3f(1, 2, 3));
    param_test::run_io();
    ASSERT_EQ(param_test::sent().size(), 3u);
    EXPECT_EQ(param_test::sent()[0].name, "INS_OFS_X");
    EXPECT_EQ(param_test::sent()[2].name, "INS_OFS_Z");
    EXPECT_EQ(param_test::sent()[2].value, 3.0f);

    // Saving one element saves the vector and announces that element with its own value.
    param_test::clear_sent();
    zv_var_type type;
    // The pointer leads into the middle of the vector, yet the save has to find the whole vector
    // as the record to write.
    ZV_Param *y = ZV_Param::find("INS_OFS_Y", &type);
    y->save_sync(true, true);
    ASSERT_EQ(param_test::sent().size(), 1u);
    EXPECT_EQ(param_test::sent()[0].name, "INS_OFS_Y");
    EXPECT_EQ(param_test::sent()[0].value, 2.0f);

    // Hidden entries are saved but not announced.
    param_test::clear_sent();
    v.compass.secret.set_and_save(4);
    param_test::run_io();
    EXPECT_TRUE(param_test::sent().empty());
    EXPECT_TRUE(v.compass.secret.configured_in_storage());
}

TEST_F(ParamStorage, LoadOneParameterOrItsDefault)
{
    tree::Vehicle &v = vehicle();
    v.ins.rate.set_and_save(50);
    param_test::run_io();
    v.ins.rate.set(1);
    EXPECT_TRUE(v.ins.rate.load());
    EXPECT_EQ(v.ins.rate.get(), 50);
    v.sysid.set(77);
    // Without a record load() reports false and puts the default, 2, in place of the 77.
    EXPECT_FALSE(v.sysid.load());
    EXPECT_EQ(v.sysid.get(), 2);
}

namespace {

struct Block {
    ZV_Param::DefaultsBlock block;
    // A length_field of 0xFFFF stands for the real length of the text; any other value is written
    // to the block as it is, so a test can claim a length that does not match.
    explicit Block(const char *text, uint16_t length_field = 0xFFFF)
    {
        memset(&block, 0, sizeof(block));
        // Eight bytes, so the terminator is copied along with the seven letters.
        memcpy(block.magic_str, "PARMDEF", 8);
        block.max_length = 1024;
        const size_t n = strlen(text);
        for (size_t i = 0; i < n && i < sizeof(block.data); i++) {
            block.data[i] = text[i];
        }
        block.length = length_field == 0xFFFF ? uint16_t(n) : length_field;
    }
};

} // namespace

TEST_F(ParamStorage, DefaultsBlockLines)
{
    tree::Vehicle &v = vehicle();
    // The value stands right at the start of the line, while the mark begins at character 112. The
    // line is read up to its limit and the rest passed over, so the value counts and the mark does
    // not.
    std::string long_line = "INS_OPTS 9 " + std::string(100, 'x') + " @READONLY";
    Block b(("# comment\n"
             "COMPASS_USE 0 @READONLY\n"
             "\n"
             "INS_RATE=250\n"
             "NOT_A_PARAMETER 5\n"
             "START_LATITUDE_TOOLONG 5\n"
             "INS_OFS_Y,-4.5\n" +
             long_line + "\n" + "SYSID_THISMAV\t42\r\n")
                .c_str());
    ZV_Param::set_defaults_block(&b.block);
    v.sysid.set_and_save(3); // a stored value wins over the block
    param_test::run_io();
    reset_values();
    ZV_Param::load_all();

    EXPECT_EQ(v.compass.use.get(), 0);
    EXPECT_TRUE(v.compass.use.is_read_only());
    // A value from the block counts as configured although it has no record, which is why the two
    // questions are separate.
    EXPECT_TRUE(v.compass.use.configured());
    EXPECT_FALSE(v.compass.use.configured_in_storage());
    EXPECT_EQ(v.ins.rate.get(), 250);
    EXPECT_FALSE(v.ins.rate.is_read_only());
    EXPECT_EQ(v.ins.ofs.get().y, -4.5f);
    EXPECT_EQ(v.ins.opts.get(), 9);
    EXPECT_FALSE(v.ins.opts.is_read_only()); // its mark lay beyond 99 characters
    EXPECT_EQ(v.sysid.get(), 3);

    // The block's value is the default: equal values are not stored, others are.
    v.ins.rate.set(250);
    save_now(v.ins.rate);
    EXPECT_FALSE(v.ins.rate.configured_in_storage());
    v.ins.rate.set(400);
    save_now(v.ins.rate);
    EXPECT_TRUE(v.ins.rate.configured_in_storage());
    ZV_Param::set_defaults_block(nullptr);
}

TEST_F(ParamStorage, DefaultsBlockLengthIsClampedToItsCapacity)
{
    Block b("INS_RATE 123\n", 60000);
    // The whole text area is used; nothing past it is read.
    for (size_t i = 13; i < sizeof(b.block.data); i++) {
        // Blanks up to the very end leave no terminator in the text, so the reader has to stop by
        // the capacity and not by a zero byte or by the claimed 60000.
        b.block.data[i] = ' ';
    }
    ZV_Param::set_defaults_block(&b.block);
    ZV_Param::load_all();
    EXPECT_EQ(vehicle().ins.rate.get(), 123);
    ZV_Param::set_defaults_block(nullptr);
}

TEST_F(ParamStorage, RuntimeDefaultsChangeWhatIterationReports)
{
    tree::Vehicle &v = vehicle();
    // Walks all listed parameters and returns the default reported with the one of this name. An
    // unknown name gives NAN, which equals nothing, so the comparison fails.
    auto reported = [](const char *name) {
        ZV_Param::ParamToken token{};
        zv_var_type type;
        float def = NAN;
        for (ZV_Param *ap = ZV_Param::first(&token, &type, &def); ap != nullptr;
             ap = ZV_Param::next_scalar(&token, &type, &def)) {
            char n[ZV_MAX_NAME_SIZE + 1];
            ap->copy_name_token(token, n, sizeof(n), true);
            if (strcmp(n, name) == 0) {
                return def;
            }
        }
        return NAN;
    };
    EXPECT_EQ(reported("INS_RATE"), 400.0f);
    EXPECT_EQ(reported("COMPASS_DIA"), 1.5f);
    v.ins.rate.set_default(200);
    EXPECT_EQ(v.ins.rate.get(), 200);
    v.ins.rate.set_default(300);
    EXPECT_EQ(reported("INS_RATE"), 300.0f);
    // A configured parameter keeps its value.
    v.sysid.set_and_save(9);
    param_test::run_io();
    EXPECT_TRUE(ZV_Param::set_default_by_name("SYSID_THISMAV", 5));
    // The new default is recorded and reported, but the stored 9 stays in force.
    EXPECT_EQ(v.sysid.get(), 9);
    EXPECT_EQ(reported("SYSID_THISMAV"), 5.0f);
    // Storing still compares with the table default.
    v.ins.rate.set(400);
    save_now(v.ins.rate);
    EXPECT_FALSE(v.ins.rate.configured_in_storage());
}

TEST_F(ParamStorage, ObjectsBuiltLaterLoadTheirValues)
{
    tree::Vehicle &v = vehicle();
    tree::Extra extra;
    v.extra = &extra;
    ZV_Param::setup_object_defaults(&extra, tree::Extra::var_info);
    EXPECT_EQ(extra.value.get(), 5);
    extra.value.set_and_save(-77);
    // The write happens while v.extra still points to the object, since it is through that pointer
    // that the object belongs to the tree.
    param_test::run_io();
    v.extra = nullptr;

    tree::Extra again;
    v.extra = &again;
    ZV_Param::load_object_from_eeprom(&again, tree::Extra::var_info);
    EXPECT_EQ(again.value.get(), -77);
    v.extra = nullptr;

    // Nothing in the tree points to this object, so it has no key to load by and the call only
    // reports an error.
    tree::Extra stray;
    ZV_Param::load_object_from_eeprom(&stray, tree::Extra::var_info);
    EXPECT_NE(param_test::console().find("ERROR: Unable to find param pointer\n"), std::string::npos);
}

TEST_F(ParamStorage, OldValuesAreCarriedOver)
{
    tree::Vehicle &v = vehicle();
    // Records under identities this tree no longer has: key 99 int16 element 0, key 99 int8 element 1.
    uint16_t ofs = 4;
    // The int16 record takes 6 bytes and the int8 record 5, which puts the second header at ofs +
    // 6 and the marker at ofs + 11.
    area.write_uint32(ofs, 99u | (2u << 8));
    area.write_uint16(ofs + 4, uint16_t(int16_t(-1)));
    area.write_uint32(ofs + 6, 99u | (1u << 8) | (1u << 14));
    area.write_byte(ofs + 10, 200);
    area.write_uint32(ofs + 11, 0x003FFFFF);

    struct Case {
        ZV_Param::ConversionInfo info;
        float scaler;
        uint8_t flags;
        const char *name;
        float expected;
    };
    // All start from the stored -1: unscaled it stays -1, and times 2.5 it becomes -2.5. No record
    // has element 7, so the last case leaves the default 2.
    const Case cases[] = {
        {{99, 0, ZV_PARAM_INT16, "INS_RATE"}, 1.0f, 0, "INS_RATE", -1},
        {{99, 0, ZV_PARAM_INT16, "START_LATITUDE"}, 2.5f, 0, "START_LATITUDE", -2.5f},
        {{99, 0, ZV_PARAM_INT16, "COMPASS_USE"}, 1.0f, ZV_Param::CONVERT_FLAG_REVERSE, "COMPASS_USE", 1},
        {{99, 7, ZV_PARAM_INT16, "SYSID_THISMAV"}, 1.0f, 0, "SYSID_THISMAV", 2}, // absent
    };
    for (const Case &c : cases) {
        ZV_Param::convert_old_parameter(&c.info, c.scaler, c.flags);
        param_test::run_io();
        float value;
        ASSERT_TRUE(ZV_Param::get(c.name, value));
        EXPECT_EQ(value, c.expected) << c.name;
    }
    // Already stored: left alone unless forced.
    const ZV_Param::ConversionInfo again{99, 0, ZV_PARAM_INT16, "START_LATITUDE"};
    ZV_Param::convert_old_parameter(&again, 4.0f);
    EXPECT_EQ(v.start_lat.get(), -2.5f);
    ZV_Param::convert_old_parameter(&again, 4.0f, ZV_Param::CONVERT_FLAG_FORCE);
    // Forced, the old value is read again and replaces the stored one: -1 * 4 = -4.
    EXPECT_EQ(v.start_lat.get(), -4.0f);

    const ZV_Param::ConversionInfo unknown{99, 0, ZV_PARAM_INT16, "NO_SUCH_NAME"};
    ZV_Param::convert_old_parameter(&unknown, 1.0f);
    EXPECT_NE(param_test::console().find("Unknown conversion 'NO_SUCH_NAME'\n"), std::string::npos);
}

TEST_F(ParamStorage, WidthChangeReadsTheOldType)
{
    tree::Vehicle &v = vehicle();
    // INS_RATE (key 112, element 0) stored as an int8 of 200 by an older build.
    area.write_uint32(4, 112u | (1u << 8));
    area.write_byte(8, 200);
    area.write_uint32(9, 0x003FFFFF);
    // With the last argument true the byte 200 comes back as 200; read as a signed int8 it would
    // be -56.
    EXPECT_TRUE(v.ins.rate._convert_parameter_width(ZV_PARAM_INT8, 1.0f, true));
    EXPECT_EQ(v.ins.rate.get(), 200);
    param_test::run_io();
    EXPECT_TRUE(v.ins.rate.configured_in_storage());
    // The parameter now has a record of its own, so a second conversion does nothing and says so.
    EXPECT_FALSE(v.ins.rate._convert_parameter_width(ZV_PARAM_INT8, 1.0f, true));

    // The int8 record runs from 4 to 8 and the new int16 one from 9 to 14, so this header takes
    // the place of the end marker at 15. The stored 4 times 0.5 gives 2.
    area.write_uint32(4 + 5 + 6, 121u | (2u << 8));
    area.write_uint16(4 + 5 + 6 + 4, 4);
    area.write_uint32(4 + 5 + 6 + 6, 0x003FFFFF);
    // (the record of INS_RATE now follows the int8 one; the float START_LATITUDE had an int16)
    EXPECT_TRUE(v.start_lat._convert_parameter_width(ZV_PARAM_INT16, 0.5f));
    EXPECT_EQ(v.start_lat.get(), 2.0f);
}
