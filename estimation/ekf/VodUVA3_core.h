#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "estimation/ekf/EKF_Buffer.h"
#include "estimation/ekf/EKF_StatusReport.h"
#include "estimation/ekf/ZV_NavEKF_Source.h"

class VodUVA3;
class ZV_DAL;
class EKFGSF_yaw;

// Scratch storage that the lanes share: they run strictly one after another and nothing in
// it carries over between calls.
class NavEKF_core_common {
public:
    static constexpr uint8_t N_STATES = 24;
    typedef float Matrix24[N_STATES][N_STATES];

protected:
    static void fill_scratch_variables() {}
    static void zero_range(float *row, uint8_t first, uint8_t last);

    static Matrix24 KH;
    static Matrix24 KHP;
    static Matrix24 nextP;
    static float Kfusion[28];
};

/*
 * One lane of the navigation filter: a 24-state extended Kalman filter bound to one IMU. It
 * predicts and fuses on a delayed time horizon (the time of the oldest IMU sample held), and
 * an output predictor carries the estimate to the present.
 *
 * States: 0-3 attitude quaternion (body to NED), 4-6 velocity NED, 7-9 position NED, 10-12
 * delta-angle bias and 13-15 delta-velocity bias (per average filter step), 16-18 earth
 * field NED, 19-21 body field, 22-23 wind NE.
 */
class VodUVA3_core : public NavEKF_core_common {
public:
    enum class rotationOrder : uint8_t { TAIT_BRYAN_321 = 0, TAIT_BRYAN_312 = 1 };
    enum class AID_MODE : uint8_t { AID_ABSOLUTE = 0, AID_NONE = 1, AID_RELATIVE = 2 };

    struct state_elements {
        Quaternion quat;
        Vector3f velocity;
        Vector3f position;
        Vector3f gyro_bias;
        Vector3f accel_bias;
        Vector3f earth_magfield;
        Vector3f body_magfield;
        Vector2f wind_vel;
    };
    static_assert(sizeof(state_elements) == N_STATES * sizeof(float), "state layout");

    struct imu_elements {
        Vector3f delAng;
        Vector3f delVel;
        float delAngDT;
        float delVelDT;
        uint32_t time_ms;
        uint8_t gyro_index;
        uint8_t accel_index;
    };
    struct output_elements {
        Quaternion quat;
        Vector3f velocity;
        Vector3f position;
    };
    struct gps_elements {
        uint32_t time_ms;
        int32_t lat, lng;
        float hgt;
        Vector3f vel;
        uint8_t sensor_idx;
        bool corrected;
        bool have_vz;
    };
    struct mag_elements {
        uint32_t time_ms;
        Vector3f mag;
    };
    struct baro_elements {
        uint32_t time_ms;
        float hgt;
    };
    struct tas_elements {
        uint32_t time_ms;
        float tas;
        float tasVariance;
        bool allowFusion;
    };
    struct yaw_elements {
        uint32_t time_ms;
        float yawAng;
        float yawAngErr;
        rotationOrder order;
    };
    struct range_elements {
        uint32_t time_ms;
        float rng;
        uint8_t sensor_idx;
    };
    struct of_elements {
        uint32_t time_ms;
        Vector2f flowRadXY;
        Vector2f flowRadXYcomp;
        Vector3f bodyRadXYZ;
        Vector3f body_offset;
        float heightOverride;
    };

    explicit VodUVA3_core(VodUVA3 *frontend);
    ~VodUVA3_core();
    VodUVA3_core(const VodUVA3_core &) = delete;
    VodUVA3_core &operator=(const VodUVA3_core &) = delete;

    bool setup_core(uint8_t _imu_index, uint8_t _core_index);
    bool InitialiseFilterBootstrap();
    void UpdateFilter(bool predict);

