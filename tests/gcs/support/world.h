#pragma once

// A scenario for the link layer: the board in lock-step kernel time with the test vehicle's
// GCS on three MAVLink ports, and a scripted party on each:
//   serial 0 (USB, link 0)    a ground station, system 255
//   serial 1 (USART, link 1)  the tracked vehicle, system 1
//   serial 2 (USART, link 2)  a second ground station, system 200
// Each scenario runs in a child process of its own (the vehicle and the links are static
// objects, as on the board); failures inside it fail the calling test.

#include <functional>

#include "core/param/ZV_Param.h"
#include "tests/gcs/support/peer.h"
#include "tests/gcs/support/test_vehicle.h"

class World {
public:
    ScriptedPeer gcs_peer{255, 190};
    ScriptedPeer vehicle_peer{1, 1};
    ScriptedPeer gcs2_peer{200, 190};

    GCS_Test &gcs() { return vehicle().gcs; }
    GCS_MAVLINK_Test &link(uint8_t i) { return *vehicle().gcs.chan(i); }

    // Runs the firmware's 50 Hz receive and send tasks for ms of kernel time.
    void run_for(uint32_t ms);
    uint64_t now_us() const;
};

struct WorldOptions {
    // Runs before the serial ports and links are set up (parameter values, storage contents).
    std::function<void()> before_setup;
    // Kernel time after which the run is cut off.
    uint64_t limit_us = 120000000;
};

// Runs script on the board in this process (once per process); the kernel's stop code.
int run_world(const std::function<void(World &)> &script, const WorldOptions &options = WorldOptions());

// Runs script in a new process with a fresh board and vehicle; adds a failure when the
// script failed or the process did not finish.
void run_scenario(const std::function<void(World &)> &script, const WorldOptions &options = WorldOptions());

void copy_param_id(char (&id)[16], const char *name);
// The packed PARAM_SET, COMMAND_LONG and other helpers scripts use often.
mavlink_param_set_t param_set(const char *name, float value, uint8_t target_system = 2);
mavlink_command_long_t command_long(uint16_t command, uint8_t target_system, float p1 = 0, float p2 = 0);

// Every scalar parameter name, in listing order.
std::vector<std::string> parameter_names();
