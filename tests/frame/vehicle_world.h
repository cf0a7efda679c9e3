// A small vehicle on the vehicle frame, run by the board's own run loop in lock-step kernel
// time, with a scripted ground station on serial 0 (USB, which is also the console). Each
// scenario runs in a child process of its own: the vehicle is one object per process.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "core/frame/ZV_Vehicle.h"
#include "link/gcs/GCS.h"
#include "tests/frame/frame_support.h"
#include "tests/gcs/support/peer.h"

class GCS_MAVLINK_Frame : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

    uint8_t sysid_my_gcs() const override { return 255; }
    void send_nav_controller_output() const override {}
    void send_pid_tuning() override {}
    uint8_t base_mode() const override { return MAV_MODE_FLAG_CUSTOM_MODE_ENABLED; }
    MAV_STATE vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
    bool set_home_to_current_location(bool lock) override { return false; }
    bool set_home(const Location &loc, bool lock) override { return false; }
    uint32_t telem_delay() const override { return 0; }
};

class GCS_Frame : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    MAV_TYPE frame_type() const override { return MAV_TYPE_ANTENNA_POINTING; }
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < _num_gcs ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < _num_gcs ? _chan[ofs] : nullptr; }
    uint8_t sysid_this_mav() const override { return 2; }
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart) override
    {
        return new GCS_MAVLINK_Frame(params, uart);
    }
};

class FrameVehicle : public ZV_Vehicle {
public:
    bool set_mode(uint8_t new_mode, ModeReason reason) override { return false; }
    uint8_t get_mode() const override { return 0; }
    void get_scheduler_tasks(const ZV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit) override;
    void init_zavik() override;
    void load_parameters() override;

    GCS_Frame gcs;
    // The vehicle's own tasks: one that counts passes, and the link's receive and send.
    frame_test::Probe pass_probe{"pass_probe"};
    // The scenario's part of the start-up, in the main thread.
    std::function<void()> on_init;

private:
    ZV_Scheduler::Task _tasks[3];
};

struct VehicleScenario {
    // The parameter tree breaks a rule (a name of 17 characters).
    bool bad_table = false;
    // Runs at the end of the vehicle's own start-up.
    std::function<void()> on_init;
    // Runs in a thread of its own from the start (actions of the ground station).
    std::function<void(ScriptedPeer &)> script;
    // What the ground station saw, once the run has ended.
    std::function<void(ScriptedPeer &)> check;
    uint64_t duration_us = 10000000;
};

// Runs the scenario in a child process; its failures fail the calling test.
void run_vehicle(const VehicleScenario &scenario);

// One status text as received: the chunks of a long one joined.
struct ReceivedText {
    uint64_t at_us;
    uint8_t severity;
    std::string text;
};
std::vector<ReceivedText> status_texts(const ScriptedPeer &peer);
// Kernel times of the texts that equal text.
std::vector<uint64_t> times_of(const std::vector<ReceivedText> &texts, const std::string &text);

// Sleeps the calling thread until kernel time at_ms.
void sleep_until_ms(uint32_t at_ms);
// A PARAM_REQUEST_READ of name from the ground station.
void request_parameter(ScriptedPeer &peer, const char *name);
// Kernel times of the PARAM_VALUE messages for name.
std::vector<uint64_t> param_value_times(const ScriptedPeer &peer, const char *name);
