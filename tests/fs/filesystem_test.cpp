// The file-system layer and its SD backend over the card model, in lock-step kernel time.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/math/crc.h"
#include "platform/board/malloc.h"
#include "tests/fs/support/board_fs.h"
#include "tests/fs/support/fat_helpers.h"

using namespace fs_test;

namespace {

ZV_Filesystem &fs()
{
    return ZV::FS();
}

// Attaches the SD backend to the card model but does not mount it. The tests call retry_mount
// first inside run(), and make their other file calls there too.
class Filesystem : public CardFixture {
protected:
    void SetUp() override
    {
        // GoogleTest calls just this override, so the base must be set up by hand, and first,
        // since the backend is attached on top of it.
        CardFixture::SetUp();
        // Value-initialised, so a hook that tests true below was set by the attach call.
        ChibiOS::ServiceHooks hooks{};
        ChibiOS::sdcard_attach_filesystem(hooks);
        EXPECT_TRUE(bool(hooks.fs_retry_mount));
        EXPECT_TRUE(bool(hooks.fs_unmount));
    }

    // Writes a whole file through the layer; the descriptor it got.
    int put(const char *path, const std::vector<uint8_t> &data)
    {
        // O_TRUNC replaces whatever the file held, so a test can write the same path again. The
        // descriptor is closed by the time it is returned and serves only to check its number.
        const int fd = fs().open(path, O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_GE(fd, 0) << path << ": " << ZV_Filesystem::strerror(errno);
        EXPECT_EQ(fs().write(fd, data.data(), uint32_t(data.size())), int32_t(data.size()));
        EXPECT_EQ(fs().close(fd), 0);
        return fd;
    }
    // Reads with a single call into 256 KiB, so a longer file would come back cut off. A failed
    // read gives an empty vector as well as a failed expectation.
    std::vector<uint8_t> get(const char *path)
    {
        std::vector<uint8_t> data(256 * 1024);
        const int fd = fs().open(path, O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        const int32_t n = fs().read(fd, data.data(), uint32_t(data.size()));
        EXPECT_GE(n, 0);
        fs().close(fd);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
    // Gathers names in a set, so the order of the directory does not matter. Subdirectories go
    // into the result and, if dirs is given, into that set as well.
    std::set<std::string> names(const char *dir, std::set<std::string> *dirs = nullptr)
    {
        std::set<std::string> out;
        ZV_Filesystem::DirHandle *h = fs().opendir(dir);
        EXPECT_NE(h, nullptr) << dir;
        while (zv_dirent *e = fs().readdir(h)) {
            out.insert(e->d_name);
            if (dirs != nullptr && e->d_type == ZV_DT_DIR) {
                dirs->insert(e->d_name);
            }
        }
        EXPECT_EQ(fs().closedir(h), 0);
        return out;
    }
};

TEST_F(Filesystem, FilesThroughTheLayer)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        // The retry made the system's directory; the first SD file gets descriptor 3.
        const std::vector<uint8_t> data = pattern(5000, 1);
        EXPECT_EQ(put("/ZVK/flight.log", data), 3);
        EXPECT_EQ(get("/ZVK/flight.log"), data);

        const int fd = fs().open("/ZVK/flight.log", O_RDWR);
        // The descriptor that put closed is handed out again.
        ASSERT_EQ(fd, 3);
        EXPECT_EQ(fs().lseek(fd, -100, SEEK_END), 4900);
        EXPECT_EQ(fs().lseek(fd, 50, SEEK_CUR), 4950);
        EXPECT_EQ(fs().lseek(fd, 10, SEEK_SET), 10);
        // From 10, a step of -20 would land at -10. The refused seek must leave the position
        // alone, which the read below confirms by returning the bytes from offset 10.
        EXPECT_EQ(fs().lseek(fd, -20, SEEK_CUR), -1);
        EXPECT_EQ(errno, EINVAL);
        uint8_t buf[64];
        EXPECT_EQ(fs().read(fd, buf, 4), 4);
        EXPECT_EQ(0, memcmp(buf, data.data() + 10, 4));
        // At the end a read gives nothing, and a zero in the first byte.
        EXPECT_EQ(fs().lseek(fd, 0, SEEK_END), 5000);
        // A value other than zero, so that the zero found below must have been written by the
        // read.
        buf[0] = 0xAA;
        EXPECT_EQ(fs().read(fd, buf, sizeof(buf)), 0);
        EXPECT_EQ(buf[0], 0);
        // The position is still 5000 after the empty read, so this extends the file to 5004 bytes,
        // and the append below takes it to 5008.
        EXPECT_EQ(fs().write(fd, "tail", 4), 4);
        EXPECT_EQ(fs().fsync(fd), 0);
        EXPECT_EQ(fs().close(fd), 0);

        const int app = fs().open("/ZVK/flight.log", O_WRONLY | O_APPEND);
        ASSERT_GE(app, 0);
        EXPECT_EQ(fs().write(app, "more", 4), 4);
        EXPECT_EQ(fs().close(app), 0);
        std::vector<uint8_t> expect = data;
        expect.insert(expect.end(), {'t', 'a', 'i', 'l', 'm', 'o', 'r', 'e'});
        EXPECT_EQ(get("/ZVK/flight.log"), expect);
        // Starts at 1 to show that the result does not build on what the caller passed in: it must
        // equal a CRC begun from 0.
        uint32_t crc = 1;
        ASSERT_TRUE(fs().crc32("/ZVK/flight.log", crc));
        EXPECT_EQ(crc, crc_crc32(0, expect.data(), uint32_t(expect.size())));
        FileData *whole = fs().load_file("/ZVK/flight.log");
        ASSERT_NE(whole, nullptr);
        // The length is asserted first because memcmp reads that many bytes from both buffers.
        ASSERT_EQ(whole->length, expect.size());
        EXPECT_EQ(0, memcmp(whole->data, expect.data(), expect.size()));
        // The caller owns what load_file returns.
        delete whole;

        struct stat st;
        ASSERT_EQ(fs().stat("/ZVK/flight.log", &st), 0);
        EXPECT_EQ(st.st_size, off_t(expect.size()));
        // FAT stores no owner and no Unix permissions, so the mode bits and the user id are fixed
        // values.
        EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0777));
        EXPECT_EQ(st.st_uid, 1000u);
        // An even number of seconds, since FAT keeps modification times in steps of two and an odd
        // one could not come back unchanged.
        ASSERT_TRUE(fs().set_mtime("/ZVK/flight.log", 1700000000u));
        ASSERT_EQ(fs().stat("/ZVK/flight.log", &st), 0);
        EXPECT_EQ(st.st_mtime, time_t(1700000000));
        EXPECT_EQ(st.st_atime, st.st_mtime);
        EXPECT_FALSE(fs().set_mtime("/ZVK/flight.log", 100u));  // before FAT's epoch
        // The root has no directory entry of its own on a FAT volume, so its mode and size cannot
        // be read from one.
        ASSERT_EQ(fs().stat("/", &st), 0);
        EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0777));
        EXPECT_EQ(st.st_size, 0);

        EXPECT_EQ(fs().mkdir("/ZVK/LOGS"), 0);
        EXPECT_EQ(fs().rename("/ZVK/flight.log", "/ZVK/LOGS/A flight log with a long name.log"), 0);
        std::set<std::string> dirs;
        EXPECT_EQ(names("/ZVK", &dirs), (std::set<std::string>{"LOGS"}));
        EXPECT_EQ(dirs, (std::set<std::string>{"LOGS"}));
        EXPECT_EQ(names("/ZVK/LOGS"), (std::set<std::string>{"A flight log with a long name.log"}));
        EXPECT_GT(fs().disk_space("/"), fs().disk_free("/"));
        EXPECT_GT(fs().disk_free("/"), 60ll * 1024 * 1024);
    });
}

