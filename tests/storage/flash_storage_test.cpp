#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "core/storage/ZV_FlashStorage.h"
#include "tests/param/support/nor_flash.h"

namespace {

constexpr uint32_t SECTOR = 16384;
constexpr uint32_t AVAILABLE = 0x51685BFF;
constexpr uint32_t IN_USE = 0x51685BFE;
constexpr uint32_t FULL = 0x51685BFC;

struct Line {
    uint16_t state, block, nblocks;
    bool operator==(const Line &o) const { return state == o.state && block == o.block && nblocks == o.nblocks; }
};

std::vector<Line> lines_of(const NorFlash &f, uint8_t sector)
{
    std::vector<Line> out;
    uint32_t ofs = 4;
    while (ofs + 2 <= f.sector_size) {
        const uint16_t h = uint16_t(f.mem[sector * f.sector_size + ofs] | (f.mem[sector * f.sector_size + ofs + 1] << 8));
        if ((h & 3) == 3) {
            break;
        }
        const Line l{uint16_t(h & 3), uint16_t((h >> 2) & 0x7FF), uint16_t((h >> 13) + 1)};
        out.push_back(l);
        ofs += 2 + l.nblocks * 8;
    }
    return out;
}

void set_word(NorFlash &f, uint8_t sector, uint32_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        f.mem[sector * f.sector_size + offset + i] = uint8_t(v >> (8 * i));
    }
}

class FlashStorage : public ::testing::Test {
public:
    FlashStorage() : image(new uint8_t[ZV_FlashStorage::storage_size]), fs(make(image)) {}
    ~FlashStorage() override
    {
        delete fs;
        delete[] image;
    }

    ZV_FlashStorage *make(uint8_t *buffer)
    {
        return new ZV_FlashStorage(buffer, SECTOR, flash.write_cb(), flash.read_cb(), flash.erase_cb(),
                                   flash.erase_ok_cb());
    }

    // Sets bytes of the image and logs them.
    bool put(uint16_t offset, const std::vector<uint8_t> &bytes)
    {
        memcpy(&image[offset], bytes.data(), bytes.size());
        return fs->write(offset, uint16_t(bytes.size()));
    }

    // What a fresh start-up rebuilds from the flash.
    std::vector<uint8_t> restart_image(bool powered = true)
    {
        std::vector<uint8_t> other(ZV_FlashStorage::storage_size);
        ZV_FlashStorage *again = make(other.data());
        const bool ok = again->init();
        EXPECT_TRUE(ok || !powered);
        delete again;
        return other;
    }

    std::vector<uint8_t> current() const { return std::vector<uint8_t>(image, image + ZV_FlashStorage::storage_size); }

    // Writes single lines across the image until the current sector changes.
    void fill_until_switch(uint32_t seed)
    {
        std::mt19937 rng(seed);
        const uint8_t start = fs->current_sector();
        while (fs->current_sector() == start) {
            const uint16_t ofs = uint16_t(rng() % (ZV_FlashStorage::storage_size / 8)) * 8;
            ASSERT_TRUE(put(ofs, {uint8_t(rng()), uint8_t(rng()), 1, 2, 3, 4, 5, 6}));
        }
    }

    // The worst case for a start-up fold: every chunk of the image holds data, sector 0 is
    // full, and sector 1 is filled up to its reserve with changes of one block, so that the
    // fold must carry almost the whole image and has barely more room than that.
    void fill_partner_to_reserve()
    {
        ASSERT_TRUE(fs->init());
        for (uint16_t c = 0; c < ZV_FlashStorage::storage_size / 64; c++) {
            ASSERT_TRUE(put(uint16_t(c * 64), std::vector<uint8_t>(64, uint8_t(c + 1))));
        }
        for (uint8_t i = 0; fs->current_sector() == 0 ||
                            SECTOR - fs->write_offset() >= fs->reserved_space() + ZV_FlashStorage::max_line;
             i++) {
            ASSERT_TRUE(put(40, {i, uint8_t(i + 1), 0, 0, 0, 0, 0, 0}));
        }
        ASSERT_EQ(flash.word(0, 0), FULL);
        ASSERT_EQ(flash.word(1, 0), IN_USE);
    }

    NorFlash flash{SECTOR};
    uint8_t *image;
    ZV_FlashStorage *fs;
};

} // namespace

