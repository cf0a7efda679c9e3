// The board's storage over the simulated chip's flash, each power-up a fresh lock-step
// kernel run on the same state folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/board/Flash.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/board/Storage.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace storage_test {

struct StateDir {
    std::string path;
    StateDir()
    {
        char name[] = "/tmp/zv-storage-XXXXXX";
        path = mkdtemp(name);
    }
    ~StateDir() { std::filesystem::remove_all(path); }
};

inline void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// The board's flash, with writes that fail on request; counts page erases.
class FlakyFlash : public ZV_HAL::Flash {
public:
    explicit FlakyFlash(ZV_HAL::Flash &flash) : _flash(flash) {}
    uint32_t getpageaddr(uint32_t page) override { return _flash.getpageaddr(page); }
    uint32_t getpagesize(uint32_t page) override { return _flash.getpagesize(page); }
    uint32_t getnumpages(void) override { return _flash.getnumpages(); }
    bool erasepage(uint32_t page) override
    {
        erases++;
        return _flash.erasepage(page);
    }
    bool write(uint32_t addr, const void *buf, uint32_t count) override
    {
        return !fail_writes && _flash.write(addr, buf, count);
    }
    void keep_unlocked(bool set) override { _flash.keep_unlocked(set); }
    bool ispageerased(uint32_t page) override { return _flash.ispageerased(page); }

    bool fail_writes = false;
    unsigned erases = 0;

private:
    ZV_HAL::Flash &_flash;
};

// Objects of one power-up: built before the run, as the board builds them statically.
struct Board {
    ChibiOS::Flash flash;
    FlakyFlash flaky{flash};
    ChibiOS::Storage storage{flaky};
};

struct PowerUp {
    int stop_code = 0;
    uint32_t nor_faults = 0;
};

/*
 * Powers the chip up from dir (a power cut is armed with cut_after >= 0) and runs body as the
 * main thread, with a "storage" thread ticking the storage every 1 ms as the board's does.
 * The run ends when body returns, at the power cut, or after duration_us.
 */
inline PowerUp power_up(const std::string &dir, const std::function<void(Board &)> &body, int64_t cut_after = -1,
                        bool cut_completes = false, uint64_t duration_us = 0)
{
    PowerUp result;
    std::string error;
    if (!mcu::sim::init(dir, error)) {
        ADD_FAILURE() << error;
        return result;
    }
    if (cut_after >= 0) {
        mcu::sim::set_flash_power_cut(uint32_t(cut_after), cut_completes);
    }
    std::unique_ptr<Board> board(new Board);
    std::function<void()> ticker = [&] {
        for (;;) {
            zk::sleep_us(1000);
            board->storage._timer_tick();
        }
    };
    std::function<void()> main = [&] {
        set_main_thread_to_self();
        zk::thread_create("storage", 16 * 1024, ChibiOS::PRIO_STORAGE, call_function, &ticker);
        body(*board);
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = duration_us;
    result.stop_code = zk::host::run(config, call_function, &main, 32 * 1024, ChibiOS::PRIO_MAIN);
    result.nor_faults = mcu::sim::flash_fault_count();
    mcu::sim::clear_flash_power_cut();
    return result;
}

// Sleeps until everything written has reached flash; false when it does not within 10 s.
inline bool drain(ChibiOS::Storage &storage)
{
    for (int i = 0; i < 10000 && storage.pending(); i++) {
        zk::sleep_us(1000);
    }
    return !storage.pending();
}

} // namespace storage_test