TEST_F(Filesystem, ErrorsAndDescriptors)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        uint8_t buf[8];
        // Puts a file in /ZVK, so that unlinking the directory below fails for being non-empty.
        put("/ZVK/x", {1});
        struct Case {
            const char *what;
            std::function<int()> call;
            int err;
        };
        // Each call must return -1 and set the errno beside it. Descriptor 9 is in the range for
        // SD files but not open, and lseek reports it as EMFILE where read and write give EBADF.
        // Paths under @SYS and @ROMFS are not on the card, and a system file refuses to be opened
        // for writing.
        const Case cases[] = {
            {"open missing", [] { return fs().open("/nothing.txt", O_RDONLY); }, ENOENT},
            {"open in missing dir", [] { return fs().open("/no/dir.txt", O_WRONLY | O_CREAT); }, ENOENT},
            {"open bad name", [] { return fs().open("/bad|name", O_WRONLY | O_CREAT); }, EINVAL},
            {"mkdir existing", [] { return fs().mkdir("/ZVK"); }, EEXIST},
            {"unlink missing", [] { return fs().unlink("/nothing.txt"); }, ENOENT},
            {"unlink full dir", [] { return fs().unlink("/ZVK"); }, EACCES},
            {"rename missing", [] { return fs().rename("/nothing", "/other"); }, ENOENT},
            {"close negative", [] { return fs().close(-1); }, EBADF},
            {"read negative", [&] { return int(fs().read(-5, buf, 1)); }, EBADF},
            {"lseek negative", [] { return int(fs().lseek(-1, 0, SEEK_SET)); }, EBADF},
            {"read unknown", [&] { return int(fs().read(9, buf, 1)); }, EBADF},
            {"write unknown", [&] { return int(fs().write(9, buf, 1)); }, EBADF},
            {"lseek unknown", [] { return int(fs().lseek(9, 0, SEEK_SET)); }, EMFILE},
            {"close unknown", [] { return fs().close(2); }, EBADF},
            {"system file for writing", [] { return fs().open("@SYS/threads.txt", O_WRONLY); }, EROFS},
            {"missing system file", [] { return fs().open("@SYS/nothing.txt", O_RDONLY); }, ENOENT},
            {"missing read-only file", [] { return fs().open("@ROMFS/nothing.dat", O_RDONLY); }, ENOENT},
        };
        for (const Case &c : cases) {
            // Cleared before each call, so a value left over from the previous row cannot pass for
            // this one.
            errno = 0;
            EXPECT_EQ(c.call(), -1) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
        }
        errno = 0;
        EXPECT_EQ(fs().opendir("@SYS/threads.txt"), nullptr);
        EXPECT_EQ(errno, ENOENT);
        struct stat st;
        EXPECT_EQ(fs().stat("@SYS", &st), -1);
        EXPECT_EQ(errno, EINVAL);

        // Descriptors 3..15: thirteen files at once.
        std::vector<int> fds;
        // The file made above is closed, so all thirteen numbers are free and must be given out in
        // rising order.
        for (int i = 0; i < 13; i++) {
            fds.push_back(fs().open(("/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT));
            EXPECT_EQ(fds.back(), 3 + i);
        }
        EXPECT_EQ(fs().open("/one too many", O_WRONLY | O_CREAT), -1);
        EXPECT_EQ(errno, ENFILE);
        for (int fd : fds) {
            EXPECT_EQ(fs().close(fd), 0);
        }
    });
}

