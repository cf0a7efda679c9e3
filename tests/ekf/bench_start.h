#pragma once

// A unit at rest (or turning about the vertical) with a compass, a barometer and a GPS fix,
// at 50 Hz, as a start on the bench: tilt from the accelerometers, heading from the compass
// or the receiver, then the GPS once it has passed its checks.

#include <math.h>

#include "core/math/Location.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"

namespace ekf_test {

constexpr float G = 9.80665f;
const Vector3f EARTH_FIELD_MG(200.0f, 30.0f, 400.0f);  // declination about 8.5 deg

class BenchStart {
public:
    VodUVA3 ekf;
    DalFeeder feeder;
    DalFeeder::Gps gps;
    Matrix3f body_to_ned;
    Vector3f earth_field_mg = EARTH_FIELD_MG;
    float declination = atan2f(EARTH_FIELD_MG.y, EARTH_FIELD_MG.x);
    double t = 0.0;
    bool started = false;
    bool compass = true;
    // Off: the receiver falls silent (its last report stays in the snapshot).
    bool gps_on = true;
    // A dual-antenna heading: the true one plus this error.
    bool gps_yaw = false;
    float gps_yaw_error_deg = 0.0f;
    float gps_yaw_accuracy_deg = 1.0f;
    // Turning about the vertical (rad/s); the GPS then reports its antenna's place and speed.
    float yaw_rate = 0.0f;
    // Where the unit's body origin is, and an error of the receiver's position (m, NE).
    int32_t lat = -353632620, lng = 1491652370;
    Vector2f gps_error_ne;
    // Moving at a constant velocity (NED, m/s) from the start; the origin above moves with it.
    Vector3f velocity;
    // Airspeed sensors read |velocity - wind| (no climb).
    Vector2f wind;
    uint8_t airspeed_count = 0;
    DalFeeder::Airspeed airspeeds[2];
    // A downward range finder reading this (m); negative: none fitted.
    float range_m = -1.0f;
    uint8_t range_status = 4;

    explicit BenchStart(float yaw_deg) : roll_(radians(3.0f)), pitch_(radians(-2.0f)), yaw_(radians(yaw_deg))
    {
        feeder.loop_rate_hz = 50;
        body_to_ned.from_euler(roll_, pitch_, yaw_);
    }

    void run_until(double t_end)
    {
        const float dt = 0.02f;
        while (t < t_end - 1e-9) {
            t += dt;
            yaw_ = wrap_PI(yaw_ + yaw_rate * dt);
            body_to_ned.from_euler(roll_, pitch_, yaw_);
            const uint64_t us = uint64_t(llround(t * 1e6));
            const Vector3f f_body = body_to_ned.mul_transpose(Vector3f(0.0f, 0.0f, -G));
            // The rate about earth's vertical, in the body frame.
            const Vector3f rate_body = body_to_ned.mul_transpose(Vector3f(0.0f, 0.0f, yaw_rate));
            feeder.frame(us, rate_body * dt, f_body * dt, dt);
            if (compass) {
                feeder.compass(us, body_to_ned, earth_field_mg, declination);
            }
            Location::offset_latlng(lat, lng, velocity.x * dt, velocity.y * dt);
            if (airspeed_count != 0) {
                for (uint8_t i = 0; i < airspeed_count; i++) {
                    airspeeds[i].eas = (velocity.xy() - wind).length();
                }
                feeder.airspeed(us, airspeeds, airspeed_count);
            }
            if (range_m >= 0.0f) {
                feeder.rangefinder(range_m, range_status);
            }
            const uint32_t gps_ms = uint32_t(llround(floor(t * 5.0) * 200.0));
            const Vector3f antenna_ned = body_to_ned * gps.antenna;
            gps.lat = lat;
            gps.lng = lng;
            Location::offset_latlng(gps.lat, gps.lng, antenna_ned.x + gps_error_ne.x, antenna_ned.y + gps_error_ne.y);
            gps.velocity = velocity + Vector3f(0.0f, 0.0f, yaw_rate) % antenna_ned;
            gps.have_yaw = gps_yaw;
            gps.yaw_deg = wrap_360(degrees(yaw_) + gps_yaw_error_deg);
            gps.yaw_accuracy_deg = gps_yaw_accuracy_deg;
            gps.yaw_time_ms = gps_ms;
            if (gps_on) {
                feeder.gps(gps_ms, gps);
            }
            if (!started) {
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
            }
        }
    }
    VodUVA3_core &core() { return *ekf.core(0); }
    float yaw() const { return yaw_; }
    // Heading error of the filter (deg).
    float yaw_error_deg()
    {
        Vector3f euler;
        ekf.getEulerAngles(euler);
        return degrees(wrap_PI(euler.z - yaw_));
    }
    Location body_origin() const
    {
        Location loc;
        loc.lat = lat;
        loc.lng = lng;
        return loc;
    }

private:
    float roll_, pitch_, yaw_;
};

} // namespace ekf_test
