#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "sensors/compass/Compass_PerMotor.h"
#include "sensors/compass/ZV_Compass_Backend.h"
#include "sensors/compass/ZV_Compass_Hooks.h"

class CompassCalibrator;
class CompassLearn;

/*
 * The magnetometer front end: probes the drivers, gives each device one of three calibrated
 * slots in the order of the stored priority list, corrects and publishes the fields and
 * judges their health and consistency. Fields are in milligauss, body frame.
 */
class Compass {
    friend class ZV_Compass_Backend;

public:
    static constexpr uint8_t MAX_INSTANCES = 3;
    static constexpr uint8_t MAX_BACKENDS = 3;
    static constexpr uint8_t MAX_UNREG_DEV = 5;
    // Log bit the vehicle gives the compass records.
    static constexpr int32_t LOG_BIT_DEFAULT = 32;

    // Driver numbers of COMPASS_DISBLMSK.
    enum DriverType : uint8_t {
        DRIVER_HMC5843 = 0,
        DRIVER_LSM303D = 1,
        DRIVER_AK8963 = 2,
        DRIVER_BMM150 = 3,
        DRIVER_LSM9DS1 = 4,
        DRIVER_LIS3MDL = 5,
        DRIVER_AK09916 = 6,
        DRIVER_IST8310 = 7,
        DRIVER_ICM20948 = 8,
        DRIVER_MMC3416 = 9,
        DRIVER_DRONECAN = 11,
        DRIVER_QMC5883L = 12,
        DRIVER_SITL = 13,
        DRIVER_MAG3110 = 14,
        DRIVER_IST8308 = 15,
        DRIVER_RM3100 = 16,
    };

    enum MotorCompType : uint8_t {
        COMPENSATION_DISABLED = 0,
        COMPENSATION_THROTTLE = 1,
        COMPENSATION_CURRENT = 2,
    };

    enum Option : uint16_t {
        OPTION_CAL_REQUIRE_GPS = (1U << 0),
        OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT = (1U << 1),
    };

    Compass();
    ~Compass();
    Compass(const Compass &) = delete;
    Compass &operator=(const Compass &) = delete;

    static Compass *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // The vehicle's services; a no-op set until installed.
    void set_hooks(ZV_Compass_Hooks *hooks);
    ZV_Compass_Hooks &hooks() const { return *_hooks; }

    void init();
    // 10 Hz: drain the drivers and judge health; the health of the first usable position.
    bool read();

    // Drivers: true with a state 0..2 when the device got a priority position, false for an
    // extra device (instance 3..7, or 0xFF when even the extra list is full).
    bool register_compass(int32_t dev_id, uint8_t &instance);

    bool available() const { return _enabled.get() != 0 && _init_done; }
    uint8_t get_count() const { return _compass_count; }
    uint8_t get_num_enabled() const;
    uint8_t get_first_usable() const { return _first_usable; }

    // Accessors by priority position.
    bool healthy(uint8_t i) const;
    bool healthy() const { return healthy(_first_usable); }
    bool use_for_yaw(uint8_t i) const;
    bool use_for_yaw() const;
    const Vector3f &get_field(uint8_t i) const;
    const Vector3f &get_field() const { return get_field(_first_usable); }
    const Vector3f &get_offsets(uint8_t i) const;
    const Vector3f &get_diagonals(uint8_t i) const;
    const Vector3f &get_offdiagonals(uint8_t i) const;
    float get_scale_factor(uint8_t i) const;
    bool have_scale_factor(uint8_t i) const;
    const Vector3f &get_motor_compensation(uint8_t i) const;
    const Vector3f &get_motor_offsets(uint8_t i) const;
    uint32_t last_update_ms(uint8_t i) const;
    uint32_t last_update_usec(uint8_t i) const;
    int32_t get_dev_id(uint8_t i) const;
    bool is_external(uint8_t i) const;
    enum Rotation get_orientation(uint8_t i) const;

    float get_declination() const { return _declination.get(); }
    void set_declination(float radians, bool save_to_eeprom = true);
    bool auto_declination_enabled() const { return _auto_declination.get() != 0; }
    float calculate_heading(const Matrix3f &dcm, uint8_t i) const;
    float calculate_heading(const Matrix3f &dcm) const { return calculate_heading(dcm, _first_usable); }

