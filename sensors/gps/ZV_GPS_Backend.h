#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/JitterCorrection.h"
#include "lib/mavlink/mavlink_types.h"
#include "sensors/gps/ZV_GPS.h"

/*
 * What every receiver driver shares: the interface the front end calls, and the bookkeeping of
 * the receiver's time of week that turns its message times into jitter-corrected local times.
 */
class ZV_GPS_Backend {
public:
    ZV_GPS_Backend(ZV_GPS &gps, ZV_GPS::GPS_State &state, ZV_HAL::UARTDriver *port);
    virtual ~ZV_GPS_Backend() {}
    ZV_GPS_Backend(const ZV_GPS_Backend &) = delete;
    ZV_GPS_Backend &operator=(const ZV_GPS_Backend &) = delete;

    // True when a new fix was decoded.
    virtual bool read() = 0;
    virtual ZV_GPS::GPS_FixStatus highest_supported_status() { return ZV_GPS::GPS_OK_FIX_3D; }
    virtual bool is_configured() { return true; }
    // Correction data for the receiver; dropped when the port has no room for all of it.
    virtual void inject_data(const uint8_t *data, uint16_t len);
    virtual bool supports_mavlink_gps_rtk_message() const { return false; }
    virtual void send_mavlink_gps_rtk(mavlink_channel_t chan);
    virtual void handle_msg(const mavlink_message_t &msg) {}
    virtual void broadcast_configuration_failure_reason() const {}
    virtual bool get_lag(float &lag_sec) const
    {
        lag_sec = 0.2f;
        return true;
    }
    virtual bool is_healthy() const { return true; }
    virtual bool logging_healthy() const { return true; }
    virtual const char *name() const = 0;
    // The detection text; drivers add their own after it.
    virtual void Write_ZV_Logger_Log_Startup_messages() const;
    virtual bool prepare_for_arming() { return true; }
    // A complete correction frame for the other receiver (moving-baseline base).
    virtual bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) { return false; }
    virtual void clear_RTCMV3() {}
    virtual bool get_error_codes(uint32_t &error_codes) const { return false; }
    virtual void set_pps_desired_freq(uint8_t freq) {}

    // The receiver's time of week of the last message, advanced with local time.
    uint32_t get_last_itow_ms() const;
    // "GPS n: detected as ..." to the ground stations.
    void broadcast_gps_type() const;
    void _detection_message(char *buffer, uint8_t buflen) const;

protected:
    // A message with this time of week arrived; its frame was message_length bytes long.
    void check_new_itow(uint32_t itow, uint32_t message_length);
    static void velocity_to_speed_course(ZV_GPS::GPS_State &st);
    void set_alt_amsl_cm(ZV_GPS::GPS_State &st, int32_t alt_amsl_cm) const;
    // Yaw from the rover's report of the base antenna; false when it does not fit the mount.
    bool calculate_moving_base_yaw(ZV_GPS::GPS_State &st, float reported_heading_deg, float reported_distance,
                                   float reported_D);

    ZV_HAL::UARTDriver *port;
    ZV_GPS &gps;
    ZV_GPS::GPS_State &state;

    // Set by a port that can time-stamp a pulse-per-second edge.
    uint64_t _last_pps_time_us = 0;
    // The receiver's message times onto local time.
    JitterCorrection _jitter_correction;

private:
    static constexpr uint16_t MIN_MEASURED_INTERVAL_MS = 50;

    uint32_t _last_itow_ms = 0;
    bool _have_itow = false;
    uint64_t _pseudo_itow = 0;
    uint32_t _pseudo_itow_delta_ms = 0;
    uint32_t _last_ms = 0;
    uint32_t _rate_ms = 0;
    uint32_t _last_rate_ms = 0;
    uint16_t _rate_counter = 0;
};
