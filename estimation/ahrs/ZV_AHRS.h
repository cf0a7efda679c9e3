/*
 * Joins two estimators, both held by value, to the one set of numbers the vehicle reads. Readers
 * are served in two ways: inline getters return plain attitude fields, and _state holds a snapshot
 * in which uncertain entries carry their own validity flag. Sensor data and vehicle services come
 * in through two replaceable pointers behind sensors() and hooks(). The link runs both ways, since
 * the direction-cosine estimator calls back for the trim rotation, home, origin and the
 * fly-forward setting, so those must hold usable values whenever it runs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "estimation/ahrs/ZV_AHRS_DCM.h"
#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "estimation/ahrs/ZV_AHRS_Sensors.h"
#include "estimation/ekf/VodUVA3.h"

/*
 * The unit's one attitude, heading and position front end. Every vehicle step it runs the
 * direction-cosine estimator, chooses the active estimator and publishes one estimate that
 * every other part reads: attitude, own position, home and origin. It is also where a
 * Location finds home and origin for its altitude frames.
 *
 * With AHRS_EKF_TYPE 3 (the default) the navigation filter runs beside the direction-cosine
 * estimator, takes over once it is started and healthy, and hands back whenever it is not;
 * with 0 the direction-cosine estimator is the only one.
 */
class ZV_AHRS : public Location::ReferenceSource {
public:
    // The numbers are the settings of AHRS_EKF_TYPE, so renumbering would change what a stored
    // parameter means. 1 and 2 have no enumerator.
    enum class EKFType : uint8_t {
        DCM = 0,
        THREE = 3,
    };

    // Goes with an airspeed so that a reader can tell a measured speed from one an estimator
    // worked out.
    enum class AirspeedEstimateType : uint8_t {
        NO_NEW_ESTIMATE = 0,
        AIRSPEED_SENSOR = 1,
        DCM_SYNTHETIC = 2,
        EKF3_SYNTHETIC = 3,
    };

    // Construction flags.
    enum Flags : uint8_t {
        FLAG_ALWAYS_USE_EKF = 1U << 0,
    };

    // Bits of AHRS_OPTIONS.
    enum Options : uint16_t {
        // One bit per option, so an AHRS_OPTIONS of 3 sets this one and the next together.
        DISABLE_DCM_FALLBACK_FW = 1U << 0,
        DISABLE_DCM_FALLBACK_VTOL = 1U << 1,
    };

    // 10 degrees in radians.
    static constexpr float TRIM_LIMIT_RAD = 0.17453292f;

    explicit ZV_AHRS(uint8_t flags = 0);
    ~ZV_AHRS();
    // Not copyable: the estimator inside holds a reference to its front end, so a copy's estimator
    // would go on talking to the first object.
    ZV_AHRS(const ZV_AHRS &) = delete;
    ZV_AHRS &operator=(const ZV_AHRS &) = delete;

    static ZV_AHRS *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // Where the estimators read their sensors; null for none.
    void set_sensors(ZV_AHRS_Sensors *sensors);
    // Dereferenced without a test, so the pointer must stay non-null. It starts at a shared
    // fallback object, and set_sensors() has to keep that rule when it is given null.
    ZV_AHRS_Sensors &sensors() const { return *_sensors; }
    // The vehicle's services; null for none.
    void set_hooks(ZV_AHRS_Hooks *hooks);
    ZV_AHRS_Hooks &hooks() const { return *_hooks; }

    void init();
    void reset();
    void update(bool skip_ins_update = false);
    // Board orientation into the IMU and the compass (rate-limited).
    void update_orientation();

    // Attitude of the vehicle body, radians and centidegrees (yaw 0..35999).
    float get_roll() const { return _roll; }
    float get_pitch() const { return _pitch; }
    float get_yaw() const { return _yaw; }
    // Whole centidegrees: a roll of 12.5 degrees reads 1250.
    int32_t roll_sensor() const { return _roll_sensor; }
    int32_t pitch_sensor() const { return _pitch_sensor; }
    int32_t yaw_sensor() const { return _yaw_sensor; }
    float cos_roll() const { return _cos_roll; }
    float cos_pitch() const { return _cos_pitch; }
    float cos_yaw() const { return _cos_yaw; }
    float sin_roll() const { return _sin_roll; }
    float sin_pitch() const { return _sin_pitch; }
    float sin_yaw() const { return _sin_yaw; }
    // A reference to the live member, not a snapshot. Its contents can change at a later update,
    // so copy it when several calculations must agree on one attitude.
    const Matrix3f &get_rotation_body_to_ned() const { return _body_to_ned; }
    const Vector3f &get_gyro() const { return _gyro_estimate; }
    const Vector3f &get_gyro_drift() const { return _gyro_drift; }
    const Vector3f &get_accel_ef() const { return _accel_ef; }
    const Vector3f &get_accel_bias() const { return _accel_bias; }
    // Comes from the direction-cosine estimator whichever estimator is active; so does the yaw
    // error below.
    float get_error_rp() const { return _dcm.get_error_rp(); }
    float get_error_yaw() const { return _dcm.get_error_yaw(); }

