/*
 * Estimates yaw from IMU increments and velocity measurements, without a compass, by running a
 * bank of small filters that start at different headings and weighting each by how well it
 * predicts the velocity. update() aligns the tilt once, then propagates each model's attitude,
 * velocity and yaw and blends the yaws. fuseVelData() starts the bank on its first velocity and
 * afterwards corrects every model and its weight. Each heading lives both in _ahrs and in _ekf, so
 * a correction has to reach both. Results are given out only while _vel_fuse_running is set.
 */
#include "estimation/ekf/EKFGSF_yaw.h"

#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3_LogRecords.h"

#include <string.h>

namespace {

constexpr float GRAVITY = 9.80665f;
constexpr float GRAVITY_SQ_LOW = 77.89801f;    // (0.9 g)^2
constexpr float GRAVITY_SQ_HIGH = 116.36617f;  // (1.1 g)^2
constexpr float MAX_BIAS_RATE = 0.08726646f;   // 5 deg/s
constexpr float BIAS_LEARN_RATE_SQ = 0.030625f;  // about (10 deg/s)^2
// Indexes 0 to 4 start at -144, -72, 0, 72 and 144 degrees, evenly round the circle. The starting
// deviation of 36 degrees is half the spacing, so neighbouring models meet at one sigma.
constexpr float YAW_START = -2.5132742f;       // -4 pi / 5
constexpr float YAW_SPACING = 1.2566371f;      // 2 pi / 5
constexpr float YAW_START_VARIANCE = 0.3947842f;  // (pi / 5)^2
constexpr float WEIGHT_FLOOR = 1e-5f;
constexpr uint8_t MAX_CLIPS = 4;
constexpr float INNOV_TEST_LIMIT = 25.0f;

} // namespace

EKFGSF_yaw::EKFGSF_yaw()
{
    for (AhrsModel &m : _ahrs) {
        m = AhrsModel{};
        m.R.identity();
    }
    resetEKFGSF();
}

void EKFGSF_yaw::update(const Vector3f &delAng, const Vector3f &delVel, float delAngDT, float delVelDT,
                        bool runEKF, float TAS)
{
    _del_ang = delAng;
    _del_vel = delVel;
    _del_ang_dt = delAngDT;
    _del_vel_dt = delVelDT;
    _run_ekf = runEKF;
    _true_airspeed = TAS;

    // The cap at 1 keeps a long interval from overshooting: the filter then simply takes the new
    // sample.
    const float k = fminf(_accel_filter_ratio * delVelDT * _tilt_gain, 1.0f);
    const Vector3f accel = delVel / fmaxf(delVelDT, 0.001f);
    _ahrs_accel = _ahrs_accel * (1.0f - k) + accel * k;

    // Tilt can be read from the accelerometer only when it measures little besides gravity, so
    // nothing is propagated until one sample lies between 0.9 and 1.1 g. That sample also seeds
    // the low-pass filter.
    if (!_ahrs_tilt_aligned) {
        const float accel_sq = accel.length_squared();
        if (accel_sq > GRAVITY_SQ_LOW && accel_sq < GRAVITY_SQ_HIGH) {
            _ahrs_accel = accel;
            alignTilt();
            _ahrs_tilt_aligned = true;
        }
        return;
    }

    updateAccelGain();

    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        predictAHRS(mdl);
        if (_vel_fuse_running) {
            predictEKF(mdl);
        }
    }
    // Clearing the flag makes the next permitted velocity restart the bank instead of correcting
    // states that have gone stale.
    if (_vel_fuse_running && !_run_ekf) {
        _vel_fuse_running = false;
    }

    // Averaging unit vectors handles the wrap: equal weights at 179 and -179 degrees give 180,
    // where a plain mean would give 0.
    float sin_sum = 0.0f;
    float cos_sum = 0.0f;
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        sin_sum += _weights[mdl] * sinf(_ekf[mdl].X[2]);
        cos_sum += _weights[mdl] * cosf(_ekf[mdl].X[2]);
    }
    _gsf_yaw = atan2f(sin_sum, cos_sum);
    _gsf_yaw_variance = 0.0f;
    // Variance of a mixture: each model's own variance plus its squared distance from the blend.
    // Two equal models at +0.2 and -0.2 rad with variance 0.01 give 0.04 + 0.01 = 0.05.
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        const float yaw_err = wrap_PI(_ekf[mdl].X[2] - _gsf_yaw);
        _gsf_yaw_variance += _weights[mdl] * (sq(yaw_err) + _ekf[mdl].P[2][2]);
    }
}

