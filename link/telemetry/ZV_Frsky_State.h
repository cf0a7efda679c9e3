#pragma once

#include <stdint.h>

// The unit's state as the FrSky backends show it; the vehicle fills it before each pass.
struct ZV_Frsky_State {
    struct Battery {
        float voltage;
        float current;       // amps; 0 without a current sensor
        bool has_current;
        float consumed_mah;
        int32_t capacity_mah;
        uint8_t remaining_pct; // 0 when unknown
    };

    // attitude, degrees; yaw 0..360
    float roll_deg, pitch_deg, yaw_deg;
    float range_cm;

    // vertical speed, m/s up
    float climb_mps;
    // the estimator's location
    bool have_location;
    int32_t lat_e7, lng_e7;
    float alt_m;            // the location's altitude above sea level
    float alt_above_home_m;
    float ground_speed_mps;
    bool have_airspeed;
    float airspeed_mps;
    // wind: the direction it comes from (0..360) and its speed
    float wind_dir_deg, wind_speed_mps;

    // the receiver's own figures
    uint8_t num_sats, gps_fix;
    float hdop;
    float gps_alt_msl_m;

    bool home_set;
    float home_distance_m, home_bearing_deg; // bearing from the unit to home

    uint8_t num_batteries;
    Battery battery[2];

    uint8_t mav_type;
    uint8_t mode;
    bool initialised;
    bool armed, flying;
    bool battery_failsafe, estimator_bad;
    bool link_failsafe; // ground station or radio
    float throttle_pct;
    float imu_temp_c;
};