    // The published estimate (copies; false when that entry is not valid).
    bool get_location(Location &loc) const;
    bool get_quaternion(Quaternion &quat) const;
    bool get_origin(Location &ret) const override;
    bool get_velocity_NED(Vector3f &vec) const;
    bool wind_estimate(Vector3f &wind) const;
    bool airspeed_estimate(float &airspeed_ret) const;
    bool airspeed_estimate(float &airspeed_ret, AirspeedEstimateType &type) const;
    bool airspeed_estimate_true(float &airspeed_ret) const;
    bool airspeed_vector_true(Vector3f &vec) const;
    // Carries no validity flag, unlike the airspeeds it converts between.
    float get_EAS2TAS() const { return _state.EAS2TAS; }
    bool get_secondary_attitude(Vector3f &eulers) const;
    bool get_secondary_quaternion(Quaternion &quat) const;
    bool get_secondary_position(Location &loc) const;
    const Vector2f &groundspeed_vector() const { return _state.ground_speed_vec; }
    float groundspeed() const { return _state.ground_speed; }
    void getCorrectedDeltaVelocityNED(Vector3f &ret, float &dt) const;
    uint8_t get_primary_IMU_index() const { return _state.primary_IMU_index; }
    uint8_t get_primary_gyro_index() const { return _state.primary_gyro; }
    uint8_t get_primary_accel_index() const { return _state.primary_accel; }
    // Signed because an estimator without cores answers -1.
    int8_t get_primary_core_index() const { return _state.primary_core; }

