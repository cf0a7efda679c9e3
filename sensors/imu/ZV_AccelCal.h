#pragma once

#include <stdint.h>

#include "lib/mavlink/generated/mavlink_enums.h"
#include "sensors/imu/AccelCalibrator.h"

// What a calibration needs from the ground-station link that started it.
class ZV_AccelCal_Link {
public:
    virtual ~ZV_AccelCal_Link() {}
    virtual void send_text(MAV_SEVERITY severity, const char *text) = 0;
    // The position command (42429) with param1 = position.
    virtual void send_vehicle_position(uint32_t position) = 0;
};

// A sensor front end whose accelerometers take part in the calibration.
class ZV_AccelCal_Client {
public:
    virtual bool _acal_get_saving() { return false; }
    virtual bool _acal_get_ready_to_sample() { return true; }
    virtual bool _acal_get_fail() { return false; }
    virtual AccelCalibrator *_acal_get_calibrator(uint8_t instance) = 0;
    virtual void _acal_save_calibrations() = 0;
    virtual void _acal_event_success() {}
    virtual void _acal_event_cancellation() {}
    virtual void _acal_event_failure() {}

protected:
    ~ZV_AccelCal_Client() {}
};

/*
 * The six-position calibration over every client's accelerometers: asks the ground station
 * for each orientation, collects on confirmation and has the clients save at the end.
 */
class ZV_AccelCal {
public:
    static constexpr uint8_t MAX_CLIENTS = 4;
    // Position values the ground station reads as the final result.
    static constexpr uint32_t POSITION_SUCCESS = 16777215U;
    static constexpr uint32_t POSITION_FAILED = 16777216U;

    static void register_client(ZV_AccelCal_Client *client);
    static void unregister_client(ZV_AccelCal_Client *client);
    // Only for tests that build several front ends in one process.
    static void unregister_all_clients();

    void start(ZV_AccelCal_Link *link);
    void update();
    void cancel();
    bool running() const;
    accel_cal_status_t get_status() const { return _status; }
    uint8_t get_step() const { return _step; }
    accel_cal_status_t last_result() const { return _last_result; }

    // Confirmations count only from the link that started the calibration.
    void handle_command_ack(uint16_t command, uint8_t result, const ZV_AccelCal_Link *from);
    bool gcs_vehicle_position(float position, const ZV_AccelCal_Link *from);

private:
    void update_status();
    void collect_sample();
    void success();
    void fail();
    void clear();
    void end(const char *text, void (ZV_AccelCal_Client::*event)(), accel_cal_status_t result);
    bool check_for_timeout();
    uint8_t get_num_active_calibrators() const;
    AccelCalibrator *get_calibrator(uint8_t index) const;
    bool client_active(uint8_t client_num) const;
    void send_text(const char *fmt, ...) const;
    static const char *position_text(uint8_t step);

    ZV_AccelCal_Link *_link = nullptr;
    bool _use_gcs_snoop = true;
    bool _waiting_for_mavlink_ack = false;
    uint32_t _last_position_request_ms = 0;
    uint8_t _step = 0;
    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    accel_cal_status_t _last_result = ACCEL_CAL_NOT_STARTED;
    bool _started = false;
    bool _saving = false;
    uint8_t _num_active_calibrators = 0;

    static ZV_AccelCal_Client *_clients[MAX_CLIENTS];
    static uint8_t _num_clients;
    static bool _start_collect_sample;
};