    // Outputs.
    bool healthy() const;
    float errorScore() const;
    bool use_compass() const;
    bool assume_zero_sideslip() const;
    float yawTestRatioValue() const { return yawTestRatio; }
    bool tiltAligned() const { return tiltAlignComplete; }
    bool gyroBiasLearned() const { return delAngBiasLearned; }
    bool yawAligned() const { return yawAlignComplete; }
    uint8_t getFramesSincePredict() const { return framesSincePredict; }
    uint8_t getIMUIndex() const { return imu_index; }
    void getEulerAngles(Vector3f &eulers) const;
    void getRotationBodyToNED(Matrix3f &mat) const;
    void getQuaternion(Quaternion &quat) const { quat = outputDataNew.quat; }
    void getVelNED(Vector3f &vel) const;
    bool getPosNE(Vector2f &posNE) const;
    bool getPosD(float &posD) const;
    void getPosD_local(float &posD) const { posD = outputDataNew.position.z; }
    bool getHAGL(float &hagl) const;
    bool getWind(Vector3f &wind) const;
    bool getAirSpdVec(Vector3f &vel) const;
    void getGyroBias(Vector3f &gyroBias) const;
    void getAccelBias(Vector3f &accelBias) const;
    bool getLLH(Location &loc) const;
    bool getOriginLLH(Location &loc) const;
    bool setOriginLLH(const Location &loc);
    const EKFGSF_yaw *get_yawEstimator() const { return yawEstimator; }
    uint32_t getLastYawResetAngle(float &yawAng) const { yawAng = yawResetAngle; return lastYawReset_ms; }
    uint32_t getLastPosNorthEastReset(Vector2f &pos) const { pos.zero(); return 0; }
    uint32_t getLastPosDownReset(float &posD) const { posD = 0.0f; return 0; }
    // Mode control and status.
    uint32_t getFilterStatus() const { return filterStatus; }
    // Innovation test ratios as normalised standard deviations (1 is the gate).
    bool getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                      Vector2f &offset) const;
    void getStatusReport(EKF_StatusReport &report) const;
    uint16_t getFilterFaults() const;
    uint32_t fusionFaults() const { return faultStatus; }
    uint8_t aidingMode() const { return uint8_t(PV_AidingMode); }
    float heightTestRatio() const { return hgtTestRatio; }
    uint8_t heightSource() const { return activeHgtSource; }

    // Bits of the status word.
    enum StatusBit : uint32_t {
        ATTITUDE = 1U << 0, HORIZ_VEL = 1U << 1, VERT_VEL = 1U << 2, HORIZ_POS_REL = 1U << 3,
        HORIZ_POS_ABS = 1U << 4, VERT_POS = 1U << 5, TERRAIN_ALT = 1U << 6, CONST_POS_MODE = 1U << 7,
        PRED_HORIZ_POS_REL = 1U << 8, PRED_HORIZ_POS_ABS = 1U << 9, TAKEOFF_DETECTED = 1U << 10,
        TAKEOFF = 1U << 11, TOUCHDOWN = 1U << 12, USING_GPS = 1U << 13, GPS_GLITCHING = 1U << 14,
        GPS_QUALITY_GOOD = 1U << 15, INITALIZED = 1U << 16, REJECTING_AIRSPEED = 1U << 17, DEAD_RECKONING = 1U << 18,
    };

    // GPS quality and flight state.
    void calcGpsGoodToAlign();
    void calcGpsGoodForFlight();
    void detectFlight();
    bool gpsIsGoodToAlign() const { return gpsGoodToAlign; }
    uint16_t getGpsCheckStatus() const { return gpsCheckStatus; }
    bool gpsAccuracyIsGood() const { return gpsAccuracyGood; }
    bool isOnGround() const { return onGround; }
    bool isInFlight() const { return inFlight; }
    bool isOnGroundNotMoving() const { return onGroundNotMoving; }
    void setFusionTestRatios(float vel, float pos) { velTestRatio = vel; posTestRatio = pos; }

    void resetGyroBias();
    bool resetHeightDatum();
    void requestYawReset() {}
    void Log_Write(uint64_t time_us);
    const char *prearm_failure_reason() const { return prearm_fail_string; }

    // Filter internals, for tests and benchmarks.
    const float *stateArray() const { return reinterpret_cast<const float *>(&stateStruct); }
    float *stateArray() { return reinterpret_cast<float *>(&stateStruct); }
    const state_elements &states() const { return stateStruct; }
    state_elements &states() { return stateStruct; }
    Matrix24 &covariance() { return P; }
    const Matrix24 &covariance() const { return P; }
    uint8_t getStateIndexLim() const { return stateIndexLim; }
    void setInhibits(bool dAngBias, bool dVelBias, bool mag, bool wind);
    void setOnGround(bool on) { onGround = on; }
    void setInFlight(bool on) { inFlight = on; }
    void setManoeuvring(float horizAccel) { accNavMagHoriz = horizAccel; }
    void setTiltAligned() { tiltAlignComplete = true; }
    bool magStatesInhibited() const { return inhibitMagStates; }
    // The aiding mode and learning decisions of one step, on the data-access snapshot.
    void controlFilterModes();
    bool gpsInUse() const { return gpsIsInUse; }
    bool magStatesInitialised() const { return magStateInitComplete; }
    bool inflightMagAligned() const { return finalInflightMagInit; }
    bool inflightYawAligned() const { return finalInflightYawInit; }
    uint8_t magAnomalyResets() const { return magYawAnomallyCount; }
    uint8_t effective_magCal() const;
    void setMagStateLearningMode();
    void resetMagFieldStates();
    void recordMagReset();
    void realignYawGPS(bool emergency);
    bool EKFGSF_resetMainFilterYaw(bool emergency);
    uint8_t gsfYawResets() const { return EKFGSF_yaw_reset_count; }
    void setDelayedImu(const imu_elements &imu);
    void setDelayedMag(const mag_elements &mag) { magDataDelayed = mag; }
    void setDelayedGps(const gps_elements &gps) { gpsDataDelayed = gps; }
    // Heading from a dual-antenna receiver.
    bool gpsYawFallbackActive() const { return yawFallbackActive; }
    bool compassLearnedFromGps() const { return magLearnedFromGps; }
    uint32_t lastGpsYawFused_ms() const { return lastGpsYawFuse_ms; }
    bool learnMagBiasFromGPS();
    // Moves a receiver's sample from its antenna to the body origin (once per sample).
    void CorrectGPSForAntennaOffset(gps_elements &sample) const;
    uint8_t getMagIndex() const { return magSelectIndex; }
    bool compassBeingLearned() const { return compassLearning_ms != 0; }
    // The yaw source of the active set as this lane uses it.
    ZV_NavEKF_Source::SourceYaw yawSourceInUse() const { return yawSourceLast; }
    bool allMagSensorsHaveFailed() const { return allMagSensorsFailed; }
    void clearYawAlignment() { yawAlignComplete = false; }
    void setImuTime(uint32_t ms) { imuSampleTime_ms = ms; }
    void setGpsHeightAccuracy(float acc, bool good) { gpsHgtAccuracy = acc; gpsAccuracyGood = good; }
    void setHeightSource(uint8_t src) { activeHgtSource = src; }
    double originRefHeight() const { return ekfGpsRefHgt; }
    float originHeightVariance() const { return ekfOriginHgtVar; }
    void correctEkfOriginHeight();
    bool imuDataBad() const { return badIMUdata; }
    void checkImuConsistency(float posDownErr, float velDownErr, float posDownVar, float velDownVar);
    enum class yawFusionMethod : uint8_t { MAGNETOMETER = 0, GPS = 1, GSF = 2, STATIC = 3, PREDICTED = 4 };
    bool fuseEulerYaw(yawFusionMethod method);
    void controlMagYawReset();
    void bestRotationOrder(rotationOrder &order) const;
    bool magHealthy() const { return magHealth; }
    float averageFilterStep() const { return dtEkfAvg; }
    float tiltErrorVariance() const { return tiltErrVariance; }
    uint8_t imuBufferLength() const { return imu_buffer_length; }
    uint8_t obsBufferLength() const { return obs_buffer_length; }
    bool statesInitialised() const { return statesInitialised_; }
    const output_elements &outputNow() const { return outputDataNew; }
    uint16_t vertVelVarClipCount() const { return vertVelVarClipCounter; }

    void CovariancePrediction(Vector3f *rotVarVecPtr);
    void ForceSymmetry();
    void ConstrainVariances();
    void UpdateStrapdownEquationsNED();
    void ConstrainStates();
    void CovarianceInit();
    void calcTiltErrorVariance();

    static void zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last);
    // Yaw of the body-to-NED rotation of q in the given Euler sequence and its derivative by
    // the four quaternion elements; false where the sequence leaves yaw undefined.
    static bool yaw_and_jacobian(const Quaternion &q, rotationOrder order, float &yaw, float H[4]);
    // Body field the magnetometer should read, R_nb x earth + body, and its derivative by the
    // quaternion (columns 0-3), the earth field (4-6) and the body field (7-9).
    static Vector3f mag_observation_and_jacobian(const Quaternion &q, const Vector3f &earth, const Vector3f &body,
                                                 float H[3][10]);
    // Declination of the earth-field states, atan2(E, N), and its derivative by N and E.
    static float declination_observation(const Vector3f &earth, float H[2]);
    // Body to NED of q and its derivative by each of the four elements.
    static void body_to_ned_and_derivatives(const Quaternion &q, float T[3][3], float dT[4][3][3]);
    // Sideslip v_b.y / v_b.x of the relative wind in the body frame, its derivative by states
    // 0-6, 22 and 23 and the denominator v_b.x^2.
    static float sideslip_observation(const Quaternion &q, const Vector3f &vel, const Vector2f &wind, float H[9],
                                      float &denominator);
    void FuseSideslip();
    void setWindStatesOnly(bool on) { windStatesOnly = on; }
    bool windStatesOnlyFromAirData() const { return windStatesOnly; }
    void FuseMagnetometer();
    // True airspeed |(vN - windN, vE - windE, vD)| and its derivative by states 4, 5, 6, 22, 23.
    static float airspeed_observation(const Vector3f &vel, const Vector2f &wind, float H[5]);
    // One delayed true-airspeed sample (no airspeed sensor on this unit: only tests give one).
    void FuseAirspeed(const tas_elements &sample);
    float airspeedTestRatio() const { return tasTestRatio; }
    uint8_t getAirspeedIndex() const { return selected_airspeed; }
    // Optical flow enters here, with its motion-compensated rates; no sensor on this unit
    // gives any.
    void writeOptFlowMeas(const of_elements &sample);
    // Line-of-sight rates (X, Y) of a downward flow sensor at the given height above the
    // terrain, and their derivative by the quaternion and the velocity (states 0-6).
    static Vector2f flow_observation_and_jacobian(const Quaternion &q, const Vector3f &vel, float heightAboveTerrain,
                                                  float clearance, const Vector3f &bodyRates,
                                                  const Vector3f &sensorOffset, float H[2][7]);
    float terrainState() const { return terrainState_; }
    // Which of the three stored ranges is their median.
    static uint8_t rangeMedianSlot(const float r[3]);
    // The range sample last put into the buffer.
    const range_elements &newestRange() const { return rangeDataNew; }
    float terrainVariance() const { return Popt; }
    bool terrainInhibited() const { return inhibitGndState; }
    float rangeTestRatio() const { return auxRngTestRatio; }
    float flowTestRatioX() const { return flowTestRatio[0]; }
    float groundClearance() const { return rngOnGnd; }
    bool windStatesInhibited() const { return inhibitWindStates; }
    bool using_noncompass_for_yaw() const;
    uint32_t lastAirspeedPass_ms() const { return lastTasPassTime_ms; }
    const Vector3f &magInnovations() const { return innovMag; }
    static void zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last);
    void ResetVelocity();
    void ResetPosition();
    float gpsNoiseScale() const { return gpsNoiseScaler; }
    void setGpsNoiseScale(float scale) { gpsNoiseScaler = scale; }
    // The next bootstrap starts the lane afresh, as a forced reset does.
    void clearStatesInitialised() { statesInitialised_ = false; }
    // One pass of the GPS and height fusion on the given observations (NED velocity,
    // NE position, down position) and timeouts.
    void fuseVelPos(bool vel, bool pos, bool hgt, const float obs[6], bool posTimedOut, bool velTimedOut)
    {
        fuseVelData = vel;
        fusePosData = pos;
        fuseHgtData = hgt;
        for (uint8_t i = 0; i < 6; i++) {
            velPosObs[i] = obs[i];
        }
        posTimeout = posTimedOut;
        velTimeout = velTimedOut;
        FuseVelPosNED();
        fuseVelData = fusePosData = fuseHgtData = false;
    }
    float velocityTestRatio() const { return velTestRatio; }