// The tilt correction fades out as the measured acceleration departs from 1 g, where it no
// longer points along gravity.
void EKFGSF_yaw::updateAccelGain()
{
    _ahrs_accel_norm = _ahrs_accel.length();
    const float n = _ahrs_accel_norm / GRAVITY;
    if (n > 1.0f) {
        // With airspeed the gain may fade more slowly, because predictAHRS() removes the turn's
        // centripetal part. At 1.25 g the factor is 0.75^2 = 0.56 here, against 0.5^2 = 0.25
        // without airspeed.
        if (_true_airspeed > FLT_EPSILON) {
            // Faded to nothing at 2 g, and nothing beyond: the square alone would rise again.
            _accel_gain = n < 2.0f ? _tilt_gain * sq(2.0f - n) : 0.0f;
        } else if (n <= 1.5f) {
            _accel_gain = _tilt_gain * sq(3.0f - 2.0f * n);
        } else {
            _accel_gain = 0.0f;
        }
    } else if (n > 0.5f) {
        _accel_gain = _tilt_gain * sq(2.0f * n - 1.0f);
    } else {
        _accel_gain = 0.0f;
    }
}

void EKFGSF_yaw::predictAHRS(uint8_t mdl)
{
    AhrsModel &m = _ahrs[mdl];
    const Vector3f ang_rate = _del_ang / fmaxf(_del_ang_dt, 0.001f);

    Vector3f tilt_correction;
    // A positive gain implies a norm above 0.5 g, so the division by _ahrs_accel_norm below cannot
    // be by zero.
    if (_accel_gain > 0.0f) {
        Vector3f accel = _ahrs_accel;
        if (_true_airspeed > FLT_EPSILON) {
            // Centripetal acceleration of a coordinated turn.
            accel -= Vector3f(0.0f, _true_airspeed * ang_rate.z, -_true_airspeed * ang_rate.y);
        }
        tilt_correction = (m.R.c % accel) * (_accel_gain / _ahrs_accel_norm);
    }

    // In faster rotation the bias is held, not learned, but it is still subtracted from the rates
    // below.
    if (ang_rate.length_squared() < BIAS_LEARN_RATE_SQ) {
        m.gyro_bias -= tilt_correction * (_gyro_bias_gain * _del_ang_dt);
        // The bias accumulates, so a NaN would otherwise persist through all later steps.
        if (m.gyro_bias.is_nan()) {
            m.gyro_bias.zero();
        }
        for (uint8_t i = 0; i < 3; i++) {
            m.gyro_bias[i] = constrain_float(m.gyro_bias[i], -MAX_BIAS_RATE, MAX_BIAS_RATE);
        }
    }

    m.R.rotate(_del_ang + (tilt_correction - m.gyro_bias) * _del_ang_dt);
    // First-order renormalisation without a square root: a row of squared length 1.02 is scaled by
    // 0.99, close to the exact 0.9901. It restores row lengths only, not the right angles between
    // rows.
    for (uint8_t r = 0; r < 3; r++) {
        Vector3f &row = m.R[r];
        row *= 0.5f * (3.0f - row.length_squared());
    }
}

void EKFGSF_yaw::alignTilt()
{
    // Gravity measured as a specific force points up.
    const Vector3f down = -_ahrs_accel.normalized();
    // Level and at rest the accelerometer reads (0, 0, -g), so down is (0, 0, 1) and both angles
    // are 0. Yaw cannot be observed here and is set to 0 for all models.
    const float roll = atan2f(down.y, down.z);
    const float pitch = safe_asin(-down.x);
    Matrix3f R;
    R.from_euler(roll, pitch, 0.0f);
    for (AhrsModel &m : _ahrs) {
        m.R = R;
        m.aligned = true;
    }
}

