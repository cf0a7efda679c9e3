#pragma once

// The whole firmware on the simulated board in lock-step kernel time: the vehicle object run
// by the board's run loop, the board's chips on a unit standing still and level, and two
// scripted MAVLink parties:
//   serial 0 (USB, link 0)    a ground station, system 255
//   serial 1 (USART6, link 1) the tracked vehicle, system 1
// and a freshly formatted 64 MB card in the SD slot.
// The script runs in a kernel thread of its own beside the main loop. The vehicle is one
// static object, so a process runs one world.

#include <stdint.h>

#include <functional>
#include <string>

#include "core/math/matrix3.h"
#include "core/math/vector3.h"
#include "sim/chips/led/ToshibaLED.h"
#include "sim/chips/tone/ToneRecorder.h"
#include "sim/chips/sdcard/SDCard.h"
#include "sim/gps/UbloxReceiver.h"
#include "tests/gcs/support/peer.h"
#include "vehicle/Vanemast.h"

class VehicleWorld {
public:
    ScriptedPeer gcs{255, 190};
    ScriptedPeer target{1, 1};
    // On serial 3 (USART1), silent until powered on with a truth.
    zavik::UbloxReceiver gps;
    // The board's RGB LED, an LED driver on I2C bus 0, and what the tone pad played.
    zavik::chips::ToshibaLED &led();
    zavik::chips::ToneRecorder &tones();

    Vanemast &vehicle() { return vanemast; }
    zavik::chips::SDCard &card();

    // Pulse widths (us) on the pan (servo 1) and tilt (servo 2) outputs; 0 while no pulses.
    uint16_t pan_us() const;
    uint16_t tilt_us() const;
    // The same on any servo output, counted from 1 as on the case.
    uint16_t output_us(uint8_t output) const;

    uint64_t now_us() const;
    void sleep_ms(uint32_t ms);
    // Waits, polling every 20 ms, until cond holds; false at the time-out.
    bool wait_for(const std::function<bool()> &cond, uint32_t timeout_ms);

    // A GLOBAL_POSITION_INT from peer: offsets from the unit (which stands at 0 N 0 E, height 0)
    // in metres north, east and up.
    void report_position(ScriptedPeer &peer, float north_m, float east_m, float up_m);
    void send_heartbeat(ScriptedPeer &peer, uint8_t mav_type);
    // The GPS receiver with a 3-D fix at a place.
    void start_gps(double lat_deg, double lon_deg, double alt_m);

    // What the unit's sensors get wrong: both accelerometers read scale * a + offset (m/s/s,
    // board axes), the compass reads soft_iron * B + offset (mGauss).
    struct SensorErrors {
        Vector3f accel_offset;
        Vector3f accel_scale{1.0f, 1.0f, 1.0f};
        Vector3f mag_offset;
        Matrix3f soft_iron{Vector3f(1, 0, 0), Vector3f(0, 1, 0), Vector3f(0, 0, 1)};
    };
    void set_sensor_errors(const SensorErrors &errors);
    // The unit held still at an attitude (degrees, the body's roll, pitch and yaw in the level
    // frame); the chips read gravity and the Earth's field there from now on.
    void hold(float roll_deg, float pitch_deg, float yaw_deg);
    // Turns the unit for ms about the level frame's down axis and its own body x axis at
    // once (degrees per second), so that its field sweeps the sphere; the chips follow every
    // 5 ms with the matching body rates.
    void tumble(uint32_t ms, float yaw_dps, float roll_dps);
    // Turns the unit smoothly from where it is to an attitude (degrees) over ms, the chips
    // reading the matching body rates on the way.
    void turn_to(float roll_deg, float pitch_deg, float yaw_deg, uint32_t ms);
    // The unit's attitude now: roll, pitch and yaw in degrees.
    Vector3f attitude_deg() const;

private:
    // Turns the unit along attitude(t) (body to level frame, t in seconds) for ms.
    void move(const std::function<Matrix3f(float)> &attitude, uint32_t ms);
};

// The card the next world boots with: "sdcard.img" in dir, kept as it is when it exists (size
// included), else made and formatted there. Empty (the default): a fresh 64 MB scratch card.
void use_card_folder(const std::string &dir);

// Boots the firmware, with parameter defaults as "NAME VALUE" lines, and runs script beside its
// main loop; the kernel's stop code (0 when the script finished). Once per process.
int run_vehicle_world(const std::function<void(VehicleWorld &)> &script, const char *defaults = "",
                      uint64_t limit_us = 120000000);

// The same in a child process of its own; failures inside it fail the calling test.
void run_vehicle_world_in_child(const std::function<void(VehicleWorld &)> &script, const char *defaults = "",
                                uint64_t limit_us = 120000000);
