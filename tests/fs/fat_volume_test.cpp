// The FAT library on an in-memory disk: files, names, directories and free space on every
// kind of volume it makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/fat/fat.h"
#include "tests/fs/support/fat_helpers.h"
#include "tests/fs/support/ram_disk.h"

using namespace fs_test;

namespace {

// One row of the parameter table. name becomes the suffix of the generated test names, so it must
// be unique and hold nothing but letters, digits and underscores. type is kept apart from
// opt.format because a format of FAT_FORMAT_ANY leaves the choice to f_mkfs, and the fixture then
// checks what came out.
struct VolumeKind {
    const char *name;
    uint32_t sectors;
    FAT_MkfsOptions opt;
    uint8_t type;
};

// Assigns the four fields the tests vary and leaves the rest of FAT_MkfsOptions as its default
// construction sets it. A cluster_size of 0 is passed where a row asks for no particular size.
FAT_MkfsOptions options(uint8_t format, uint8_t n_fat, bool partition, uint32_t cluster_size)
{
    FAT_MkfsOptions o;
    o.format = format;
    o.n_fat = n_fat;
    o.partition = partition;
    o.cluster_size = cluster_size;
    return o;
}

// The sizes decide the type as much as the options do. FAT32 needs at least 65525 clusters, so
// 81920 sectors are enough with one sector per cluster, while two per cluster would give at most
// 40960. The partitioned row asks for FAT_FORMAT_ANY, so its FAT16 has to follow from the size.
// Changing a sector count can therefore make a format fail or move a row to another type.
const VolumeKind kinds[] = {
    {"Fat12", 4096, options(FAT_FORMAT_FAT12, 1, false, 0), FAT_TYPE_FAT12},
    {"Fat16TwoFats", 32768, options(FAT_FORMAT_FAT16, 2, false, 2048), FAT_TYPE_FAT16},
    {"Fat16Partitioned", 18432, options(FAT_FORMAT_ANY, 1, true, 0), FAT_TYPE_FAT16},
    {"Fat32", 81920, options(FAT_FORMAT_FAT32, 1, false, 0), FAT_TYPE_FAT32},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of VolumeKind. Without it a failure would show the struct as raw bytes.
void PrintTo(const VolumeKind &k, std::ostream *os)
{
    *os << k.name;
}

// Gives each test on each kind its own newly formatted disk, mounted as drive 0. Tests may mount
// another volume over it, but they put vol back before that local volume goes out of scope.
class FatVolume : public testing::TestWithParam<VolumeKind> {
protected:
    // The order matters: the disk must exist before it is formatted, and be formatted before it is
    // mounted. The final 1 makes f_mount read the volume at once, so fs_type can be checked on the
    // next line. A failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override
    {
        disk.reset(new RamDisk(0, GetParam().sectors));
        ASSERT_EQ(format(0, GetParam().opt), FR_OK);
        vol.reset(new FAT_Volume);
        ASSERT_EQ(f_mount(vol.get(), "0:", 1), FR_OK);
        ASSERT_EQ(vol->fs_type, GetParam().type);
        // The baseline for the leak checks: a test that removes what it made expects to get back
        // to this count.
        ASSERT_EQ(f_getfree("0:", &initial_free, nullptr), FR_OK);
    }
    // Detaches the drive while disk and vol still exist, since GoogleTest calls TearDown before it
    // destroys the fixture.
    void TearDown() override { f_mount(nullptr, "0:", 0); }

    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    uint32_t free_clusters()
    {
        uint32_t n = 0;
        EXPECT_EQ(f_getfree("0:", &n, nullptr), FR_OK);
        return n;
    }
    // csize counts sectors: the kind formatted with 2048-byte clusters has 4 sectors of 512 bytes
    // in each.
    uint32_t cluster_bytes() const { return uint32_t(vol->csize) * FAT_SECTOR_SIZE; }

    // Declared ahead of vol so that it is destroyed after it.
    std::unique_ptr<RamDisk> disk;
    std::unique_ptr<FAT_Volume> vol;
    uint32_t initial_free = 0;
};

// Entries 0 and 1 of a FAT are reserved and stand for no cluster, hence the 2 taken from n_fatent.
// FAT12 and FAT16 keep the root directory in an area of its own before the clusters, while the
// FAT32 root is an ordinary chain that starts with one cluster.
TEST_P(FatVolume, FreshVolumeCountsItsClusters)
{
    // Every cluster is free but the FAT32 root's.
    const uint32_t clusters = vol->n_fatent - 2;
    EXPECT_EQ(initial_free, GetParam().type == FAT_TYPE_FAT32 ? clusters - 1 : clusters);
    EXPECT_TRUE(list_dir("/").empty());
    // A second mount of the same disk reads the same layout.
    FAT_Volume again;
    ASSERT_EQ(f_mount(&again, "0:", 1), FR_OK);
    EXPECT_EQ(again.n_fatent, vol->n_fatent);
    EXPECT_EQ(again.database, vol->database);
    // Drive 0 goes back to vol before again, a local, ends with the test.
    ASSERT_EQ(f_mount(vol.get(), "0:", 1), FR_OK);
}

// Writes all files first and checks them afterwards, so a file that damages an earlier one is
// caught as well as a bad write.
TEST_P(FatVolume, FilesKeepTheirNamesAndContents)
{
    const uint32_t cb = cluster_bytes();
    struct Case {
        std::string name;
        size_t size;
    };
    // The sizes sit on the edges of sectors and clusters: 511, 512 and 513 bytes, cb + 1 for a
    // second cluster holding a single byte, and 0 for a file with no cluster at all. A long-name
    // entry holds 13 UTF-16 units, so the 255-character name takes 20 entries plus the short one,
    // 21 * 32 = 672 bytes, more than a sector. The split literal keeps the e after \x9F from being
    // read as another hex digit.
    const std::vector<Case> cases = {
        {"README.TXT", 0},
        {"notes.txt", 1},
        {"MixedCase.Log", 511},
        {"a file with a rather long name, well past thirteen characters.data", 512},
        {"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xA1 antenna.txt", 513},
        {"archive.tar.gz", cb + 1},
        {".hidden", 3 * cb + 100},
        {"LOG00001.BIN", 20000},
        // Long names filling their last entry exactly, and the longest there is, whose
        // entries span two sectors.
        {"exactly13.txt", 2},
        {"twenty-six characters.text", 3},
        {std::string(251, 'n') + ".txt", 4},
    };
    std::vector<Listed> expected;
    for (size_t i = 0; i < cases.size(); i++) {
        // The index goes into pattern with the size, and the read-back below rebuilds the expected
        // bytes from the same pair.
        ASSERT_EQ(write_file("/" + cases[i].name, pattern(cases[i].size, uint32_t(i))), FR_OK) << cases[i].name;
        expected.push_back({cases[i].name, false, uint32_t(cases[i].size)});
    }
    // The vectors are compared element by element, so expected must be in the sorted order that
    // list_dir returns.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir("/"), expected);
    for (size_t i = 0; i < cases.size(); i++) {
        std::vector<uint8_t> data;
        // The name goes in without its leading slash here and with it for f_stat, so both forms
        // have to lead to the root.
        ASSERT_EQ(read_file(cases[i].name, data), FR_OK) << cases[i].name;
        EXPECT_EQ(data, pattern(cases[i].size, uint32_t(i))) << cases[i].name;
        FAT_FileInfo fi;
        ASSERT_EQ(f_stat(("/" + cases[i].name).c_str(), &fi), FR_OK);
        EXPECT_EQ(fi.fsize, cases[i].size);
        EXPECT_EQ(std::string(fi.fname), cases[i].name);
    }
    // Names match without regard to case, and an existing name is not made twice.
    std::vector<uint8_t> data;
    EXPECT_EQ(read_file("readme.txt", data), FR_OK);
    EXPECT_EQ(read_file("MIXEDCASE.LOG", data), FR_OK);
    EXPECT_EQ(read_file("A FILE WITH A RATHER LONG NAME, WELL PAST THIRTEEN CHARACTERS.DATA", data), FR_OK);
    EXPECT_EQ(write_file("/NOTES.TXT", pattern(5, 99), FAT_WRITE | FAT_CREATE_NEW), FR_EXIST);
    // The refused create must not have left a second entry behind.
    EXPECT_EQ(list_dir("/").size(), cases.size());
    // A long name differing only after the 13th character is another name.
    EXPECT_EQ(read_file("a file with a rather long name", data), FR_NO_FILE);
}

// Keeps model as a copy in memory of what the file should hold, applies each change to both, and
// compares them first through the open file and later after it has been closed and reopened.
TEST_P(FatVolume, SeeksOverwritesAndAppends)
{
    const uint32_t cb = cluster_bytes();
    const uint32_t size = 4 * cb + 300;
    std::vector<uint8_t> model = pattern(size, 1);
    ASSERT_EQ(write_file("/data.bin", model), FR_OK);

    FAT_File f;
    ASSERT_EQ(f_open(&f, "/data.bin", FAT_READ | FAT_WRITE), FR_OK);
    // Overwrites that straddle a sector and a cluster boundary, written in odd pieces.
    struct Patch {
        uint32_t at;
        uint32_t len;
    };
    // With 512-byte clusters these cover bytes 500 to 529, 505 to 1534, 1024 to 1535 and the last
    // ten of 2348. They overlap there, so the model must take them in the same order as the file.
    // The last one ends exactly at the end of the file and must not lengthen it.
    for (const Patch &p : {Patch{500, 30}, Patch{cb - 7, 1030}, Patch{2 * cb, 512}, Patch{size - 10, 10}}) {
        const std::vector<uint8_t> bytes = pattern(p.len, p.at);
        ASSERT_EQ(f_lseek(&f, p.at), FR_OK);
        uint32_t done = 0;
        ASSERT_EQ(f_write(&f, bytes.data(), p.len, &done), FR_OK);
        ASSERT_EQ(done, p.len);
        std::copy(bytes.begin(), bytes.end(), model.begin() + p.at);
    }
    // Reading back through the same object, before any sync.
    std::vector<uint8_t> back(size);
    uint32_t got = 0;
    ASSERT_EQ(f_lseek(&f, 0), FR_OK);
    ASSERT_EQ(f_read(&f, back.data(), size, &got), FR_OK);
    EXPECT_EQ(got, size);
    EXPECT_EQ(back, model);
    // Past the end a writable file grows.
    ASSERT_EQ(f_lseek(&f, size + 2 * cb), FR_OK);
    EXPECT_EQ(f_size(&f), size + 2 * cb);
    ASSERT_EQ(f_close(&f), FR_OK);
    // FAT does not define what the bytes added by the seek contain. The zeros resize adds serve to
    // keep the length right, and the comparisons below leave out the range from size to size + 2 *
    // cb.
    model.resize(size + 2 * cb);

    // Read-only: a seek past the end stops at the end, and reads there give nothing.
    ASSERT_EQ(f_open(&f, "/data.bin", FAT_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 10 * size), FR_OK);
    EXPECT_EQ(f_tell(&f), model.size());
    uint8_t byte;
    ASSERT_EQ(f_read(&f, &byte, 1, &got), FR_OK);
    // got still held size from the earlier read, so the zero must come from this call. Reading at
    // the end is FR_OK with no bytes, not an error.
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(f_lseek(&f, 0), FR_OK);
    // Clears the earlier read's bytes, which would otherwise match the model even if nothing were
    // read.
    back.assign(size, 0);
    ASSERT_EQ(f_read(&f, back.data(), size, &got), FR_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin()));
    ASSERT_EQ(f_close(&f), FR_OK);

    // Append mode starts at the end.
    ASSERT_EQ(f_open(&f, "/data.bin", FAT_WRITE | FAT_OPEN_APPEND), FR_OK);
    EXPECT_EQ(f_tell(&f), model.size());
    const std::vector<uint8_t> tail = pattern(777, 7);
    uint32_t done = 0;
    ASSERT_EQ(f_write(&f, tail.data(), uint32_t(tail.size()), &done), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::vector<uint8_t> data;
    ASSERT_EQ(read_file("/data.bin", data), FR_OK);
    // An ASSERT, because the comparisons below walk data by these lengths. It also catches a short
    // append, as done is not checked above.
    ASSERT_EQ(data.size(), model.size() + tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + long(model.size())));
    EXPECT_TRUE(std::equal(model.begin(), model.begin() + size, data.begin()));
}

// Builds a small tree, moves files and directories about in it, then takes it down from the leaves
// up and expects the volume to be as it was at the start.
TEST_P(FatVolume, DirectoriesRenameAndUnlink)
{
    ASSERT_EQ(f_mkdir("/ZVK"), FR_OK);
    ASSERT_EQ(f_mkdir("/ZVK/LOGS"), FR_OK);
    ASSERT_EQ(f_mkdir("/ZVK/Terrain Data Files"), FR_OK);
    EXPECT_EQ(f_mkdir("/zvk"), FR_EXIST);
    // A missing parent is FR_NO_PATH, while a missing last component, as in the reads and unlinks
    // below, is FR_NO_FILE.
    EXPECT_EQ(f_mkdir("/missing/sub"), FR_NO_PATH);
    ASSERT_EQ(write_file("/ZVK/LOGS/00000001.BIN", pattern(3000, 1)), FR_OK);
    ASSERT_EQ(write_file("/ZVK/LOGS/LASTLOG.TXT", pattern(3, 2)), FR_OK);
    // Directories are listed with size 0, and the dot entries that each subdirectory holds on disk
    // must not show up.
    EXPECT_EQ(list_dir("/ZVK"), (std::vector<Listed>{{"LOGS", true, 0}, {"Terrain Data Files", true, 0}}));

    // A file moves to another directory under a long name.
    ASSERT_EQ(f_rename("/ZVK/LOGS/00000001.BIN", "/ZVK/Terrain Data Files/first flight log.bin"), FR_OK);
    std::vector<uint8_t> data;
    EXPECT_EQ(read_file("/ZVK/LOGS/00000001.BIN", data), FR_NO_FILE);
    ASSERT_EQ(read_file("/ZVK/Terrain Data Files/first flight log.bin", data), FR_OK);
    EXPECT_EQ(data, pattern(3000, 1));
    // A new spelling of the same name.
    ASSERT_EQ(f_rename("/ZVK/LOGS/LASTLOG.TXT", "/ZVK/LOGS/lastlog.txt"), FR_OK);
    EXPECT_EQ(list_dir("/ZVK/LOGS"), (std::vector<Listed>{{"lastlog.txt", false, 3}}));
    // Names clash without regard to case. The rename before this one was allowed because the name
    // it matched was the file's own.
    EXPECT_EQ(f_rename("/ZVK/LOGS/lastlog.txt", "/ZVK/Terrain Data Files/FIRST FLIGHT LOG.BIN"), FR_EXIST);
    // A directory moves with everything in it, but never into itself.
    EXPECT_EQ(f_rename("/ZVK", "/ZVK/LOGS/ZVK"), FR_INVALID_NAME);
    // The directory changes its parent from /ZVK to the root, and the file in it must be found
    // through the new path.
    ASSERT_EQ(f_rename("/ZVK/Terrain Data Files", "/TERRAIN"), FR_OK);
    ASSERT_EQ(read_file("/TERRAIN/first flight log.bin", data), FR_OK);
    EXPECT_EQ(data, pattern(3000, 1));
    ASSERT_EQ(f_mkdir("/TERRAIN/sub"), FR_OK);
    ASSERT_EQ(f_rename("/TERRAIN/sub", "/ZVK/LOGS/sub"), FR_OK);
    // Creating a file in the moved directory shows that it can be written to in its new place, not
    // just listed.
    ASSERT_EQ(write_file("/ZVK/LOGS/sub/x", pattern(10, 3)), FR_OK);

    // Only empty directories go.
    EXPECT_EQ(f_unlink("/ZVK/LOGS"), FR_DENIED);
    EXPECT_EQ(f_unlink("/ZVK/LOGS/sub/x"), FR_OK);
    EXPECT_EQ(f_unlink("/ZVK/LOGS/sub"), FR_OK);
    EXPECT_EQ(f_unlink("/ZVK/LOGS/lastlog.txt"), FR_OK);
    EXPECT_EQ(f_unlink("/ZVK/LOGS"), FR_OK);
    EXPECT_EQ(f_unlink("/ZVK"), FR_OK);
    EXPECT_EQ(f_unlink("/TERRAIN/first flight log.bin"), FR_OK);
    EXPECT_EQ(f_unlink("/TERRAIN"), FR_OK);
    EXPECT_EQ(f_unlink("/TERRAIN"), FR_NO_FILE);
    EXPECT_TRUE(list_dir("/").empty());
    // Directory clusters must come back as well as those of files. The count can match on FAT32
    // too, because the root holds no more than ZVK and TERRAIN and has no need of a second
    // cluster.
    EXPECT_EQ(free_clusters(), initial_free);
}

// Each name is 33 to 35 characters, so it takes three long entries and a short one, 128 bytes. The
// 120 files need 15360 bytes of directory, which is 30 clusters of 512 bytes before the dot
// entries are counted.
TEST_P(FatVolume, CrowdedDirectoryGrowsAndKeepsNamesApart)
{
    ASSERT_EQ(f_mkdir("/many"), FR_OK);
    // Long names that all share one 8.3 stem, so the numbered short names must stay apart,
    // and enough of them to take the directory over several clusters.
    const int count = 120;
    std::vector<Listed> expected;
    for (int i = 0; i < count; i++) {
        const std::string name = "Telemetry recording number " + std::to_string(i) + ".tlog";
        ASSERT_EQ(write_file("/many/" + name, pattern(size_t(i), uint32_t(i))), FR_OK) << name;
        expected.push_back({name, false, uint32_t(i)});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir("/many"), expected);
    std::vector<std::string> short_names;
    FAT_Dir d;
    FAT_FileInfo fi;
    ASSERT_EQ(f_opendir(&d, "/many"), FR_OK);
    // An empty fname marks the end of the directory, with the result still FR_OK.
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0] != 0) {
        short_names.push_back(fi.altname);
    }
    f_closedir(&d);
    // std::unique drops adjacent duplicates only, so the names must be sorted for it to find them
    // all. It returns the end when there were none.
    std::sort(short_names.begin(), short_names.end());
    EXPECT_EQ(std::unique(short_names.begin(), short_names.end()), short_names.end());
    // Steps of 17 read eight files, from the empty number 0 to the last, 7 * 17 = 119.
    for (int i = 0; i < count; i += 17) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file("/many/Telemetry recording number " + std::to_string(i) + ".tlog", data), FR_OK);
        EXPECT_EQ(data, pattern(size_t(i), uint32_t(i)));
    }
}

