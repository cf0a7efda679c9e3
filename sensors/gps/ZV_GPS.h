#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/matrix3.h"
#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"
#include "sensors/gps/ZV_GPS_Hooks.h"
#include "lib/mavlink/mavlink_types.h"
#include "sensors/gps/MovingBase.h"
#include "sensors/gps/UBX_Detector.h"

class ZV_GPS_Backend;
class ZV_SerialManager;

/*
 * The satellite-navigation front end: two receiver slots, each with a driver found by
 * detection on its serial port, and three solution records (receiver 0, receiver 1 and the
 * blend of both). It picks the primary output, keeps per-receiver timing for health, routes
 * correction data from the ground station and feeds the MAVLink GPS messages.
 */
class ZV_GPS {
    friend class ZV_GPS_Backend;
    friend class ZV_GPS_UBLOX;

public:
    ZV_GPS();
    ~ZV_GPS();
    ZV_GPS(const ZV_GPS &) = delete;
    ZV_GPS &operator=(const ZV_GPS &) = delete;

    static ZV_GPS *get_singleton() { return _singleton; }

    static constexpr uint8_t GPS_MAX_RECEIVERS = 2;
    static constexpr uint8_t GPS_MAX_INSTANCES = 3;
    static constexpr uint8_t GPS_BLENDED_INSTANCE = 2;
    static constexpr uint16_t GPS_UNKNOWN_DOP = 65535;
    static constexpr uint32_t GPS_TIMEOUT_MS = 4000;
    static constexpr uint32_t BAUD_CHANGE_INTERVAL_MS = 1200;
    static constexpr uint16_t MAX_BYTES_PER_UPDATE = 8192;
    // GPS epoch (6 Jan 1980) in Unix milliseconds, less the 18 leap seconds since.
    static constexpr uint64_t UNIX_OFFSET_MS = 315964782000ULL;
    static constexpr uint64_t MS_PER_WEEK = 604800000ULL;
    static constexpr uint8_t RTCM_FRAGMENT_LEN = 180;
    static constexpr uint8_t RTCM_MAX_FRAGMENTS = 4;
    static constexpr uint8_t INJECT_DATA_MAX_LEN = 110;

    enum GPS_Type : int8_t {
        GPS_TYPE_NONE = 0,
        GPS_TYPE_AUTO = 1,
        GPS_TYPE_UBLOX = 2,
        GPS_TYPE_HIL = 7,
        GPS_TYPE_DRONECAN = 9,
        GPS_TYPE_DRONECAN_PROBE = 14,
        GPS_TYPE_UBLOX_RTK_BASE = 17,
        GPS_TYPE_UBLOX_RTK_ROVER = 18,
        GPS_TYPE_DRONECAN_RTK_BASE = 22,
        GPS_TYPE_DRONECAN_RTK_ROVER = 23,
    };

    enum GPS_FixStatus : uint8_t {
        NO_GPS = 0,
        NO_FIX = 1,
        GPS_OK_FIX_2D = 2,
        GPS_OK_FIX_3D = 3,
        GPS_OK_FIX_3D_DGPS = 4,
        GPS_OK_FIX_3D_RTK_FLOAT = 5,
        GPS_OK_FIX_3D_RTK_FIXED = 6,
    };

    // GPS_AUTO_SWITCH.
    enum GPS_AutoSwitch : int8_t {
        AUTO_SWITCH_NONE = 0,
        AUTO_SWITCH_USE_BEST = 1,
        AUTO_SWITCH_BLEND = 2,
        AUTO_SWITCH_CONVERT_TO_PRIMARY = 3,
        AUTO_SWITCH_USE_PRIMARY_IF_3D_FIX = 4,
    };

    // GPS_BLEND_MASK.
    enum : uint8_t {
        BLEND_MASK_USE_HPOS_ACC = 1,
        BLEND_MASK_USE_VPOS_ACC = 2,
        BLEND_MASK_USE_SPD_ACC = 4,
    };

