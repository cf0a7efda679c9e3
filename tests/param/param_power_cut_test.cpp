/*
 * Cuts the power at random or at each step in turn while settings are saved, restarts, and checks
 * that every setting reads as a value it could rightly have. A tree of 360 parameters is built at
 * run time, and slots gives flat access to them by number. The tests drive the stages by hand:
 * save() queues a request, run_io() runs the writer, and timer ticks or drain() move the result on
 * to the board's flash. The loader must be gone before a restart and built anew after it, since
 * only one may exist.
 */
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "core/storage/StorageManager.h"
#include "tests/param/support/param_test_hal.h"

namespace {

// Six groups of sixty parameters of every type: enough records to run across the parameter
// area's pieces of the image, with records of every size and alignment.
constexpr int GROUPS = 6;
constexpr int PER_TYPE = 12;

struct Bulk {
    ZV_Int8 i8[PER_TYPE];
    ZV_Int16 i16[PER_TYPE];
    ZV_Int32 i32[PER_TYPE];
    ZV_Float f[PER_TYPE];
    ZV_Vector3f v[PER_TYPE];
};

Bulk bulk[GROUPS];
ZV_Int16 format_version;
ZV_Param::GroupInfo group_table[5 * PER_TYPE + 1];
char names[5 * PER_TYPE][8];
ZV_Param::Info root[GROUPS + 2];
char prefixes[GROUPS][4];

struct Slot {
    ZV_Param *param;
    zv_var_type type;
};
std::vector<Slot> slots;

// Builds one group table and hangs it under six root entries with keys 10 to 15. It appends to
// slots in table order, so slot j belongs to group j / 60 and table entry j % 60; the tests rely
// on that arithmetic.
void build_tree()
{
    const Bulk &b = bulk[0];
    // Offsets are measured in the first group only and hold for the others, because every group is
    // the same struct.
    const uint8_t *base = reinterpret_cast<const uint8_t *>(&b);
    int n = 0;
    auto add = [&](const void *member, zv_var_type type) {
        snprintf(names[n], sizeof(names[n]), "P%02d", n + 1);
        // Indices start at 1 and run to 60, so they stay within the six bits that one level of a
        // group has. The default cycles through 0, 1 and 2; set_random's callers work it out again
        // from the slot number.
        group_table[n] = ZV_Param::GroupInfo{names[n], uint32_t(static_cast<const uint8_t *>(member) - base),
                                             ZV_Param::ParamDefault(float(n % 3)), 0, uint8_t(n + 1), type};
        n++;
    };
    // The types take turns, so that slot j is an int8 exactly when j % 5 is 0 and neighbouring
    // records differ in size.
    for (int i = 0; i < PER_TYPE; i++) {
        add(&b.i8[i], ZV_PARAM_INT8);
        add(&b.i16[i], ZV_PARAM_INT16);
        add(&b.i32[i], ZV_PARAM_INT32);
        add(&b.f[i], ZV_PARAM_FLOAT);
        add(&b.v[i], ZV_PARAM_VECTOR3F);
    }
    group_table[n] = ZV_GROUPEND;
    root[0] = ZV_Param::Info{"FORMAT_VERSION", &format_version, ZV_Param::ParamDefault(0.0f), 0, 0, ZV_PARAM_INT16};
    for (int g = 0; g < GROUPS; g++) {
        snprintf(prefixes[g], sizeof(prefixes[g]), "G%d_", g);
        root[g + 1] = ZV_Param::Info{prefixes[g], &bulk[g], ZV_Param::ParamDefault(group_table), 0, uint16_t(10 + g),
                                     ZV_PARAM_GROUP};
    }
    root[GROUPS + 1] = ZV_ROOT_END;
    for (int g = 0; g < GROUPS; g++) {
        for (int i = 0; i < 5 * PER_TYPE; i++) {
            uint8_t *p = reinterpret_cast<uint8_t *>(&bulk[g]) + group_table[i].offset;
            slots.push_back(Slot{reinterpret_cast<ZV_Param *>(p), zv_var_type(group_table[i].type)});
        }
    }
}

typedef std::array<uint32_t, 3> Raw;

// The value's bytes, padded with zeros to twelve, so that values of any type can be compared and
// kept in a set. Comparing bits also avoids float comparison.
Raw raw(const Slot &s)
{
    Raw r{};
    memcpy(r.data(), s.param, ZV_Param::type_size(s.type));
    return r;
}

void set_random(const Slot &s, std::mt19937 &rng, float def)
{
    // Now and then the default, which is not stored unless the record exists or it is forced.
    const bool to_default = rng() % 8 == 0;
    switch (s.type) {
    case ZV_PARAM_INT8:
        static_cast<ZV_Int8 *>(s.param)->set(to_default ? int8_t(def) : int8_t(rng()));
        break;
    case ZV_PARAM_INT16:
        static_cast<ZV_Int16 *>(s.param)->set(to_default ? int16_t(def) : int16_t(rng()));
        break;
    case ZV_PARAM_INT32:
        static_cast<ZV_Int32 *>(s.param)->set(to_default ? int32_t(def) : int32_t(rng()));
        break;
    case ZV_PARAM_FLOAT:
        static_cast<ZV_Float *>(s.param)->set(to_default ? def : float(int32_t(rng() % 200000) - 100000) / 7.0f);
        break;
    default:
        static_cast<ZV_Vector3f *>(s.param)->set(Vector3f(float(rng() % 1000), -float(rng() % 1000), 0.5f));
        break;
    }
}

} // namespace

