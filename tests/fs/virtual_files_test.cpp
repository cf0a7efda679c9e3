// The read-only file table and its inflate, and the system files with the signing key kept
// out of every copy.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/filesystem/ZV_Filesystem_Mission.h"
#include "core/filesystem/ZV_ROMFS.h"
#include "core/math/crc.h"
#include "core/storage/StorageManager.h"
#include "lib/inflate/inflate.h"
#include "platform/board/Flash.h"
#include "platform/board/Storage.h"
#include "platform/mcu/flash.h"
#include "tests/fs/support/board_fs.h"

using namespace fs_test;

namespace {

// A gzip stream of data made by zlib at a level (0: stored blocks), with a file name in
// the header when one is given.
std::vector<uint8_t> gzip(const std::vector<uint8_t> &data, int level, int strategy = Z_DEFAULT_STRATEGY,
                          const char *name = nullptr)
{
    z_stream s{};
    // 15 asks for the largest window, and the added 16 makes zlib write a gzip header and trailer
    // instead of its own.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, strategy), Z_OK);
    // zlib keeps the pointer and reads the header during deflate, so this record has to live until
    // then and cannot sit inside the if.
    gz_header h{};
    if (name != nullptr) {
        h.name = reinterpret_cast<Bytef *>(const_cast<char *>(name));
        deflateSetHeader(&s, &h);
    }
    // Room for the worst case, because the single deflate call below must finish the stream;
    // anything but Z_STREAM_END would mean the output is cut off.
    std::vector<uint8_t> out(deflateBound(&s, uLong(data.size())) + 64);
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The same arguments give the same bytes. Text picks from a short word list with a small jitter,
// so it packs well with many near repeats; without text the bytes are noise that hardly packs.
std::vector<uint8_t> sample(size_t n, uint32_t seed, bool text)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    const char words[] = "PWM(1) GPIO(50) SPIDEV sdcard SPI3 DEVID1 ";
    for (size_t i = 0; i < n; i++) {
        // The modulus leaves out the string's closing zero, and the random step of 0 to 2 breaks
        // up exact repeats.
        v[i] = text ? uint8_t(words[(i + rng() % 3) % (sizeof(words) - 1)]) : uint8_t(rng());
    }
    return v;
}

TEST(Inflate, UnpacksWhatZlibPacksInEveryBlockKind)
{
    // One packed stream: the size and kind of its contents, and the zlib level and strategy that
    // lead to the block kind named in what.
    struct Case {
        const char *what;
        size_t size;
        bool text;
        int level;
        int strategy;
        const char *name;
    };
    const Case cases[] = {
        {"stored", 70000, false, 0, Z_DEFAULT_STRATEGY, nullptr},
        {"fixed codes", 5000, true, 9, Z_FIXED, nullptr},
        {"dynamic codes, text", 200000, true, 9, Z_DEFAULT_STRATEGY, "hwdef.dat"},
        {"dynamic codes, noise", 30000, false, 6, Z_DEFAULT_STRATEGY, nullptr},
        {"long runs", 100000, false, 9, Z_RLE, nullptr},
        {"empty", 0, false, 9, Z_DEFAULT_STRATEGY, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data = sample(c.size, uint32_t(c.size), c.text);
        if (c.strategy == Z_RLE) {
            for (size_t i = 0; i < data.size(); i++) {
                // Replaces the noise with runs of 1000 equal bytes that cycle through the values 0
                // to 3, so byte 3999 is 3 and byte 4000 is 0 again.
                data[i] = uint8_t((i / 1000) & 0x3);
            }
        }
        const std::vector<uint8_t> packed = gzip(data, c.level, c.strategy, c.name);
        EXPECT_EQ(zv_inflate::gzip_size(packed.data(), uint32_t(packed.size())), data.size()) << c.what;
        // One spare byte gives the empty case a real buffer to point at; the room passed to gunzip
        // is still the exact size.
        std::vector<uint8_t> out(data.size() + 1);
        uint32_t len = 0;
        ASSERT_EQ(zv_inflate::gunzip(packed.data(), uint32_t(packed.size()), out.data(), uint32_t(data.size()), len),
                  zv_inflate::Result::OK)
            << c.what;
        // Cut to the length reported, so the comparison below also catches a wrong len.
        out.resize(len);
        EXPECT_EQ(out, data) << c.what;
    }
}

// Damages one good stream in a different way each time. The point is twofold: gunzip must refuse
// it, and even then len must stay within the room it was given.
TEST(Inflate, DamagedOrOversizedStreamsFail)
{
    const std::vector<uint8_t> data = sample(20000, 7, true);
    const std::vector<uint8_t> packed = gzip(data, 9);
    std::vector<uint8_t> out(data.size());
    uint32_t len = 0;
    const uint32_t size = uint32_t(packed.size());
    using zv_inflate::Result;

    // Never more output than the room given, whatever the stream says.
    EXPECT_EQ(zv_inflate::gunzip(packed.data(), size, out.data(), uint32_t(data.size()) - 1, len), Result::OUTPUT_FULL);
    EXPECT_LE(len, data.size() - 1);
    // Cut short: the trailer's place holds data, or the data ends early.
    EXPECT_NE(zv_inflate::gunzip(packed.data(), size - 20, out.data(), uint32_t(out.size()), len), Result::OK);
    // Twelve bytes are the ten-byte gzip header and just two more, too few to hold even the
    // trailer.
    EXPECT_NE(zv_inflate::gunzip(packed.data(), 12, out.data(), uint32_t(out.size()), len), Result::OK);
    // Not gzip, or a method other than DEFLATE.
    std::vector<uint8_t> bad = packed;
    bad[0] = 0;
    EXPECT_EQ(zv_inflate::gunzip(bad.data(), size, out.data(), uint32_t(out.size()), len), Result::BAD_HEADER);
    bad = packed;
    // The third header byte names the method, and 8 is the value for DEFLATE.
    bad[2] = 7;
    EXPECT_EQ(zv_inflate::gunzip(bad.data(), size, out.data(), uint32_t(out.size()), len), Result::BAD_HEADER);
    // A trailer size that is not what the data unpacks to.
    bad = packed;
    // The last four bytes hold the unpacked size, lowest byte first, so flipping the low bit turns
    // 20000 into 20001 while the packed data stays good.
    bad[size - 4] ^= 1;
    EXPECT_NE(zv_inflate::gunzip(bad.data(), size, out.data(), uint32_t(out.size()), len), Result::OK);
    // Flipped bits in the data never run past the room, and never crash.
    for (uint32_t i = 10; i < size - 8; i += 7) {
        bad = packed;
        // The loop starts behind the ten-byte header and stops before the eight-byte trailer.
        // Steps of 7 also move the bit: index 10 flips bit 2, 17 bit 1, 24 bit 0, 31 bit 7.
        bad[i] ^= uint8_t(1u << (i % 8));
        // The result is not looked at here; this loop checks the bound on len.
        zv_inflate::gunzip(bad.data(), size, out.data(), uint32_t(out.size()), len);
        EXPECT_LE(len, out.size());
    }
    // A distance before the start of the output: a fixed block whose first code is a match.
    const uint8_t far_back[] = {0x03, 0x02, 0x00, 0x00};
    EXPECT_NE(zv_inflate::inflate(far_back, sizeof(far_back), out.data(), uint32_t(out.size()), len), Result::OK);
}

// A small table of packed files, made with zlib here.
class SmallTable : public testing::Test {
protected:
    // Keeps the plain contents beside the packed ones. The table entries point into name and
    // packed, so these objects must stay put while the table is set.
    struct File {
        std::string name;
        std::vector<uint8_t> data;
        std::vector<uint8_t> packed;
    };

    // The files are all added before the first entry is made: a later push_back could move the
    // strings and leave the entries' name pointers dangling.
    void SetUp() override
    {
        add("root.bin", sample(3000, 1, false));
        add("scripts/a.lua", sample(100, 2, true));
        add("scripts/sub/b.lua", sample(50, 3, true));
        add("scripts/c.lua", sample(10, 4, true));
        add("broken.txt", sample(500, 5, true));
        // Damages the packed stream itself, while the entry's checksum is still taken from the
        // good contents.
        files.back().packed[20] ^= 0x55;
        add("bad_crc.txt", sample(500, 6, true));
        for (const File &f : files) {
            entries.push_back({f.name.c_str(), uint32_t(f.packed.size()),
                               crc32_small(0, f.data.data(), uint32_t(f.data.size())), f.packed.data()});
        }
        // The last entry is bad_crc.txt. Its stream unpacks without trouble, so the table's
        // checksum is the one thing that can expose it.
        entries.back().crc ^= 1;
        ZV_ROMFS::set_table(entries.data(), uint16_t(entries.size()));
    }
    // The table is taken away before the members it points to are destroyed.
    void TearDown() override { ZV_ROMFS::set_table(nullptr, 0); }

    void add(const std::string &name, const std::vector<uint8_t> &data)
    {
        files.push_back({name, data, gzip(data, 9)});
    }

    // Puts D or F before each name so one comparison covers type and name. Being a set, it ignores
    // the order and would also hide a name returned twice.
    std::set<std::string> listing(const char *dir)
    {
        std::set<std::string> out;
        void *d = backend.opendir(dir);
        EXPECT_NE(d, nullptr) << dir;
        if (d == nullptr) {
            return out;
        }
        for (zv_dirent *e = backend.readdir(d); e != nullptr; e = backend.readdir(d)) {
            out.insert(std::string(e->d_type == ZV_DT_DIR ? "D" : "F") + e->d_name);
        }
        EXPECT_EQ(backend.closedir(d), 0);
        return out;
    }

    std::vector<File> files;
    std::vector<ZV_ROMFS::Entry> entries;
    ZV_Filesystem_ROMFS backend;
};

// Walks one descriptor through reads and seeks, then checks that damaged entries look like missing
// files and that the descriptors run out at four.
TEST_F(SmallTable, FilesUnpackWhenOpenedAndDamagedOnesAreMissing)
{
    const int fd = backend.open("root.bin", O_RDONLY, false);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> got(4000);
    EXPECT_EQ(backend.read(fd, got.data(), 1000), 1000);
    EXPECT_EQ(backend.lseek(fd, 2500, SEEK_SET), 2500);
    // 1000 bytes are asked at offset 2500 of a 3000-byte file, so 500 come back.
    EXPECT_EQ(backend.read(fd, got.data() + 2500, 1000), 500);
    EXPECT_EQ(memcmp(got.data(), files[0].data.data(), 1000), 0);
    EXPECT_EQ(memcmp(got.data() + 2500, files[0].data.data() + 2500, 500), 0);
    EXPECT_EQ(backend.lseek(fd, 99999, SEEK_SET), 3000);
    // SEEK_END does not apply the offset here: -5 gives 3000, not 2995.
    EXPECT_EQ(backend.lseek(fd, -5, SEEK_END), 3000);
    // Counted from 3000, which also proves that the seek before it moved the position.
    EXPECT_EQ(backend.lseek(fd, -100, SEEK_CUR), 2900);
    EXPECT_EQ(backend.lseek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(backend.close(fd), 0);

    struct stat st;
    ASSERT_EQ(backend.stat("scripts/a.lua", &st), 0);
    EXPECT_EQ(st.st_size, 100);
    FileData *fdata = backend.load_file("scripts/c.lua");
    ASSERT_NE(fdata, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fdata->data, fdata->data + fdata->length), files[3].data);
    // The zero lies one past length, so the contents can be used as a C string while length still
    // gives the true size.
    EXPECT_EQ(fdata->data[fdata->length], 0) << "a text is terminated";
    // The caller owns the loaded file.
    delete fdata;

    struct Case {
        const char *what;
        int fd;
        int err;
    };
    const Case cases[] = {
        {"corrupted stream", backend.open("broken.txt", O_RDONLY, false), ENOENT},
        {"CRC mismatch", backend.open("bad_crc.txt", O_RDONLY, false), ENOENT},
        {"missing", backend.open("nothing", O_RDONLY, false), ENOENT},
        {"write", backend.open("root.bin", O_WRONLY, false), EROFS},
        {"unlink", backend.unlink("root.bin"), EROFS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fd, -1) << c.what;
    }
    // The calls in the table have run before its loop starts, so errno then holds just the last
    // one's value. It is checked on a fresh open instead.
    errno = 0;
    backend.open("broken.txt", O_RDONLY, false);
    EXPECT_EQ(errno, ENOENT);

    // Four open at once.
    int fds[4];
    // The earlier descriptor was closed and the failed opens must not have kept a slot, or fewer
    // than four would succeed here.
    for (int &f : fds) {
        f = backend.open("scripts/c.lua", O_RDONLY, false);
        EXPECT_GE(f, 0);
    }
    EXPECT_EQ(backend.open("scripts/c.lua", O_RDONLY, false), -1);
    EXPECT_EQ(errno, ENFILE);
    for (int f : fds) {
        backend.close(f);
    }
}

// The table holds file names and no directory entries, so directories have to be worked out from
// the slashes: scripts/sub/b.lua makes "sub" appear as a directory in "scripts".
TEST_F(SmallTable, DirectoriesAreNamePrefixes)
{
    EXPECT_EQ(listing("scripts"), (std::set<std::string>{"Fa.lua", "Fc.lua", "Dsub"}));
    EXPECT_EQ(listing("scripts/"), listing("scripts"));
    EXPECT_EQ(listing("scripts/sub"), (std::set<std::string>{"Fb.lua"}));
    EXPECT_TRUE(listing("").empty()) << "root files are not listed";
    // An unknown directory still opens, since listing() insists on a handle; it just has no
    // entries.
    EXPECT_TRUE(listing("nothing").empty());
}

// The table the build made from romfs/, through the file-system layer.
class BuiltTable : public CardFixture {};

TEST_F(BuiltTable, HoldsTheBoardTextAndTheBootLoader)
{
    run([&] {
        const int fd = ZV::FS().open("@ROMFS/hwdef.dat", O_RDONLY);
        ASSERT_GE(fd, 0);
        // The file-system layer numbers descriptors in blocks of 256 for each backend, so dividing
        // by 256 shows which backend took the open.
        EXPECT_EQ(fd / 256, 1) << "a read-only table descriptor";
        // Zeroed, and read with one byte less than its size, so strstr finds a terminator.
        char text[4096] = {};
        const int32_t n = ZV::FS().read(fd, text, sizeof(text) - 1);
        EXPECT_GT(n, 100);
        EXPECT_NE(strstr(text, "SPIDEV sdcard SPI3"), nullptr);
        ZV::FS().close(fd);
        uint32_t size = 0;
        const uint8_t *bl = ZV_ROMFS::find_decompress("bootloader.bin", size);
        ASSERT_NE(bl, nullptr);
        EXPECT_GT(size, 0u);
        // The unpacked copy is handed back to ZV_ROMFS once it is no longer needed.
        ZV_ROMFS::free(bl);
    });
}

// The system files on the board's own storage and flash.
class SystemFiles : public CardFixture {
protected:
    std::vector<uint8_t> read_card(const std::string &path)
    {
        // Larger than the 15360 bytes of a storage image, so a file that is too long would show in
        // the size instead of being cut to fit.
        std::vector<uint8_t> out(20000);
        const int fd = ZV::FS().open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        const int32_t n = fd >= 0 ? ZV::FS().read(fd, out.data(), uint32_t(out.size())) : 0;
        ZV::FS().close(fd);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
    // Reads to the end in pieces of a chosen size, so a test can decide where the borders between
    // reads fall.
    std::vector<uint8_t> read_all(const char *path, uint32_t piece = 1000)
    {
        std::vector<uint8_t> out;
        const int fd = ZV::FS().open(path, O_RDONLY);
        // The lowest descriptor block these files may use; a smaller number would mean that
        // another backend answered for the path.
        EXPECT_GE(fd, 3 * 256) << path;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            const int32_t n = ZV::FS().read(fd, buf.data(), piece);
            // Ends on zero at the end of the file and on a negative error alike, so callers check
            // the size they got.
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        ZV::FS().close(fd);
        return out;
    }
};

TEST_F(SystemFiles, TheSigningKeyNeverLeavesTheFlash)
{
    run([&] {
        ChibiOS::Flash::attach_filesystem();
        uint8_t key[64];
        for (size_t i = 0; i < sizeof(key); i++) {
            // The values run from 0xA0 to 0xDF, so no key byte is zero and a blanked byte cannot
            // be mistaken for a real one.
            key[i] = uint8_t(0xA0 + i);
        }
        StorageAccess keys(StorageManager::StorageKeys);
        ASSERT_TRUE(keys.write_block(0, key, sizeof(key)));
        StorageAccess params(StorageManager::StorageParam);
        const uint8_t marker[4] = {1, 2, 3, 4};
        ASSERT_TRUE(params.write_block(0, marker, sizeof(marker)));

        // In pieces that straddle the key's area.
        const std::vector<uint8_t> image = read_all("@SYS/storage.bin", 1000);
        ASSERT_EQ(image.size(), size_t(HAL_STORAGE_SIZE));
        void *ptr = nullptr;
        size_t size = 0;
        ASSERT_TRUE(hal.storage->get_storage_ptr(ptr, size));
        const uint8_t *live = static_cast<const uint8_t *>(ptr);
        for (size_t i = 0; i < image.size(); i++) {
            // The 64 key bytes lie at 8064 to 8127. A 1000-byte read starting at 8000 holds them
            // in its middle, so the blanking has to begin and end inside a read.
            const bool in_key = i >= 8064 && i < 8128;
            // The bytes outside the key are compared with the live storage, so blanking too much
            // fails as surely as blanking too little.
            ASSERT_EQ(image[i], in_key ? 0 : live[i]) << "offset " << i;
        }
        EXPECT_EQ(memcmp(live + 8064, key, sizeof(key)), 0) << "the storage itself keeps the key";
        EXPECT_EQ(memcmp(image.data(), marker, sizeof(marker)), 0);

        // The storage lines on flash are blanked: they carry the key too.
        hal.storage->_timer_tick();
        const std::vector<uint8_t> flash = read_all("@SYS/flash.bin", 4096);
        ASSERT_EQ(flash.size(), size_t(mcu::flash::SIZE));
        const uint8_t *chip = mcu::flash::pointer(mcu::flash::BASE);
        EXPECT_EQ(memcmp(flash.data(), chip, 16), 0);
        // The whole range from 0x4000 up to 0xC000, 32 KiB, must read as zeros, whatever parts of
        // it hold storage lines at the moment.
        for (size_t i = 0x4000; i < 0xC000; i++) {
            ASSERT_EQ(flash[i], 0) << "flash offset " << i;
        }
        // Together with the check below, this shows that the flash before and after the blanked
        // range comes through unchanged.
        EXPECT_EQ(memcmp(flash.data() + 0xC000, chip + 0xC000, flash.size() - 0xC000), 0);
        EXPECT_EQ(memcmp(flash.data(), chip, 0x4000), 0);
    });
}

TEST_F(SystemFiles, TheStorageBackupOnTheCardHasTheKeyBlanked)
{
    run([&] {
        ChibiOS::ServiceHooks hooks{};
        ChibiOS::sdcard_attach_filesystem(hooks);
        // A key and a parameter on flash, as a previous run left them.
        uint8_t key[64];
        for (size_t i = 0; i < sizeof(key); i++) {
            // This would give zero just at i = 0x5A, which is 90 and past the end of the key, so
            // each key byte differs from a blank.
            key[i] = uint8_t(0x5A ^ i);
        }
        ASSERT_TRUE(StorageAccess(StorageManager::StorageKeys).write_block(0, key, sizeof(key)));
        const uint8_t marker[4] = {9, 8, 7, 6};
        ASSERT_TRUE(StorageAccess(StorageManager::StorageParam).write_block(100, marker, sizeof(marker)));
        ChibiOS::Storage &first = *static_cast<ChibiOS::Storage *>(hal.storage);
        // Each tick may write part of the image, so it is repeated until nothing is pending. The
        // limit turns an image that never settles into a failed test instead of a hang.
        for (int i = 0; i < 10000 && first.pending(); i++) {
            first._timer_tick();
        }
        ASSERT_FALSE(first.pending());

        // The next start-up opens the image from flash and copies it to the card.
        ChibiOS::Storage next(*hal.flash);
        uint8_t b[4];
        next.read_block(b, 100, sizeof(b));
        // Read through a second object, so the marker must have come from flash and not from the
        // first object's memory. Offset 100 of the parameter area is offset 100 of the whole
        // image.
        EXPECT_EQ(memcmp(b, marker, sizeof(marker)), 0);
        std::vector<uint8_t> counter = read_card("/ZVK/STRG_BAK/last_storage_bak");
        const std::string text(counter.begin(), counter.end());
        ASSERT_FALSE(text.empty());
        // The counter file holds a number as text, and that number names the backup: "3" would
        // lead to STRG3.bak.
        const std::vector<uint8_t> copy = read_card("/ZVK/STRG_BAK/STRG" + std::to_string(atoi(text.c_str())) + ".bak");
        ASSERT_EQ(copy.size(), size_t(HAL_STORAGE_SIZE));
        EXPECT_EQ(memcmp(copy.data() + 100, marker, sizeof(marker)), 0);
        // The marker above proves that the copy holds real data, so zeros here mean blanking and
        // not an empty file.
        for (size_t i = 8064; i < 8128; i++) {
            ASSERT_EQ(copy[i], 0) << "key byte " << i;
        }
        uint8_t kept[64];
        // Blanking must work on the copy alone; the image in use still has the key at the same
        // offset.
        next.read_block(kept, 8064, sizeof(kept));
        EXPECT_EQ(memcmp(kept, key, sizeof(key)), 0) << "the storage keeps its key";
    });
}

TEST_F(SystemFiles, TheDirectoryListsTwelveNamesAndOpensFollowTheirRules)
{
    run([&] {
        ZV_Filesystem::DirHandle *d = ZV::FS().opendir("@SYS");
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        for (zv_dirent *e = ZV::FS().readdir(d); e != nullptr; e = ZV::FS().readdir(d)) {
            names.push_back(e->d_name);
        }
        ZV::FS().closedir(d);
        ASSERT_EQ(names.size(), 12u);
        // Checking the first and last name fixes the ends of the order, which the count alone
        // would not.
        EXPECT_EQ(names.front(), "threads.txt");
        EXPECT_EQ(names.back(), "flash.bin");
        ZV_Filesystem::DirHandle *slash = ZV::FS().opendir("@SYS/");
        EXPECT_NE(slash, nullptr);
        ZV::FS().closedir(slash);

        struct stat st;
        ASSERT_EQ(ZV::FS().stat("@SYS/storage.bin", &st), 0);
        EXPECT_EQ(st.st_size, 15360);
        ASSERT_EQ(ZV::FS().stat("@SYS/tasks.txt", &st), 0);
        // A size reported for text that is made when the file is opened, so it cannot be taken as
        // the real length.
        EXPECT_EQ(st.st_size, 100000);
        EXPECT_EQ(ZV::FS().stat("@SYS/nothing", &st), -1);
        EXPECT_EQ(errno, ENOENT);

        const std::vector<uint8_t> threads = read_all("@SYS/threads.txt");
        // rfind with position 0 can match just at the start, so this asks whether the text begins
        // with that line.
        EXPECT_EQ(std::string(threads.begin(), threads.end()).rfind("ThreadsV2\n", 0), 0u);
        // Nothing on this board for these.
        for (const char *none : {"@SYS/can1_stats.txt", "@SYS/crash_dump.bin"}) {
            // Cleared first, so an error left by an earlier call cannot pass for this one's.
            errno = 0;
            EXPECT_EQ(ZV::FS().open(none, O_RDONLY), -1) << none;
            EXPECT_EQ(errno, ENOENT) << none;
        }
        errno = 0;
        // The file can be read, so it is the request to write as well that is refused.
        EXPECT_EQ(ZV::FS().open("@SYS/flash.bin", O_RDWR), -1);
        EXPECT_EQ(errno, EROFS);

        const int fd = ZV::FS().open("@SYS/memory.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        // The target lies far past the end. The position returned is the file's real length, which
        // the test cannot know beforehand, so it is compared with the next call.
        const int32_t end = ZV::FS().lseek(fd, 1000000, SEEK_SET);
        EXPECT_GT(end, 0);
        EXPECT_EQ(ZV::FS().lseek(fd, 0, SEEK_CUR), end) << "clamped to the length";
        // Seeking from the end is refused here, unlike in the read-only table.
        EXPECT_EQ(ZV::FS().lseek(fd, 0, SEEK_END), -1);
        ZV::FS().close(fd);
    });
}

// A mission list held in memory, standing in for the mission store.
class FakeStore : public ZV_Filesystem_Mission::Store {
public:
    std::vector<mavlink_mission_item_int_t> mission;
    int replaces = 0;
    // Together with start and replaces, this records the last accepted replace so a test can see
    // what the backend passed on.
    bool partial = false;
    uint16_t start = 0;

    uint16_t count(ZV_Filesystem_Mission::ListType type) override
    {
        // The other list types report no items, so their files come out as a bare header.
        return type == ZV_Filesystem_Mission::MISSION ? uint16_t(mission.size()) : 0;
    }
    bool get_item(ZV_Filesystem_Mission::ListType type, uint16_t index, mavlink_mission_item_int_t &item) override
    {
        if (type != ZV_Filesystem_Mission::MISSION || index >= mission.size()) {
            return false;
        }
        item = mission[index];
        return true;
    }
    bool replace(ZV_Filesystem_Mission::ListType type, bool p, uint16_t s,
                 const mavlink_mission_item_int_t *items, uint16_t n) override
    {
        // Refused before the counter moves, so replaces counts accepted calls and nothing else.
        if (type != ZV_Filesystem_Mission::MISSION) {
            return false;
        }
        replaces++;
        partial = p;
        start = s;
        // A full replace empties the list first, while a partial one appends. The start index is
        // just recorded and does not decide where the items go.
        if (!p) {
            mission.clear();
        }
        mission.insert(mission.end(), items, items + n);
        return true;
    }
};

// Makes items that tell themselves apart: x carries the value given, and y is its negative, so
// swapped coordinates would show in a comparison.
mavlink_mission_item_int_t waypoint(uint16_t seq, int32_t lat)
{
    mavlink_mission_item_int_t item{};
    item.seq = seq;
    item.command = 16;
    item.frame = 3;
    item.x = lat;
    item.y = -lat;
    item.z = 100.0f + seq;
    item.param1 = 1.5f;
    item.autocontinue = 1;
    return item;
}

std::vector<uint8_t> mission_file(const std::vector<mavlink_mission_item_int_t> &items, uint16_t options = 0,
                                  uint16_t start = 0, int count_adjust = 0)
{
    // The header is five 16-bit values, ten bytes, and each item adds 38, so three items make 10 +
    // 3 * 38 = 124 bytes.
    std::vector<uint8_t> f(10);
    // count_adjust lets the header claim more or fewer items than follow, for uploads that must be
    // refused.
    const uint16_t header[5] = {0x763D, 0, options, start, uint16_t(items.size() + count_adjust)};
    memcpy(f.data(), header, sizeof(header));
    for (const mavlink_mission_item_int_t &item : items) {
        uint8_t b[38];
        ZV_Filesystem_Mission::item_to_bytes(item, b);
        f.insert(f.end(), b, b + 38);
    }
    return f;
}

class MissionFiles : public CardFixture {
protected:
    void SetUp() override
    {
        // The base fixture runs first because it builds the board that the rest of the test relies
        // on.
        CardFixture::SetUp();
        store.mission = {waypoint(0, 100), waypoint(1, 200), waypoint(2, 300)};
        backend.set_store(&store);
    }
    // Returns the result of close, because that is where an upload is checked and applied; open
    // and write must succeed even for contents that are refused later.
    int upload(const char *name, const std::vector<uint8_t> &bytes)
    {
        const int fd = backend.open(name, O_WRONLY, false);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(backend.write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
        return backend.close(fd);
    }
    // Declared before the backend that points to it, so it is destroyed after it.
    FakeStore store;
    ZV_Filesystem_Mission backend;
};

TEST_F(MissionFiles, TheMissionReadsAsAHeaderAndItsItems)
{
    run([&] {
        const int fd = backend.open("mission.dat", O_RDONLY, false);
        ASSERT_GE(fd, 0);
        uint8_t buf[200] = {};
        // 200 bytes are asked and 124 exist: the header and three items of 38 bytes.
        ASSERT_EQ(backend.read(fd, buf, sizeof(buf)), 124);
        EXPECT_EQ(mission_file(store.mission), std::vector<uint8_t>(buf, buf + 124));
        // From offset 48 on: the second item.
        ASSERT_EQ(backend.lseek(fd, 48, SEEK_SET), 48);
        ASSERT_EQ(backend.read(fd, buf, 38), 38);
        mavlink_mission_item_int_t second;
        ZV_Filesystem_Mission::bytes_to_item(buf, second);
        EXPECT_EQ(second.x, 200);
        EXPECT_EQ(second.seq, 1);
        // A read ending inside an item, and the rest of it.
        ASSERT_EQ(backend.lseek(fd, 10, SEEK_SET), 10);
        // The first item spans offsets 10 to 47. Reads of 20 and 18 bytes split it, and together
        // they must give the same 38 bytes as a single read.
        ASSERT_EQ(backend.read(fd, buf, 20), 20);
        ASSERT_EQ(backend.read(fd, buf + 20, 18), 18);
        ZV_Filesystem_Mission::bytes_to_item(buf, second);
        EXPECT_EQ(second.x, 100);
        EXPECT_EQ(backend.lseek(fd, 0, SEEK_END), -1);
        backend.close(fd);

        // No fence store: its file is an empty header.
        const int fence = backend.open("fence.dat", O_RDONLY, false);
        ASSERT_GE(fence, 0);
        EXPECT_EQ(backend.read(fence, buf, sizeof(buf)), 10);
        // Bytes 8 and 9 are the item count, low byte first.
        EXPECT_EQ(buf[8] | buf[9] << 8, 0);
        backend.close(fence);
        struct stat st;
        ASSERT_EQ(backend.stat("rally.dat", &st), 0);
        // A fixed size far above the real contents, so a reader has to go by the end of the data
        // and not by stat.
        EXPECT_EQ(st.st_size, 1048576);
        EXPECT_EQ(backend.open("other.dat", O_RDONLY, false), -1);
        EXPECT_EQ(errno, ENOENT);
    });
}

TEST_F(MissionFiles, UploadsAreAppliedWholeOrNotAtAll)
{
    run([&] {
        const std::vector<mavlink_mission_item_int_t> two = {waypoint(0, 11), waypoint(1, 22)};
        EXPECT_EQ(upload("mission.dat", mission_file(two)), 0);
        EXPECT_EQ(store.replaces, 1);
        ASSERT_EQ(store.mission.size(), 2u);
        EXPECT_EQ(store.mission[1].x, 22);
        // Option 1 marks the upload as partial and 2 is its start index. The fake store appends
        // the item, which makes three.
        EXPECT_EQ(upload("mission.dat", mission_file({waypoint(2, 33)}, 1, 2)), 0);
        EXPECT_TRUE(store.partial);
        EXPECT_EQ(store.start, 2);

        struct Case {
            const char *what;
            const char *name;
            std::vector<uint8_t> bytes;
        };
        std::vector<uint8_t> four_in_150 = mission_file({waypoint(0, 1), waypoint(1, 2), waypoint(2, 3), waypoint(3, 4)});
        // Four items need 10 + 4 * 38 = 162 bytes, so the cut at 150 falls inside the last one.
        four_in_150.resize(150);
        std::vector<uint8_t> bad_magic = mission_file(two);
        bad_magic[0] = 0;
        const Case cases[] = {
            {"four items in 150 bytes", "mission.dat", four_in_150},
            {"an item of zeros", "mission.dat", mission_file({waypoint(0, 1), mavlink_mission_item_int_t{}})},
            {"count beyond the items", "mission.dat", mission_file(two, 0, 0, 1)},
            {"bad magic", "mission.dat", bad_magic},
            {"too short", "mission.dat", {0x3D, 0x76, 0, 0}},
            {"a partial fence", "fence.dat", mission_file(two, 1)},
            {"a fence without its store", "fence.dat", mission_file(two)},
        };
        // Counted after the accepted uploads, so the comparison at the end covers just the refused
        // ones.
        const int before = store.replaces;
        for (const Case &c : cases) {
            errno = 0;
            // upload() expects its write to succeed, so this failure comes from close.
            EXPECT_EQ(upload(c.name, c.bytes), -1) << c.what;
            EXPECT_EQ(errno, EINVAL) << c.what;
        }
        EXPECT_EQ(store.replaces, before) << "a refused upload never reaches the store";
        // Still the two items of the full upload and the one of the partial upload.
        EXPECT_EQ(store.mission.size(), 3u);
    });
}

// An upload holds its slot and keeps a second upload out, but not a reader. One left idle must not
// block the others for good, so a later open clears it away.
TEST_F(MissionFiles, OneUploadAtATimeAndIdleFilesAreClosed)
{
    run([&] {
        const int up = backend.open("mission.dat", O_WRONLY, false);
        ASSERT_GE(up, 0);
        EXPECT_EQ(backend.open("mission.dat", O_WRONLY, false), -1) << "a second upload";
        const int rd = backend.open("mission.dat", O_RDONLY, false);
        EXPECT_GE(rd, 0) << "reading beside an upload";
        backend.close(rd);
        // Long enough for the upload to count as idle. It passes in lock-step kernel time, so the
        // test does not wait that long for real.
        hal.scheduler->delay(30001);
        // The idle upload is dropped by the next open, which gets its slot.
        const int next = backend.open("mission.dat", O_RDONLY, false);
        // The same number as the dropped upload's shows that its slot was freed and used again.
        EXPECT_EQ(next, up);
        // Dropping the idle upload must discard it without applying anything to the store.
        EXPECT_EQ(store.replaces, 0);
        // A new upload is accepted again, so the dropped one no longer counts as the upload in
        // progress.
        const int again = backend.open("mission.dat", O_WRONLY, false);
        EXPECT_GE(again, 0);
        backend.close(next);
    });
}

} // namespace