    // GPS_DRV_OPTIONS bits.
    enum : uint16_t {
        DRV_OPTION_MB_ON_UART2 = (1U << 0),
        DRV_OPTION_BLOB_115200 = (1U << 2),
        DRV_OPTION_MB_ONLY_PORT = (1U << 3),
        DRV_OPTION_USE_ELLIPSOID_HEIGHT = (1U << 4),
        DRV_OPTION_ENABLE_L5 = (1U << 5),
    };

    // One solution.
    struct GPS_State {
        uint8_t instance = 0;
        GPS_FixStatus status = NO_GPS;
        uint32_t time_week_ms = 0;
        uint16_t time_week = 0;
        Location location;           // altitude in cm above mean sea level
        float ground_speed = 0;      // m/s
        float ground_course = 0;     // degrees, 0..360
        float gps_yaw = 0;           // degrees
        uint32_t gps_yaw_time_ms = 0;
        bool gps_yaw_configured = false;
        uint16_t hdop = GPS_UNKNOWN_DOP;
        uint16_t vdop = GPS_UNKNOWN_DOP;
        uint8_t num_sats = 0;
        Vector3f velocity;           // north-east-down, m/s
        float speed_accuracy = 0;
        float horizontal_accuracy = 0;
        float vertical_accuracy = 0;
        float gps_yaw_accuracy = 0;
        bool have_vertical_velocity = false;
        bool have_speed_accuracy = false;
        bool have_horizontal_accuracy = false;
        bool have_vertical_accuracy = false;
        bool have_gps_yaw = false;
        bool have_gps_yaw_accuracy = false;
        float undulation = 0;        // mean sea level minus ellipsoid height, m
        bool have_undulation = false;
        uint32_t last_gps_time_ms = 0;
        uint64_t last_corrected_gps_time_us = 0;
        bool corrected_timestamp_updated = false;
        uint32_t lagged_sample_count = 0;

        // Corrections and moving baseline.
        uint32_t rtk_time_week_ms = 0;
        uint16_t rtk_week_number = 0;
        uint32_t rtk_age_ms = 0;
        uint8_t rtk_num_sats = 0;
        uint8_t rtk_baseline_coords_type = 0;
        int32_t rtk_baseline_x_mm = 0;
        int32_t rtk_baseline_y_mm = 0;
        int32_t rtk_baseline_z_mm = 0;
        uint32_t rtk_accuracy = 0;
        int32_t rtk_iar_num_hypotheses = 0;
        float relPosHeading = 0;
        float relPosLength = 0;
        float relPosD = 0;
        float accHeading = 0;
        uint32_t relposheading_ts = 0;
    };

    // Where the moving-baseline check finds the vehicle's attitude (the AHRS provides it).
    class AttitudeSource {
    public:
        virtual bool get_attitude(Matrix3f &body_to_earth, Vector3f &gyro) const = 0;

    protected:
        ~AttitudeSource() {}
    };

    static const ZV_Param::GroupInfo var_info[];

    // Takes the receivers' ports from the serial manager.
    void init(const ZV_SerialManager &serial_manager);
    // The same with the ports already found: the n-th GPS port goes to the n-th receiver
    // whose type needs one.
    void init(ZV_HAL::UARTDriver *first_port, ZV_HAL::UARTDriver *second_port);
    void update();

    // Every type except those that need no serial port.
    static bool needs_uart(GPS_Type type);