private:
    void InitialiseVariables();
    void InitialiseVariablesMag();
    void updateStateIndexLim();
    void update_sensor_selection();
    void readIMUData();
    void learnInactiveBiases();
    void updateMovementCheck();
    void updateTimingStatistics();
    void readMagData();
    void updateCompassLearning();
    void tryChangeCompass();
    void readGpsData();
    void readGpsYawData();
    void readBaroData();
    void update_airspeed_selection();
    void readAirSpdData();
    void readRangeFinder();
    void pushRange(const range_elements &sample);
    void SelectFlowFusion();
    void EstimateTerrainOffset(const of_elements &ofDataDelayed);
    void FuseOptFlow(const of_elements &ofDataDelayed, bool fuseIntoFilter);
    void SelectTasFusion();
    void SelectBetaDragFusion();
    // One step of a selection is left out after a magnetometer fusion at high IMU rates, to
    // spread the load; true when this one is.
    bool deferAfterMagFusion(bool &deferred);
    void setWindLearningMode();
    void selectHeightForFusion();
    void selectRangeFinderSwitching(uint8_t source, bool gpsHgtUsable);
    void MagTableConstrain();
    void getEarthFieldTable(const Location &loc);
    void checkUpdateEarthField();
    void alignMagStateDeclination();
    bool FuseDeclination(float declErr);
    void calcEarthRateNED(Vector3f &omega, int32_t latitude) const;
    void correctDeltaAngle(Vector3f &delAng, float delAngDT, uint8_t gyro_index) const;
    void correctDeltaVelocity(Vector3f &delVel, float delVelDT, uint8_t accel_index) const;
    void calcOutputStates();
    void StoreOutputReset();
    void StoreQuatRotate(const Quaternion &deltaQuat);
    void moveEKFOrigin();
    void ResetHeight();
    void ResetPositionD(float posD);

    // Mode control (the subset that needs no magnetometer or airspeed fusion).
    void setWindMagStateLearningMode();
    void checkAttitudeAlignmentStatus();
    void setAidingMode();
    void resetOnGroundWithoutYawSource();
    void checkAbsoluteAidingLoss();
    bool readyToUseGPS() const;
    bool readyToUseOptFlow() const;
    // Time since a stamp; a stamp never set counts as long ago.
    uint32_t msSince(uint32_t t_ms) const { return t_ms == 0 ? UINT32_MAX : imuSampleTime_ms - t_ms; }
    void updateFilterStatus();
    bool filterHealthy() const;

    // Heading.
    void SelectMagFusion();
    // The yaw source of the active set; a change asks for the heading to be taken again.
    void setYawSource();
    // The dual-antenna heading; false when the magnetometer is to serve instead.
    bool selectGpsYawFusion(ZV_NavEKF_Source::SourceYaw source);
    void fuseSyntheticYawIfDue();
    void alignYawAngle(const yaw_elements &sample);
    void selectMagnetometerFusion(ZV_NavEKF_Source::SourceYaw source);
    void setYawFromMag();
    void resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order);
    bool EKFGSF_getYaw(float &yaw, float &yawVariance) const;
    float MagDeclination() const;
    void checkGyroCalStatus();
    bool applyGainRules(uint8_t j) const;

    // Velocity, position and height fusion.
    void SelectVelPosFusion();
    void FuseVelPosNED();
    void calcFiltBaroOffset();
    // One scalar observation of state k with innovation and variance; false when rejected.
    bool fuseScalar(uint8_t obsIndex, uint8_t k, float innovation, float R);
    // The update of one scalar observation from the gains in Kfusion and PH (P times the
    // observation's Jacobian): false, with fault_bit set, when it would leave a variance
    // negative; otherwise the covariance and states are updated and fault_bit cleared.
    bool applyScalarUpdate(const float *PH, float innovation, uint32_t fault_bit);
    // Model of one prediction: (F row j) . x over the row's non-zero entries.
    float F_row_dot(uint8_t j, const float *x) const;
    void prepare_F(const Vector3f *rotVarVecPtr);
    float processNoiseVariance(uint8_t state) const { return processNoiseVariance_[state - 10]; }

    VodUVA3 *frontend;
    ZV_DAL &dal;
    uint8_t imu_index = 0;
    uint8_t gyro_index_active = 0;
    uint8_t accel_index_active = 0;
    uint8_t core_index = 0;
    uint8_t imu_buffer_length = 0;
    uint8_t obs_buffer_length = 0;

    state_elements stateStruct;
    Matrix24 P;
    Matrix3f prevTnb;
    Vector3f earthRateNED;
    Vector3f velDotNED;
    Vector3f velDotNEDfilt;
    float accNavMag = 0.0f;
    float accNavMagHoriz = 0.0f;
    Vector3f delAngCorrected;
    Vector3f delVelCorrected;
    imu_elements imuDataDelayed{};
    imu_elements imuDataNew{};
    imu_elements imuDataDownSampledNew{};
    Quaternion imuQuatDownSampleNew;
    uint8_t framesSincePredict = 0;
    // Down-sampled samples pushed since the IMU buffer was last emptied: until it holds a
    // full history again, its oldest slots are zeros, which would predict free fall.
    uint8_t imuSamplesSinceReset = 0;
    bool imuBufferReady() const { return storedIMU.is_filled() && imuSamplesSinceReset >= imu_buffer_length; }

    struct {
        Vector3f gyro_bias;
        Vector3f accel_bias;
    } inactiveBias[2];

    float dtIMUavg = 0.0025f;
    float dtEkfAvg = 0.012f;
    float dt = 0.0f;
    uint8_t localFilterTimeStep_ms = 12;
    uint32_t imuSampleTime_ms = 0;

    // Output predictor.
    output_elements outputDataNew{};
    output_elements outputDataDelayed{};
    Vector3f delAngCorrection;
    Vector3f velErrintegral;
    Vector3f posErrintegral;
    float badImuVelErrIntegral = 0.0f;
    float vertCompFiltState_pos = 0.0f;
    float vertCompFiltState_vel = 0.0f;
    float vertCompFiltState_acc = 0.0f;
    Vector3f velOffsetNED;
    Vector3f posOffsetNED;
    Vector3f outputTrackError;

    // Origin.
    Location EKF_origin;
    bool validOrigin = false;
    double ekfGpsRefHgt = 0.0;
    float ekfOriginHgtVar = 0.0f;
    uint32_t lastOriginHgtTime_ms = 0;

    // Flags.
    bool statesInitialised_ = false;
    bool runUpdates = false;
    bool startPredictEnabled = false;
    bool badIMUdata = false;
    bool badImuSeen = false;
    uint32_t lastBadImuEval_ms = 0;
    uint32_t lastGoodImuEval_ms = 0;
    bool onGround = true;
    bool prevOnGround = true;
    bool inFlight = false;
    bool tiltAlignComplete = false;
    bool yawAlignComplete = false;
    bool gpsGoodToAlign = false;
    AID_MODE PV_AidingMode = AID_MODE::AID_NONE;
    AID_MODE PV_AidingModePrev = AID_MODE::AID_NONE;
    uint32_t ekfStartTime_ms = 0;
    bool firstInitAttempted = false;
    uint32_t firstInitTime_ms = 0;
    uint32_t lastOneHzTime_ms = 0;
    uint32_t lastHealthyTime_ms = 0;
    uint32_t faultStatus = 0;
    char prearm_fail_string[41] = {};

    // Covariance model.
    uint8_t stateIndexLim = 23;
    bool inhibitDelAngBiasStates = true;
    bool inhibitDelVelBiasStates = true;
    bool inhibitMagStates = true;
    bool lastInhibitMagStates = true;
    bool inhibitWindStates = true;
    bool needMagBodyVarReset = false;
    bool needEarthBodyVarReset = false;
    bool dvelBiasAxisInhibit[3] = {};
    float dvelBiasAxisVarPrev[3] = {};
    uint16_t vertVelVarClipCounter = 0;
    float tiltErrVariance = 0.0f;
    float hgtRate = 0.0f;
    float processNoiseVariance_[14] = {};
    bool airDataFusionAllowed = false;

    // Jacobian pieces of the current prediction.
    struct {
        float Fqq[4][4];
        float Fqb[4][3];
        float Fvq[3][4];
        float Fvb[3][3];
        float dt;
        float Gq[4][3];
        float Gv[3][3];
        float daVar[3];
        float dvVar[3];
    } _F{};

    // Intake.
    EKF_IMU_buffer_t<imu_elements> storedIMU;
    EKF_IMU_buffer_t<output_elements> storedOutput;
    EKF_obs_buffer_t<gps_elements> storedGPS;
    EKF_obs_buffer_t<mag_elements> storedMag;
    EKF_obs_buffer_t<baro_elements> storedBaro;
    EKF_obs_buffer_t<yaw_elements> storedYawAng;
    uint8_t selected_gps = 0;
    uint8_t preferred_gps = 0;
    uint8_t magSelectIndex = 0;
    uint8_t selected_baro = 0;
    uint32_t lastTimeGpsReceived_ms = 0;
    uint32_t lastBaroReceived_ms = 0;
    uint32_t lastMagUpdate_us = 0;
    uint32_t lastMagRead_ms = 0;
    float gpsSpdAccuracy = 0.0f;
    float gpsPosAccuracy = 0.0f;
    float gpsHgtAccuracy = 0.0f;
    float gpsNoiseScaler = 1.0f;
    bool useGpsVertVel = false;
    // Set by each GPS sample taken in; cleared when GPS aiding is lost.
    bool gpsIsInUse = false;
    bool gpsDataToFuse = false;
    gps_elements gpsDataDelayed{};
    gps_elements gpsDataNew{};
    bool haveGpsDataNew = false;
    baro_elements baroDataDelayed{};
    float hgtMea = 0.0f;
    Vector3f magOffsets;
    bool magOffsetsValid = false;
    // Set while the compass front end learns its offsets, and for a second after (0: not).
    uint32_t compassLearning_ms = 0;
    uint32_t lastLogVariances_ms = 0;
    uint32_t lastLogTiming_ms = 0;
    struct {
        uint32_t count;
        float dtIMUavg_min, dtIMUavg_max;
        float dtEKFavg_min, dtEKFavg_max;
        float delAngDT_min, delAngDT_max;
        float delVelDT_min, delVelDT_max;
    } timing{};
    // World magnetic model at the unit's place.
    Vector3f table_earth_field_ga;
    float table_declination = 0.0f;
    bool have_table_earth_field = false;
    // The declination the heading was last taken from the compass with.
    float yawAlignDeclination = 0.0f;
    bool magFieldLearned = false;
    // In-flight heading and field alignment; ground anomaly resets are limited per flight.
    bool finalInflightYawInit = false;
    bool finalInflightMagInit = false;
    bool magStateResetRequest = false;
    uint8_t magYawAnomallyCount = 0;
    float yawInnovAtLastMagReset = 0.0f;
    // Heading from the GPS course or the yaw estimator where no sensor gives one.
    uint8_t realignGpsCount = 0;
    uint8_t EKFGSF_yaw_reset_count = 0;
    uint32_t EKFGSF_yaw_reset_ms = 0;
    uint32_t EKFGSF_yaw_reset_request_ms = 0;
    // Field variances kept once learned, restored when the magnetic states come back.
    float earthMagFieldVar[3] = {};
    float bodyMagFieldVar[3] = {};

    // GPS checks (bits of gpsCheckStatus are set while that check fails).
    enum GpsCheck : uint16_t {
        GPS_BAD_SACC = 1U << 0, GPS_BAD_HACC = 1U << 1, GPS_BAD_VACC = 1U << 2, GPS_BAD_YAW = 1U << 3,
        GPS_BAD_SATS = 1U << 4, GPS_BAD_HORIZ_DRIFT = 1U << 6, GPS_BAD_HDOP = 1U << 7,
        GPS_BAD_VERT_VEL = 1U << 8, GPS_BAD_FIX = 1U << 9, GPS_BAD_HORIZ_VEL = 1U << 10,
    };
    uint16_t gpsCheckStatus = 0;
    bool gpsChecksStarted = false;
    uint32_t lastGpsVelFail_ms = 0;
    uint32_t lastGpsVelPass_ms = 0;
    float gpsDriftNE = 0.0f;
    Location gpsloc_prev;
    uint32_t lastPreAlignGpsCheckTime_ms = 0;
    float gpsVertVelFilt = 0.0f;
    float gpsHorizVelFilt = 0.0f;
    uint32_t magYawResetTimer_ms = 0;
    bool magYawResetRequest = false;
    float magTestRatioX = 0.0f, magTestRatioY = 0.0f, magTestRatioZ = 0.0f, yawTestRatio = 0.0f;
    float tasTestRatio = 0.0f;
    float innovVtas = 0.0f;
    float varInnovVtas = 0.0f;
    uint32_t lastTasPassTime_ms = 0;
    EKF_obs_buffer_t<tas_elements> storedTAS;
    tas_elements tasDataDelayed{};
    bool tasDataToFuse = false;
    uint8_t selected_airspeed = 0;
    uint32_t lastTasReceived_ms = 0;
    bool airSpdFusionDelayed = false;
    bool sideSlipFusionDelayed = false;

    // Range finder and terrain.
    EKF_obs_buffer_t<range_elements> storedRange;
    range_elements rangeDataDelayed{};
    bool rangeDataToFuse = false;
    float storedRngMeas[2][3] = {};
    uint32_t storedRngMeasTime_ms[2][3] = {};
    uint8_t rngMeasIndex[2] = {};
    uint32_t lastRngMeasTime_ms = 0;
    uint32_t rngValidMeaTime_ms = 0;
    range_elements rangeDataNew{};
    float rngOnGnd = 0.05f;
    bool terrainTrusted = true;
    float terrainState_ = 0.0f;
    float Popt = 0.25f;
    bool inhibitGndState = true;
    float prevPosN = 0.0f, prevPosE = 0.0f;
    uint32_t timeAtLastAuxEKF_ms = 0;
    float innovRng = 0.0f, varInnovRng = 0.0f, auxRngTestRatio = 0.0f;
    uint32_t gndHgtValidTime_ms = 0;
    // Optical flow.
    EKF_obs_buffer_t<of_elements> storedOF;
    bool flowDataValid = false;
    uint32_t flowValidMeaTime_ms = 0;
    bool gndOffsetValid = false;
    float innovOptFlow[2] = {}, varInnovOptFlow[2] = {}, flowTestRatio[2] = {};
    float auxFlowTestRatio[2] = {};
    float R_LOS = 0.0025f;
    uint32_t prevFlowFuseTime_ms = 0;
    bool flowFusionAnnounced = false;
    bool flowFusionDelayed = false;
    uint32_t prevTasStep_ms = 0;
    uint32_t prevBetaDragStep_ms = 0;
    uint32_t lastTasFailTime_ms = 0;
    bool tasTimeout = true;
    // Air data may correct only the wind states.
    bool windStatesOnly = false;
    float velTestRatio = 0.0f, posTestRatio = 0.0f;
    float sAccFilterState1 = 0.0f;
    float sAccFilterState2 = 0.0f;
    bool gpsGoodForFlightStarted = false;
    uint32_t lastGpsCheckTime_ms = 0;
    bool gpsSpdAccPass = false;
    bool ekfInnovationsPass = false;
    uint32_t lastInnovPassTime_ms = 0;
    uint32_t lastInnovFailTime_ms = 0;
    bool gpsVertAccPass = false;
    uint32_t lastGpsVertAccPassTime_ms = 0;
    uint32_t lastGpsVertAccFailTime_ms = 0;
    bool gpsAccuracyGood = false;
    bool gpsAccuracyGoodForAltitude = false;
    bool prevInFlight = false;
    float posDownAtTakeoff = 0.0f;
    float posDownAtLastMagReset = 0.0f;
    Quaternion quatAtLastMagReset;
    bool magStateInitComplete = false;
    bool EKFGSF_run_filterbank = false;

    // Heading.
    mag_elements magDataDelayed{};
    Vector3f innovMag;
    Vector3f varInnovMag;
    bool magDataToFuse = false;
    bool magHealth = false;
    bool magTimeout = false;
    uint32_t lastHealthyMagTime_ms = 0;
    bool magFusePerformed = false;
    yaw_elements yawAngDataStatic{};
    yaw_elements yawAngDataDelayed{};
    uint32_t lastGpsYawReceived_ms = 0;
    uint32_t lastSeenGpsYaw_ms = 0;
    uint32_t lastGpsYawFuse_ms = 0;
    bool yawFallbackActive = false;
    bool magLearnedFromGps = false;
    uint8_t magLearnGoodCount = 0;
    ZV_NavEKF_Source::SourceYaw yawSourceLast = ZV_NavEKF_Source::SourceYaw::NONE;
    bool yawSourceReset = false;
    uint32_t lastSynthYawTime_ms = 0;
    Quaternion prevQuatMagReset;
    bool magYawResetPending = false;
    float yawInnovation = 0.0f;
    bool delAngBiasLearned = false;
    bool allMagSensorsFailed = false;
    bool onGroundNotMoving = false;
    Vector3f gyro_prev, accel_prev;
    float gyro_diff = 0.0f, accel_diff = 0.0f;
    bool movementCheckPrevOnGround = false;
    float yawResetAngle = 0.0f;
    uint32_t lastYawReset_ms = 0;

    // Mode control.
    bool motorsArmed = false;
    bool prevMotorsArmed = false;
    uint32_t timeAtArming_ms = 0;
    uint32_t filterStatus = 0;
    // The state limits turn a NaN into a number; what they found is kept here for the fault word.
    bool quatNanSeen = false;
    bool velNanSeen = false;
    bool posTimeout = true;
    bool velTimeout = true;
    bool hgtTimeout = true;
    uint32_t lastPosPassTime_ms = 0;
    uint32_t lastVelPassTime_ms = 0;
    uint32_t lastHgtPassTime_ms = 0;
    Vector2f lastKnownPositionNE;
    float meaHgtAtTakeOff = 0.0f;

    // Fusion.
    float velPosObs[6] = {};
    float innovVelPos[6] = {};
    float varInnovVelPos[6] = {};
    bool fuseVelData = false;
    bool fusePosData = false;
    bool fuseHgtData = false;
    float hgtTestRatio = 0.0f;
    float posDownObsNoise = 0.0f;
    bool baroDataToFuse = false;
    float baroHgtOffset = 0.0f;
    float hgtInnovFiltState = 0.0f;
    uint8_t activeHgtSource = 0;
    uint8_t prevHgtSource = 0;

    EKFGSF_yaw *yawEstimator = nullptr;
    uint32_t lastInitFailReport_ms = 0;
};
