// Images our FAT library writes, judged by the host's own FAT tools (fsck.fat, mtools), and
// files the host tools write, read by our library.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fat/fat.h"
#include "tests/fs/support/fat_helpers.h"
#include "tests/fs/support/host_tools.h"
#include "tests/fs/support/ram_disk.h"

using namespace fs_test;

namespace {

// One volume layout to test. The name also becomes the test's suffix and the image's file name, so
// it must be unique and made of letters and digits.
struct InteropKind {
    const char *name;
    uint32_t sectors;
    uint8_t format;
    uint8_t n_fat;
    bool partition;
};

void PrintTo(const InteropKind &k, std::ostream *os)
{
    *os << k.name;
}

// FAT32 needs at least 65525 clusters, which 81920 sectors can give only at one sector per
// cluster. The partitioned kind has 2048 sectors more than the plain FAT16 one.
const InteropKind kinds[] = {
    {"Fat12", 4096, FAT_FORMAT_FAT12, 2, false},
    {"Fat16", 32768, FAT_FORMAT_FAT16, 1, false},
    {"Fat16Partitioned", 34816, FAT_FORMAT_FAT16, 2, true},
    {"Fat32", 81920, FAT_FORMAT_FAT32, 1, false},
};

// A file that can't be opened gives an empty vector and no error, so callers check the tool's
// status or compare the contents.
std::vector<uint8_t> read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_host_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

class FatInterop : public testing::TestWithParam<InteropKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(have_tool("fsck.fat") && have_tool("mdir") && have_tool("mcopy"))
            << "the host FAT tools are missing: run scripts/install-deps.sh";
        const InteropKind &k = GetParam();
        disk.reset(new RamDisk(0, k.sectors));
        FAT_MkfsOptions opt;
        opt.format = k.format;
        opt.n_fat = k.n_fat;
        opt.partition = k.partition;
        ASSERT_EQ(format(0, opt), FR_OK);
        // The last argument 1 mounts at once and not at the first access, so vol already holds the
        // geometry that volume_start and the tests read.
        ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);
        image = scratch_path(std::string(k.name) + ".img");
    }
    void TearDown() override
    {
        // Unmounted while vol and disk still exist, as the library works through both until then.
        f_mount(nullptr, "0:", 0);
        unlink(image.c_str());
    }

    // The start sector for saving and loading the image. With a partition it is the volume's own
    // first sector, so that the host tools get a bare volume in either case.
    uint32_t volume_start() const { return GetParam().partition ? vol.volbase : 0; }

    void save_image() { ASSERT_TRUE(disk->save(image, volume_start())); }

    void expect_clean_check()
    {
        // Writes the image anew, so the check sees the present state of the disk. host_listing and
        // host_copy_out read this same file and don't refresh it: call this or save_image after
        // the last change and before them.
        save_image();
        const CommandResult r = fsck_check(image);
        EXPECT_EQ(r.status, 0) << r.output;
        // A clean volume gives the version and the summary only.
        std::istringstream lines(r.output);
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            n++;
        }
        EXPECT_LE(n, 2) << r.output;
    }

    // What mtools lists, as full paths.
    std::set<std::string> host_listing()
    {
        const CommandResult r = mtools("mdir", image, "-/ -b ::/");
        EXPECT_EQ(r.status, 0) << r.output;
        std::set<std::string> out;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            // Only lines that hold a path count. "::/ZVK/LOGS/" loses its trailing slash and then
            // the two colons, and is stored as "/ZVK/LOGS", the form the tests use.
            if (line.compare(0, 3, "::/") == 0) {
                while (!line.empty() && line.back() == '/') {
                    line.pop_back();
                }
                out.insert(line.substr(2));
            }
        }
        return out;
    }

    std::vector<uint8_t> host_copy_out(const std::string &path)
    {
        const std::string local = scratch_path("out.bin");
        // The quotes keep names with spaces in one argument, and -n overwrites without asking. The
        // local copy is removed after reading, so a later copy that fails can't pick up old data.
        const CommandResult r = mtools("mcopy", image, "-n '::" + path + "' '" + local + "'");
        EXPECT_EQ(r.status, 0) << path << ": " << r.output;
        std::vector<uint8_t> data = read_host_file(local);
        unlink(local.c_str());
        return data;
    }

    std::unique_ptr<RamDisk> disk;
    FAT_Volume vol;
    std::string image;
};