// A full volume is not an error to f_write: it returns FR_OK and reports fewer bytes than asked.
// The loop relies on that to end, and still ends if the space is an exact multiple of 64 KiB, as
// the next write then reports 0.
TEST_P(FatVolume, FullVolumeWritesWhatFitsAndRecovers)
{
    FAT_File f;
    ASSERT_EQ(f_open(&f, "/fill.bin", FAT_WRITE | FAT_CREATE_ALWAYS), FR_OK);
    const std::vector<uint8_t> chunk = pattern(64 * 1024, 5);
    uint64_t total = 0;
    for (;;) {
        uint32_t done = 0;
        ASSERT_EQ(f_write(&f, chunk.data(), uint32_t(chunk.size()), &done), FR_OK);
        total += done;
        if (done < chunk.size()) {
            break;
        }
    }
    ASSERT_EQ(f_close(&f), FR_OK);
    // All free clusters must be filled to the last byte. The product is widened to 64 bits before
    // multiplying.
    EXPECT_EQ(total, uint64_t(initial_free) * cluster_bytes());
    EXPECT_EQ(free_clusters(), 0u);
    // A new file can still be made empty; growing it gives nothing.
    ASSERT_EQ(f_open(&f, "/empty.bin", FAT_WRITE | FAT_CREATE_ALWAYS), FR_OK);
    // Starts at 1 so that the 0 expected below has to be written by the call.
    uint32_t done = 1;
    ASSERT_EQ(f_write(&f, chunk.data(), 10, &done), FR_OK);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_unlink("/fill.bin"), FR_OK);
    // empty.bin still exists, but a file without data holds no cluster.
    EXPECT_EQ(free_clusters(), initial_free);
    // Counted afresh from the FAT after a new mount.
    FAT_Volume again;
    ASSERT_EQ(f_mount(&again, "0:", 1), FR_OK);
    uint32_t n = 0;
    ASSERT_EQ(f_getfree("0:", &n, nullptr), FR_OK);
    EXPECT_EQ(n, initial_free);
    // vol takes the drive back before again is destroyed.
    f_mount(vol.get(), "0:", 1);
}