TEST(ParamPowerCut, EverySettingIsItsOldOrItsNewValueAfterACut)
{
    build_tree();
    std::mt19937 rng(424242);
    param_test::Board board;
    param_test::use_board(&board);
    std::unique_ptr<ZV_Param> loader;

    // A restart as the firmware would see it. The fill with 0xA5 wipes what memory still held, so
    // a setting that neither its default nor its record restores shows up as a wrong value.
    auto start = [&] {
        for (const Slot &s : slots) {
            memset(static_cast<void *>(s.param), 0xA5, ZV_Param::type_size(s.type));
        }
        loader.reset();
        param_test::clear_io();
        EXPECT_TRUE(board.restart());
        loader.reset(new ZV_Param(root));
        ZV_Param::setup();
        for (int g = 0; g < GROUPS; g++) {
            ZV_Param::setup_object_defaults(&bulk[g], group_table);
        }
        ZV_Param::load_all();
    };
    start();
    ASSERT_TRUE(ZV_Param::var_info_valid());

    // For each setting, the values a restart may bring back: the last one known to be on flash and
    // each one set since then.
    std::vector<std::set<Raw>> allowed(slots.size());
    auto settle = [&] {
        for (size_t j = 0; j < slots.size(); j++) {
            allowed[j] = {raw(slots[j])};
        }
    };
    settle();

    unsigned cuts = 0;
    unsigned start_up_cuts = 0;
    unsigned lost = 0;
    bool queued = false;
    // Its own sequence, so that the saves and cuts above stay as they were.
    std::mt19937 start_up_rng(77);
    uint64_t first_erases = board.flash.erases;
    for (int round = 0; round < 1200; round++) {
        board.flash.cut_after(1 + rng() % 500);
        while (board.flash.powered()) {
            const unsigned action = rng() % 100;
            if (action < 45) {
                const size_t j = rng() % slots.size();
                set_random(slots[j], rng, float((j % (5 * PER_TYPE)) % 3));
                // Entered before save(), because the cut can come at any moment from here on and
                // the new value may or may not reach flash.
                allowed[j].insert(raw(slots[j]));
                slots[j].param->save(rng() % 4 == 0);
                queued = true;
            } else if (action < 70) {
                param_test::run_io();
                queued = false;
            } else {
                // The bound is drawn again on each pass, so one to four ticks run and the number
                // of draws varies with them. Any change here shifts the whole random sequence
                // after it.
                for (unsigned i = 0; i < 1 + rng() % 4; i++) {
                    hal.storage->_timer_tick();
                }
            }
            // With no request queued, no change pending in the image and the power still on, the
            // current values have all reached flash. Only they are acceptable from now on, which
            // is what makes losing an older save detectable.
            if (!queued && board.flash.powered() && !board.image->pending()) {
                settle();
            }
        }
        cuts++;
        board.flash.power_on();
        // Now and then the start-up is cut too, and one that was cut (it was folding a full
        // sector) mostly is again.
        for (bool again = start_up_rng() % 2 == 0; again; again = start_up_rng() % 4 != 0) {
            board.flash.cut_after(1 + start_up_rng() % 100);
            // The result is not checked, as this start-up may be cut. start() below restarts once
            // more with the power left on and expects success.
            board.restart();
            const bool cut = !board.flash.powered();
            board.flash.power_on();
            if (!cut) {
                break;
            }
            start_up_cuts++;
        }
        start();
        for (size_t j = 0; j < slots.size(); j++) {
            if (allowed[j].count(raw(slots[j])) == 0) {
                if (lost < 5) {
                    ADD_FAILURE() << "setting " << j << " lost at cut " << cuts;
                }
                lost++;
            }
        }
        // What was read back becomes the new baseline, so a setting lost in this round is counted
        // once and not again in later rounds.
        settle();
        queued = false;
    }
    // Where the records end: past the first piece of the area, so records lie across pieces.
    uint16_t end = 4;
    const StorageAccess area(StorageManager::StorageParam);
    // Bits 8 to 12 of a record's header hold its type, and 0x1F there marks the end. Otherwise the
    // next header follows after 4 bytes and the value.
    while (((area.read_uint32(end) >> 8) & 0x1F) != 0x1F) {
        end = uint16_t(end + 4 + ZV_Param::type_size(zv_var_type((area.read_uint32(end) >> 8) & 0x1F)));
    }
    printf("parameters: %u power cuts tried (and %u in start-ups), %u settings lost, %llu sector erases, records end "
           "at %u\n",
           cuts, start_up_cuts, lost, (unsigned long long)(board.flash.erases - first_erases), unsigned(end));
    // Five neighbouring records take 5 * 4 + 1 + 2 + 4 + 4 + 12 = 43 bytes, so one record for each
    // of the 360 settings would end at 4 + 72 * 43 = 3100.
    EXPECT_GT(end, 2560);
    EXPECT_GT(start_up_cuts, 20u);
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(board.flash.erases - first_erases, 10u);
    loader.reset();
    param_test::use_board(nullptr);
}

