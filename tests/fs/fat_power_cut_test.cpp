// Power cuts while files are written: after the cut, the volume needs at most the repairs of
// lost clusters (and of the files open at the cut), and every file closed before the cut reads
// back whole. A cut stops applying sector writes after a seeded count.
#include <gtest/gtest.h>

#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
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

// A xorshift generator. The same seed gives the same sequence, which lets the test replay a
// workload exactly.
class Rng {
public:
    // The state must not be zero, since shifts and exclusive-ors would keep it there.
    explicit Rng(uint32_t seed) : _x(seed * 747796405u + 2891336453u) {}
    uint32_t next()
    {
        _x ^= _x << 13;
        _x ^= _x >> 17;
        _x ^= _x << 5;
        return _x;
    }
    // Gives 0 to n - 1. n must not be zero, so callers that pick from a container that can be
    // empty check that first.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint32_t _x;
};

// What must hold after the cut. A path can be in both closed and maybe_gone: it may then be
// missing, but if it is there it must be whole.
struct Outcome {
    std::map<std::string, std::vector<uint8_t>> closed;     // closed before the cut
    std::map<std::string, std::vector<uint8_t>> in_flight;  // open at the cut: what was written
    std::set<std::string> maybe_gone;                       // being removed at the cut
    std::set<std::string> dirs;
};

// The FAT_File sits on the heap, so it keeps its address when the vector moves its elements. data
// collects the bytes f_write reported as written.
struct OpenFile {
    std::unique_ptr<FAT_File> f;
    std::string path;
    std::vector<uint8_t> data;
};

// A logger-like mix: up to two files written at once in odd pieces, syncs now and then,
// closes, removals and new directories.
Outcome run_workload(uint32_t seed, RamDisk &disk)
{
    Outcome out;
    Rng rng(seed);
    FAT_Volume vol;
    // Declared after vol and so destroyed before it: each return path unmounts while vol still
    // exists.
    struct Unmount {
        ~Unmount() { f_mount(nullptr, "0:", 0); }
    } unmount;
    if (f_mount(&vol, "0:", 1) != FR_OK) {
        return out;
    }
    std::vector<OpenFile> open;
    // The empty entry is the root: "" + "/" + name gives a path such as "/00000000.BIN".
    std::vector<std::string> dirs = {"", "/ZVK"};
    // Shared by files and directories and never reused, so FAT_CREATE_ALWAYS doesn't hit a file
    // made earlier.
    uint32_t serial = 0;
    auto cut = [&] { return disk.cut_happened(); };
    // Records the files open at the cut. closing is for a file already taken out of open, which
    // the loop would miss.
    auto stop = [&](OpenFile *closing) {
        for (OpenFile &o : open) {
            out.in_flight[o.path] = o.data;
        }
        if (closing != nullptr) {
            out.in_flight[closing->path] = closing->data;
        }
    };
    if (f_mkdir("/ZVK") != FR_OK || cut()) {
        return out;
    }
    out.dirs.insert("/ZVK");
    for (int step = 0; step < 80; step++) {
        const uint32_t action = rng.below(12);
        // With two files open, actions 0 and 1 go on to the write branch. With none open, actions
        // 2 to 9 do nothing in that step.
        if (action < 2 && open.size() < 2) {
            OpenFile o;
            o.f.reset(new FAT_File);
            const std::string &dir = dirs[rng.below(uint32_t(dirs.size()))];
            char name[96];
            switch (rng.below(3)) {
            case 0:
                snprintf(name, sizeof(name), "%08u.BIN", unsigned(serial));
                break;
            case 1:
                snprintf(name, sizeof(name), "log%u.txt", unsigned(serial));
                break;
            default:
                snprintf(name, sizeof(name), "Telemetry log number %u of the antenna unit.tlog", unsigned(serial));
                break;
            }
            serial++;
            o.path = dir + "/" + name;
            const FRESULT res = f_open(o.f.get(), o.path.c_str(), FAT_WRITE | FAT_CREATE_ALWAYS);
            if (res == FR_OK) {
                open.push_back(std::move(o));
            }
            if (cut()) {
                if (res == FR_OK) {
                    stop(nullptr);
                }
                return out;
            }
        } else if (action < 8 && !open.empty()) {
            OpenFile &o = open[rng.below(uint32_t(open.size()))];
            // One write in four can reach 9000 bytes and the others 1500, so pieces start and end
            // at odd places within sectors and clusters.
            const uint32_t n = 1 + rng.below(rng.below(4) == 0 ? 9000 : 1500);
            const std::vector<uint8_t> bytes = pattern(n, rng.next());
            uint32_t done = 0;
            f_write(o.f.get(), bytes.data(), n, &done);
            // Only the done bytes count, so a short write isn't expected back in full.
            o.data.insert(o.data.end(), bytes.begin(), bytes.begin() + done);
        } else if (action == 8 && !open.empty()) {
            f_sync(open[rng.below(uint32_t(open.size()))].f.get());
        } else if (action == 9 && !open.empty()) {
            const size_t i = rng.below(uint32_t(open.size()));
            OpenFile o = std::move(open[i]);
            open.erase(open.begin() + long(i));
            const FRESULT res = f_close(o.f.get());
            if (cut()) {
                // The cut fell within the close, so the final size may not have reached the disk:
                // the file counts as in flight, not closed.
                stop(&o);
                return out;
            }
            if (res == FR_OK) {
                out.closed[o.path] = o.data;
            }
        } else if (action == 10 && !out.closed.empty()) {
            // The map is ordered by path, so the same seed picks the same file in both runs.
            auto it = out.closed.begin();
            std::advance(it, rng.below(uint32_t(out.closed.size())));
            const std::string path = it->first;
            const FRESULT res = f_unlink(path.c_str());
            if (cut()) {
                // The path stays in closed as well, because the removal may or may not have
                // reached the disk.
                out.maybe_gone.insert(path);
                stop(nullptr);
                return out;
            }
            if (res == FR_OK) {
                out.closed.erase(path);
            }
        } else if (action == 11 && dirs.size() < 5) {
            const std::string dir = dirs[rng.below(uint32_t(dirs.size()))] + "/Directory " + std::to_string(serial++);
            const FRESULT res = f_mkdir(dir.c_str());
            // A directory being made at the cut is not recorded, so nothing is expected of it.
            if (cut()) {
                stop(nullptr);
                return out;
            }
            if (res == FR_OK) {
                dirs.push_back(dir);
                out.dirs.insert(dir);
            }
        }
        // Catches a cut during a write or a sync, whose branches don't look for it themselves.
        if (cut()) {
            stop(nullptr);
            return out;
        }
    }
    // Files closed before the cut go to closed. Once it has happened, the remaining ones all count
    // as in flight.
    for (OpenFile &o : open) {
        const FRESULT res = f_close(o.f.get());
        if (cut()) {
            out.in_flight[o.path] = o.data;
        } else if (res == FR_OK) {
            out.closed[o.path] = o.data;
        }
    }
    return out;
}