    bool consistent() const;
    bool configured(char *buf, uint8_t len);

    void set_and_save_offsets(uint8_t i, const Vector3f &offsets);
    void set_and_save_diagonals(uint8_t i, const Vector3f &diag);
    void set_and_save_offdiagonals(uint8_t i, const Vector3f &offdiag);
    void set_and_save_scale_factor(uint8_t i, float scale);
    void set_and_save_orientation(uint8_t i, enum Rotation orientation);
    void save_offsets(uint8_t i);
    void save_offsets();
    void force_save_calibration();
    void set_offsets(uint8_t i, const Vector3f &offsets);

    // The board orientation external sensors do not follow (copied from the AHRS).
    void set_board_orientation(enum Rotation orientation) { _board_orientation = orientation; }

    // Throttle for throttle-based motor compensation; nothing in this system sets it.
    void set_throttle(float thr) { _thr = thr; }
    uint8_t get_motor_comp_type() const { return uint8_t(_motor_comp_type.get()); }
    Compass_PerMotor &per_motor() { return _per_motor; }

    // Offset learning.
    int8_t get_learn_type() const { return _learn.get(); }
    void set_learn_type(int8_t type, bool save);

    // Calibration entry points.
    void cal_update();
    // Commands 42424 start, 42425 accept and 42426 cancel; a MAV_RESULT.
    uint8_t handle_mag_cal_command(uint16_t command, float param1, float param2, float param3, float param4,
                                   int32_t x);
    bool start_calibration_all(bool retry = false, bool autosave = false, float delay_sec = 0.0f,
                               bool autoreboot = false);
    void cancel_calibration_all() { _cancel_calibration_mask(0xFF); }
    bool is_calibrating() const;
    uint8_t _get_cal_mask() const;
    // Whether the last calibration of a position was accepted (saved).
    bool cal_accepted(uint8_t i) const { return i < MAX_INSTANCES && _cal_saved[i]; }
    bool _start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_sec, bool autoreboot);
    void _cancel_calibration_mask(uint8_t mask);
    bool _accept_calibration_mask(uint8_t mask);
    bool _accept_calibration(uint8_t i);
    // Null until a calibration of that position was first started.
    CompassCalibrator *get_calibrator(uint8_t i) const { return i < MAX_INSTANCES ? _calibrator[i] : nullptr; }
    // Bus threads: a raw field for the calibrator of a priority position; true when one exists.
    bool _calibrator_sample(uint8_t position, const Vector3f &field);
    bool get_uncorrected_field(uint8_t i, Vector3f &field) const;
    // Offsets from a known yaw and the world field model; 0 (accepted) or 4 (failed).
    uint8_t mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg, float lon_deg,
                              bool force_use = false);

    // Automatic declination at the first AHRS position.
    void try_set_initial_location();

    void set_log_bit(int32_t log_bit) { _log_bit = log_bit; }
    uint8_t get_unreg_count() const { return _unreg_compass_count; }
    uint8_t get_backend_count() const { return _backend_count; }
    int32_t get_priority_id(uint8_t i) const { return i < MAX_INSTANCES ? _priority_did_list[i] : 0; }
    int32_t get_stored_priority_id(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _priority_did_stored_list[i].get() : 0;
    }
    int32_t get_extra_dev_id(uint8_t i) const { return i < MAX_UNREG_DEV ? _extra_dev_id[i].get() : 0; }
    uint32_t get_disabled_drivers() const { return uint32_t(_driver_type_mask.get()); }
    uint16_t get_options() const { return uint16_t(_options.get()); }

    // The state that serves a priority position, MAX_INSTANCES when none does.
    uint8_t _get_state_id(uint8_t priority) const;