TEST_F(FlashStorage, BlankChipStartsSectorZeroEmpty)
{
    memset(image, 0x5A, ZV_FlashStorage::storage_size);
    ASSERT_TRUE(fs->init());
    EXPECT_EQ(fs->current_sector(), 0);
    EXPECT_EQ(fs->write_offset(), 4u);
    EXPECT_EQ(current(), std::vector<uint8_t>(ZV_FlashStorage::storage_size, 0));
    EXPECT_EQ(flash.word(0, 0), IN_USE);
    EXPECT_EQ(flash.word(1, 0), AVAILABLE);
}

TEST_F(FlashStorage, WritesBecomeLinesOfWholeBlocks)
{
    struct Case {
        uint16_t offset, length;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {13, 8, {{0, 1, 1}, {0, 2, 1}}},
        {13, 3, {{0, 1, 1}}},
        {14, 20, {{0, 1, 3}, {0, 4, 1}}},
        {0, 64, {{0, 0, 8}}},
        {8, 65, {{0, 1, 8}, {0, 9, 1}}},
        {15352, 8, {{0, 1919, 1}}},
    };
    for (const Case &c : cases) {
        flash.blank();
        ASSERT_TRUE(fs->init());
        std::vector<uint8_t> bytes(c.length, 0xA5);
        ASSERT_TRUE(put(c.offset, bytes)) << c.offset;
        EXPECT_EQ(lines_of(flash, 0), c.lines) << c.offset << "+" << c.length;
        EXPECT_EQ(restart_image(), current());
    }
    // Past the end of the image nothing is written.
    const size_t before = lines_of(flash, 0).size();
    EXPECT_FALSE(fs->write(15350, 11));
    EXPECT_FALSE(fs->write(15361, 0));
    EXPECT_EQ(lines_of(flash, 0).size(), before);
}

TEST_F(FlashStorage, FullSectorSwitchesAndStartUpFoldsIt)
{
    ASSERT_TRUE(fs->init());
    fill_until_switch(1);
    EXPECT_EQ(fs->current_sector(), 1);
    EXPECT_EQ(flash.word(0, 0), FULL);
    EXPECT_EQ(flash.word(1, 0), IN_USE);
    EXPECT_EQ(fs->reserved_space(), ZV_FlashStorage::reserve_size);
    ASSERT_TRUE(put(100, {9, 9, 9}));

    const std::vector<uint8_t> expected = current();
    EXPECT_EQ(restart_image(), expected);
    // The start-up rewrote everything into sector 1 and erased sector 0.
    EXPECT_EQ(flash.word(0, 0), AVAILABLE);
    EXPECT_EQ(flash.word(1, 0), IN_USE);
    EXPECT_TRUE(lines_of(flash, 0).empty());
    EXPECT_EQ(restart_image(), expected);
}

TEST_F(FlashStorage, ArmedWriteWaitsForTheCompactionUntilErasingIsAllowed)
{
    ASSERT_TRUE(fs->init());
    fill_until_switch(2);
    ASSERT_EQ(fs->current_sector(), 1);
    flash.erase_allowed = false;
    const uint64_t erases = flash.erases;
    std::mt19937 rng(3);
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; i++) {
        refused = !put(uint16_t(rng() % 1900) * 8, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7});
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(flash.erases, erases);
    flash.erase_allowed = true;
    EXPECT_TRUE(put(0, {1, 2, 3}));
    EXPECT_GT(flash.erases, erases);
    EXPECT_EQ(fs->current_sector(), 0);
    EXPECT_EQ(restart_image(), current());
    // A compaction clears the reserve; erasing everything leaves none either.
    EXPECT_TRUE(fs->erase_all());
    EXPECT_EQ(fs->reserved_space(), 0u);
}