// Runs in stages that build on each other: bad paths, locks, a new mount under an open file, then
// disk faults. The first file and several open objects carry over from stage to stage, so the
// order of the blocks matters.
TEST_P(FatVolume, RefusesWhatItMustRefuse)
{
    ASSERT_EQ(write_file("/file.txt", pattern(100, 1)), FR_OK);
    ASSERT_EQ(f_mkdir("/dir"), FR_OK);
    FAT_File f;
    struct OpenCase {
        const char *path;
        uint8_t mode;
        FRESULT result;
    };
    // One character over the 255 a long name may have. The string must outlive the table, which
    // keeps its c_str pointer.
    const std::string too_long = "/" + std::string(256, 'x');
    // Each row expects a refusal, so f is not left open by the loop. A file used as a directory
    // counts as a missing path. The lone \xC3 begins a UTF-8 sequence that has no second byte.
    // Drive 9 is not a valid number, while drive 1 is valid but has nothing mounted.
    const OpenCase opens[] = {
        {"/missing.txt", FAT_READ, FR_NO_FILE},
        {"/nodir/file.txt", FAT_READ, FR_NO_PATH},
        {"/file.txt/inner", FAT_READ, FR_NO_PATH},
        {"/bad*name", FAT_WRITE | FAT_CREATE_ALWAYS, FR_INVALID_NAME},
        {"/a<b>", FAT_WRITE | FAT_CREATE_ALWAYS, FR_INVALID_NAME},
        {"/dir/../file.txt", FAT_READ, FR_INVALID_NAME},
        {"/./file.txt", FAT_READ, FR_INVALID_NAME},
        {"/", FAT_READ, FR_INVALID_NAME},
        {too_long.c_str(), FAT_WRITE | FAT_CREATE_ALWAYS, FR_INVALID_NAME},
        {"/bad\xC3", FAT_WRITE | FAT_CREATE_ALWAYS, FR_INVALID_NAME},
        {"/dir", FAT_READ, FR_NO_FILE},
        {"/dir", FAT_WRITE | FAT_CREATE_ALWAYS, FR_DENIED},
        {"/file.txt", FAT_WRITE | FAT_CREATE_NEW, FR_EXIST},
        {"9:/file.txt", FAT_READ, FR_INVALID_DRIVE},
        {"1:/file.txt", FAT_READ, FR_NOT_ENABLED},
    };
    for (const OpenCase &c : opens) {
        EXPECT_EQ(f_open(&f, c.path, c.mode), c.result) << c.path;
    }
    EXPECT_EQ(f_opendir(nullptr, "/"), FR_INVALID_OBJECT);
    FAT_Dir d;
    // A directory being listed stays.
    ASSERT_EQ(f_opendir(&d, "/dir"), FR_OK);
    EXPECT_EQ(f_unlink("/dir"), FR_LOCKED);
    EXPECT_EQ(f_rename("/dir", "/dir2"), FR_LOCKED);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_rename("/dir", "/dir2"), FR_OK);
    EXPECT_EQ(f_rename("/dir2", "/dir"), FR_OK);
    // f_opendir reports FR_NO_PATH both for a file and for a missing name, where f_open gives
    // FR_NO_FILE for a missing last component.
    EXPECT_EQ(f_opendir(&d, "/file.txt"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "/nothere"), FR_NO_PATH);

    // One writer or many readers; an open file cannot go.
    FAT_File g, h;
    ASSERT_EQ(f_open(&f, "/file.txt", FAT_READ), FR_OK);
    ASSERT_EQ(f_open(&g, "/FILE.TXT", FAT_READ), FR_OK);
    EXPECT_EQ(f_open(&h, "/file.txt", FAT_WRITE), FR_LOCKED);
    EXPECT_EQ(f_unlink("/file.txt"), FR_LOCKED);
    EXPECT_EQ(f_rename("/file.txt", "/other.txt"), FR_LOCKED);
    uint32_t n = 0;
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_close(&g), FR_OK);
    // Closing invalidates the object, so a second close is refused.
    EXPECT_EQ(f_close(&g), FR_INVALID_OBJECT);
    ASSERT_EQ(f_open(&f, "/file.txt", FAT_WRITE), FR_OK);
    EXPECT_EQ(f_open(&h, "/file.txt", FAT_READ), FR_LOCKED);
    uint8_t buf[4];
    // Write access does not include reading. f stays open here on purpose, as the next block needs
    // an object from before the new mount.
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &n), FR_DENIED);

    // A new mount leaves the objects of the old one useless.
    FAT_Volume again;
    ASSERT_EQ(f_mount(&again, "0:", 1), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    // The writer from the old mount was not closed successfully, yet the file opens for writing
    // again, so its lock went with that mount.
    ASSERT_EQ(f_open(&f, "/file.txt", FAT_WRITE), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);

    // Disk faults.
    disk->set_protected(true);
    EXPECT_EQ(f_open(&f, "/new.txt", FAT_WRITE | FAT_CREATE_ALWAYS), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkdir("/d2"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_unlink("/file.txt"), FR_WRITE_PROTECTED);
    // Opening and closing for reading must not need to write to the disk.
    ASSERT_EQ(f_open(&f, "/file.txt", FAT_READ), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    disk->set_protected(false);
    disk->set_present(false);
    EXPECT_EQ(f_open(&f, "/file.txt", FAT_READ), FR_NOT_READY);
    EXPECT_EQ(f_getfree("0:", &n, nullptr), FR_NOT_READY);
    disk->set_present(true);
    // The card coming back is enough here; the volume is used again without a new mount.
    ASSERT_EQ(f_open(&f, "/file.txt", FAT_READ), FR_OK);
    disk->set_failing(true);
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &n), FR_DISK_ERR);
    disk->set_failing(false);
    // A hard error ends the object's use.
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &n), FR_DISK_ERR);
    // The disk works again by now, but the object keeps its error and close reports it too.
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    ASSERT_EQ(f_mount(vol.get(), "0:", 1), FR_OK);
}