// A value that lies across two pieces of the image is rewritten as a new record: a cut at any
// step of carrying that to flash leaves the old or the new value.
TEST(ParamPowerCut, ValueAcrossTwoPiecesOfTheImageIsReplacedInOneStep)
{
    // The slots may already be there from the test above; building again would append each of them
    // a second time.
    if (slots.empty()) {
        build_tree();
    }
    param_test::Board board;
    param_test::use_board(&board);
    std::unique_ptr<ZV_Param> loader(new ZV_Param(root));
    param_test::clear_io();
    ZV_Param::setup();
    ZV_Param::load_all();
    // The record whose value runs across a boundary between pieces (1280 or 2560); leaving
    // out records of one byte moves the others until one does.
    const StorageAccess area(StorageManager::StorageParam);
    int straddler = -1;
    // With all records in place, the value nearest to 2560 ends exactly on it and no value crosses
    // a boundary. Leaving out the first int8 moves the rest down by 5 bytes, and the vector of
    // slot 149 then has its value at 1277 to 1288, across 1280.
    for (int shift = 0; shift < 16 && straddler < 0; shift++) {
        ZV_Param::erase_all();
        for (size_t j = 0; j < slots.size(); j++) {
            if (j % 5 != 0 || j / 5 >= size_t(shift)) {
                slots[j].param->save(true);
                // The writer runs after each save, so the records lie in slot order and the queue
                // does not fill up.
                param_test::run_io();
            }
        }
        for (uint16_t ofs = 4; straddler < 0 && ((area.read_uint32(ofs) >> 8) & 0x1F) != 0x1F;) {
            const uint32_t h = area.read_uint32(ofs);
            const uint8_t size = ZV_Param::type_size(zv_var_type((h >> 8) & 0x1F));
            for (uint16_t boundary : {uint16_t(1280), uint16_t(2560)}) {
                if (ofs + 4 < boundary && ofs + 4 + size > boundary) {
                    // Turns the header back into a slot number: keys start at 10 and indices at 1.
                    // Key 12 with index 30 gives 2 * 60 + 30 - 1 = 149.
                    straddler = int(((h & 0xFF) - 10) * 5 * PER_TYPE + (h >> 14) - 1);
                }
            }
            ofs = uint16_t(ofs + 4 + size);
        }
    }
    // The records must be on flash before it is copied, as each pass below starts from that copy.
    board.drain();
    ASSERT_GE(straddler, 0);
    const Slot &s = slots[size_t(straddler)];
    ASSERT_GE(ZV_Param::type_size(s.type), 2);

    const std::vector<uint8_t> flash_before = board.flash.mem;
    const Raw old_value = raw(s);
    unsigned cuts = 0;
    // Each pass cuts one step later than the last. The first pass that drains with the power still
    // on has gone through every step, so it must show the new value and ends the loop.
    for (uint64_t k = 1; k < 200; k++) {
        board.flash.mem = flash_before;
        board.flash.power_on();
        loader.reset();
        ASSERT_TRUE(board.restart());
        loader.reset(new ZV_Param(root));
        ZV_Param::load_all();
        ASSERT_EQ(raw(s), old_value);

        // One byte pattern throughout, so that a mix of old bytes on one side of the boundary and
        // new ones on the other shows up.
        memset(static_cast<void *>(s.param), 0x3C, ZV_Param::type_size(s.type));
        const Raw new_value = raw(s);
        s.param->save(true);
        param_test::run_io();
        // Armed only after the writer has run, so k counts from the start of the drain.
        board.flash.cut_after(k);
        board.drain();
        const bool completed = board.flash.powered();
        board.flash.power_on();
        loader.reset();
        ASSERT_TRUE(board.restart());
        loader.reset(new ZV_Param(root));
        // Clears the new value from memory, so that what is compared below comes from load_all().
        memset(static_cast<void *>(s.param), 0, ZV_Param::type_size(s.type));
        ZV_Param::load_all();
        cuts++;
        EXPECT_TRUE(raw(s) == old_value || raw(s) == new_value) << "cut after " << k;
        if (completed) {
            EXPECT_EQ(raw(s), new_value);
            break;
        }
    }
    EXPECT_GT(cuts, 2u);
    loader.reset();
    param_test::use_board(nullptr);
}
