/*
 * Declares the object that stands between the vehicle code and the filter cores. Callers set it up
 * with InitialiseFilter, step it with UpdateFilter, and then query it without needing to know
 * which core supplies the answer. The cores hold a pointer back to this object and read the
 * parameters and fixed tuning straight from its members, so a changed type, unit or default here
 * reaches into their arithmetic. The origin that the cores share also lives here, and a core
 * writes it directly. Before any core exists, num_cores is zero and core_array is null.
 */
#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "estimation/ekf/EKF_StatusReport.h"
#include "estimation/ekf/ZV_NavEKF_Source.h"

class VodUVA3_core;
class EKFGSF_yaw;
class ZV_DAL;

/*
 * Front end of the 24-state navigation filter: its parameters, one filter core (lane) per
 * selected IMU, the choice of the primary lane, and the AHRS's queries answered from it.
 * Every sensor reaches it through the data-access layer.
 */
class VodUVA3 {
    // Needed because setOriginLLH() in the core writes the private common_EKF_origin and
    // common_origin_valid.
    friend class VodUVA3_core;

public:
    static constexpr uint8_t MAX_CORES = 2;
    static constexpr uint32_t CORE_BYTES = 4424;
    // 12 ms. The core source has its own copies in seconds and in milliseconds, so the three
    // values must be changed together.
    static constexpr float EKF_TARGET_DT_S = 0.012f;

    VodUVA3();
    // A copy would share core_array, while the cores' back pointers would still lead to the
    // original object.
    VodUVA3(const VodUVA3 &) = delete;
    VodUVA3 &operator=(const VodUVA3 &) = delete;

    static const ZV_Param::GroupInfo var_info[];
    static const ZV_Param::GroupInfo var_info2[];

    bool InitialiseFilter();
    void UpdateFilter();
    void checkLaneSwitch();
    void requestYawReset();
    void setPosVelYawSourceSet(uint8_t source_set_idx);
    void resetGyroBias();
    bool resetHeightDatum();
    bool setOriginLLH(const Location &loc);
    bool getOriginLLH(Location &loc) const;

