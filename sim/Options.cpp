/*
 * Turns the command line into an Options structure, driven by a table that also supplies the help
 * text. parse_options looks each word up in the table, fetches an argument if the row names one
 * and calls the row's handler, which checks the text and stores the value. Handlers describe what
 * is wrong and parse_options puts the option's name in front. The default for serial 0 is settled
 * after the loop, since it depends on another option.
 */
#include "sim/Options.h"
#include "sim/DefaultsFile.h"
#include "sim/world/WorldOptions.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace zavik {

namespace {

// The whole text has to be a finite number of zero or more: "2.5" passes, "2.5s" fails on the
// leftover letter, an empty text on end == text, "1e999" on errno, and "nan" on isfinite, as
// strtod accepts that one. On failure out keeps its value, so the option's default survives.
bool parse_seconds(const char *text, double &out, std::string &error)
{
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (end == text || *end != 0 || errno != 0 || !isfinite(v) || v < 0.0) {
        error = std::string("not a number of seconds: '") + text + "'";
        return false;
    }
    out = v;
    return true;
}

bool set_state(Options &o, const char *arg, std::string &error)
{
    if (*arg == 0) {
        error = "needs a folder";
        return false;
    }
    o.state_dir = arg;
    return true;
}

bool set_wipe(Options &o, const char *, std::string &)
{
    o.wipe = true;
    return true;
}

bool set_lockstep(Options &o, const char *, std::string &)
{
    o.lockstep = true;
    return true;
}

bool set_speedup(Options &o, const char *arg, std::string &error)
{
    double v;
    // A failed parse ends the test before v is read. Zero, fine as a time, is refused here, and
    // this message replaces the one about seconds.
    if (!parse_seconds(arg, v, error) || v <= 0.0) {
        error = std::string("not a positive factor: '") + arg + "'";
        return false;
    }
    o.speedup = v;
    return true;
}

bool set_duration(Options &o, const char *arg, std::string &error)
{
    // Zero is accepted and means the same as leaving the option out: run for ever.
    return parse_seconds(arg, o.duration_s, error);
}

// The handler signature has no room for a port number, so each port gets its own instance of the
// template. N has to stay below SERIAL_OPTION_PORTS, the size of serial_url.
template <int N>
bool set_serial(Options &o, const char *arg, std::string &error)
{
    if (*arg == 0) {
        error = "needs a URL";
        return false;
    }
    o.serial_url[N] = arg;
    // Port 0 has a default to fill in later, so the fact that it was given is recorded apart from
    // its text.
    if (N == 0) {
        o.serial0_given = true;
    }
    return true;
}

bool set_help(Options &o, const char *, std::string &)
{
    // Just noted: parsing goes on, so a bad option after --help still makes parse_options fail.
    o.help = true;
    return true;
}

bool set_can_log(Options &o, const char *arg, std::string &error)
{
    if (*arg == 0) {
        error = "needs a file name";
        return false;
    }
    o.can_log = arg;
    return true;
}

bool set_hang(Options &o, const char *arg, std::string &error)
{
    // A negative number is refused, so "never" comes from leaving the option out.
    return parse_seconds(arg, o.hang_after_s, error);
}

} // namespace