private:
    struct mag_state {
        ZV_Int8 external;
        bool healthy;
        bool registered;
        uint8_t priority;
        ZV_Int8 orientation;
        ZV_Vector3f offset;
        ZV_Vector3f diagonals;
        ZV_Vector3f offdiagonals;
        ZV_Float scale_factor;
        ZV_Int32 dev_id;
        int32_t detected_dev_id;
        int32_t expected_dev_id;
        ZV_Vector3f motor_compensation;
        Vector3f motor_offset;
        Vector3f field;
        uint32_t last_update_ms;
        uint32_t last_update_usec;
        enum Rotation rotation;
        // Guarded by the driver's semaphore.
        Vector3f accum;
        uint32_t accum_count;
    };

    typedef ZV_Compass_Backend *(*I2CProbeFn)(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                               enum Rotation rotation);

    void _detect_backends();
    void _detect_runtime();
    void _probe_dronecan(bool stop_at_limit);
    void _dronecan_replacement();
    bool _add_backend(ZV_Compass_Backend *backend);
    bool _driver_enabled(enum DriverType driver) const;
    bool _have_i2c_driver(uint8_t bus, uint8_t address) const;
    bool _probe_limit_reached() const { return _unreg_compass_count >= MAX_UNREG_DEV; }
    // Probes address on every bus of mask.
    void _probe_i2c_buses(enum DriverType driver, I2CProbeFn probe, uint32_t bus_mask, uint8_t address,
                          bool external, enum Rotation rotation);
    void _probe_i2c(enum DriverType driver, I2CProbeFn probe, uint8_t bus, uint8_t address, bool external,
                    enum Rotation rotation);
    void _probe_icm20948(uint32_t bus_mask, bool external);
    void _probe_external_i2c();
    void _probe_board_list();

    uint8_t _update_priority_list(int32_t dev_id);
    bool _register_in_state(uint8_t state, int32_t dev_id, uint8_t &instance);
    bool _register_extra(int32_t dev_id, uint8_t &instance);
    void _migrate_parameters();
    void _close_priority_gaps();
    void _reorder_compass_params();
    void _swap_state_params(uint8_t a, uint8_t b);
    void _reset_compass_id();
    void _update_first_usable();
    bool _calibrated(uint8_t i);
    bool _start_calibration(uint8_t i, bool retry, float delay_sec);
    void _cancel_calibration(uint8_t i);
    void _update_calibration_trampoline();
    static bool _cal_expected_intensity(float &mgauss);

    mag_state *_state_for(uint8_t i);
    const mag_state *_state_for(uint8_t i) const;
    static bool _have_scale_factor(const mag_state &state);

    static Compass *_singleton;
    static ZV_Compass_Hooks _no_hooks;
    ZV_Compass_Hooks *_hooks = &_no_hooks;

    mag_state _state[MAX_INSTANCES];
    ZV_Compass_Backend *_backends[MAX_BACKENDS] = {};
    uint8_t _backend_count = 0;
    uint8_t _compass_count = 0;
    uint8_t _unreg_compass_count = 0;
    enum Rotation _board_orientation = ROTATION_NONE;
    int32_t _log_bit = -1;

    ZV_Int32 _priority_did_stored_list[MAX_INSTANCES];
    int32_t _priority_did_list[MAX_INSTANCES] = {};
    ZV_Int32 _extra_dev_id[MAX_UNREG_DEV];
    int32_t _previously_unreg_mag[MAX_UNREG_DEV] = {};
    ZV_Int8 _use_for_yaw[MAX_INSTANCES];

    ZV_Float _declination;
    ZV_Int8 _learn;
    ZV_Int8 _auto_declination;
    ZV_Int8 _motor_comp_type;
    ZV_Float _calibration_threshold;
    ZV_Int16 _offset_max;
    ZV_Int32 _driver_type_mask;
    ZV_Int8 _filter_range;
    ZV_Int8 _rotate_auto;
    ZV_Int8 _enabled;
    ZV_Int16 _options;

    Compass_PerMotor _per_motor;
    CompassLearn *_learn_obj = nullptr;
    bool _learn_created = false;

    float _thr = 0.0f;
    bool _init_done = false;
    bool _initial_location_set = false;
    bool _suppress_devid_save = false;
    bool _too_many_reported = false;
    uint8_t _first_usable = 0;
    bool _first_usable_healthy = false;
    uint32_t _last_runtime_probe_ms = 0;

    // Calibration.
    CompassCalibrator *_calibrator[MAX_INSTANCES] = {};
    bool _cal_saved[MAX_INSTANCES] = {};
    bool _cal_autosave = false;
    bool _cal_autoreboot = false;
    bool _cal_thread_started = false;
    bool _cal_has_run = false;
};

namespace ZV {
Compass *compass();
}
