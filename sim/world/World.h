/*
 * The simulated world around the board: the unit at its place, the mount driven by the
 * board's servo outputs, the chips on the board's buses fed from the head's attitude (gravity,
 * the head's rates and the Earth's, the Earth's field, the air's pressure and temperature),
 * the GPS receiver on its port, the tracked vehicle on its port, the battery behind the
 * analog inputs, an RC receiver and FrSky receivers when asked for, and the truth.
 *
 * The world steps as kernel events: the mount and the sensors' inputs every millisecond, the
 * truth every 100 ms, the status line every few seconds. Scripted devices of a test are world
 * components too: attached to a port, or run at a kernel time.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "core/math/vector3.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "sim/chips/baro/BMP280.h"
#include "sim/chips/baro/LPS22H.h"
#include "sim/chips/battery/SmartBattery.h"
#include "sim/chips/compass/LIS3MDL.h"
#include "sim/chips/imu/BMI270.h"
#include "sim/chips/sdcard/SDCard.h"
#include "sim/chips/imu/ICM42688.h"
#include "sim/chips/led/ToshibaLED.h"
#include "sim/chips/tone/ToneRecorder.h"
#include "sim/gps/UbloxReceiver.h"
#include "sim/world/Battery.h"
#include "sim/rc/GhstReceiver.h"
#include "sim/rc/RCReceiver.h"
#include "sim/telemetry/HubListener.h"
#include "sim/telemetry/SPortReceiver.h"
#include "sim/world/Mount.h"
#include "sim/world/TrackedVehicle.h"
#include "sim/world/Truth.h"
#include "sim/world/WorldConfig.h"

namespace zavik {

namespace world {

class World {
public:
    static constexpr uint32_t STEP_US = 1000;
    static constexpr uint32_t TRUTH_US = 100000;

    explicit World(const WorldConfig &config);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Wires everything to the chip and starts the world's events. Call after mcu::sim::init
    // and before the kernel run. False with a one-line error (the truth file cannot be opened).
    bool start(std::string &error);
    // After the kernel run: writes what the run leaves behind (the tone WAV). False with a
    // one-line error.
    bool finish(std::string &error);

    // A scripted device on a serial port, in place of any host binding.
    void attach(uint8_t serial, mcu::sim::SerialDevice &device);
    // Runs fn in interrupt context at a kernel time.
    void at(double t_s, std::function<void()> fn);
    // Holds the safety button down from t_s for hold_s (the board toggles safety after 1 s).
    void press_safety_button(double t_s, double hold_s = 1.5);

    // Every truth sample is kept in memory (for tests); otherwise only the latest.
    void keep_truth_history(bool keep) { _keep_history = keep; }
    const std::vector<TruthSample> &truth_history() const { return _history; }
    const TruthSample &truth() const { return _truth; }
    // The truth now, computed on demand.
    TruthSample truth_now() const;

    const WorldConfig &config() const { return _config; }
    const Mount &mount() const { return _mount; }
    Mount &mount() { return _mount; }
    TrackedVehicle *vehicle() { return _vehicle ? &*_vehicle : nullptr; }
    UbloxReceiver *gps() { return _gps ? &*_gps : nullptr; }
    Battery *battery() { return _battery ? &*_battery : nullptr; }
    chips::SmartBattery *smart_battery() { return _smart_battery ? &*_smart_battery : nullptr; }
    RCReceiver *rc_receiver() { return _rc; }
    // The same receiver when it speaks GHST, which decodes the unit's telemetry frames.
    GhstReceiver *ghst_receiver() { return _ghst ? &*_ghst : nullptr; }
    SPortReceiver *sport_receiver() { return _sport ? &*_sport : nullptr; }
    HubListener *hub_listener() { return _hub ? &*_hub : nullptr; }
    chips::LIS3MDL *compass_chip() { return _lis3mdl ? &*_lis3mdl : nullptr; }
    chips::BMP280 *baro_chip() { return _bmp280 ? &*_bmp280 : nullptr; }
    // Pulse width on a servo output (1-based), 0 without pulses.
    static double pulse_us(uint8_t output);
    // The mount's servos take their pulses from fn (output 1-based) in place of the board's
    // outputs: servos on a bus.
    void set_servo_source(std::function<double(uint8_t output)> fn) { _servo_source = std::move(fn); }
    uint64_t steps() const { return _steps; }
    // The chips' inputs as last set: the two IMUs (null without sensors) and the compass's
    // field in the head's axes.
    chips::ImuChipModel *imu(uint8_t index);
    Vector3f compass_field() const;
    // The unit's RGB LED (null without sensors) and what its tone pad played.
    const chips::ToshibaLED *led() const { return _led ? &*_led : nullptr; }
    const chips::ToneRecorder &tones() const { return _tones; }

    // The status line as printed.
    std::string status_line() const;

private:
    struct Script {
        World *world;
        std::function<void()> fn;
        zk::host::Event event;
    };

    static void step_event(void *arg);
    static void truth_event(void *arg);
    static void status_event(void *arg);
    static void script_event(void *arg);
    static void power_on_event(void *arg);
    void step();
    void feed_sensors();
    void start_rc_receiver();
    void start_sport_receiver();
    // What the radio receivers heard back from the unit, for the status line.
    std::string telemetry_status() const;

    WorldConfig _config;
    Mount _mount;
    std::function<double(uint8_t)> _servo_source;
    Vec3 _field_ned;
    Vec3 _earth_rate_ned;

    // In the world's own storage: whatever the firmware's heaps hold is the unit's memory.
    std::optional<chips::BMI270> _bmi270;
    std::optional<chips::ICM42688> _icm42688;
    std::optional<chips::LIS3MDL> _lis3mdl;
    std::optional<chips::BMP280> _bmp280;
    std::optional<chips::LPS22H> _lps22h;
    std::optional<chips::ToshibaLED> _led;
    chips::ToneRecorder _tones;
    std::optional<chips::SDCard> _card;
    std::optional<UbloxReceiver> _gps;
    std::optional<TrackedVehicle> _vehicle;
    std::optional<Battery> _battery;
    std::optional<chips::SmartBattery> _smart_battery;
    // The RC receiver is one of the two, GHST's model reading the telemetry frames too.
    std::optional<RCReceiver> _plain_rc;
    std::optional<GhstReceiver> _ghst;
    RCReceiver *_rc = nullptr;
    std::optional<SPortReceiver> _sport;
    std::optional<HubListener> _hub;

    zk::host::Event _step;
    zk::host::Event _truth_tick;
    zk::host::Event _status_tick;
    zk::host::Event _power_on;
    uint64_t _last_step_us = 0;
    uint64_t _steps = 0;
    std::list<Script> _scripts;

    FILE *_truth_file = nullptr;
    TruthSample _truth;
    std::vector<TruthSample> _history;
    bool _keep_history = false;
};

} // namespace world
} // namespace zavik
