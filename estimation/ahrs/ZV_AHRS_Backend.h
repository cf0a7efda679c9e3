/*
 * Sets out what an estimator must provide and gives harmless answers for what it may leave out.
 * The front end drives it with update() and then collects one step's values through get_results().
 * Optional queries answer false, 0 or -1 and do not write their output arguments, so callers have
 * to test the result first.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/zv_math.h"

// Forward declarations suffice for references. Including the front end's header here would be
// circular, since it holds an estimator derived from this class by value.
class ZV_AHRS;
class ZV_AHRS_Sensors;

/*
 * Base of the attitude estimators the AHRS front end runs. Everything an estimator does not
 * know answers false, nothing or the front end's own value.
 */
class ZV_AHRS_Backend {
public:
    // One step's results, copied into the front end.
    struct Estimates {
        float roll_rad;
        float pitch_rad;
        float yaw_rad;
        // Must describe the same frame as the three angles above; the direction-cosine estimator
        // fills both from its trimmed vehicle-body matrix.
        Matrix3f dcm_matrix;
        Vector3f gyro_estimate;
        Vector3f gyro_drift;
        Vector3f accel_ef;
        Vector3f accel_bias;
        Location location;
        // Can be false with location filled in, so test this flag and not the coordinates.
        bool location_valid;
    };

    // Stores only a reference, so the front end must outlive the estimator.
    explicit ZV_AHRS_Backend(ZV_AHRS &ahrs) : _ahrs(ahrs) {}
    virtual ~ZV_AHRS_Backend() {}
    ZV_AHRS_Backend(const ZV_AHRS_Backend &) = delete;
    ZV_AHRS_Backend &operator=(const ZV_AHRS_Backend &) = delete;

    virtual void init() {}
    // -1 stands for an estimator without cores.
    virtual int8_t get_primary_core_index() const { return -1; }
    virtual uint8_t get_primary_accel_index() const;
    virtual uint8_t get_primary_gyro_index() const;

    virtual void update() = 0;
    virtual void get_results(Estimates &results) = 0;
    virtual bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const = 0;
    // With nothing to compare, the attitudes count as consistent and failure_msg stays unwritten.
    virtual bool attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const { return true; }
    virtual void check_lane_switch() {}
    virtual bool using_noncompass_for_yaw() const { return false; }
    virtual bool using_extnav_for_yaw() const { return false; }
    virtual void request_yaw_reset() {}
    virtual void set_posvelyaw_source_set(uint8_t source_set_idx) {}
    virtual void reset_gyro_drift() = 0;
    virtual void reset() = 0;
    virtual bool get_hagl(float &hagl) const { return false; }

    virtual bool wind_estimate(Vector3f &wind) const = 0;
    virtual bool airspeed_estimate(float &airspeed_ret) const = 0;
    virtual bool airspeed_estimate(uint8_t airspeed_index, float &airspeed_ret) const = 0;
    virtual bool airspeed_vector_true(Vector3f &vec) const { return false; }
    // Not const because asking can advance a filter: the direction-cosine estimator updates its
    // blend of air and GPS speed on calls where it has both.
    virtual Vector2f groundspeed_vector() = 0;
    virtual bool get_velocity_NED(Vector3f &vec) const = 0;
    virtual bool get_vert_pos_rate_D(float &velocity) const = 0;
    virtual bool get_mag_field_correction(Vector3f &ret) const { return false; }
    virtual bool get_mag_field_NED(Vector3f &vec) const { return false; }
    virtual bool get_mag_offsets(uint8_t mag_idx, Vector3f &mag_offsets) const { return false; }

    virtual bool set_origin(const Location &loc) { return false; }
    virtual bool get_origin(Location &ret) const = 0;
    virtual bool get_relative_position_NED_origin(Vector3f &vec) const = 0;
    virtual bool get_relative_position_NE_origin(Vector2f &posNE) const = 0;
    virtual bool get_relative_position_D_origin(float &posD) const = 0;

    // Not const either, as the answer may depend on remembered state, such as when compass and GPS
    // course last agreed.
    virtual bool use_compass() = 0;
    virtual bool get_quaternion(Quaternion &quat) const = 0;
    virtual bool have_inertial_nav() const { return false; }
    virtual bool healthy() const = 0;
    virtual bool initialised() const { return true; }
    // Follows initialised(), so an estimator that overrides only that one changes both answers.
    virtual bool started() const { return initialised(); }

    // A result of 0 means there is no reset to act on and the angle was not written; the three
    // defaults below work the same way.
    virtual uint32_t getLastYawResetAngle(float &yaw_ang) { return 0; }
    virtual uint32_t getLastPosNorthEastReset(Vector2f &pos) { return 0; }
    virtual uint32_t getLastVelNorthEastReset(Vector2f &vel) const { return 0; }
    virtual uint32_t getLastPosDownReset(float &posDelta) { return 0; }
    virtual bool resetHeightDatum() { return false; }
    virtual bool get_innovations(Vector3f &velInnov, Vector3f &posInnov, Vector3f &magInnov, float &tasInnov,
                                 float &yawInnov) const
    {
        return false;
    }
    virtual bool get_variances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar) const
    {
        return false;
    }
    virtual void get_control_limits(float &ekfGndSpdLimit, float &controlScaleXY) const = 0;
    virtual void set_terrain_hgt_stable(bool stable) {}

    // The barometer's equivalent-to-true airspeed ratio.
    float get_EAS2TAS() const;
    // An airspeed front end exists and its primary sensor is in use and healthy.
    static bool airspeed_sensor_enabled();
    // Static, so it can be asked without an estimator at hand; it looks only at the global
    // airspeed front end.
    static bool airspeed_sensor_enabled(uint8_t airspeed_index);

protected:
    ZV_AHRS &_ahrs;
    ZV_AHRS_Sensors &sensors() const;
};