    // Solution accessors; without an instance they read the primary.
    const GPS_State &get_state(uint8_t instance) const { return state[instance < GPS_MAX_INSTANCES ? instance : 0]; }
    GPS_FixStatus status(uint8_t instance) const;
    GPS_FixStatus status() const { return status(primary_instance); }
    GPS_FixStatus highest_supported_status(uint8_t instance) const;
    const Location &location(uint8_t instance) const { return get_state(instance).location; }
    const Location &location() const { return location(primary_instance); }
    uint8_t num_sats(uint8_t instance) const { return get_state(instance).num_sats; }
    uint8_t num_sats() const { return num_sats(primary_instance); }
    float ground_speed(uint8_t instance) const { return get_state(instance).ground_speed; }
    float ground_speed() const { return ground_speed(primary_instance); }
    float ground_course(uint8_t instance) const { return get_state(instance).ground_course; }
    float ground_course() const { return ground_course(primary_instance); }
    const Vector3f &velocity(uint8_t instance) const { return get_state(instance).velocity; }
    const Vector3f &velocity() const { return velocity(primary_instance); }
    bool have_vertical_velocity(uint8_t instance) const { return get_state(instance).have_vertical_velocity; }
    uint16_t time_week(uint8_t instance) const { return get_state(instance).time_week; }
    uint32_t time_week_ms(uint8_t instance) const { return get_state(instance).time_week_ms; }
    uint16_t get_hdop(uint8_t instance) const { return get_state(instance).hdop; }
    uint16_t get_vdop(uint8_t instance) const { return get_state(instance).vdop; }
    bool speed_accuracy(uint8_t instance, float &sacc) const;
    bool horizontal_accuracy(uint8_t instance, float &hacc) const;
    bool vertical_accuracy(uint8_t instance, float &vacc) const;
    bool get_undulation(uint8_t instance, float &undulation) const;
    uint32_t last_fix_time_ms(uint8_t instance) const { return timing[instance < GPS_MAX_INSTANCES ? instance : 0].last_fix_time_ms; }
    uint32_t last_fix_time_ms() const { return last_fix_time_ms(primary_instance); }
    uint32_t last_message_time_ms(uint8_t instance) const { return timing[instance < GPS_MAX_INSTANCES ? instance : 0].last_message_time_ms; }
    uint32_t last_message_time_ms() const { return last_message_time_ms(primary_instance); }
    uint16_t last_message_delta_time_ms(uint8_t instance) const { return timing[instance < GPS_MAX_INSTANCES ? instance : 0].delta_time_ms; }

    uint8_t primary_sensor() const { return primary_instance; }
    // The receiver's driver, null while none is detected.
    ZV_GPS_Backend *get_backend(uint8_t instance) const
    {
        return instance < GPS_MAX_RECEIVERS ? drivers[instance] : nullptr;
    }
    uint8_t num_sensors() const;
    GPS_Type get_type(uint8_t instance) const;
    uint16_t get_rate_ms(uint8_t instance) const;
    const Vector3f &get_antenna_offset(uint8_t instance) const;
    bool get_lag(uint8_t instance, float &lag_sec) const;
    bool get_lag(float &lag_sec) const { return get_lag(primary_instance, lag_sec); }

    bool is_healthy(uint8_t instance) const;
    bool is_healthy() const { return is_healthy(primary_instance); }
    bool all_consistent(float &distance) const;
    bool blend_health_check() const { return _blend_health_counter < 50; }
    bool first_unconfigured_gps(uint8_t &instance) const;
    void broadcast_first_configuration_failure_reason() const;
    bool prepare_for_arming();
    bool logging_failed() const;
    bool backends_healthy(char *failure_msg, uint16_t failure_msg_len) const;

