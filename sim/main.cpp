// Host program: runs the firmware on the simulated board.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/GPIO.h"
#include "platform/board/RCOutput.h"
#include "platform/board/Scheduler.h"
#include "platform/board/board_options.h"
#include "platform/board/hwdef.h"
#include "platform/board/serial_table.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/can_sim.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/Options.h"
#include "sim/VehicleRunner.h"
#include "sim/chips/sdcard/SDCard.h"
#include "sim/world/HostWorld.h"
#include "sim/world/World.h"
#include "vehicle/Vanemast.h"

namespace {

// The main thread's stack on the target (the kernel scales it for the host).
constexpr size_t MAIN_STACK_BYTES = 7168;

static_assert(zavik::SERIAL_OPTION_PORTS == ChibiOS::NUM_BOARD_SERIAL, "one option per board serial port");

struct FirmwareArgs {
    int argc;
    char *const *argv;
    ZV_HAL::HAL::Callbacks *callbacks;
};

void firmware_main(void *arg)
{
    const FirmwareArgs *fw = static_cast<const FirmwareArgs *>(arg);
    hal.run(fw->argc, fw->argv, fw->callbacks);
}

// A reset starts the program again on the same state folder; only --wipe is not repeated.
[[noreturn]] void restart(int argc, char *const argv[])
{
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--wipe") != 0) {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", args.data());
    perror("zavik: restart after reset failed");
    _exit(1);
}

// The firmware's objects are never destroyed, as on the board: the program ends without
// running their destructors, or those of the world wired to them.
[[noreturn]] void end_program(int code)
{
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

bool wipe_card(const std::string &state_dir, std::string &error)
{
    const std::string image = state_dir + "/" + zavik::chips::SDCard::IMAGE_NAME;
    if (unlink(image.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + image + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    zavik::Options options;
    std::string error;
    if (!zavik::parse_options(argc, argv, options, error)) {
        fprintf(stderr, "zavik: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        zavik::print_help(stdout, "zavik");
        return 0;
    }
    if (options.wipe && !mcu::sim::wipe(options.state_dir, error)) {
        fprintf(stderr, "zavik: --wipe: %s\n", error.c_str());
        return 1;
    }
    if (options.wipe && !wipe_card(options.state_dir, error)) {
        fprintf(stderr, "zavik: --wipe: %s\n", error.c_str());
        return 1;
    }
    if (!mcu::sim::init(options.state_dir, error)) {
        fprintf(stderr, "zavik: --state %s: %s\n", options.state_dir.c_str(), error.c_str());
        return 1;
    }
    if (!options.can_log.empty() && !mcu::sim::can_set_log(options.can_log, error)) {
        fprintf(stderr, "zavik: --can-log: %s\n", error.c_str());
        return 1;
    }
    // The world: the mount, the sensors' inputs, the GPS receiver and the tracked vehicle.
    if (!zavik::world::start_host_world(options, error)) {
        fprintf(stderr, "zavik: %s\n", error.c_str());
        return 1;
    }
    // The chip selects idle high, as the board's pull-ups hold them: a floating select would
    // put every chip of a bus on the line at once.
    for (const ChibiOS::hwdef::SPIDeviceDef &d : ChibiOS::hwdef::spi_devices) {
        mcu::sim::pull_pad(d.cs, true);
    }
    for (int n = 0; n < zavik::SERIAL_OPTION_PORTS; n++) {
        const std::string &url = options.serial_url[n];
        if (!url.empty() && !mcu::sim::bind_serial(ChibiOS::serial_table[n].id, url, error)) {
            fprintf(stderr, "zavik: --serial%d %s: %s\n", n, url.c_str(), error.c_str());
            end_program(2);
        }
    }

    if (!options.lockstep) {
        // Say where to connect: the console and the links are on the serial ports.
        for (int n = 0; n < zavik::SERIAL_OPTION_PORTS; n++) {
            if (!options.serial_url[n].empty()) {
                fprintf(stderr, "zavik: serial %d on %s\n", n, options.serial_url[n].c_str());
            }
        }
    }

    zk::host::Config config;
    config.mode = options.lockstep ? zk::host::Mode::LOCKSTEP : zk::host::Mode::REALTIME;
    config.speedup = options.speedup;
    config.duration_us = uint64_t(options.duration_s * 1e6);

    const int64_t hang_us = options.hang_after_s < 0.0 ? -1 : int64_t(options.hang_after_s * 1e6);
    static zavik::VehicleRunner runner(vanemast, hang_us);
    FirmwareArgs fw = {argc, argv, &runner};
    // The board reads BRD_OPTIONS (the watchdog) through the vehicle's board configuration.
    ChibiOS::set_board_options_source(ZV_BoardConfig::board_options_source);
    // The safety switch and the alternate pin configuration follow BRD_SAFETY_MASK and BRD_ALT_CONFIG.
    static_cast<ChibiOS::RCOutput *>(hal.rcout)->set_safety_handlers(ZV_BoardConfig::safety_mask_source,
                                                                      ZV_BoardConfig::safety_press_source);
    ChibiOS::GPIO::set_alt_config_source(ZV_BoardConfig::alt_config_source);

    const int code = zk::host::run(config, firmware_main, &fw, MAIN_STACK_BYTES, ChibiOS::PRIO_MAIN);
    // A reset ends a run too: the file then holds the tones of the boot that ended.
    if (zavik::world::host_world() != nullptr && !zavik::world::host_world()->finish(error)) {
        fprintf(stderr, "zavik: %s\n", error.c_str());
    }
    if (code == mcu::sim::STOP_RESET) {
        restart(argc, argv);
    }
    end_program(code);
}