// Checks two static lookups and needs neither card nor fixture.
TEST(FilesystemErrors, FatResultsAndErrorNames)
{
    struct Case {
        FRESULT res;
        int err;
    };
    // Several results share an errno, so the mapping cannot be reversed: FR_NO_FILE and FR_NO_PATH
    // are both ENOENT. The last row is a value outside the named results and must fall through to
    // ZV_EBADMSG.
    const Case map[] = {
        {FR_OK, 0},         {FR_DISK_ERR, EIO},         {FR_INT_ERR, EPERM},       {FR_NOT_READY, EBUSY},
        {FR_NO_FILE, ENOENT}, {FR_NO_PATH, ENOENT},     {FR_INVALID_NAME, EINVAL}, {FR_DENIED, EACCES},
        {FR_EXIST, EEXIST}, {FR_INVALID_OBJECT, EINVAL}, {FR_WRITE_PROTECTED, EROFS}, {FR_INVALID_DRIVE, ENXIO},
        {FR_NOT_ENABLED, ENOSPC}, {FR_NO_FILESYSTEM, ENXIO}, {FR_MKFS_ABORTED, EINVAL}, {FR_TIMEOUT, EBUSY},
        {FR_LOCKED, EBUSY}, {FR_NOT_ENOUGH_CORE, ENOMEM}, {FR_TOO_MANY_OPEN_FILES, EMFILE},
        {FR_INVALID_PARAMETER, EINVAL}, {FRESULT(20), ZV_EBADMSG},
    };
    for (const Case &c : map) {
        EXPECT_EQ(ZV_Filesystem_FATFS::fresult_to_errno(c.res), c.err) << int(c.res);
    }
    struct Name {
        int err;
        const char *name;
    };
    // Numbers without a name, 0 and negative ones among them, give a null pointer, so a caller
    // that prints the result has to allow for that.
    const Name names[] = {{1, "EPERM"}, {2, "ENOENT"}, {5, "EIO"}, {14, "EFAULT"}, {15, nullptr},
                          {16, "EBUSY"}, {34, "ERANGE"}, {35, nullptr}, {77, "EBADMSG"}, {0, nullptr}, {-1, nullptr}};
    for (const Name &n : names) {
        const char *got = ZV_Filesystem::strerror(n.err);
        if (n.name == nullptr) {
            EXPECT_EQ(got, nullptr) << n.err;
        } else {
            EXPECT_STREQ(got, n.name) << n.err;
        }
    }
}