TEST_F(FlashStorage, StartUpKeepsTheImageInEveryStateOneSectorCanHold)
{
    struct Case {
        const char *what;
        void (*damage)(NorFlash &f);
        bool kept;
    };
    const Case cases[] = {
        {"intact", [](NorFlash &) {}, true},
        {"switch cut after the full header", [](NorFlash &f) { set_word(f, 0, 0, FULL); }, true},
        {"partner header garbage", [](NorFlash &f) { set_word(f, 1, 0, 0x12345678); }, true},
        {"partner blank", [](NorFlash &f) { set_word(f, 1, 0, 0xFFFFFFFF); }, true},
        {"in-use header lost", [](NorFlash &f) { set_word(f, 0, 0, AVAILABLE); }, true},
        {"full next to garbage", [](NorFlash &f) {
             set_word(f, 0, 0, FULL);
             set_word(f, 1, 0, 0);
         }, true},
        {"both in use", [](NorFlash &f) { set_word(f, 1, 0, IN_USE); }, false},
    };
    for (const Case &c : cases) {
        flash.blank();
        ASSERT_TRUE(fs->init());
        for (uint16_t i = 0; i < 40; i++) {
            ASSERT_TRUE(put(uint16_t(i * 37), {uint8_t(i + 1), uint8_t(i * 3), 7}));
        }
        const std::vector<uint8_t> expected = current();
        c.damage(flash);
        const std::vector<uint8_t> after = restart_image();
        if (c.kept) {
            EXPECT_EQ(after, expected) << c.what;
            EXPECT_EQ(restart_image(), expected) << c.what << " (second start)";
        } else {
            EXPECT_EQ(after, std::vector<uint8_t>(ZV_FlashStorage::storage_size, 0)) << c.what;
        }
        // Whatever happened, the storage takes writes again.
        ZV_FlashStorage *again = make(image);
        ASSERT_TRUE(again->init());
        memset(image, 0x77, 8);
        EXPECT_TRUE(again->write(0, 8)) << c.what;
        delete again;
    }
}

