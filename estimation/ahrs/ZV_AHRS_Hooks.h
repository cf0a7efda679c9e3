#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"

/*
 * What the AHRS needs from the rest of the vehicle: the logger, the notification flags and
 * the ground-station links. The vehicle installs one implementation; until it does, nothing
 * is logged or queued and the logger never holds back the navigation filter and a
 * configuration error panics.
 */
class ZV_AHRS_Hooks {
public:
    virtual ~ZV_AHRS_Hooks() {}

    // Logger. A whole record, header included (ZV_AHRS_LogRecords.h).
    virtual void write_block(const void *record, uint16_t size) {}
    virtual void write_event(uint8_t event_id) {}
    // The streaming "DCM" record: degrees, yaw 0..360.
    virtual void write_dcm(uint64_t time_us, float roll_deg, float pitch_deg, float yaw_deg) {}
    virtual bool logger_allows_filter_start() const { return true; }
    // Replay records (payload only) and whether the logger takes them now.
    virtual bool replay_logging_started() const { return false; }
    virtual bool write_replay_block(uint8_t msg_id, const void *payload, uint16_t size) { return true; }

    // Notification flags the navigation filter's status drives.
    virtual void notify_gps_fusion(bool on) {}
    virtual void notify_gps_glitching(bool on) {}
    virtual void notify_have_pos_abs(bool on) {}

    // The board's endless configuration-error loop; without a vehicle the system stops.
    [[noreturn]] virtual void config_error(const char *text) { ZV_HAL::panic("%s", text); }

    // Queue HOME_POSITION and GPS_GLOBAL_ORIGIN on every link.
    virtual void send_home_and_origin() {}
};
