#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "estimation/dal/ZV_DAL_Airspeed.h"
#include "estimation/dal/ZV_DAL_RangeFinder.h"
#include "estimation/dal/ZV_DAL_Records.h"

class ZV_AHRS_Sensors;
class ZV_AHRS_Hooks;

/*
 * The data-access layer: the navigation filter's only view of the vehicle and its sensors.
 * Once per IMU sample (a frame) it takes a snapshot of everything the filter may read and
 * logs each snapshot record that changed, so that a log holds everything the filter saw and
 * a replay of it gives the same outputs. The filter's clock is the frame's, never the live
 * one.
 *
 * In replay the snapshots are loaded from the records (handle_message) instead of the
 * sensors, and nothing is logged.
 */
class ZV_DAL {
public:
    enum class FrameType : uint8_t {
        InitialiseFilterEKF3 = 1U << 2,
        UpdateFilterEKF3 = 1U << 3,
        LogWriteEKF3 = 1U << 5,
    };
    enum class Event : uint8_t {
        resetGyroBias = 0,
        resetHeightDatum = 1,
        requestYawReset = 11,
        checkLaneSwitch = 12,
        setSourceSet0 = 13,
        setSourceSet1 = 14,
        setSourceSet2 = 15,
    };
    enum class EKFType : uint8_t { EKF3 = 1 };

    // Bits of the vehicle state flags.
    enum StateMask : uint8_t {
        ARMED = 1U << 0,
        FLY_FORWARD = 1U << 2,
        AIRSPEED_IN_USE = 1U << 3,
        OPT_FLOW_ENABLED = 1U << 4,
        WHEEL_ENCODER_ENABLED = 1U << 5,
        TAKEOFF_EXPECTED = 1U << 6,
        TOUCHDOWN_EXPECTED = 1U << 7,
    };

    static constexpr uint8_t INS_MAX = 2;
    static constexpr uint8_t BARO_MAX = 2;
    static constexpr uint8_t GPS_MAX = 3;
    static constexpr uint8_t COMPASS_MAX = 3;

    // RISI flags.
    enum : uint8_t { USE_ACCEL = 1U << 0, USE_GYRO = 1U << 1, DV_VALID = 1U << 2, DA_VALID = 1U << 3 };
    // RGPI flags.
    enum : uint8_t {
        GPS_HAVE_VZ = 1U << 0, GPS_HACC_OK = 1U << 1, GPS_VACC_OK = 1U << 2, GPS_LAG_OK = 1U << 3,
        GPS_SACC_OK = 1U << 4, GPS_YAW_OK = 1U << 5,
    };

    // Where a live frame reads from; a bench or test may install its own. Null restores the
    // AHRS's sensors and hooks (or none).
    void set_sources(ZV_AHRS_Sensors *sensors, ZV_AHRS_Hooks *hooks);
    // Replay: snapshots come from records only. Either way the layer starts afresh, as at
    // boot, so that a replay derives the same values as the run it replays.
    void set_replay(bool on);
    bool replaying() const { return _replay; }

    void start_frame(FrameType frametype);
    void end_frame();
    void log_event3(Event event);
    void log_SetOriginLLH3(const Location &loc);

    // A record read back from a log; false for an identifier the layer does not own.
    bool handle_message(uint8_t msg_id, const void *payload, uint16_t size);

    // Bit (type x 4 + core) of the slow mask: more than a third of the loop period has gone
    // since the IMU sample.
    bool ekf_low_time_remaining(EKFType etype, uint8_t core);

    // Clock of the frame.
    uint64_t micros64() const { return _RFRH.time_us; }
    uint32_t micros() const { return uint32_t(_RFRH.time_us); }
    uint32_t millis() const { return _millis; }

    // Vehicle state.
    bool get_armed() const { return (_RFRN.state_bitmask & ARMED) != 0; }
    bool get_fly_forward() const { return (_RFRN.state_bitmask & FLY_FORWARD) != 0; }
    bool airspeed_sensor_enabled() const { return (_RFRN.state_bitmask & AIRSPEED_IN_USE) != 0; }
    bool opticalflow_enabled() const { return (_RFRN.state_bitmask & OPT_FLOW_ENABLED) != 0; }
    bool get_takeoff_expected() const { return (_RFRN.state_bitmask & TAKEOFF_EXPECTED) != 0; }
    bool get_touchdown_expected() const { return (_RFRN.state_bitmask & TOUCHDOWN_EXPECTED) != 0; }
    uint8_t get_vehicle_class() const { return _RFRN.vehicle_class; }
    uint8_t get_ekf_type() const { return _RFRN.ekf_type; }
    uint32_t available_memory() const { return _RFRN.available_memory; }
    float get_EAS2TAS() const { return _RFRN.EAS2TAS; }
    const Location &get_home() const { return _home; }
    uint32_t get_time_flying_ms() const { return _RFRH.time_flying_ms; }
    const Matrix3f &get_rotation_vehicle_body_to_autopilot_body() const { return _rotation_vehicle_body_to_autopilot_body; }
    // The live AHRS is asked to expect a take-off.
    void set_takeoff_expected();

