#pragma once

#include <stdint.h>

#include "core/math/zv_math.h"

/*
 * Heading without a magnetometer: a bank of five models, each a small attitude filter plus a
 * three-state Kalman filter (north velocity, east velocity, yaw), started at five yaw guesses
 * spread around the circle and weighted by how well each explains the GPS velocity.
 */
class ZV_DAL;

class EKFGSF_yaw {
public:
    static constexpr uint8_t N_MODELS = 5;

    EKFGSF_yaw();

    void update(const Vector3f &delAng, const Vector3f &delVel, float delAngDT, float delVelDT,
                bool runEKF, float TAS);
    void fuseVelData(const Vector2f &vel, float velAcc);

    // False until velocity fusion runs.
    bool getYawData(float &yaw, float &yawVariance, uint8_t *clipCount = nullptr) const;
    bool getVelInnovLength(float &velInnovLength) const;
    void setGyroBias(const Vector3f &bias);
    // The bank's records, only while its yaw is valid; false when nothing was written.
    bool Log_Write(uint64_t time_us, uint8_t id0, uint8_t id1, uint8_t core, const ZV_DAL &dal) const;

    // Inspection.
    bool tilt_aligned() const { return _ahrs_tilt_aligned; }
    bool fusion_running() const { return _vel_fuse_running; }
    float weight(uint8_t i) const { return _weights[i]; }
    float model_yaw(uint8_t i) const { return _ekf[i].X[2]; }
    const Matrix3f &model_rotation(uint8_t i) const { return _ahrs[i].R; }
    float accel_gain() const { return _accel_gain; }

private:
    struct AhrsModel {
        Matrix3f R;     // body to earth
        Vector3f gyro_bias;
        bool aligned;
    };
    struct EkfModel {
        float X[3];
        float P[3][3];
        float S[2][2];
        float innov[2];
    };

    void predictAHRS(uint8_t mdl);
    void alignTilt();
    void alignYaw();
    void predictEKF(uint8_t mdl);
    // false when the model's update could not be made (no usable innovation covariance).
    bool updateEKF(uint8_t mdl);
    void resetEKFGSF();
    float gaussianDensity(uint8_t mdl) const;
    void updateAccelGain();

    static float yaw_of(const Matrix3f &R);
    static void set_yaw(Matrix3f &R, float yaw);

    // Tuning.
    const float _gyro_noise = 0.1f;
    const float _accel_noise = 2.0f;
    const float _tilt_gain = 0.2f;
    const float _gyro_bias_gain = 0.04f;
    const float _accel_filter_ratio = 10.0f;

    // Inputs of this step.
    Vector3f _del_ang;
    Vector3f _del_vel;
    float _del_ang_dt = 0.0f;
    float _del_vel_dt = 0.0f;
    bool _run_ekf = false;
    float _true_airspeed = 0.0f;

    Vector3f _ahrs_accel;
    float _ahrs_accel_norm = 0.0f;
    float _accel_gain = 0.0f;
    bool _ahrs_tilt_aligned = false;
    bool _vel_fuse_running = false;
    float _gsf_yaw = 0.0f;
    float _gsf_yaw_variance = 0.0f;
    float _weights[N_MODELS];
    uint8_t _clip_count = 0;

    AhrsModel _ahrs[N_MODELS];
    EkfModel _ekf[N_MODELS];
};