// What fsck.fat may say about a volume cut while files were open: lost clusters, the free
// count, and the files open at the cut (their chains may be longer than their size).
std::string unexpected_fsck_lines(const std::string &output, const Outcome &o)
{
    // Each pattern must match a whole line. Anything else the tool prints, such as a cross-linked
    // cluster, is returned and fails the test.
    static const std::regex allowed[] = {
        std::regex(R"(^fsck\.fat \d.*)"),
        std::regex(R"(^.*: \d+ files, \d+/\d+ clusters$)"),
        std::regex(R"(^Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.$)"),
        std::regex(R"(^$)"),
        std::regex(R"(^Free cluster summary wrong \(\d+ vs\. really \d+\)$)"),
        std::regex(R"(^  Auto-correcting\.$)"),
        std::regex(R"(^Leaving filesystem unchanged\.$)"),
        std::regex(R"(^  File size is \d+ bytes, cluster chain length is > ?\d+ bytes\.$)"),
        std::regex(R"(^  Truncating file to \d+ bytes\.$)"),
    };
    std::string bad;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        bool ok = false;
        for (const std::regex &r : allowed) {
            ok = ok || std::regex_match(line, r);
        }
        // A file named on its own line must be one of those open at the cut (named as the
        // tool shows it: the 8.3 names in upper case).
        if (!ok && !line.empty() && line[0] == '/') {
            for (const auto &f : o.in_flight) {
                ok = ok || strcasecmp(line.c_str(), f.first.c_str()) == 0;
            }
        }
        if (!ok) {
            bad += line + "\n";
        }
    }
    return bad;
}

struct CutKind {
    const char *name;
    uint32_t sectors;
    uint8_t format;
    uint32_t cluster_size;
    int cuts;
};

void PrintTo(const CutKind &k, std::ostream *os)
{
    *os << k.name;
}

// The type follows from the cluster count: below 4085 is FAT12, below 65525 FAT16. The 69632
// sectors leave FAT32 enough clusters of one sector, while 2048 sectors in clusters of two stay
// well within FAT12.
const CutKind cut_kinds[] = {
    {"Fat16", 8192, FAT_FORMAT_FAT16, 512, 170},
    {"Fat32", 69632, FAT_FORMAT_FAT32, 512, 50},
    {"Fat12", 2048, FAT_FORMAT_FAT12, 1024, 40},
};