    // Inertial snapshot.
    uint16_t ins_loop_rate_hz() const { return _RISH.loop_rate_hz; }
    float ins_loop_delta_t() const { return _RISH.loop_delta_t; }
    uint8_t ins_primary_gyro() const { return _RISH.primary_gyro; }
    uint8_t ins_primary_accel() const { return _RISH.primary_accel; }
    uint8_t ins_accel_count() const { return _RISH.accel_count; }
    uint8_t ins_gyro_count() const { return _RISH.gyro_count; }
    bool ins_use_accel(uint8_t i) const { return i < INS_MAX && (_RISI[i].flags & USE_ACCEL) != 0; }
    bool ins_use_gyro(uint8_t i) const { return i < INS_MAX && (_RISI[i].flags & USE_GYRO) != 0; }
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const;
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const;
    // Low-passed rates from the increments, so that a replay reproduces them.
    const Vector3f &ins_gyro(uint8_t i) const { return _gyro_filtered[i < INS_MAX ? i : 0]; }
    const Vector3f &ins_accel(uint8_t i) const { return _accel_filtered[i < INS_MAX ? i : 0]; }
    // Position of the IMU relative to the body origin (m).
    Vector3f ins_pos_offset(uint8_t i) const { return Vector3f(); }

    // Barometer snapshot.
    uint8_t baro_primary() const { return _RBRH.primary; }
    uint8_t baro_num_instances() const { return _RBRH.num_instances; }
    bool baro_healthy(uint8_t i) const { return i < BARO_MAX && _RBRI[i].healthy != 0; }
    float baro_altitude(uint8_t i) const { return i < BARO_MAX ? _RBRI[i].altitude : 0.0f; }
    uint32_t baro_last_update(uint8_t i) const { return i < BARO_MAX ? _RBRI[i].last_update_ms : 0; }

    // GPS snapshot.
    uint8_t gps_num_sensors() const { return _RGPH.num_sensors; }
    uint8_t gps_primary_sensor() const { return _RGPH.primary_sensor; }
    uint8_t gps_status(uint8_t i) const { return i < GPS_MAX ? _RGPI[i].status : 0; }
    uint8_t gps_num_sats(uint8_t i) const { return i < GPS_MAX ? _RGPI[i].num_sats : 0; }
    uint32_t gps_last_message_time_ms(uint8_t i) const { return i < GPS_MAX ? _RGPJ[i].last_message_time_ms : 0; }
    Location gps_location(uint8_t i) const;
    Vector3f gps_velocity(uint8_t i) const;
    bool gps_have_vertical_velocity(uint8_t i) const { return i < GPS_MAX && (_RGPI[i].flags & GPS_HAVE_VZ) != 0; }
    bool gps_lag(uint8_t i, float &lag_sec) const;
    bool gps_speed_accuracy(uint8_t i, float &sacc) const;
    bool gps_horizontal_accuracy(uint8_t i, float &hacc) const;
    bool gps_vertical_accuracy(uint8_t i, float &vacc) const;
    bool gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const;
    uint16_t gps_hdop(uint8_t i) const { return i < GPS_MAX ? _RGPJ[i].hdop : 9999; }
    // Antenna position in the body frame (m).
    Vector3f gps_antenna_offset(uint8_t i) const;

    // Compass snapshot.
    bool compass_available() const { return _RMGH.available != 0; }
    uint8_t compass_count() const { return _RMGH.count; }
    uint8_t compass_first_usable() const { return _RMGH.first_usable; }
    bool compass_consistent() const { return _RMGH.consistent != 0; }
    bool compass_auto_declination_enabled() const { return _RMGH.auto_declination_enabled != 0; }
    bool compass_learn_offsets_enabled() const { return _RMGH.learn_offsets_enabled != 0; }
    float compass_declination() const { return _RMGH.declination; }
    bool compass_healthy(uint8_t i) const { return i < COMPASS_MAX && _RMGI[i].healthy != 0; }
    bool compass_use_for_yaw(uint8_t i) const { return i < COMPASS_MAX && _RMGI[i].use_for_yaw != 0; }
    bool compass_have_scale_factor(uint8_t i) const { return i < COMPASS_MAX && _RMGI[i].have_scale_factor != 0; }
    uint32_t compass_last_update_usec(uint8_t i) const { return i < COMPASS_MAX ? _RMGI[i].last_update_usec : 0; }
    Vector3f compass_offsets(uint8_t i) const;
    Vector3f compass_field(uint8_t i) const;