// A new option needs just a row here and its handler. Rows print in this order in the help; a null
// argument makes a flag, and on a duplicate name the first row would win.
const OptionRow option_table[] = {
    {"--state", "DIR", "folder of the flash, card and backup-register images (default ./zavik-state)", set_state},
    {"--wipe", nullptr, "erase the state folder's images before starting", set_wipe},
    {"--lockstep", nullptr, "run in lock-step kernel time (default: real time)", set_lockstep},
    {"--speedup", "N", "real time scaled by N", set_speedup},
    {"--duration", "S", "stop after S seconds of kernel time, with exit status 0", set_duration},
    {"--serial0", "URL", "bind serial 0 (USB): none, stdio, tcp:PORT, tcp:HOST:PORT, udp:PORT, udp:HOST:PORT "
                         "(default tcp:5760, stdio with --lockstep)", set_serial<0>},
    {"--serial1", "URL", "bind serial 1", set_serial<1>},
    {"--serial2", "URL", "bind serial 2", set_serial<2>},
    {"--serial3", "URL", "bind serial 3", set_serial<3>},
    {"--hang", "S", "the main loop stops after S seconds (not after a watchdog reset)", set_hang},
    {"--can-log", "FILE", "append every CAN frame to FILE in candump's log format", set_can_log},
    {"--defaults", "FILE", "parameter defaults, one \"NAME VALUE\" per line", set_defaults_file},
    {"--home", "LAT,LON,ALT[,HEADING]", "the unit's place and the heading of its base (default "
                                        "-35.363261,149.165230,584,0)", world::set_home_option},
    {"--vehicle", "PATTERN", "the tracked vehicle: circle:R,ALT,SPEED, line:LENGTH,ALT,SPEED[,BEARING[,OFFSET]], "
                             "still:N,E,ALT or none (default circle:300,100,20)", world::set_vehicle_option},
    {"--vehicle-serial", "N", "the tracked vehicle's serial port (default 2)", world::set_vehicle_serial_option},
    {"--mount", "KEY=VALUE,...", "pan=position|continuous, pan_slew=, tilt_slew= (deg/s), pan_response=, "
                                 "tilt_response= (s), pwm=MIN:MAX (us), "
                                 "pan_range=, tilt_range=MIN:MAX (deg), pan_output=, tilt_output=N",
     world::set_mount_option},
    {"--truth", "FILE", "one JSON line of the pointing truth every 100 ms of kernel time", world::set_truth_option},
    {"--tone-wav", "FILE", "what the tone pad played, as a WAV file written when the run (or the boot) ends",
     world::set_tone_wav_option},
    {"--status", "S", "seconds between world status lines (default 5 in real time, none in lock-step)",
     world::set_status_option},
    {"--safety-press", "S", "press the safety button S s after power-on (default 3; negative: never)", world::set_safety_press_option},
    {"--rc", "PROTOCOL[@N]", "an RC receiver: ppm, sbus, crsf, ibus, sumd, srxl, st24, dsm, ghst, fport, fport2 "
                             "or srxl2, on the RC input pin or on serial N (set SERIALn_PROTOCOL 23)",
     world::set_rc_option},
    {"--rc-channels", "US,US,...", "the receiver's channels 1.. in microseconds (default 1500, throttle 1000)",
     world::set_rc_channels_option},
    {"--sport", "N", "a FrSky receiver polling the unit's SPort sensors on serial N (set SERIALn_PROTOCOL 4 or 10)",
     world::set_sport_option},
    {"--frsky-hub", "N", "a FrSky D receiver listening to the unit's hub values on serial N (set SERIALn_PROTOCOL 3)",
     world::set_frsky_hub_option},
    {"--seed", "N", "seed of the simulated sensors' noise", world::set_seed_option},
    {"--battery", "KEY=VALUE,...", "the battery: mah=, cells=, charge= (%), load= (A), smart (on the I2C bus), "
                                   "or none (default mah=5000,cells=4,charge=100,load=2 on the analog inputs)",
     world::set_battery_option},
    {"--help", nullptr, "show this text", set_help},
};
// Computed here because the header declares the table without a size, so other users cannot take
// its sizeof.
const size_t option_count = sizeof(option_table) / sizeof(option_table[0]);

// Handlers write to options as the words are read, so on failure the earlier options have already
// been stored. A repeated option runs its handler again: "--duration 5 --duration 8" leaves 8.
bool parse_options(int argc, char *const argv[], Options &options, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        const OptionRow *row = nullptr;
        for (size_t k = 0; k < option_count; k++) {
            if (strcmp(word, option_table[k].name) == 0) {
                row = &option_table[k];
                break;
            }
        }
        if (row == nullptr) {
            error = std::string("unknown option '") + word + "'";
            return false;
        }
        // A flag's handler gets an empty string, not null.
        const char *arg = "";
        if (row->argument != nullptr) {
            if (i + 1 >= argc) {
                error = std::string(row->name) + ": missing " + row->argument;
                return false;
            }
            // The next word is taken whatever it looks like, which lets --safety-press accept a
            // negative number. Advancing i keeps the loop from reading it as an option.
            arg = argv[++i];
        }
        std::string why;
        if (!row->handler(options, arg, why)) {
            error = std::string(row->name) + ": " + why;
            return false;
        }
    }
    // Waits until all words are read, so --lockstep counts wherever it stands. "--serial0 none
    // --lockstep" keeps none.
    if (!options.serial0_given) {
        options.serial_url[0] = options.lockstep ? "stdio" : "tcp:5760";
    }
    return true;
}

void print_help(FILE *out, const char *program)
{
    fprintf(out, "usage: %s [options]\nRuns the firmware on the simulated board.\n\n", program);
    for (size_t k = 0; k < option_count; k++) {
        const OptionRow &o = option_table[k];
        // Name and argument together are cut at 39 characters. Those under 18 are padded to line
        // up the help column; a longer one, such as the 28 of --home, pushes its help text to the
        // right.
        char left[40];
        snprintf(left, sizeof(left), "%s%s%s", o.name, o.argument ? " " : "", o.argument ? o.argument : "");
        fprintf(out, "  %-18s %s\n", left, o.help);
    }
}

} // namespace zavik