    // Queries answered by the active estimator.
    bool use_compass();
    bool have_inertial_nav() const;
    bool get_vert_pos_rate_D(float &velocity) const;
    bool get_hagl(float &hagl) const;
    bool get_relative_position_NED_origin(Vector3f &vec) const;
    bool get_relative_position_NE_origin(Vector2f &posNE) const;
    bool get_relative_position_D_origin(float &posD) const;
    // Metres below home.
    void get_relative_position_D_home(float &posD) const;
    bool healthy() const;
    bool initialised() const;
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const;
    bool get_variances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar) const;
    // The contents of EKF_STATUS_REPORT; false while the filter is not the active estimator.
    bool get_ekf_status_report(EKF_StatusReport &report) const;
    bool using_extnav_for_yaw() const;
    uint8_t get_active_airspeed_index() const;
    void get_control_limits(float &ekfGndSpdLimit, float &controlScaleXY) const;

    // Home and origin.
    bool set_home(const Location &loc);
    // Returns the stored home whether or not one has been set. The direction-cosine estimator
    // counts on this: it tests the result for all zeros to learn whether there is a home, and adds
    // its altitude to the barometer's.
    const Location &get_home() const { return _home; }
    bool get_home(Location &home) const override;
    bool home_is_set() const { return _home_is_set; }
    // Only raises the flag; the class declares no matching unlock.
    void lock_home() { _home_is_locked = true; }
    bool home_is_locked() const { return _home_is_locked; }
    bool set_origin(const Location &loc);
    // No terrain data here: the answer is false and height_m is left untouched, so the caller must
    // test the result.
    bool get_terrain_height_amsl(const Location &loc, float &height_m) const override { return false; }

    // Commands.
    void set_trim(const Vector3f &trim_rad);
    Vector3f get_trim() const { return _trim.get(); }
    void reset_gyro_drift();
    bool resetHeightDatum();
    void check_lane_switch();
    void request_yaw_reset();
    void set_posvelyaw_source_set(uint8_t source_set_idx);
    void set_takeoff_expected(bool b);
    void set_touchdown_expected(bool b);
    bool get_takeoff_expected() const { return _takeoff_expected; }
    bool get_touchdown_expected() const { return _touchdown_expected; }

    // The vehicle's own settings.
    void set_fly_forward(bool b) { _fly_forward = b; }
    // Decides whether the direction-cosine estimator may take GPS course for heading, check the
    // compass against it, and remove acceleration from its gravity reference without a GPS lock.
    // It therefore suits only a vehicle that travels nose first.
    bool get_fly_forward() const { return _fly_forward; }
    void set_wind_estimation_enabled(bool b) { _wind_estimation_enabled = b; }
    // Without a usable airspeed sensor, the direction-cosine estimator calls its airspeed valid
    // only when this is true and GPS is in use.
    bool wind_estimation_enabled() const { return _wind_estimation_enabled; }
    uint8_t get_vehicle_class() const { return _vehicle_class; }

    // Trim between the autopilot board and the vehicle body.
    const Matrix3f &get_rotation_autopilot_body_to_vehicle_body() const { return _rotation_autopilot_body_to_vehicle_body; }
    // The direction-cosine estimator multiplies its board attitude by this matrix on the right to
    // get the vehicle's attitude, so a change in trim reaches roll, pitch and yaw at its next
    // step.
    const Matrix3f &get_rotation_vehicle_body_to_autopilot_body() const { return _rotation_vehicle_body_to_autopilot_body; }

    // Parameters the estimators read.
    int8_t get_gps_use() const { return _gps_use.get(); }
    int8_t get_wind_max() const { return _wind_max.get(); }
    enum Rotation get_board_orientation() const { return (enum Rotation)_board_orientation.get(); }

    // Estimator choice: configured and active.
    EKFType ekf_type() const;
    // Can differ from ekf_type(): that one is the choice asked for, this one the estimator in
    // charge now.
    EKFType active_EKF_type() const;
    static const char *ekf_type_name(EKFType type);

    // Logging.
    void Write_Attitude(const Vector3f &targets_cd) const;
    void Log_Write();
    void Log_Write_Home_And_Origin();

    const VodUVA3 &EKF3() const { return _EKF3; }
    VodUVA3 &EKF3() { return _EKF3; }
    const ZV_AHRS_DCM &dcm() const { return _dcm; }
    ZV_AHRS_DCM &dcm() { return _dcm; }

    // The navigation filter, first of the members; public because the vehicle's parameter
    // tree needs its address as a constant.
    VodUVA3 _EKF3;

