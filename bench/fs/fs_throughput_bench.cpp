// Sequential throughput of the file layer on the SD card model, in kernel time, against the
// card's raw block throughput over the same SPI bus (the MMC layer alone, 4 KiB a transfer).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>

#include <functional>
#include <string>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Scheduler.h"
#include "platform/board/malloc.h"
#include "platform/board/sdcard.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/chips/board_wiring.h"
#include "sim/chips/sdcard/SDCard.h"

namespace {

// One transfer is 8 sectors of 512 bytes, and the 2 MiB file takes 512 of them.
constexpr uint32_t PIECE = 4096;
constexpr uint32_t FILE_BYTES = 2u * 1024 * 1024;
constexpr uint64_t CARD_BYTES = 256ull * 1024 * 1024;

class QuietConsole : public Empty::UARTDriver {
public:
    // The answer is the same however much was written, so code that checks for space before
    // printing sees room each time.
    uint32_t txspace() override { return 4096; }
};

// Shared by both benchmarks: the raw rates left here by the first are what the second divides by.
struct Bench {
    zavik::chips::SDCard card;
    ChibiOS::SPIDeviceManager spi;
    QuietConsole console;
    bool ready = false;
    double raw_read = 0;
    double raw_write = 0;
};

// Builds the board on the first call and hands out the same one afterwards. It is static because
// the HAL keeps pointers to its SPI manager and console, and the card stays attached to the bus
// between kernel runs.
Bench &bench()
{
    static Bench b;
    if (!b.ready) {
        std::string error;
        mcu::sim::init("", error);
        ChibiOS::Shared_DMA::init();
        ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
        h.spi = &b.spi;
        h.console = &b.console;
        b.card.open("", CARD_BYTES, error);
        zavik::chips::attach_board_spi(b.card, "sdcard");
        ChibiOS::ServiceHooks hooks{};
        ChibiOS::sdcard_attach_filesystem(hooks);
        b.ready = true;
    }
    return b;
}

// Adapts a std::function to the kernel's plain thread entry. The argument points at the caller's
// object, which has to live until the run ends.
void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Kernel microseconds that body takes, run as the main thread.
uint64_t kernel_time(const std::function<void()> &body)
{
    uint64_t took = 0;
    // The clock is read inside the thread, so starting the kernel is not counted. The body runs
    // only after the thread has registered itself as the main one, and stop ends the run so that
    // kernel_time can return.
    std::function<void()> main = [&] {
        set_main_thread_to_self();
        const uint64_t t0 = zk::now_us64();
        body();
        took = zk::now_us64() - t0;
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    zk::host::run(config, call_function, &main, 64 * 1024, ChibiOS::PRIO_MAIN);
    return took;
}

// Kernel microseconds for FILE_BYTES of consecutive blocks, PIECE bytes a transfer.
uint64_t kernel_time_inner(uint8_t *buf, uint32_t first, uint32_t sectors, bool write)
{
    // Must be called from a kernel thread, since the transfers and the clock need the running
    // kernel. done counts bytes while lba counts sectors: from sector 100000 in steps of 8, the
    // last transfer starts at 104088.
    const uint64_t t0 = zk::now_us64();
    for (uint32_t done = 0, lba = first; done < FILE_BYTES; done += PIECE, lba += sectors) {
        if (write) {
            disk_write(0, buf, lba, sectors);
        } else {
            disk_read(0, buf, lba, sectors);
        }
    }
    return zk::now_us64() - t0;
}

double mb_per_s(uint64_t bytes, uint64_t us)
{
    // Bytes per microsecond equal decimal megabytes per second: 2097152 bytes in 1000000 us give
    // about 2.1. An unmeasured time of zero gives 0 instead of a division by zero.
    return us > 0 ? double(bytes) / double(us) : 0.0;
}

void BM_RawCardBlocks(benchmark::State &state)
{
    Bench &b = bench();
    uint8_t *buf = static_cast<uint8_t *>(malloc_dma(PIECE));
    for (auto _ : state) {
        const uint32_t sectors = PIECE / 512;
        const uint32_t first = 100000;
        uint64_t write_us = 0;
        uint64_t read_us = 0;
        kernel_time([&] {
            // The card is brought up within the run but outside both timed spans.
            sdcard_init();
            write_us = kernel_time_inner(buf, first, sectors, true);
            read_us = kernel_time_inner(buf, first, sectors, false);
        });
        b.raw_write = mb_per_s(FILE_BYTES, write_us);
        b.raw_read = mb_per_s(FILE_BYTES, read_us);
        state.counters["write_MB_per_kernel_s"] = b.raw_write;
        state.counters["read_MB_per_kernel_s"] = b.raw_read;
    }
    ChibiOS::free(buf);
}

void BM_FileSequential(benchmark::State &state)
{
    Bench &b = bench();
    uint8_t *buf = static_cast<uint8_t *>(malloc_dma(PIECE));
    memset(buf, 0x5A, PIECE);
    for (auto _ : state) {
        uint64_t write_us = 0;
        uint64_t read_us = 0;
        kernel_time([&] {
            ZV_Filesystem &fs = ZV::FS();
            // Mounting comes before the first clock reading, and the unlink after the last, so
            // neither weighs on the rates.
            fs.retry_mount();
            uint64_t t0 = zk::now_us64();
            const int fd = fs.open("/bench.bin", O_WRONLY | O_CREAT | O_TRUNC);
            for (uint32_t done = 0; done < FILE_BYTES; done += PIECE) {
                fs.write(fd, buf, PIECE);
            }
            // The close is timed as well, so anything the file layer holds back until then counts
            // as writing.
            fs.close(fd);
            write_us = zk::now_us64() - t0;
            t0 = zk::now_us64();
            const int rd = fs.open("/bench.bin", O_RDONLY);
            // Ends on zero or a negative result, so the time includes the final call that finds no
            // more data.
            while (fs.read(rd, buf, PIECE) > 0) {
            }
            fs.close(rd);
            read_us = zk::now_us64() - t0;
            fs.unlink("/bench.bin");
        });
        const double w = mb_per_s(FILE_BYTES, write_us);
        const double r = mb_per_s(FILE_BYTES, read_us);
        state.counters["write_MB_per_kernel_s"] = w;
        state.counters["read_MB_per_kernel_s"] = r;
        // When this benchmark is run alone, the raw rates are still 0 and the shares are left out.
        // A file rate of 1.5 against a raw 2.0 shows as 0.75.
        if (b.raw_write > 0 && b.raw_read > 0) {
            state.counters["write_share_of_raw"] = w / b.raw_write;
            state.counters["read_share_of_raw"] = r / b.raw_read;
        }
    }
    ChibiOS::free(buf);
}

} // namespace

// The raw figure first: the file figures are shown as a share of it.
BENCHMARK(BM_RawCardBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