float EKFGSF_yaw::yaw_of(const Matrix3f &R)
{
    // Must select the same Euler sequence as set_yaw(), so that a yaw written there is read back
    // unchanged.
    if (fabsf(R.c.x) < fabsf(R.c.y)) {
        return atan2f(R.b.x, R.a.x);
    }
    return atan2f(-R.a.y, R.b.y);
}

// Keeps roll and pitch, in the Euler sequence that is well conditioned for this attitude.
void EKFGSF_yaw::set_yaw(Matrix3f &R, float yaw)
{
    yaw = wrap_PI(yaw);
    if (fabsf(R.c.x) < fabsf(R.c.y)) {
        float roll, pitch;
        R.to_euler(&roll, &pitch, nullptr);
        R.from_euler(roll, pitch, yaw);
    } else {
        const Vector3f e = R.to_euler312();
        R.from_euler312(e.x, e.y, yaw);
    }
}

void EKFGSF_yaw::alignYaw()
{
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        set_yaw(_ahrs[mdl].R, _ekf[mdl].X[2]);
    }
}

void EKFGSF_yaw::predictEKF(uint8_t mdl)
{
    EkfModel &e = _ekf[mdl];
    const Matrix3f &R = _ahrs[mdl].R;
    // Yaw is taken from the attitude matrix, not integrated here, so predictAHRS() must run first
    // for this model.
    e.X[2] = yaw_of(R);
    // Only the north and east rows are used, so gravity, which acts along down, need not be
    // removed.
    const float dvn = R.a * _del_vel;
    const float dve = R.b * _del_vel;
    e.X[0] += dvn;
    e.X[1] += dve;

    // P = F P F' + Q with F = [1 0 -dve; 0 1 dvn; 0 0 1].
    const float F02 = -dve;
    const float F12 = dvn;
    float FP[3][3];
    for (uint8_t c = 0; c < 3; c++) {
        FP[0][c] = e.P[0][c] + F02 * e.P[2][c];
        FP[1][c] = e.P[1][c] + F12 * e.P[2][c];
        FP[2][c] = e.P[2][c];
    }
    float P[3][3];
    for (uint8_t r = 0; r < 3; r++) {
        P[r][0] = FP[r][0] + FP[r][2] * F02;
        P[r][1] = FP[r][1] + FP[r][2] * F12;
        P[r][2] = FP[r][2];
    }
    const float vel_var = sq(_accel_noise * _del_vel_dt);
    const float yaw_var = sq(_gyro_noise * _del_ang_dt);
    P[0][0] += vel_var;
    P[1][1] += vel_var;
    P[2][2] += yaw_var;
    for (uint8_t r = 0; r < 3; r++) {
        e.P[r][r] = P[r][r];
        for (uint8_t c = r + 1; c < 3; c++) {
            e.P[r][c] = e.P[c][r] = 0.5f * (P[r][c] + P[c][r]);
        }
    }
}

void EKFGSF_yaw::fuseVelData(const Vector2f &vel, float velAcc)
{
    if (!_run_ekf) {
        return;
    }
    // The floor of 0.5 m/s keeps an optimistic accuracy from collapsing the covariance and the
    // weights.
    velAcc = fmaxf(velAcc, 0.5f);
    // The first velocity only initialises. resetEKFGSF() clears the running flag and sets the yaws
    // that alignYaw() copies into the attitudes, so it comes first and the flag is set last.
    if (!_vel_fuse_running) {
        resetEKFGSF();
        for (EkfModel &e : _ekf) {
            e.X[0] = vel.x;
            e.X[1] = vel.y;
            e.P[0][0] = e.P[1][1] = sq(velAcc);
        }
        alignYaw();
        _vel_fuse_running = true;
        return;
    }

    const float obs_var = sq(velAcc);
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        EkfModel &e = _ekf[mdl];
        e.innov[0] = e.X[0] - vel.x;
        e.innov[1] = e.X[1] - vel.y;
        e.S[0][0] = e.P[0][0] + obs_var;
        e.S[1][1] = e.P[1][1] + obs_var;
        e.S[0][1] = e.S[1][0] = e.P[0][1];
        updateEKF(mdl);
    }

    float total = 0.0f;
    _clip_count = 0;
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        // Bayes' rule: the old weight times the likelihood of this innovation. The floor lets a
        // model recover, since a weight of zero would stay zero, and the negated comparison also
        // catches NaN.
        _weights[mdl] *= gaussianDensity(mdl);
        if (!(_weights[mdl] > WEIGHT_FLOOR)) {
            _weights[mdl] = WEIGHT_FLOOR;
            _clip_count++;
        }
        total += _weights[mdl];
    }
    // More than four floored weights mean that the bank no longer explains the velocity; the next
    // measurement starts it afresh.
    if (_clip_count > MAX_CLIPS) {
        resetEKFGSF();
        return;
    }
    for (float &w : _weights) {
        w /= total;
    }
}