    // Primary-lane queries.
    uint8_t activeCores() const { return num_cores; }
    int8_t getPrimaryCoreIndex() const;
    int8_t getPrimaryCoreIMUIndex() const;
    bool healthy() const;
    uint16_t getFilterFaults() const;
    uint32_t getFilterStatus() const;
    bool getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                      Vector2f &offset) const;
    bool getStatusReport(EKF_StatusReport &report) const;
    void getPosNE(Vector2f &posNE) const;
    void getPosD(float &posD) const;
    void getVelNED(Vector3f &vel) const;
    void getEulerAngles(Vector3f &eulers) const;
    void getRotationBodyToNED(Matrix3f &mat) const;
    void getQuaternion(Quaternion &quat) const;
    void getGyroBias(int8_t instance, Vector3f &gyroBias) const;
    void getAccelBias(int8_t instance, Vector3f &accelBias) const;
    bool getLLH(Location &loc) const;
    bool use_compass() const;
    bool getHAGL(float &hagl) const;
    bool getWind(Vector3f &wind) const;
    bool getAirSpdVec(Vector3f &vel) const;
    uint8_t getActiveAirspeed() const;
    const EKFGSF_yaw *get_yawEstimator() const;
    bool configuredToUseGPSForPosXY() const;

    // Lane access for tests and logging.
    VodUVA3_core *core(uint8_t i) const;
    // An index past the active lanes gives 0 rather than reading an entry that is not in use. With
    // no lanes set up, that is the answer for every index.
    float coreRelativeError(uint8_t i) const { return i < num_cores ? _lanes[i].relative_error : 0.0f; }
    int8_t logLevel() const { return _log_level.get(); }
    void Log_Write();
    ZV_NavEKF_Source &sources() { return _sources; }
    const ZV_NavEKF_Source &sources() const { return _sources; }

    // Parameters, read by the cores.
    ZV_Int8 _enable;
    // Also the floor for the speed accuracy that a core hands to its yaw estimator, so a receiver
    // that reports 0 is not taken as perfect.
    ZV_Float _gpsHorizVelNoise;
    ZV_Float _gpsVertVelNoise;
    ZV_Int16 _gpsVelInnovGate;
    ZV_Float _gpsHorizPosNoise;
    ZV_Int16 _gpsPosInnovGate;
    ZV_Int8 _gpsGlitchRadiusMax;
    // A standard deviation in the height measurement's unit. The bootstrap squares it into a
    // variance, so 2 becomes 4.
    ZV_Float _baroAltNoise;
    ZV_Int16 _hgtInnovGate;
    // This delay, like those for flow and range beacon, goes into the buffer lengths in
    // setup_core(). A change made later does not resize buffers that are already allocated.
    ZV_Int16 _hgtDelay_ms;
    ZV_Float _magNoise;
    ZV_Int8 _magCal;
    ZV_Int16 _magInnovGate;
    ZV_Float _easNoise;
    ZV_Int16 _tasInnovGate;
    ZV_Float _rngNoise;
    ZV_Int16 _rngInnovGate;
    ZV_Float _maxFlowRate;
    ZV_Float _flowNoise;
    ZV_Int16 _flowInnovGate;
    ZV_Int8 _flowDelay_ms;
    ZV_Float _gyrNoise;
    ZV_Float _accNoise;
    ZV_Float _gyroBiasProcessNoise;
    ZV_Float _accelBiasProcessNoise;
    ZV_Float _windVelProcessNoise;
    ZV_Float _wndVarHgtRateScale;
    ZV_Int8 _gpsCheck;
    ZV_Int8 _imuMask;
    ZV_Int16 _gpsCheckScaler;
    ZV_Float _noaidHorizNoise;
    ZV_Int8 _betaMask;
    ZV_Float _yawNoise;
    ZV_Int16 _yawInnovGate;
    ZV_Int8 _tauVelPosOutput;
    ZV_Float _magEarthProcessNoise;
    ZV_Float _magBodyProcessNoise;
    ZV_Int8 _useRngSwHgt;
    ZV_Float _terrGradMax;
    ZV_Float _rngBcnNoise;
    ZV_Int16 _rngBcnInnovGate;
    ZV_Int8 _rngBcnDelay_ms;
    ZV_Float _useRngSwSpd;
    ZV_Float _accBiasLim;
    ZV_Int8 _magMask;
    ZV_Int8 _originHgtMode;
    ZV_Float _visOdmVelErrMin;
    ZV_Float _visOdmVelErrMax;
    ZV_Float _wencOdmVelErr;
    ZV_Int8 _flowUse;
    ZV_Float _hrt_filt_freq;
    ZV_Int16 _mag_ef_limit;
    // One bit per core index, tested in setup_core(): a value of 2 creates a yaw estimator on core
    // 1 and none on core 0.
    ZV_Int8 _gsfRunMask;
    ZV_Int8 _gsfUseMask;
    ZV_Int8 _gsfResetMaxCount;
    ZV_Float _err_thresh;
    ZV_Int32 _affinity;
    ZV_Float _dragBCoef_x;
    ZV_Float _dragBCoef_y;
    ZV_Float _dragObsNoise;
    ZV_Float _momentumDragCoef;
    ZV_Float _ognmTestScaleFactor;
    ZV_Float _baroGndEffectDeadZone;
    ZV_Int8 _primary_core;
    ZV_Int8 _log_level;
    ZV_Float _gpsVAccThreshold;

    // Fixed tuning.
    const float gpsNEVelVarAccScale = 0.05f;
    const float gpsDVelVarAccScale = 0.07f;
    const float gpsPosVarAccScale = 0.05f;
    // Always takes part in the longest-delay search of setup_core(), so the IMU buffer has at
    // least 60 / 12 + 1 = 6 slots.
    const uint16_t magDelay_ms = 60;
    const uint16_t tasDelay_ms = 100;
    const uint16_t tiltDriftTimeMax_ms = 15000;
    const uint16_t posRetryTimeUseVel_ms = 10000;
    const uint16_t posRetryTimeNoVel_ms = 7000;
    const uint16_t hgtRetryTimeMode0_ms = 10000;
    const uint16_t hgtRetryTimeMode12_ms = 5000;
    const uint16_t tasRetryTime_ms = 5000;
    const uint32_t magFailTimeLimit_ms = 10000;
    const float magVarRateScale = 0.005f;
    const uint16_t hgtAvg_ms = 100;
    const uint16_t betaAvg_ms = 100;
    const float DCM33FlowMin = 0.71f;
    const float gndEffectBaroScaler = 4.0f;
    // The divisor that turns a delay into a number of observation slots, so it must stay above
    // zero. A smaller value gives longer observation buffers and takes more memory.
    const uint8_t sensorIntervalMin_ms = 50;
    const uint8_t flowIntervalMin_ms = 20;
    const float maxYawEstVelInnov = 2.0f;
    const uint16_t deadReckonDeclare_ms = 1000;

private:
    struct LaneInfo {
        bool setup_required;
        uint8_t imu_index;
        float relative_error;
        float error_score;
        // Microseconds need 64 bits here, since a 32-bit count wraps after about 71 minutes.
        uint64_t last_primary_change_us;
    };

    void convert_parameters();
    bool coreBetterScore(uint8_t new_core, uint8_t current_core) const;
    void updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary);
    void selectPrimaryCore();
    void preferPrimaryWhileDisarmed();
    void switchPrimary(uint8_t new_primary);
    const VodUVA3_core *primary() const;

    ZV_NavEKF_Source _sources;

    uint8_t num_cores = 0;
    uint8_t primary_ = 0;
    VodUVA3_core *core_array = nullptr;
    float _frameTimeUsec = 0.0f;
    uint8_t _framesPerPrediction = 0;
    LaneInfo _lanes[3]{};
    uint64_t imuSampleTime_us = 0;
    uint64_t lastLogWrite_us = 0;
    uint32_t lastLaneSwitch_ms = 0;
    bool runCoreSelection = false;
    // Static, so it is shared by all front ends and is not renewed when another one is
    // constructed.
    static uint64_t core_last_unhealthy_us;

    // Filled by the first core whose setOriginLLH() succeeds. Later cores find common_origin_valid
    // set and leave the value alone, so it can differ from the origin of a particular core.
    Location common_EKF_origin;
    bool common_origin_valid = false;

    // Jumps between the old and new primary at the last switch.
    struct {
        // Each jump has a time of its own, so yaw, horizontal position and height can be recorded
        // independently. The times start at zero with the rest of the struct.
        float yaw_delta;
        uint32_t yaw_time_ms;
        Vector2f pos_ne_delta;
        uint32_t pos_ne_time_ms;
        float pos_d_delta;
        uint32_t pos_d_time_ms;
    } _lane_switch{};
};
