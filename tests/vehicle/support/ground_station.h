#pragma once

// What a scripted party of a vehicle world asks the unit, and waits for in its answers.

#include <stdint.h>

#include "tests/vehicle/support/vehicle_world.h"
#include "vehicle/Mode.h"

// The unit's MAVLink system id.
constexpr uint8_t UNIT_SYSID = 2;

// A COMMAND_LONG to the unit.
void send_command(ScriptedPeer &from, uint16_t cmd, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0,
                  float p5 = 0);
// The result of the first COMMAND_ACK for cmd the ground station received at all; -1 when
// none comes within timeout_ms.
int ack_of(VehicleWorld &w, uint16_t cmd, uint32_t timeout_ms = 3000);
// Sends a COMMAND_LONG and returns the result of its COMMAND_ACK (-1 when none comes within
// timeout_ms); from the ground station unless from is given.
int command(VehicleWorld &w, uint16_t cmd, float p1, float p2 = 0, uint32_t timeout_ms = 2000);
int command(VehicleWorld &w, ScriptedPeer &from, uint16_t cmd, float p1, float p2 = 0, uint32_t timeout_ms = 2000);
// A PARAM_SET (as a float) from the ground station.
void set_param(VehicleWorld &w, const char *name, float value);
// A SET_MODE from the ground station.
void set_mode(VehicleWorld &w, Mode::Number mode);
// Whether the unit greeted the ground station within 30 s.
bool booted(VehicleWorld &w);