bool EKFGSF_yaw::updateEKF(uint8_t mdl)
{
    EkfModel &e = _ekf[mdl];
    e.S[0][0] = fmaxf(e.S[0][0], 1e-6f);
    e.S[1][1] = fmaxf(e.S[1][1], 1e-6f);
    const float det = e.S[0][0] * e.S[1][1] - e.S[0][1] * e.S[1][0];
    // A near-singular S cannot be inverted, so the model keeps its predicted state and covariance.
    if (fabsf(det) < 1e-12f) {
        return false;
    }
    const float inv_det = 1.0f / det;
    const float Si[2][2] = {{e.S[1][1] * inv_det, -e.S[0][1] * inv_det},
                            {-e.S[1][0] * inv_det, e.S[0][0] * inv_det}};

    // K = P H' S^-1, H selecting the two velocity states.
    float K[3][2];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 2; c++) {
            K[r][c] = e.P[r][0] * Si[0][c] + e.P[r][1] * Si[1][c];
        }
    }

    // Normalised innovation: an outlier moves the states only as far as the limit allows.
    float test_ratio = 0.0f;
    for (uint8_t r = 0; r < 2; r++) {
        for (uint8_t c = 0; c < 2; c++) {
            test_ratio += e.innov[r] * Si[r][c] * e.innov[c];
        }
    }
    // A ratio of 100 gives a scale of sqrt(25 / 100) = 0.5, as if the innovation lay exactly at 5
    // sigma. The covariance below is still reduced in full.
    const float scale = test_ratio > INNOV_TEST_LIMIT ? sqrtf(INNOV_TEST_LIMIT / test_ratio) : 1.0f;

    const float old_yaw = e.X[2];
    for (uint8_t r = 0; r < 3; r++) {
        e.X[r] -= scale * (K[r][0] * e.innov[0] + K[r][1] * e.innov[1]);
    }
    e.X[2] = wrap_PI(e.X[2]);

    // P -= K H P, kept symmetric with non-negative variances.
    float P[3][3];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 3; c++) {
            P[r][c] = e.P[r][c] - (K[r][0] * e.P[0][c] + K[r][1] * e.P[1][c]);
        }
    }
    for (uint8_t r = 0; r < 3; r++) {
        e.P[r][r] = fmaxf(P[r][r], 0.0f);
        for (uint8_t c = r + 1; c < 3; c++) {
            e.P[r][c] = e.P[c][r] = 0.5f * (P[r][c] + P[c][r]);
        }
    }

    // The attitude model carries the corrected yaw into the next prediction.
    Matrix3f yaw_rot;
    yaw_rot.from_euler(0.0f, 0.0f, wrap_PI(e.X[2] - old_yaw));
    // Multiplying from the left turns the attitude about the vertical axis of the navigation
    // frame, which leaves roll and pitch untouched.
    _ahrs[mdl].R = yaw_rot * _ahrs[mdl].R;
    return true;
}