TEST_F(FlashStorage, DamagedLineKeepsWhatCameBefore)
{
    ASSERT_TRUE(fs->init());
    ASSERT_TRUE(put(0, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(put(800, {9, 9}));
    const uint32_t damaged_at = fs->write_offset();
    ASSERT_TRUE(put(1600, {5, 5}));
    std::vector<uint8_t> expected = current();
    expected[1600] = 0;
    expected[1601] = 0;
    // Line state 2 never comes from a write.
    flash.mem[damaged_at] = uint8_t((flash.mem[damaged_at] & ~3) | 2);
    EXPECT_EQ(restart_image(), expected);
    EXPECT_EQ(flash.word(1, 0), IN_USE);
    EXPECT_EQ(flash.word(0, 0), AVAILABLE);
    EXPECT_EQ(restart_image(), expected);
}

TEST_F(FlashStorage, FailedLineIsSkippedAndNeverWrittenOver)
{
    ASSERT_TRUE(fs->init());
    ASSERT_TRUE(put(0, {1, 1}));
    // The header goes in, the data write fails.
    flash.fail_writes_after = 1;
    image[64] = 42;
    EXPECT_FALSE(fs->write(64, 1));
    flash.fail_writes_after = UINT64_MAX;
    ASSERT_TRUE(put(128, {3}));
    std::vector<uint8_t> expected = current();
    expected[64] = 0;
    EXPECT_EQ(restart_image(), expected);
    EXPECT_EQ(lines_of(flash, 0)[1].state, 1);
}

// Every operation boundary of the sequences that rewrite or erase sectors: after a cut the
// image comes back as it was before the sequence or as one of the images it passed through.
TEST_F(FlashStorage, CutAtEveryStepOfSwitchesFoldsAndErases)
{
    typedef std::vector<std::vector<uint8_t>> States;
    struct Sequence {
        const char *what;
        States (*run)(FlashStorage &t);
    };
    const Sequence sequences[] = {
        {"erase everything", [](FlashStorage &t) {
             t.fs->erase_all();
             return States{std::vector<uint8_t>(ZV_FlashStorage::storage_size, 0)};
         }},
        {"writes through the reserve and a compaction", [](FlashStorage &t) {
             States states;
             for (uint16_t i = 0; i < 60; i++) {
                 t.put(uint16_t(3000 + i * 8), {uint8_t(i + 1)});
                 states.push_back(t.current());
             }
             return states;
         }},
        {"start-up fold", [](FlashStorage &t) { return States{t.restart_image(false)}; }},
    };
    for (const Sequence &s : sequences) {
        for (uint64_t k = 1; k < 400; k++) {
            // Sector 0 full, sector 1 in use with changes on top of it.
            flash.blank();
            delete fs;
            fs = make(image);
            ASSERT_TRUE(fs->init());
            fill_until_switch(7);
            for (uint16_t i = 0; i < 30; i++) {
                ASSERT_TRUE(put(uint16_t(i * 64 + 8), {uint8_t(i), 0x42}));
            }
            ASSERT_EQ(flash.word(0, 0), FULL);
            const std::vector<uint8_t> old_image = current();

            flash.cut_after(k);
            const States states = s.run(*this);
            const bool completed = flash.powered();
            flash.power_on();
            const std::vector<uint8_t> got = restart_image();
            bool ok = got == old_image;
            for (const std::vector<uint8_t> &state : states) {
                ok = ok || got == state;
            }
            EXPECT_TRUE(ok) << s.what << ": cut after " << k << " operations";
            if (completed || !ok) {
                break;
            }
        }
    }
}

// A start-up cut again and again, a few flash operations into each, from the states a fold
// starts from: every start-up must find the image as it was, and the fold carries on from
// where the last one stopped until it finishes, with room to spare for the writes after it.
TEST_F(FlashStorage, StartUpsCutAgainAndAgainFinishTheFoldAndLoseNothing)
{
    struct Case {
        const char *what;
        bool switch_cut; // the full-sector rewrite finished, the switch was cut between headers
        uint8_t folded_into;
    };
    const Case cases[] = {
        {"partner at its reserve", false, 1},
        {"switch cut after the full header", true, 0},
    };
    for (const Case &c : cases) {
        flash.blank();
        fill_partner_to_reserve();
        if (c.switch_cut) {
            ASSERT_TRUE(fs->prepare_line());
            ASSERT_EQ(flash.word(1, 0), FULL);
            set_word(flash, 0, 0, AVAILABLE);
        }
        const std::vector<uint8_t> expected = current();
        bool finished = false;
        unsigned starts = 0;
        for (; starts < 3000 && !finished; starts++) {
            flash.cut_after(1 + starts % 4);
            restart_image(false);
            finished = flash.powered();
            flash.power_on();
            const std::vector<uint8_t> cut_flash = flash.mem;
            ASSERT_EQ(restart_image(), expected) << c.what << ": start-up " << starts;
            flash.mem = cut_flash;
        }
        EXPECT_TRUE(finished) << c.what;
        EXPECT_GT(starts, 100u) << c.what;
        EXPECT_EQ(flash.word(c.folded_into, 0), IN_USE) << c.what;
        EXPECT_EQ(flash.word(1 - c.folded_into, 0), AVAILABLE) << c.what;
        ZV_FlashStorage *again = make(image);
        ASSERT_TRUE(again->init());
        EXPECT_EQ(current(), expected) << c.what;
        image[8] = 0x99;
        EXPECT_TRUE(again->write(8, 1)) << c.what;
        delete again;
    }
}

// When the partner has no room left for what only the full sector holds, each sector has
// lines the other lacks: both stay as they are and writes are refused, until the storage is
// erased on purpose.
TEST_F(FlashStorage, FoldWithoutRoomKeepsBothSectors)
{
    fill_partner_to_reserve();
    const std::vector<uint8_t> expected = current();
    // Dead lines (cut changes that can never become the image's data) fill the partner.
    uint32_t ofs = fs->write_offset();
    const uint16_t dead = uint16_t(1 | (7 << 13)); // being written, blocks 0..7
    while (ofs + ZV_FlashStorage::max_line <= SECTOR) {
        flash.mem[SECTOR + ofs] = uint8_t(dead);
        flash.mem[SECTOR + ofs + 1] = uint8_t(dead >> 8);
        memset(&flash.mem[SECTOR + ofs + 2], 0, 64);
        ofs += ZV_FlashStorage::max_line;
    }
    const uint64_t erases = flash.erases;
    for (int start = 0; start < 2; start++) {
        ZV_FlashStorage *again = make(image);
        ASSERT_TRUE(again->init());
        EXPECT_EQ(current(), expected);
        EXPECT_TRUE(again->write_error());
        EXPECT_FALSE(again->write(8, 1));
        delete again;
    }
    EXPECT_EQ(flash.erases, erases);
    EXPECT_EQ(flash.word(0, 0), FULL);
    EXPECT_EQ(flash.word(1, 0), IN_USE);
    ZV_FlashStorage *again = make(image);
    ASSERT_TRUE(again->init());
    EXPECT_TRUE(again->erase_all());
    EXPECT_TRUE(again->write(8, 1));
    delete again;
}