    bool gps_yaw_deg(uint8_t instance, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const;
    uint16_t gps_yaw_cdeg(uint8_t instance) const;

    // Unix time of the fix in µs, 0 while the time is unknown.
    uint64_t time_epoch_usec(uint8_t instance) const;
    uint64_t time_epoch_usec() const { return time_epoch_usec(primary_instance); }

    // A locked receiver is left alone (serial pass-through owns its port).
    void lock_port(uint8_t instance, bool lock);

    // Ground-station messages for the GPS: corrections, and anything else for the drivers.
    void handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg);
    // Correction data to the receivers GPS_INJECT_TO names.
    void inject_data(const uint8_t *data, uint16_t len);
    void inject_data(uint8_t instance, const uint8_t *data, uint16_t len);
    // The link layer calls these when the streams make the messages due; room has been checked.
    void send_mavlink_gps_raw(mavlink_channel_t chan) const;
    void send_mavlink_gps2_raw(mavlink_channel_t chan) const;
    void send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance) const;

    // RTCM fragment statistics.
    uint16_t rtcm_fragments_used() const { return _rtcm_stats.fragments_used; }
    uint16_t rtcm_fragments_discarded() const { return _rtcm_stats.fragments_discarded; }

    // The vehicle sets these.
    void set_log_gps_bit(uint32_t bit) { _log_gps_bit = bit; }
    // The vehicle's logger; null for none.
    void set_hooks(ZV_GPS_Hooks *hooks);
    ZV_GPS_Hooks &hooks() const { return *_hooks; }
    // The GPS and GPA records of a receiver (2: the blend).
    void Write_GPS(uint8_t instance);
    // Each receiver with a status writes its driver's start-up texts into the log.
    void Write_ZV_Logger_Log_Startup_messages() const;
    void set_attitude_source(const AttitudeSource *source) { _attitude_source = source; }
    const AttitudeSource *attitude_source() const { return _attitude_source; }
    void force_disable(bool disable) { _force_disable_gps = disable; }
    void set_force_disable_yaw(bool disable) { _force_disable_gps_yaw = disable; }

    uint8_t get_auto_config() const { return uint8_t(_auto_config.get()); }
    uint16_t driver_options() const { return uint16_t(_driver_options.get()); }
    const MovingBase &moving_base(uint8_t instance) const { return instance == 0 ? _mb_params1 : _mb_params2; }
    // The CAN node a receiver is bound to (GPSn_CAN_OVRIDE, 0 none) and the one it was last
    // found at (GPS_CAN_NODEIDn); the latter is never saved, and announced when it changes
    // (from the main thread only: the announcement goes out on the links).
    int32_t can_override_node_id(uint8_t instance) const
    {
        return instance == 0 ? _override_node_id1.get() : _override_node_id2.get();
    }
    int32_t can_node_id(uint8_t instance) const { return instance == 0 ? _node_id1.get() : _node_id2.get(); }
    void set_can_node_id(uint8_t instance, int32_t node_id, bool announce = true)
    {
        ZV_Int32 &p = instance == 0 ? _node_id1 : _node_id2;
        if (announce) {
            p.set_and_notify(node_id);
        } else {
            p.set(node_id);
        }
    }
    void announce_can_node_id(uint8_t instance) const { (instance == 0 ? _node_id1 : _node_id2).notify(); }

    HAL_Semaphore &get_semaphore() { return _rsem; }

