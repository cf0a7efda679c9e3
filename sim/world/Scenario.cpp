/*
 * Brings up the simulated chip and runs the firmware against the world for a set time, in one
 * process. The constructor installs parameter defaults, powers the chip and builds the world;
 * `run` then starts the world and hands `firmware_main` to the kernel. A failure in any of these
 * steps leaves its text in `_error`, which keeps the kernel from being started.
 */
#include "sim/world/Scenario.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/Scheduler.h"
#include "platform/board/serial_table.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/DefaultsFile.h"

namespace zavik {
namespace world {

namespace {

// The main thread's stack on the target, as the host program gives it.
constexpr size_t MAIN_STACK_BYTES = 7168;

// Carries the callbacks through the kernel's single `void *` argument. It lives on the stack of
// `run`, which stays in place while the kernel runs.
struct FirmwareStart {
    ZV_HAL::HAL::Callbacks *callbacks;
};

void firmware_main(void *arg)
{
    static char name[] = "zavik";
    static char *argv[] = {name, nullptr};
    hal.run(1, argv, static_cast<FirmwareStart *>(arg)->callbacks);
}

double host_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Through a file, as the host program takes them.
std::string install_defaults(const std::string &text)
{
    // A writable array, because mkstemp replaces the X's in place with the name it picked.
    char path[] = "/tmp/zavik-defaults-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return "defaults: cannot make a file";
    }
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    std::string error;
    Options unused;
    const bool ok = written && set_defaults_file(unused, path, error);
    // Removed whether or not the defaults were accepted, so repeated scenarios leave no files
    // behind.
    unlink(path);
    return ok ? "" : "defaults: " + (written ? error : std::string("cannot write"));
}

// The chip must be powered before the world wires itself to it.
std::string power_up(const ScenarioSettings &s)
{
    std::string error;
    if (!s.defaults.empty()) {
        const std::string why = install_defaults(s.defaults);
        if (!why.empty()) {
            return why;
        }
    }
    if (!mcu::sim::init(s.state_dir, error)) {
        return "chip: " + error;
    }
    if (s.console_to_stdout && !mcu::sim::bind_serial(ChibiOS::serial_table[0].id, "stdio", error)) {
        return "console: " + error;
    }
    return "";
}

} // namespace

// Members are initialised in the order the class declares them, so `_error` must stay declared
// before `_world`: its initialiser is what powers the chip. The world is built even when that
// failed.
Scenario::Scenario(const ScenarioSettings &settings)
    : _settings(settings), _error(power_up(settings)), _world(settings.world)
{
    _world.keep_truth_history(true);
}

int Scenario::run(ZV_HAL::HAL::Callbacks &firmware)
{
    // The world is not started on a chip that failed to power up.
    if (!ready() || !_world.start(_error)) {
        return -1;
    }
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = uint64_t(_settings.duration_s * 1e6);
    FirmwareStart start{&firmware};
    const double t0 = host_seconds();
    const int code = zk::host::run(config, firmware_main, &start, MAIN_STACK_BYTES, ChibiOS::PRIO_MAIN);
    const double elapsed = host_seconds() - t0;
    // Sixty kernel seconds run in two host seconds give a speed of 30.
    _speed = elapsed > 0 ? double(zk::now_us64()) * 1e-6 / elapsed : 0;
    return code;
}

} // namespace world
} // namespace zavik