// Writes the same 10000 bytes from two buffers and compares the sector counts of the write
// commands the card saw.
TEST_F(Filesystem, TransfersFromMemoryTheCardCannotUseGoInPieces)
{
    FAT_MkfsOptions opt;
    // A cluster larger than the 10000 bytes keeps the file in one contiguous piece, so a split in
    // the writes can come only from the buffer.
    opt.cluster_size = 16384;
    std::string error;
    ASSERT_TRUE(card.format(opt, error)) << error;
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        struct Case {
            const char *path;
            uint8_t *buf;
            std::vector<uint32_t> runs;
        };
        // Outside the heaps: not memory the card's DMA reaches.
        static uint8_t host[10000];
        uint8_t *dma = static_cast<uint8_t *>(malloc_dma(10000));
        ASSERT_NE(dma, nullptr);
        // Asserted because the expected runs rest on the two buffers differing in exactly this
        // way.
        ASSERT_TRUE(mem_is_dma_safe(dma, 10000, true));
        ASSERT_FALSE(mem_is_dma_safe(host, 10000, true));
        // 10000 bytes hold 19 whole sectors of 512. From the DMA buffer they go out in one
        // command; from the other they go in pieces of at most 8 sectors, 4096 bytes, giving 8 + 8
        // + 3. The remaining 272 bytes do not fill a sector and are not yet on the card when the
        // runs are compared.
        const Case cases[] = {
            {"/pieces.bin", host, {8, 8, 3}},
            {"/whole.bin", dma, {19}},
        };
        for (const Case &c : cases) {
            const int fd = fs().open(c.path, O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_GE(fd, 0);
            // Forgets what opening the file wrote. The runs are also compared before the close,
            // which has the last partial sector still to write.
            card.clear_write_runs();
            EXPECT_EQ(fs().write(fd, c.buf, 10000), 10000);
            EXPECT_EQ(card.write_runs(), c.runs) << c.path;
            EXPECT_EQ(fs().close(fd), 0);
        }
        ChibiOS::free(dma);
    });
}

TEST_F(Filesystem, ArmedMainThreadIsRefusedWhileOthersWrite)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        // Opened before arming, to show that an existing descriptor is refused as well as a new
        // open.
        const int open_before = fs().open("/before.txt", O_WRONLY | O_CREAT);
        ASSERT_GE(open_before, 0);
        hal.util->set_soft_armed(true);
        struct stat st;
        uint8_t buf[4];
        EXPECT_EQ(fs().open("/armed.txt", O_WRONLY | O_CREAT), -1);
        EXPECT_EQ(fs().write(open_before, "x", 1), -1);
        EXPECT_EQ(fs().read(open_before, buf, 1), -1);
        EXPECT_EQ(fs().stat("/before.txt", &st), -1);
        EXPECT_EQ(fs().opendir("/"), nullptr);
        EXPECT_EQ(fs().disk_free("/"), -1);
        EXPECT_FALSE(fs().retry_mount());
        // The format is refused and its status stays as it was.
        const ZV_Filesystem::FormatStatus status = fs().get_format_status();
        EXPECT_FALSE(fs().format());
        EXPECT_EQ(fs().get_format_status(), status);

        // Another thread, as the logger, goes on.
        bool done = false;
        std::function<void()> logger = [&] {
            const int fd = fs().open("/log_io.bin", O_WRONLY | O_CREAT | O_TRUNC);
            // The chain stops at the first failure and leaves done false. It also writes through
            // the descriptor the main thread opened, so the refusal depends on the calling thread
            // and not on the file.
            done = fd >= 0 && fs().write(fd, "logged", 6) == 6 && fs().write(open_before, "y", 1) == 1 &&
                   fs().close(fd) == 0;
        };
        spawn("log_io", logger, 59);
        // Sleeping gives the logger its turn to run. The limit of 10 seconds on the kernel clock
        // turns a stuck logger into a failed expectation instead of an endless loop.
        while (!done) {
            zk::sleep_us(1000);
            if (now_us() > 10000000) {
                break;
            }
        }
        EXPECT_TRUE(done);
        // The main thread must be disarmed before it can close and read the files below.
        hal.util->set_soft_armed(false);
        EXPECT_EQ(fs().close(open_before), 0);
        EXPECT_EQ(get("/log_io.bin"), (std::vector<uint8_t>{'l', 'o', 'g', 'g', 'e', 'd'}));
        // The y alone: the refused write of x neither stored a byte nor moved the position.
        EXPECT_EQ(get("/before.txt"), (std::vector<uint8_t>{'y'}));
    });
}

