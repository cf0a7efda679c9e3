/*
 * The world's options of the host program (handlers for the one option table):
 *   --home LAT,LON,ALT[,HEADING]   the unit's place (degrees, metres above sea level) and
 *                                  the heading its base faces (degrees from true north)
 *   --vehicle PATTERN|none         the tracked vehicle's flight (see VehiclePattern.h)
 *   --vehicle-serial N             its serial port (default 2)
 *   --mount KEY=VALUE,...          pan=position|continuous, pan_slew=DEG_S, tilt_slew=DEG_S,
 *                                  pan_response=S, tilt_response=S (servo time constants),
 *                                  pwm=MIN:MAX (both axes, us), pan_range=MIN:MAX,
 *                                  tilt_range=MIN:MAX (degrees), pan_output=N, tilt_output=N
 *   --truth FILE                   the truth trace
 *   --status S                     seconds between status lines (0: none)
 *   --safety-press S               the safety button is pressed S seconds after power-on
 *                                  (negative: never)
 *   --rc PROTOCOL[@SERIAL]         an RC receiver (ppm, sbus, crsf, ibus, sumd, srxl, st24, dsm,
 *                                  ghst, fport, fport2, srxl2) on the RC input pin, or on a
 *                                  serial port (which the unit must have set for RC input)
 *   --rc-channels US,US,...        the receiver's channels 1.. in microseconds
 *   --seed N                       seed of the sensors' noise
 *   --battery KEY=VALUE,...|none   the unit's battery: mah=, cells=, charge= (% at power-on),
 *                                  load= (A); smart puts it on the I2C bus as a smart battery
 *                                  in place of the analog inputs
 */
#pragma once

#include <string>

#include "sim/Options.h"
#include "sim/world/WorldConfig.h"

namespace zavik {
namespace world {

bool parse_home(const std::string &text, WorldConfig &config, std::string &error);
bool parse_mount(const std::string &text, MountSettings &mount, std::string &error);
bool parse_battery(const std::string &text, WorldConfig &config, std::string &error);

bool set_home_option(Options &options, const char *arg, std::string &error);
bool set_vehicle_option(Options &options, const char *arg, std::string &error);
bool set_vehicle_serial_option(Options &options, const char *arg, std::string &error);
bool set_mount_option(Options &options, const char *arg, std::string &error);
bool set_truth_option(Options &options, const char *arg, std::string &error);
bool set_tone_wav_option(Options &options, const char *arg, std::string &error);
bool set_status_option(Options &options, const char *arg, std::string &error);
bool set_safety_press_option(Options &options, const char *arg, std::string &error);
bool set_seed_option(Options &options, const char *arg, std::string &error);
bool set_battery_option(Options &options, const char *arg, std::string &error);
bool set_rc_option(Options &options, const char *arg, std::string &error);
bool set_rc_channels_option(Options &options, const char *arg, std::string &error);
bool set_sport_option(Options &options, const char *arg, std::string &error);
bool set_frsky_hub_option(Options &options, const char *arg, std::string &error);

} // namespace world
} // namespace zavik