// Runs each TEST_P once for each row of kinds, under names such as
// Kinds/FatVolume.SeeksOverwritesAndAppends/Fat32.
INSTANTIATE_TEST_SUITE_P(Kinds, FatVolume, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<VolumeKind> &info) { return std::string(info.param.name); });

TEST(FatFormat, ChoosesTheTypeBySizeAndRefusesTheImpossible)
{
    struct Case {
        uint32_t sectors;
        FAT_MkfsOptions opt;
        FRESULT result;
        uint8_t type;
    };
    // FAT32 on 65536 sectors fails even with one sector per cluster, as the FAT itself takes about
    // 512 of them and leaves fewer than 65525. FAT16 with 32768-byte clusters gives at most 65536
    // / 64 = 1024, below the 4085 it needs. Three FATs, or a cluster size that is no power of two,
    // are bad parameters and get a different result.
    const Case cases[] = {
        {4096, options(FAT_FORMAT_ANY, 1, false, 0), FR_OK, FAT_TYPE_FAT12},
        {65536, options(FAT_FORMAT_ANY, 1, false, 0), FR_OK, FAT_TYPE_FAT16},
        {2u * 1024 * 1024, options(FAT_FORMAT_ANY, 1, false, 0), FR_OK, FAT_TYPE_FAT32},
        {65536, options(FAT_FORMAT_FAT32, 1, false, 0), FR_MKFS_ABORTED, 0},  // too few clusters
        {65536, options(FAT_FORMAT_FAT16, 1, false, 32768), FR_MKFS_ABORTED, 0},
        {100, options(FAT_FORMAT_ANY, 1, false, 0), FR_MKFS_ABORTED, 0},
        {65536, options(FAT_FORMAT_ANY, 3, false, 0), FR_INVALID_PARAMETER, 0},
        {65536, options(FAT_FORMAT_ANY, 1, false, 1000), FR_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        RamDisk disk(0, c.sectors);
        EXPECT_EQ(format(0, c.opt), c.result) << c.sectors;
        if (c.result == FR_OK) {
            FAT_Volume vol;
            ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);
            EXPECT_EQ(vol.fs_type, c.type) << c.sectors;
            // Detaches the drive before vol and disk end with this pass of the loop.
            f_mount(nullptr, "0:", 0);
        }
    }
    RamDisk disk(0, 4096);
    uint8_t work[512];
    // A work buffer smaller than a sector is refused. The calls below pass the full 512 bytes, so
    // their failures come from the state of the disk.
    EXPECT_EQ(f_mkfs("0:", nullptr, work, 100), FR_MKFS_ABORTED);
    disk.set_protected(true);
    EXPECT_EQ(f_mkfs("0:", nullptr, work, sizeof(work)), FR_WRITE_PROTECTED);
    disk.set_protected(false);
    disk.set_present(false);
    EXPECT_EQ(f_mkfs("0:", nullptr, work, sizeof(work)), FR_NOT_READY);
    // Garbage is no volume.
    disk.set_present(true);
    FAT_Volume vol;
    // None of the refused f_mkfs calls above may have left a volume behind.
    EXPECT_EQ(f_mount(&vol, "0:", 1), FR_NO_FILESYSTEM);
    // The failed mount is undone as well, since vol is a local.
    f_mount(nullptr, "0:", 0);
}

} // namespace