TEST_F(Filesystem, FormatRunsInTheIoThread)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        put("/old.bin", pattern(3000, 4));
        ASSERT_TRUE(fs().format());
        // format() only records the request. The work is done when the io callbacks run, which the
        // test brings about itself with run_io().
        EXPECT_EQ(fs().get_format_status(), ZV_Filesystem::FormatStatus::PENDING);
        static_cast<ChibiOS::Scheduler *>(hal.scheduler)->run_io();
        EXPECT_EQ(fs().get_format_status(), ZV_Filesystem::FormatStatus::SUCCESS);
        struct stat st;
        EXPECT_EQ(fs().stat("/old.bin", &st), -1);
        // ENOENT rather than EIO shows that the card is mounted again and the file is really gone.
        EXPECT_EQ(errno, ENOENT);
        // Mounted again, empty and writable.
        EXPECT_TRUE(names("/").empty());
        put("/new.bin", pattern(100, 5));
        EXPECT_EQ(get("/new.bin"), pattern(100, 5));
    });
    // The console text is checked after run() has returned, when the format has finished.
    EXPECT_NE(console.text.find("Formatting SDCard\n"), std::string::npos) << console.text;
    EXPECT_NE(console.text.find("Format: OK\n"), std::string::npos) << console.text;
}

// In the FAT library a disk error ends a file object's use and a new mount makes old objects
// useless. For the same descriptor to go on, the layer has to remount, reopen the file and return
// to its position.
TEST_F(Filesystem, WriterGoesOnAfterACardGlitch)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        const int fd = fs().open("/glitch.bin", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        const std::vector<uint8_t> first = pattern(3000, 1);
        const std::vector<uint8_t> second = pattern(2000, 2);
        ASSERT_EQ(fs().write(fd, first.data(), 3000), 3000);
        // Puts the first 3000 bytes and the file's size on the card before the fault, so there is
        // something to resume from.
        ASSERT_EQ(fs().fsync(fd), 0);
        // The card stops answering, and comes back while the layer waits to remount.
        card.fail_after(0);
        // Runs in a thread of its own because the main thread is held inside write while the card
        // is down. The faults clear after 50 ms, and the layer must still be trying by then.
        std::function<void()> recover = [&] {
            zk::sleep_us(50000);
            card.clear_faults();
        };
        spawn("recover", recover, 100);
        // The caller sees a full write and no sign of the fault.
        EXPECT_EQ(fs().write(fd, second.data(), 2000), 2000) << ZV_Filesystem::strerror(errno);
        EXPECT_EQ(fs().close(fd), 0) << ZV_Filesystem::strerror(errno);
        std::vector<uint8_t> expect = first;
        expect.insert(expect.end(), second.begin(), second.end());
        // 5000 bytes in all: the second block must start exactly at 3000, with no gap and nothing
        // written twice.
        EXPECT_EQ(get("/glitch.bin"), expect);
    });
}

TEST_F(Filesystem, RemovedCardFailsEverythingUntilItIsBack)
{
    run([&] {
        ASSERT_TRUE(fs().retry_mount());
        put("/here.bin", pattern(10, 1));
        // Held open across the removal to see what becomes of its descriptor.
        const int open_at_removal = fs().open("/here.bin", O_RDONLY);
        ASSERT_GE(open_at_removal, 0);
        card.set_present(false);
        struct stat st;
        // What the layer holds in memory may still answer; the card itself does not.
        EXPECT_EQ(fs().open("/new.bin", O_WRONLY | O_CREAT), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(fs().disk_free("/"), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(fs().open("/here.bin", O_RDONLY), -1);
        // Closing fails, but the descriptor is free again.
        EXPECT_EQ(fs().close(open_at_removal), -1);
        EXPECT_EQ(fs().close(open_at_removal), -1);
        // The second close gets EBADF because the first one, though it failed, gave up the
        // descriptor. A caller must not retry a failed close, as the number may belong to another
        // file by then.
        EXPECT_EQ(errno, EBADF);
        // The test does not call retry_mount after this, so the stat below works only if the layer
        // mounts the card again by itself.
        card.set_present(true);
        // The io thread's retry brings it back; open files and all.
        EXPECT_EQ(fs().stat("/here.bin", &st), 0);
        EXPECT_EQ(st.st_size, 10);
        EXPECT_GT(fs().disk_free("/"), 0);
    });
}

} // namespace