float EKFGSF_yaw::gaussianDensity(uint8_t mdl) const
{
    const EkfModel &e = _ekf[mdl];
    const float det = e.S[0][0] * e.S[1][1] - e.S[0][1] * e.S[1][0];
    const float inv_det = det > 1e-12f ? 1.0f / det : 1e12f;
    const float Si00 = e.S[1][1] * inv_det;
    const float Si11 = e.S[0][0] * inv_det;
    const float Si01 = -e.S[0][1] * inv_det;
    const float normDist = e.innov[0] * (Si00 * e.innov[0] + Si01 * e.innov[1]) +
                           e.innov[1] * (Si01 * e.innov[0] + Si11 * e.innov[1]);
    // Density of a two-dimensional normal distribution, 1 / (2 pi sqrt(det S)) times the
    // exponential. It uses the innovation from before the correction, unscaled, so an outlier
    // costs its model the full weight.
    return sqrtf(inv_det) / ZV_2PI * expf(-0.5f * normDist);
}

// Tilt and gyro biases in _ahrs survive, so the bank can restart without a new tilt alignment.
void EKFGSF_yaw::resetEKFGSF()
{
    // Also clears the covariances and innovations; it is valid only while EkfModel stays a
    // trivially copyable type.
    memset(_ekf, 0, sizeof(_ekf));
    _vel_fuse_running = false;
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        _ekf[mdl].X[2] = YAW_START + mdl * YAW_SPACING;
        _ekf[mdl].P[2][2] = YAW_START_VARIANCE;
        _weights[mdl] = 1.0f / N_MODELS;
    }
}

// The blend is computed in update(), so a velocity fusion shows here only after the next update().
bool EKFGSF_yaw::getYawData(float &yaw, float &yawVariance, uint8_t *clipCount) const
{
    if (!_vel_fuse_running) {
        return false;
    }
    yaw = _gsf_yaw;
    yawVariance = _gsf_yaw_variance;
    if (clipCount != nullptr) {
        *clipCount = _clip_count;
    }
    return true;
}

bool EKFGSF_yaw::getVelInnovLength(float &velInnovLength) const
{
    if (!_vel_fuse_running) {
        return false;
    }
    // Uses the innovations of the latest fusion, which are zero until a second velocity has
    // followed the one that started the bank.
    velInnovLength = 0.0f;
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        velInnovLength += _weights[mdl] * sqrtf(sq(_ekf[mdl].innov[0]) + sq(_ekf[mdl].innov[1]));
    }
    return true;
}

// The bias is a rate in rad/s, as predictAHRS() multiplies it by the interval. The limit applies
// only at the next learning step.
void EKFGSF_yaw::setGyroBias(const Vector3f &bias)
{
    for (AhrsModel &m : _ahrs) {
        m.gyro_bias = bias;
    }
}

bool EKFGSF_yaw::Log_Write(uint64_t time_us, uint8_t id0, uint8_t id1, uint8_t core, const ZV_DAL &dal) const
{
    float yaw, yawVariance;
    if (!getYawData(yaw, yawVariance)) {
        return false;
    }
    VodUVA3_Log::XKY0 y0{};
    y0.head1 = ZV_LOG_HEAD_BYTE1;
    y0.head2 = ZV_LOG_HEAD_BYTE2;
    y0.msgid = id0;
    y0.time_us = time_us;
    y0.core = core;
    y0.yaw_composite = wrap_360(degrees(yaw));
    // Despite the field's name this is a standard deviation in degrees: a variance of 0.04 rad^2
    // is logged as 11.5.
    y0.yaw_composite_variance = yawVariance > 0.0f ? degrees(sqrtf(yawVariance)) : 0.0f;
    VodUVA3_Log::XKY1 y1{};
    y1.head1 = ZV_LOG_HEAD_BYTE1;
    y1.head2 = ZV_LOG_HEAD_BYTE2;
    y1.msgid = id1;
    y1.time_us = time_us;
    y1.core = core;
    for (uint8_t mdl = 0; mdl < N_MODELS; mdl++) {
        y0.yaw[mdl] = wrap_360(degrees(_ekf[mdl].X[2]));
        y0.weight[mdl] = _weights[mdl];
        y1.ivn[mdl] = _ekf[mdl].innov[0];
        y1.ive[mdl] = _ekf[mdl].innov[1];
    }
    dal.log_write_block(&y0, sizeof(y0));
    dal.log_write_block(&y1, sizeof(y1));
    return true;
}