private:
    // An estimate and whether it is good.
    template <typename T>
    struct Estimate {
        T value;
        bool ok;
        // Writes the output even when ok is false, so a caller's earlier value is lost on failure.
        // Test the result before using what was copied.
        bool get(T &out) const
        {
            out = value;
            return ok;
        }
    };
    // The published estimate, written at the end of every update.
    struct State {
        uint8_t primary_IMU_index;
        uint8_t primary_gyro;
        uint8_t primary_accel;
        // Negative when the active estimator has no cores.
        int8_t primary_core;
        Estimate<Vector3f> wind_estimate;
        float EAS2TAS;
        Estimate<float> airspeed;
        // Describes the airspeed entry just above, so the two have to be written in the same pass.
        AirspeedEstimateType airspeed_estimate_type;
        Estimate<float> airspeed_true;
        Estimate<Vector3f> airspeed_vec;
        Estimate<Quaternion> quat;
        Estimate<Vector3f> secondary_attitude;
        Estimate<Quaternion> secondary_quat;
        Estimate<Location> location;
        Estimate<Location> secondary_pos;
        Vector2f ground_speed_vec;
        float ground_speed;
        Vector3f corrected_dv;
        // The time corrected_dv spans; the pair is only meaningful when taken from the same
        // update.
        float corrected_dv_dt;
        Estimate<Location> origin;
        Estimate<Vector3f> velocity_NED;
    };

    static ZV_AHRS *_singleton;
    // Fallbacks that the two pointers below start at, which lets sensors() and hooks() return
    // references with no null test.
    static ZV_AHRS_Sensors _no_sensors;
    static ZV_AHRS_Hooks _no_hooks;

    bool start_filter() { return _EKF3.InitialiseFilter(); }
    void take_filter_attitude();

    void convert_old_orientation();
    void load_watchdog_home();
    void update_trim_rotation_matrices();
    void update_DCM();
    void update_EKF3();
    void update_flags();
    void update_state();
    void update_cd_values();
    void update_trig();
    void copy_estimates_from_backend_estimates(const ZV_AHRS_Backend::Estimates &results);

    bool _get_secondary_EKF_type(EKFType &type) const;
    int8_t _get_primary_core_index() const;
    bool _wind_estimate(Vector3f &wind) const;
    bool _airspeed_vector_true(Vector3f &vec) const;
    bool _airspeed_from_filter_wind(float &airspeed_ret) const;
    bool _airspeed_estimate(float &airspeed_ret, AirspeedEstimateType &type) const;
    bool _get_quaternion(Quaternion &quat) const;
    bool _get_secondary_attitude(Vector3f &eulers) const;
    bool _get_secondary_quaternion(Quaternion &quat) const;
    bool _get_location(Location &loc) const;
    bool _get_secondary_position(Location &loc) const;
    Vector2f _groundspeed_vector();
    void _getCorrectedDeltaVelocityNED(Vector3f &ret, float &dt) const;
    bool _get_origin(Location &ret) const;
    bool _get_velocity_NED(Vector3f &vec) const;

    // Parameters.
    ZV_Float _gps_gain;
    // 0 keeps the direction-cosine estimator from using GPS for its corrections and position. 2
    // also makes it take altitude from GPS while there is a 3D fix; otherwise altitude comes from
    // the barometer.
    ZV_Int8 _gps_use;
    ZV_Float _kp_yaw;
    ZV_Float _kp;
    // Largest difference allowed between true airspeed and ground speed, in the same unit as
    // those. Zero or less switches the limit off.
    ZV_Int8 _wind_max;
    ZV_Vector3f _trim;
    ZV_Int8 _board_orientation;
    // Weight of the GPS in the blended ground speed, as a share per call: 0.1 takes a tenth of the
    // new GPS value.
    ZV_Float _beta;
    // With fewer satellites than this, the direction-cosine estimator leaves GPS velocity out of
    // its tilt correction but may still use the position.
    ZV_Int8 _gps_minsats;
    ZV_Int8 _ekf_type;
    ZV_Int16 _options;

    // Placed after the parameters, which are therefore constructed first. The estimator keeps
    // references to its parameters, not copies, so a changed gain acts at its next step, and a
    // gain it raises to its minimum is changed here too.
    ZV_AHRS_DCM _dcm;
    ZV_AHRS_Sensors *_sensors = &_no_sensors;
    ZV_AHRS_Hooks *_hooks = &_no_hooks;

    HAL_Semaphore _rsem;

    uint8_t _ekf_flags;
    uint8_t _vehicle_class = 0;
    bool _fly_forward = false;
    bool _wind_estimation_enabled = false;

    bool _ekf3_started = false;
    const uint16_t _startup_delay_ms = 1000;
    uint32_t _start_time_ms = 0;

    // Starts at the direction-cosine estimator, the one that needs no start-up of a filter.
    EKFType _last_active_ekf_type = EKFType::DCM;

    Location _home;
    bool _home_is_set = false;
    bool _home_is_locked = false;
    bool _watchdog_home_loaded = false;

    Vector3f _last_trim;
    Matrix3f _rotation_autopilot_body_to_vehicle_body;
    Matrix3f _rotation_vehicle_body_to_autopilot_body;

    uint32_t _last_orientation_update_ms = 0;
    bool _orientation_updated = false;
    bool _orientation_updated_while_armed = false;
    bool _takeoff_expected = false;
    uint32_t _takeoff_expected_set_ms = 0;
    bool _touchdown_expected = false;
    uint32_t _touchdown_expected_set_ms = 0;

    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;
    int32_t _roll_sensor = 0;
    int32_t _pitch_sensor = 0;
    int32_t _yaw_sensor = 0;
    // Cosines of 1 and sines of 0 match the zero angles above, so the trigonometry getters
    // describe a level, north-facing vehicle until the first real values arrive.
    float _cos_roll = 1.0f;
    float _cos_pitch = 1.0f;
    float _cos_yaw = 1.0f;
    float _sin_roll = 0.0f;
    float _sin_pitch = 0.0f;
    float _sin_yaw = 0.0f;

    Matrix3f _body_to_ned;
    Vector3f _gyro_estimate;
    Vector3f _gyro_drift;
    Vector3f _accel_ef;
    Vector3f _accel_bias;

    // The braces clear the whole snapshot: validity flags start false, and EAS2TAS and the speeds
    // start at 0 until they are written.
    State _state{};
};

namespace ZV {
ZV_AHRS &ahrs();
}