    // Airspeed snapshot; null on a vehicle without an airspeed sensor.
    const ZV_DAL_Airspeed *airspeed() const { return _airspeed; }
    // Range-finder snapshot; null on a vehicle without range finders.
    const ZV_DAL_RangeFinder *rangefinder() const { return _rangefinder; }

    uint32_t records_written() const { return _records_written; }

    // The filter's own log records (header included) go to the vehicle's log.
    void log_write_block(const void *record, uint16_t size) const;

    static ZV_DAL *get_singleton();

private:
    ZV_DAL() { _rotation_vehicle_body_to_autopilot_body.identity(); }

    const ZV_AHRS_Sensors &sensors() const;
    ZV_AHRS_Hooks &hooks() const;

    void start_frame_vehicle();
    void apply_vehicle_state();
    void start_frame_ins();
    void start_frame_baro();
    void start_frame_gps();
    void start_frame_compass();
    void start_frame_airspeed();
    // The snapshots of sensors that not every vehicle has, made once at the first frame.
    void create_optional_snapshots();
    ZV_DAL_Airspeed *airspeed_snapshot();
    ZV_DAL_RangeFinder *rangefinder_snapshot();
    void start_frame_rangefinder();
    void update_filtered_rates();

    template <typename R>
    void write_log_message(uint8_t msg_id, R &record, R *previous = nullptr)
    {
        write_log_message_raw(msg_id, &record, previous, ZV_DAL_Log::payload_size<R>(), &record._end);
    }
    void write_log_message_raw(uint8_t msg_id, const void *record, const void *previous, uint16_t size,
                               uint8_t *retry);
    // Copies a record into its snapshot when the size matches.
    template <typename R>
    static bool load(R &record, const void *payload, uint16_t size)
    {
        if (size != ZV_DAL_Log::payload_size<R>()) {
            return false;
        }
        memcpy(&record, payload, size);
        record._end = 0;
        return true;
    }

    static ZV_DAL *_singleton;

    ZV_AHRS_Sensors *_sensors = nullptr;
    ZV_AHRS_Hooks *_hooks = nullptr;
    bool _replay = false;
    bool _replay_frame_pending = false;
    bool _logging_started = false;
    bool _force_write = false;
    bool _frame_open = false;
    bool _optional_created = false;
    ZV_DAL_Airspeed *_airspeed = nullptr;
    ZV_DAL_RangeFinder *_rangefinder = nullptr;
    uint64_t _last_imu_time_us = 0;
    uint32_t _millis = 0;
    uint32_t _records_written = 0;

    ZV_DAL_Log::log_RFRH _RFRH{};
    ZV_DAL_Log::log_RFRF _RFRF{};
    ZV_DAL_Log::log_RFRN _RFRN{};
    ZV_DAL_Log::log_RISH _RISH{};
    ZV_DAL_Log::log_RISI _RISI[INS_MAX]{};
    ZV_DAL_Log::log_RBRH _RBRH{};
    ZV_DAL_Log::log_RBRI _RBRI[BARO_MAX]{};
    ZV_DAL_Log::log_RGPH _RGPH{};
    ZV_DAL_Log::log_RGPI _RGPI[GPS_MAX]{};
    ZV_DAL_Log::log_RGPJ _RGPJ[GPS_MAX]{};
    ZV_DAL_Log::log_RMGH _RMGH{};
    ZV_DAL_Log::log_RMGI _RMGI[COMPASS_MAX]{};

    // Copies of the last written records, for change detection.
    ZV_DAL_Log::log_RFRN _last_RFRN{};
    ZV_DAL_Log::log_RISH _last_RISH{};
    ZV_DAL_Log::log_RISI _last_RISI[INS_MAX]{};
    ZV_DAL_Log::log_RBRH _last_RBRH{};
    ZV_DAL_Log::log_RBRI _last_RBRI[BARO_MAX]{};
    ZV_DAL_Log::log_RGPH _last_RGPH{};
    ZV_DAL_Log::log_RGPI _last_RGPI[GPS_MAX]{};
    ZV_DAL_Log::log_RGPJ _last_RGPJ[GPS_MAX]{};
    ZV_DAL_Log::log_RMGH _last_RMGH{};
    ZV_DAL_Log::log_RMGI _last_RMGI[COMPASS_MAX]{};

    Location _home;
    Matrix3f _rotation_vehicle_body_to_autopilot_body;
    Vector3f _gyro_filtered[INS_MAX];
    Vector3f _accel_filtered[INS_MAX];
    float _rate_alpha = -1.0f;
};

namespace ZV {
ZV_DAL &dal();
}
