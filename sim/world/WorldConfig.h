/*
 * What the world is made of, as the host program's options set it: the unit's place and the
 * heading of its base, the mount, the tracked vehicle and its port, the battery, the truth
 * trace and the status line.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "sim/world/Battery.h"
#include "sim/world/Earth.h"
#include "sim/world/Mount.h"
#include "sim/world/VehiclePattern.h"

namespace zavik {
namespace world {

struct WorldConfig {
    // A field on the edge of a city in south-eastern Australia.
    Geo home{-35.363261, 149.165230, 584.0};
    double heading_deg = 0;
    MountSettings mount;

    bool vehicle = true;  // false: no simulated vehicle (an outside source may use the port)
    VehiclePattern pattern;
    uint8_t vehicle_serial = 2;

    // The unit's GPS receiver and its port; the chips on the board's buses.
    bool gps = true;
    uint8_t gps_serial = 3;
    bool sensors = true;
    // false: the board's barometer places are empty (the unit's barometer sits on a bus).
    bool baro_chips = true;
    // The battery behind the board's analog inputs.
    bool battery = true;
    BatterySettings battery_pack;
    // A smart battery on an I2C bus (the generic type's default bus); none by default.
    bool smart_battery = false;
    BatterySettings smart_battery_pack;
    uint8_t smart_battery_bus = 1;
    // The card in the SD slot: its image "sdcard.img" in this folder (empty: a scratch file
    // that goes with the world), made and formatted with card_bytes when missing.
    bool card = true;
    std::string card_dir;
    uint64_t card_bytes = 4ull * 1024 * 1024 * 1024;

    // One JSON line every 100 ms of kernel time; empty: none.
    std::string truth_file;
    // What the tone pad played, as a WAV file written when the run ends; empty: none.
    std::string tone_wav_file;
    // Seconds between status lines on standard output; < 0: every 5 s in real time and none
    // in lock-step; 0: none.
    double status_interval_s = -1;

    // Seconds after power-on at which the operator presses the safety button (< 0: never);
    // unless set, 3 s.
    double safety_press_s = -1;
    bool safety_press_set = false;

    // An RC receiver (none unless asked for): its protocol (RCReceiver::Protocol), the serial
    // port it is wired to (-1: the board's RC input pin) and the channels it starts with
    // (us; 0 keeps the receiver's own centre).
    bool rc = false;
    uint8_t rc_protocol = 0;
    int8_t rc_serial = -1;
    uint16_t rc_channels[16] = {};
    // A FrSky receiver polling the unit's SPort sensor ids on this serial port (-1: none).
    int8_t sport_serial = -1;
    // A FrSky D receiver listening to the unit's hub values on this serial port (-1: none).
    int8_t hub_serial = -1;

    uint32_t seed = 1;
    double temperature_offset_c = 0;
};

} // namespace world
} // namespace zavik
