#pragma once

// Feeds the data-access layer the records of one frame, as a replay of a log would, so that
// a test can give the filter exactly the inputs it wants.

#include <string.h>

#include "estimation/dal/ZV_DAL.h"

namespace ekf_test {

class DalFeeder {
public:
    uint16_t loop_rate_hz = 400;
    uint32_t available_memory = 100000;
    // Off: the barometer never reports, so nothing is fused and the filter only predicts.
    bool baro_updates = true;
    float baro_alt = 0.0f;
    uint32_t baro_period_ms = 100;
    // Two IMUs reporting the same increments.
    bool two_imus = false;
    // Vehicle state bits (ZV_DAL::StateMask) and class.
    uint8_t state_bits = 0;
    uint8_t vehicle_class = 0;
    uint32_t time_flying_ms = 0;

    DalFeeder()
    {
        ZV::dal().set_replay(true);
    }

    template <typename R>
    static void feed(uint8_t id, R r)
    {
        ZV::dal().handle_message(id, &r, ZV_DAL_Log::payload_size<R>());
    }

    // One frame: the time of the IMU sample, its increments, and a level barometer at 0 m.
    void frame(uint64_t time_us, const Vector3f &del_ang, const Vector3f &del_vel, float dt)
    {
        using namespace ZV_DAL_Log;
        feed(LOG_RFRH_MSG, log_RFRH{time_us, time_flying_ms, 0});
        log_RFRN rfrn{};
        rfrn.available_memory = available_memory;
        rfrn.EAS2TAS = 1.0f;
        rfrn.state_bitmask = state_bits;
        rfrn.vehicle_class = vehicle_class;
        feed(LOG_RFRN_MSG, rfrn);
        const uint8_t imus = two_imus ? 2 : 1;
        feed(LOG_RISH_MSG, log_RISH{loop_rate_hz, 0, 0, dt, imus, imus, 0});
        for (uint8_t i = 0; i < imus; i++) {
            log_RISI risi{del_vel.x, del_vel.y, del_vel.z, del_ang.x, del_ang.y, del_ang.z, dt, dt,
                          uint8_t(ZV_DAL::USE_ACCEL | ZV_DAL::USE_GYRO | ZV_DAL::DV_VALID | ZV_DAL::DA_VALID), i, 0};
            feed(LOG_RISI_MSG, risi);
        }
        feed(LOG_RBRH_MSG, log_RBRH{0, 1, 0});
        const uint32_t baro_ms = uint32_t(time_us / 1000) / baro_period_ms * baro_period_ms;
        feed(LOG_RBRI_MSG, log_RBRI{baro_updates ? baro_ms : 0U, baro_alt, 1, 0, 0});
    }

    // Compasses measuring the earth's field (milligauss, NED) in the body frame, at 10 Hz;
    // those outside the healthy mask report nothing new. Not usable: none enabled for yaw.
    bool compass_usable = true;
    uint8_t compass_count = 1;
    uint8_t compass_healthy_mask = 0xFF;
    // Calibrated with a scale factor, declination from the world model: the filter may then
    // use the model's field.
    bool compass_calibrated = false;
    // The compass front end learning its offsets in flight.
    bool compass_learning = false;
    void compass(uint64_t time_us, const Matrix3f &body_to_ned, const Vector3f &field_ned_mg, float declination = 0.0f)
    {
        using namespace ZV_DAL_Log;
        const uint8_t healthy = compass_healthy_mask & uint8_t((1U << compass_count) - 1);
        feed(LOG_RMGH_MSG, log_RMGH{declination, uint8_t(compass_usable), compass_count, uint8_t(compass_calibrated),
                                    compass_count, uint8_t(compass_learning), 1, 0, 0});
        const Vector3f f = body_to_ned.mul_transpose(field_ned_mg);
        const uint32_t update_us = uint32_t(time_us / 100000 * 100000);
        for (uint8_t i = 0; i < compass_count; i++) {
            const bool ok = (healthy & (1U << i)) != 0;
            if (ok) {
                compass_update_us_[i] = update_us;
            }
            feed(LOG_RMGI_MSG, log_RMGI{compass_update_us_[i], 0, 0, 0, f.x, f.y, f.z, 1, uint8_t(ok),
                                        uint8_t(compass_calibrated), i, 0});
        }
    }

    // One receiver's report, as the GPS snapshot holds it.
    struct Gps {
        uint8_t status = 3;
        uint8_t sats = 10;
        uint16_t hdop = 90;
        float hacc = 1.0f;   // <= 0: not reported
        float vacc = 1.5f;
        float sacc = 0.3f;
        bool have_vz = true;
        Vector3f velocity;
        int32_t lat = -353632620, lng = 1491652370, alt = 58400;
        // Antenna position in the body frame (m).
        Vector3f antenna;
        // A dual-antenna heading.
        bool have_yaw = false;
        float yaw_deg = 0.0f;
        float yaw_accuracy_deg = 0.0f;
        uint32_t yaw_time_ms = 0;
    };
    void gps(uint32_t message_ms, const Gps &g)
    {
        using namespace ZV_DAL_Log;
        feed(LOG_RGPH_MSG, log_RGPH{1, 0, 0});
        uint8_t flags = ZV_DAL::GPS_LAG_OK;
        flags |= g.have_vz ? ZV_DAL::GPS_HAVE_VZ : 0;
        flags |= g.hacc > 0.0f ? ZV_DAL::GPS_HACC_OK : 0;
        flags |= g.vacc > 0.0f ? ZV_DAL::GPS_VACC_OK : 0;
        flags |= g.sacc > 0.0f ? ZV_DAL::GPS_SACC_OK : 0;
        flags |= g.have_yaw ? ZV_DAL::GPS_YAW_OK : 0;
        feed(LOG_RGPI_MSG, log_RGPI{g.antenna.x, g.antenna.y, g.antenna.z, 0.1f, flags, g.status, g.sats, 0, 0});
        feed(LOG_RGPJ_MSG, log_RGPJ{message_ms, g.velocity.x, g.velocity.y, g.velocity.z, g.sacc, g.yaw_deg,
                                    g.yaw_accuracy_deg, g.yaw_time_ms, g.lat, g.lng, g.alt, g.hacc, g.vacc, g.hdop, 0,
                                    0});
    }

    // Airspeed sensors, each reading the given equivalent airspeed, at 20 Hz.
    struct Airspeed {
        float eas = 0.0f;
        bool healthy = true;
        bool use = true;
    };
    void airspeed(uint64_t time_us, const Airspeed *sensors, uint8_t count, uint8_t primary = 0)
    {
        using namespace ZV_DAL_Log;
        feed(LOG_RASH_MSG, log_RASH{primary, count, 0});
        const uint32_t update_ms = uint32_t(time_us / 50000 * 50);
        for (uint8_t i = 0; i < count; i++) {
            const Airspeed &a = sensors[i];
            feed(LOG_RASI_MSG, log_RASI{a.eas, update_ms, uint8_t(a.healthy), uint8_t(a.use), i, 0});
        }
    }

    // One downward range finder.
    void rangefinder(float range_m, uint8_t status = 4, int16_t ground_clearance_cm = 10)
    {
        using namespace ZV_DAL_Log;
        feed(LOG_RRNH_MSG, log_RRNH{ground_clearance_cm, 4000, 1, 0});
        feed(LOG_RRNI_MSG, log_RRNI{0, 0, 0, uint16_t(range_m * 100.0f + 0.5f), 25, status, 0, 0});
    }

private:
    uint32_t compass_update_us_[ZV_DAL::COMPASS_MAX] = {};
};

} // namespace ekf_test
