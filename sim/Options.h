/*
 * The host program's command line: one table of options (name, argument, help, handler).
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string>

#include "sim/world/WorldConfig.h"

namespace zavik {

constexpr int SERIAL_OPTION_PORTS = 4;

struct Options {
    std::string state_dir = "./zavik-state";
    bool wipe = false;
    bool lockstep = false;
    double speedup = 1.0;
    double duration_s = 0.0;  // 0 runs for ever
    // Empty leaves the port unbound. Serial 0 (the console) not given: TCP 5760 for a
    // ground station in real time, standard I/O in lock-step, where no outside peer keeps up.
    std::string serial_url[SERIAL_OPTION_PORTS] = {"", "", "", ""};
    bool serial0_given = false;
    bool help = false;

    // A main loop that stops (stops patting the watchdog) after this many seconds, except
    // after a watchdog reset; negative never stops.
    double hang_after_s = -1.0;

    // Every frame on the CAN bus, in candump's text format; empty writes none.
    std::string can_log;

    // The simulated world around the board.
    world::WorldConfig world;
};

struct OptionRow {
    const char *name;
    const char *argument;  // null for a flag
    const char *help;
    // False with a one-line error that the caller prefixes with the option's name.
    bool (*handler)(Options &options, const char *argument, std::string &error);
};

extern const OptionRow option_table[];
extern const size_t option_count;

// False with a one-line error naming the option.
bool parse_options(int argc, char *const argv[], Options &options, std::string &error);
void print_help(FILE *out, const char *program);

} // namespace zavik