class FatPowerCut : public testing::TestWithParam<CutKind> {};

TEST_P(FatPowerCut, ClosedFilesSurviveAndOnlyLostClustersNeedRepair)
{
    ASSERT_TRUE(have_tool("fsck.fat")) << "fsck.fat is missing: run scripts/install-deps.sh";
    const CutKind &k = GetParam();
    RamDisk disk(0, k.sectors);
    FAT_MkfsOptions opt;
    opt.format = k.format;
    opt.cluster_size = k.cluster_size;
    ASSERT_EQ(format(0, opt), FR_OK);
    // Both runs of a seed start from this same image; otherwise the number of writes from the
    // first would not fit the second.
    const RamDisk::Image fresh = disk.image();
    const std::string image = scratch_path(std::string("cut_") + k.name + ".img");
    int cuts_with_open_files = 0;
    for (int i = 0; i < k.cuts; i++) {
        const uint32_t seed = uint32_t(1000 + i);
        // The run without a cut tells how many sector writes the workload makes.
        disk.set_image(fresh);
        disk.set_cut_after(-1);
        // The counter runs on over all runs, so the total is a difference and the cut below is set
        // as an absolute count: with 5000 writes so far and cut_at 120, it is 5120.
        const uint64_t base = disk.sector_writes();
        run_workload(seed, disk);
        const uint64_t total = disk.sector_writes() - base;
        ASSERT_GT(total, 0u);

        disk.set_image(fresh);
        // A generator of its own leaves the workload's sequence untouched. The result is below
        // total, so at least the last write is lost.
        const uint64_t cut_at = Rng(seed * 7919u).below(uint32_t(total));
        disk.set_cut_after(int64_t(disk.sector_writes() + cut_at));
        const Outcome o = run_workload(seed, disk);
        // Lifted before the checks, as the write after the restart has to reach the disk.
        disk.set_cut_after(-1);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", cut after " + std::to_string(cut_at) + " of " +
                     std::to_string(total) + " writes");
        cuts_with_open_files += !o.in_flight.empty();

        ASSERT_TRUE(disk.save(image));
        const CommandResult r = fsck_check(image);
        // The exit status isn't checked, since lost clusters are allowed and also count as errors
        // for the tool. The check works on the saved image, so the library below mounts the disk
        // unrepaired.
        EXPECT_EQ(unexpected_fsck_lines(r.output, o), "") << r.output;

        // After the restart: mounted as it is, every closed file whole, every open one a
        // prefix of what was written.
        FAT_Volume vol;
        ASSERT_EQ(f_mount(&vol, "0:", 1), FR_OK);
        for (const auto &f : o.closed) {
            std::vector<uint8_t> data;
            const FRESULT res = read_file(f.first, data);
            if (res == FR_NO_FILE && o.maybe_gone.count(f.first) != 0) {
                continue;
            }
            ASSERT_EQ(res, FR_OK) << f.first;
            EXPECT_TRUE(data == f.second) << f.first << ": " << data.size() << " of " << f.second.size() << " bytes";
        }
        for (const auto &f : o.in_flight) {
            std::vector<uint8_t> data;
            const FRESULT res = read_file(f.first, data);
            if (res == FR_OK) {
                // Must come before the comparison, which takes no end for the second range. With
                // 4000 bytes written and 1500 stored by the last sync, the first 1500 must match.
                ASSERT_LE(data.size(), f.second.size()) << f.first;
                EXPECT_TRUE(std::equal(data.begin(), data.end(), f.second.begin())) << f.first;
            } else {
                // An open file may be missing altogether, if its directory entry never reached the
                // disk; any other error fails.
                EXPECT_EQ(res, FR_NO_FILE) << f.first;
            }
        }
        for (const std::string &d : o.dirs) {
            FRESULT res;
            list_dir(d, &res);
            EXPECT_EQ(res, FR_OK) << d;
        }
        // And it goes on working.
        ASSERT_EQ(write_file("/after the restart.bin", pattern(5000, seed)), FR_OK);
        std::vector<uint8_t> data;
        ASSERT_EQ(read_file("/after the restart.bin", data), FR_OK);
        EXPECT_EQ(data, pattern(5000, seed));
        f_mount(nullptr, "0:", 0);
        // Stops at the first failing seed, which the trace above names.
        if (HasFailure()) {
            break;
        }
    }
    unlink(image.c_str());
    // Many cuts must land while files are being written.
    EXPECT_GT(cuts_with_open_files, k.cuts / 4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatPowerCut, testing::ValuesIn(cut_kinds),
                         [](const testing::TestParamInfo<CutKind> &info) { return std::string(info.param.name); });

} // namespace