private:
    static ZV_GPS *_singleton;

    struct GPS_timing {
        uint32_t last_fix_time_ms = 0;
        uint32_t last_message_time_ms = 0;
        uint16_t delta_time_ms = 0;
        uint8_t delayed_count = 0;
        float average_delta_ms = 0;
    };

    struct detect_state {
        uint32_t last_baud_change_ms = 0;
        uint8_t current_baud = 0;   // next index into the rate table
        uint32_t probe_baud = 0;    // rate the port runs at now; 0 before the first pass
        bool auto_detected_baud = false;
        UBX_Detector ublox_detector;
    };

    struct rtcm_buffer {
        uint8_t fragments_received;  // bit per fragment held
        uint8_t sequence;
        uint8_t fragment_count;      // known once the last fragment came
        uint16_t total_length;
        uint8_t buffer[RTCM_MAX_FRAGMENTS * RTCM_FRAGMENT_LEN];
    };

    static const uint32_t _baudrates[];
    static constexpr uint8_t NUM_BAUDRATES = 8;
    static const char _initialisation_blob[];
    static const char _initialisation_blob_115200[];
    static const char _initialisation_blob_460800[];
    static constexpr uint16_t INITIALISATION_BLOB_SIZE = 46;

    static bool is_base_type(int8_t type) { return type == GPS_TYPE_UBLOX_RTK_BASE || type == GPS_TYPE_DRONECAN_RTK_BASE; }
    static bool is_rover_type(int8_t type) { return type == GPS_TYPE_UBLOX_RTK_ROVER || type == GPS_TYPE_DRONECAN_RTK_ROVER; }
    static bool is_dronecan_type(int8_t type);

    int16_t rate_param(uint8_t instance) const { return instance == 0 ? _rate_ms1.get() : _rate_ms2.get(); }
    int16_t delay_param(uint8_t instance) const { return instance == 0 ? _delay_ms1.get() : _delay_ms2.get(); }
    int8_t gnss_mode(uint8_t instance) const { return instance == 0 ? _gnss_mode1.get() : _gnss_mode2.get(); }

    void update_instance(uint8_t instance);
    void detect_instance(uint8_t instance);
    bool baud_accepted_for_ublox(int8_t type, uint32_t baud) const;
    void send_blob_start(uint8_t instance);
    void send_blob_start(uint8_t instance, const char *blob, uint16_t size);
    void send_blob_update(uint8_t instance);
    void clear_record(uint8_t instance);
    void update_timing(uint8_t instance);

    void update_primary();
    void choose_after_blending(uint32_t now);
    void stamp_swap(uint8_t new_primary, uint32_t now);
    bool calc_blend_weights();
    void calc_blended_state();

    void handle_gps_inject(const mavlink_message_t &msg);
    void handle_gps_rtcm_data(const mavlink_message_t &msg);
    void handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len);
    void discard_rtcm_fragments();

    // Parameters.
    ZV_Int8 _type1;
    ZV_Int8 _type2;
    ZV_Int8 _navfilter;
    ZV_Int8 _auto_switch;
    ZV_Int8 _min_dgps;
    ZV_Int8 _sbas_mode;
    ZV_Int8 _min_elevation;
    ZV_Int8 _inject_to;
    ZV_Int8 _raw_data;
    ZV_Int8 _gnss_mode1;
    ZV_Int8 _gnss_mode2;
    ZV_Int8 _save_config;
    ZV_Int8 _auto_config;
    ZV_Int16 _rate_ms1;
    ZV_Int16 _rate_ms2;
    ZV_Vector3f _antenna_offset1;
    ZV_Vector3f _antenna_offset2;
    ZV_Int16 _delay_ms1;
    ZV_Int16 _delay_ms2;
    ZV_Int8 _blend_mask;
    ZV_Int16 _driver_options;
    ZV_Int8 _primary;
    ZV_Int32 _node_id1;
    ZV_Int32 _node_id2;
    ZV_Int32 _override_node_id1;
    ZV_Int32 _override_node_id2;
    MovingBase _mb_params1;
    MovingBase _mb_params2;

    GPS_State state[GPS_MAX_INSTANCES];
    GPS_timing timing[GPS_MAX_INSTANCES];
    ZV_GPS_Backend *drivers[GPS_MAX_RECEIVERS] = {};
    ZV_HAL::UARTDriver *_port[GPS_MAX_RECEIVERS] = {};
    detect_state _detect_state[GPS_MAX_RECEIVERS];
    const char *_blob[GPS_MAX_RECEIVERS] = {};
    uint16_t _blob_size[GPS_MAX_RECEIVERS] = {};

    uint8_t primary_instance = 0;
    uint8_t num_instances = 0;
    uint8_t _locked_ports = 0;
    uint32_t _last_instance_swap_ms = 0;

    struct {
        uint16_t fragments_used;
        uint16_t fragments_discarded;
    } _rtcm_stats = {};
    rtcm_buffer *_rtcm_buffer = nullptr;

    Vector3f _blended_antenna_offset;
    float _blended_lag_sec = 0.001f * 200;
    float _blend_weights[GPS_MAX_RECEIVERS] = {};
    bool _output_is_blended = false;
    uint8_t _blend_health_counter = 0;

    bool _force_disable_gps = false;
    bool _force_disable_gps_yaw = false;
    uint32_t _log_gps_bit = 0;
    static ZV_GPS_Hooks _no_hooks;
    ZV_GPS_Hooks *_hooks = &_no_hooks;
    const AttitudeSource *_attitude_source = nullptr;

    HAL_Semaphore _rsem;
};

namespace ZV {
ZV_GPS &gps();
}