TEST_P(FatInterop, HostToolsAcceptWhatWeWrite)
{
    const uint32_t cb = uint32_t(vol.csize) * FAT_SECTOR_SIZE;
    // The expected contents by path, kept in step with each rename below. The sizes and names sit
    // on limits: 3 * cb + 17 bytes spill into a fourth cluster, "exactly13.txt" fills the 13
    // characters of one long-name entry, and 251 + 4 = 255 is the longest name allowed. The UTF-8
    // literal is split because the "e" would otherwise be read as part of the hex escape.
    std::map<std::string, std::vector<uint8_t>> files = {
        {"/ZVK/LOGS/00000001.BIN", pattern(10 * 1024, 1)},
        {"/ZVK/LOGS/LASTLOG.TXT", {'1', '\r', '\n'}},
        {"/Long Directory Name/a file with a long name.txt", pattern(3 * cb + 17, 2)},
        {"/lower.txt", pattern(100, 3)},
        {"/MixedCase.Dat", pattern(0, 4)},
        {"/Gr\xC3\xBC\xC3\x9F" "e.txt", pattern(700, 5)},
        {"/exactly13.txt", pattern(13, 8)},
        {"/" + std::string(251, 'n') + ".txt", pattern(255, 9)},
    };
    ASSERT_EQ(f_mkdir("/ZVK"), FR_OK);
    ASSERT_EQ(f_mkdir("/ZVK/LOGS"), FR_OK);
    ASSERT_EQ(f_mkdir("/Long Directory Name"), FR_OK);
    ASSERT_EQ(f_mkdir("/Long Directory Name/many"), FR_OK);
    // Each name takes two long-name entries and a short one, so 40 files need 120 entries of 32
    // bytes and the directory outgrows a 512-byte sector. The file sizes run from 0 to 39 * 37 =
    // 1443 bytes.
    for (int i = 0; i < 40; i++) {
        files["/Long Directory Name/many/entry number " + std::to_string(i) + ".bin"] = pattern(size_t(i * 37), uint32_t(i));
    }
    // A directory moved elsewhere, a file deleted, a file renamed, a file grown by seeking.
    ASSERT_EQ(f_mkdir("/A"), FR_OK);
    ASSERT_EQ(f_mkdir("/A/Inner Directory"), FR_OK);
    for (const auto &f : files) {
        ASSERT_EQ(write_file(f.first, f.second), FR_OK) << f.first;
    }
    ASSERT_EQ(write_file("/A/Inner Directory/moved along.txt", pattern(50, 6)), FR_OK);
    files["/Moved Dir/moved along.txt"] = pattern(50, 6);
    // The directory gets a new parent, so its ".." entry has to change too. The file inside was
    // written under the old path and is expected under the new one.
    ASSERT_EQ(f_rename("/A/Inner Directory", "/Moved Dir"), FR_OK);
    ASSERT_EQ(write_file("/A/gone.bin", pattern(5000, 7)), FR_OK);
    ASSERT_EQ(f_unlink("/A/gone.bin"), FR_OK);
    ASSERT_EQ(f_rename("/lower.txt", "/A/renamed with a long name.txt"), FR_OK);
    files["/A/renamed with a long name.txt"] = files["/lower.txt"];
    files.erase("/lower.txt");
    FAT_File f;
    ASSERT_EQ(f_open(&f, "/A/sparse.bin", FAT_WRITE | FAT_CREATE_ALWAYS), FR_OK);
    // Seeking past the end of a file open for writing extends it, but the bytes in the gap are
    // undefined. The path is therefore expected in the listing, while the contents are not
    // compared.
    ASSERT_EQ(f_lseek(&f, 2 * cb + 5), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);

    expect_clean_check();

    std::set<std::string> expected_paths = {"/ZVK", "/ZVK/LOGS", "/Long Directory Name", "/Long Directory Name/many",
                                            "/A", "/Moved Dir", "/A/sparse.bin"};
    for (const auto &file : files) {
        expected_paths.insert(file.first);
    }
    EXPECT_EQ(host_listing(), expected_paths);
    for (const auto &file : files) {
        EXPECT_EQ(host_copy_out(file.first), file.second) << file.first;
    }
}

TEST_P(FatInterop, WeReadWhatHostToolsWrite)
{
    // The host tools work on a copy: the empty volume goes out to the image, they change it there,
    // and it is loaded back below.
    save_image();
    const std::string local = scratch_path("in.bin");
    const std::vector<uint8_t> big = pattern(50 * 1024 + 3, 11);
    write_host_file(local, big);
    ASSERT_EQ(mtools("mmd", image, "'::/From The Host'").status, 0);
    ASSERT_EQ(mtools("mcopy", image, "'" + local + "' '::/From The Host/A long name from the host.bin'").status, 0);
    ASSERT_EQ(mtools("mcopy", image, "'" + local + "' '::/SHORT.BIN'").status, 0);
    unlink(local.c_str());
    ASSERT_TRUE(disk->load(image, volume_start()));
    // The disk changed underneath the library, so the volume is mounted again to drop what was
    // cached from before.
    ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);

    std::vector<uint8_t> data;
    ASSERT_EQ(read_file("/From The Host/A long name from the host.bin", data), FR_OK);
    EXPECT_EQ(data, big);
    // Lookup ignores case: the host stored this file as SHORT.BIN.
    ASSERT_EQ(read_file("/short.bin", data), FR_OK);
    EXPECT_EQ(data, big);
    const std::vector<Listed> root = list_dir("/");
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(root[0].name, "From The Host");
    EXPECT_TRUE(root[0].dir);

    // Our changes on top of theirs stay clean.
    ASSERT_EQ(f_unlink("/SHORT.BIN"), FR_OK);
    ASSERT_EQ(write_file("/From The Host/and one of ours.txt", pattern(1234, 12)), FR_OK);
    expect_clean_check();
    EXPECT_EQ(host_copy_out("/From The Host/and one of ours.txt"), pattern(1234, 12));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatInterop, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<InteropKind> &info) { return std::string(info.param.name); });

} // namespace
