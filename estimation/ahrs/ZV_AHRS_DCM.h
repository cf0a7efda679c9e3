#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "estimation/ahrs/ZV_AHRS_Backend.h"

/*
 * The direction-cosine estimator: integrates the primary gyro into a body-to-earth matrix,
 * keeps it orthonormal and pulls it toward the truth with proportional and integral terms,
 * roll and pitch from the accelerometers (less the vehicle's own acceleration from GPS
 * velocity), yaw from the compass or else, moving forward, the GPS course. It also
 * dead-reckons a position from the last GPS fix.
 */
class ZV_AHRS_DCM : public ZV_AHRS_Backend {
public:
    // The parameters it tunes with belong to the AHRS front end.
    ZV_AHRS_DCM(ZV_AHRS &ahrs, ZV_Float &kp_yaw, ZV_Float &kp, ZV_Float &gps_gain, ZV_Float &beta,
                ZV_Int8 &gps_minsats, ZV_Int8 &gps_use, ZV_Int8 &wind_max);

    void update() override;
    void get_results(Estimates &results) override;
    void reset(bool recover_eulers);
    void reset() override { reset(false); }
    void reset_gyro_drift() override;

    bool healthy() const override;
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const override;
    void get_control_limits(float &ekfGndSpdLimit, float &controlScaleXY) const override;

    bool get_quaternion(Quaternion &quat) const override;
    bool get_velocity_NED(Vector3f &vec) const override;
    bool get_vert_pos_rate_D(float &velocity) const override;
    bool get_origin(Location &ret) const override;
    bool get_relative_position_NED_origin(Vector3f &vec) const override;
    bool get_relative_position_NE_origin(Vector2f &posNE) const override;
    bool get_relative_position_D_origin(float &posD) const override;
    bool get_location(Location &loc) const;

    bool wind_estimate(Vector3f &wind) const override;
    bool airspeed_estimate(float &airspeed_ret) const override;
    bool airspeed_estimate(uint8_t airspeed_index, float &airspeed_ret) const override;
    Vector2f groundspeed_vector() override;

    bool use_compass() override;
    bool have_gps() const;
    bool yaw_source_available() const;
    bool use_fast_gains() const;

    float get_error_rp() const { return _error_rp; }
    float get_error_yaw() const { return _error_yaw; }
    const Matrix3f &get_DCM_rotation_body_to_ned() const { return _body_dcm_matrix; }

    // Roll, pitch and yaw into the record that survives a watchdog reset.
    void backup_attitude();

    // Accepted scaling factors of the renormalisation lie strictly inside this range.
    static bool renorm_factor_ok(float factor) { return factor > 1.0e-6f && factor < 1.0e6f; }
    // Proportional gain for a spin rate (rad/s).
    static float P_gain(float spin_rate);

private:
    static constexpr uint8_t MAX_ACCELS = 2;

    void matrix_update();
    void normalize();
    void check_matrix();
    bool renorm(const Vector3f &a, Vector3f &result);
    void drift_correction(float deltat);
    void drift_correction_yaw();
    float yaw_error_compass();
    float yaw_gain() const;
    bool ins_healthy() const;
    void record_failure();
    void write_log();

    ZV_Float &_kp_yaw;
    ZV_Float &_kp;
    ZV_Float &_gps_gain;
    ZV_Float &_beta;
    ZV_Int8 &_gps_minsats;
    ZV_Int8 &_gps_use;
    ZV_Int8 &_wind_max;

    Vector3f _accel_ef;
    Matrix3f _dcm_matrix;
    Matrix3f _body_dcm_matrix;
    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;
    float _cos_yaw = 1.0f;
    float _sin_yaw = 0.0f;

    Vector3f _omega_P;
    Vector3f _omega_yaw_P;
    Vector3f _omega_I;
    Vector3f _omega_I_sum;
    float _omega_I_sum_time = 0.0f;
    Vector3f _omega;

    Vector3f _ra_sum[MAX_ACCELS];
    float _ra_deltat = 0.0f;
    Vector3f _ra_delay_buffer[MAX_ACCELS];

    float _error_rp = 1.0f;
    float _error_yaw = 1.0f;
    float _renorm_val_sum = 0.0f;
    uint16_t _renorm_val_count = 0;

    uint32_t _compass_last_update = 0;
    uint32_t _gps_last_update = 0;
    float _last_declination = 0.0f;
    Vector2f _mag_earth{1.0f, 0.0f};
    bool _have_initial_yaw = false;

    uint32_t _ra_sum_start = 0;
    Vector3f _last_velocity;
    bool _have_gps_lock = false;
    float _last_airspeed = 0.0f;

    int32_t _last_lat = 0;
    int32_t _last_lng = 0;
    uint32_t _last_pos_ms = 0;
    float _position_offset_north = 0.0f;
    float _position_offset_east = 0.0f;
    bool _have_position = false;

    // Nothing in this build estimates the wind.
    Vector3f _wind;

    uint8_t _active_accel_instance = 0;
    uint32_t _last_consistent_heading = 0;
    uint32_t _last_failure_ms = 0;
    uint32_t _last_startup_ms = 0;
    uint32_t _last_log_ms = 0;

    Location _last_origin;

    Vector2f _lp;
    Vector2f _hp;
    Vector2f _lastGndVelADS;
};
