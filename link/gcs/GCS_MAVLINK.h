#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/common/ObjectBuffer.h"
#include "core/frame/ZV_SerialManager.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/JitterCorrection.h"
#include "core/math/Location.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"
#include "link/gcs/Bitmask.h"
#include "link/gcs/MAVLink_routing.h"
#include "link/logger/ZV_Logger_TransferLink.h"

class ZV_BattMonitor;
#include "link/mission/ZV_Mission.h"

struct zv_dirent;

// The messages a link can send, numbered for the link's own scheduler.
enum zv_message : uint8_t {
    MSG_HEARTBEAT = 0,
    MSG_ATTITUDE = 1,
    MSG_ATTITUDE_QUATERNION = 2,
    MSG_LOCATION = 3,
    MSG_SYS_STATUS = 4,
    MSG_POWER_STATUS = 5,
    MSG_MEMINFO = 6,
    MSG_NAV_CONTROLLER_OUTPUT = 7,
    MSG_CURRENT_WAYPOINT = 8,
    MSG_VFR_HUD = 9,
    MSG_SERVO_OUTPUT_RAW = 10,
    MSG_RC_CHANNELS = 11,
    MSG_RC_CHANNELS_RAW = 12,
    MSG_RAW_IMU = 13,
    MSG_SCALED_IMU = 14,
    MSG_SCALED_IMU2 = 15,
    MSG_SCALED_IMU3 = 16,
    MSG_SCALED_PRESSURE = 17,
    MSG_SCALED_PRESSURE2 = 18,
    MSG_SCALED_PRESSURE3 = 19,
    MSG_GPS_RAW = 20,
    MSG_GPS_RTK = 21,
    MSG_GPS2_RAW = 22,
    MSG_GPS2_RTK = 23,
    MSG_SYSTEM_TIME = 24,
    MSG_RC_CHANNELS_SCALED = 25,
    MSG_NEXT_MISSION_REQUEST_WAYPOINTS = 26,
    MSG_NEXT_MISSION_REQUEST_RALLY = 27,
    MSG_NEXT_MISSION_REQUEST_FENCE = 28,
    MSG_NEXT_PARAM = 29,
    MSG_FENCE_STATUS = 30,
    MSG_AHRS = 31,
    MSG_SPARE_32 = 32,
    MSG_SPARE_33 = 33,
    MSG_AHRS2 = 34,
    MSG_HWSTATUS = 35,
    MSG_WIND = 36,
    MSG_RANGEFINDER = 37,
    MSG_DISTANCE_SENSOR = 38,
    MSG_TERRAIN = 39,
    MSG_BATTERY2 = 40,
    MSG_CAMERA_FEEDBACK = 41,
    MSG_CAMERA_INFORMATION = 42,
    MSG_CAMERA_SETTINGS = 43,
    MSG_CAMERA_FOV_STATUS = 44,
    MSG_CAMERA_CAPTURE_STATUS = 45,
    MSG_SPARE_46 = 46,
    MSG_SPARE_47 = 47,
    MSG_SPARE_48 = 48,
    MSG_OPTICAL_FLOW = 49,
    MSG_MAG_CAL_PROGRESS = 50,
    MSG_MAG_CAL_REPORT = 51,
    MSG_EKF_STATUS_REPORT = 52,
    MSG_LOCAL_POSITION = 53,
    MSG_PID_TUNING = 54,
    MSG_VIBRATION = 55,
    MSG_RPM = 56,
    MSG_SPARE_57 = 57,
    MSG_MISSION_ITEM_REACHED = 58,
    MSG_POSITION_TARGET_GLOBAL_INT = 59,
    MSG_POSITION_TARGET_LOCAL_NED = 60,
    MSG_SPARE_61 = 61,
    MSG_BATTERY_STATUS = 62,
    MSG_AOA_SSA = 63,
    MSG_SPARE_64 = 64,
    MSG_ESC_TELEMETRY = 65,
    MSG_ORIGIN = 66,
    MSG_HOME = 67,
    MSG_SPARE_68 = 68,
    MSG_EXTENDED_SYS_STATE = 69,
    MSG_AUTOPILOT_VERSION = 70,
    MSG_SPARE_71 = 71,
    MSG_SPARE_72 = 72,
    MSG_SPARE_73 = 73,
    MSG_SPARE_74 = 74,
    MSG_SPARE_75 = 75,
    MSG_SPARE_76 = 76,
    MSG_SPARE_77 = 77,
    MSG_SPARE_78 = 78,
    MSG_ATTITUDE_TARGET = 79,
    MSG_SPARE_80 = 80,
    MSG_SPARE_81 = 81,
    MSG_SPARE_82 = 82,
    MSG_LAST = 83,
};

// Stream rates of one link (the SRn_ group), in Hz.
class ZV_Rally;

class GCS_MAVLINK_Parameters {
public:
    static constexpr uint8_t NUM_STREAMS = 10;

    GCS_MAVLINK_Parameters();

    // The tenth rate has no parameter and no members.
    ZV_Int16 streamRates[NUM_STREAMS];

    static const ZV_Param::GroupInfo var_info[];
};

/*
 * The one slot for a command whose work outlasts its handler (airspeed calibration, storage
 * format): the handler answers IN_PROGRESS, and the slot reports progress and the end to the
 * requester from the links' send steps.
 */
class GCS_MAVLINK_InProgress {
public:
    enum class Type : uint8_t {
        NONE = 0,
        AIRSPEED_CAL = 1,
        SD_FORMAT = 2,
    };

    // A final answer that finds no room for this long is given up, so the slot cannot stay
    // taken for ever.
    static constexpr uint32_t CONCLUDE_GIVE_UP_MS = 10000;
    static constexpr uint32_t CHECK_INTERVAL_MS = 1000;

    Type type = Type::NONE;
    MAV_CMD mav_cmd = MAV_CMD(0);
    uint8_t requesting_sysid = 0;
    uint8_t requesting_compid = 0;
    mavlink_channel_t chan = MAVLINK_COMM_0;

    // The slot for a new task; null while it is taken.
    static GCS_MAVLINK_InProgress *get_task(MAV_CMD cmd, Type type, uint8_t sysid, uint8_t compid,
                                            mavlink_channel_t chan);
    // From each link's send step; works at most once per CHECK_INTERVAL_MS.
    static void check_tasks();
    // Frees the slot without an answer (a task that could not start).
    static void abandon();
    static bool busy() { return task.type != Type::NONE; }

    bool send_in_progress();
    // Sends the final answer; the slot is freed once it went out.
    bool conclude(MAV_RESULT result);

private:
    static GCS_MAVLINK_InProgress task;
    static uint32_t last_check_ms;
    uint32_t _conclude_first_try_ms = 0;

    bool send_ack(MAV_RESULT result);
};

/*
 * One MAVLink link: one serial port on one channel. It parses what arrives, routes and
 * dispatches it, and sends its telemetry streams, parameters and status texts. The vehicle
 * derives its own link class and answers the pure operations.
 */
class ZV_Filesystem;

class GCS_MAVLINK : public ZV_Logger_TransferLink {
public:
    friend class GCS;

    enum streams : uint8_t {
        STREAM_RAW_SENSORS = 0,
        STREAM_EXTENDED_STATUS = 1,
        STREAM_RC_CHANNELS = 2,
        STREAM_RAW_CONTROLLER = 3,
        STREAM_POSITION = 4,
        STREAM_EXTRA1 = 5,
        STREAM_EXTRA2 = 6,
        STREAM_EXTRA3 = 7,
        STREAM_PARAMS = 8,
        STREAM_ADSB = 9,
        NUM_STREAMS = GCS_MAVLINK_Parameters::NUM_STREAMS,
    };

    struct stream_entries {
        streams stream_id;
        const zv_message *zv_message_ids;
        uint8_t num_zv_message_ids;
    };
    static const stream_entries all_stream_entries[];
    static const uint8_t num_stream_entries;

    // The 48-byte signing record in the keys area of storage.
    struct SigningKey {
        uint32_t magic;
        uint32_t padding;
        uint64_t timestamp;
        uint8_t secret_key[32];
    };
    static_assert(sizeof(SigningKey) == 48, "signing record layout");
    static constexpr uint32_t SIGNING_KEY_MAGIC = 0x3852FCD1;

    struct pending_param_request {
        mavlink_channel_t chan;
        int16_t param_index;
        char param_name[ZV_MAX_NAME_SIZE + 1];
    };

    struct pending_param_reply {
        mavlink_channel_t chan;
        float value;
        zv_var_type p_type;
        int16_t param_index;
        uint16_t count;
        char param_name[ZV_MAX_NAME_SIZE + 1];
    };

    // File transfer (GCS_FTP.cpp): one request or reply.
    struct pending_ftp {
        uint32_t offset;
        mavlink_channel_t chan;
        uint16_t seq_number;
        uint8_t opcode;
        uint8_t req_opcode;
        bool burst_complete;
        uint8_t size;
        uint8_t session;
        uint8_t sysid;
        uint8_t mavlink_id;
        uint8_t data[239];
    };
    enum class FTP_OP : uint8_t {
        None = 0,
        TerminateSession = 1,
        ResetSessions = 2,
        ListDirectory = 3,
        OpenFileRO = 4,
        ReadFile = 5,
        CreateFile = 6,
        WriteFile = 7,
        RemoveFile = 8,
        CreateDirectory = 9,
        RemoveDirectory = 10,
        OpenFileWO = 11,
        TruncateFile = 12,
        Rename = 13,
        CalcFileCRC32 = 14,
        BurstReadFile = 15,
        Ack = 128,
        Nack = 129,
    };
    enum class FTP_ERROR : uint8_t {
        None = 0,
        Fail = 1,
        FailErrno = 2,
        InvalidDataSize = 3,
        InvalidSession = 4,
        NoSessionsAvailable = 5,
        EndOfFile = 6,
        UnknownCommand = 7,
        FileExists = 8,
        FileProtected = 9,
        FileNotFound = 10,
    };
    // When the last file-transfer reply went out (0: none, or the session ended).
    static uint32_t ftp_last_reply_ms();

    GCS_MAVLINK(GCS_MAVLINK_Parameters &parameters, ZV_HAL::UARTDriver &uart);
    GCS_MAVLINK(const GCS_MAVLINK &) = delete;
    GCS_MAVLINK &operator=(const GCS_MAVLINK &) = delete;

    // Virtual operations; the vehicle's link class overrides some and must supply the pure ones.
    virtual ~GCS_MAVLINK() {}
    virtual void packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg);
    virtual uint8_t sysid_my_gcs() const = 0;
    virtual bool sysid_enforce() const;
    virtual void send_rangefinder() const {}
    virtual void send_nav_controller_output() const = 0;
    virtual void send_pid_tuning() = 0;
    virtual void send_scaled_pressure3();
    virtual void send_attitude() const;
    virtual void send_attitude_quaternion() const;
    virtual void send_attitude_target() {}
    virtual void send_position_target_global_int() {}
    virtual void send_position_target_local_ned() {}
    virtual uint64_t capabilities() const;
    virtual uint8_t base_mode() const = 0;
    virtual MAV_STATE vehicle_system_status() const = 0;
    virtual MAV_VTOL_STATE vtol_state() const { return MAV_VTOL_STATE_UNDEFINED; }
    virtual MAV_LANDED_STATE landed_state() const { return MAV_LANDED_STATE_UNDEFINED; }
    virtual bool persist_streamrates() const { return false; }
    virtual void handle_command_ack(const mavlink_message_t &msg);
    virtual MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    virtual bool set_home_to_current_location(bool lock) = 0;
    virtual bool set_home(const Location &loc, bool lock) = 0;
    virtual MAV_RESULT handle_command_component_arm_disarm(const mavlink_command_int_t &packet);
    virtual bool params_ready() const { return true; }
    virtual void handle_message(const mavlink_message_t &msg);
    virtual MAV_RESULT handle_preflight_reboot(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    virtual MAV_RESULT handle_flight_termination(const mavlink_command_int_t &packet);
    virtual void send_banner();
    virtual uint32_t telem_delay() const = 0;
    virtual MAV_RESULT handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                            const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration_baro(const mavlink_message_t &msg);
    virtual MAV_RESULT handle_command_do_set_mission_current(const mavlink_command_int_t &packet);
    virtual MAV_RESULT handle_command_do_set_roi(const Location &roi_loc);
    virtual void handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms) {}
    virtual bool try_send_message(zv_message id);
    virtual void send_global_position_int();
    virtual int32_t global_position_int_alt() const;
    virtual int32_t global_position_int_relative_alt() const;
    virtual float vfr_hud_climbrate() const;
    virtual float vfr_hud_airspeed() const;
    virtual int16_t vfr_hud_throttle() const { return 0; }
    virtual float vfr_hud_alt() const;
    virtual void convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in, mavlink_command_int_t &out,
                                                     MAV_FRAME frame = MAV_FRAME_GLOBAL_RELATIVE_ALT);
    virtual bool mav_frame_for_command_long(MAV_FRAME &frame, MAV_CMD packet_command) const;
    virtual void handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow) {}
    virtual MISSION_STATE mission_state(const ZV_Mission &mission) const;
    virtual void handle_mission_set_current(ZV_Mission &mission, const mavlink_message_t &msg);
    // A mission item with current 2 (go there now) or 3 (change altitude).
    virtual bool handle_guided_request(ZV_Mission::Mission_Command &cmd) { return false; }
    virtual void handle_change_alt_request(ZV_Mission::Mission_Command &cmd) {}

    // Set-up: false when the link cannot run (the caller frees it).
    bool init(uint8_t instance);

    // The receive step: parses what the port holds, within max_time_us.
    void update_receive(uint32_t max_time_us = 1000);
    // The send step: deferred, pending and stream messages while time allows.
    void update_send();

    // Marks a message due on this link; never waits for room.
    void send_message(zv_message id);
    // A status text for this link only.
    void send_text(MAV_SEVERITY severity, const char *fmt, ...) const ZV_FORMAT_PRINTF(3, 4);
    void send_parameter_value(const char *param_name, zv_var_type param_type, float param_value);
    void send_accelcal_vehicle_position(uint32_t position);

    mavlink_channel_t get_chan() const { return chan; }
    ZV_HAL::UARTDriver *get_uart() { return _port; }

    // Room on the port (at most 8,192; none while serial control holds the link).
    uint16_t txspace() const;
    // Room for a payload of len bytes plus the packet overhead; counts out of space when not.
    bool check_payload_size(uint16_t max_payload_len);
    static uint8_t packet_overhead_chan(mavlink_channel_t chan);
    uint8_t packet_overhead() const { return packet_overhead_chan(chan); }
    void out_of_space_to_send() { _out_of_space_count++; }
    uint16_t out_of_space_count() const { return _out_of_space_count; }

    // A packed message of msgid when there is room for its longest form.
    void send_message(uint32_t msgid, const char *pkt);
    // A MISSION_ACK to the sender of msg (room: overhead + 4).
    void send_mission_ack(const mavlink_message_t &msg, MAV_MISSION_TYPE mission_type, MAV_MISSION_RESULT result);
    // True while a mission item protocol takes an upload from this link.
    bool requesting_mission_items() const;

    bool have_flow_control();
    // When this link last sent its own HEARTBEAT (ms).
    uint32_t last_heartbeat_time_ms() const { return _last_heartbeat_time_ms; }

    // Log download on this link.
    bool log_transfer_ready(uint16_t payload_len) override;
    uint16_t log_transfer_packets_per_step() override;
    void log_transfer_text(MAV_SEVERITY severity, const char *text) override;
    void send_log_entry(uint16_t id, uint16_t num_logs, uint16_t last_log_num, uint32_t time_utc,
                        uint32_t size) override;
    void send_log_data(uint16_t id, uint32_t ofs, uint8_t count, const uint8_t *data) override;
    bool send_remote_log_block(uint8_t compid, uint8_t seq, const mavlink_remote_log_data_block_t &pkt) override;
    bool telemetry_delayed() const;
    bool sending_mavlink1() const;

    // Message intervals.
    MAV_RESULT set_message_interval(uint32_t msg_id, int32_t interval_us);
    bool set_zv_message_interval(zv_message id, uint16_t interval_ms);
    bool set_mavlink_message_id_interval(uint32_t mavlink_id, uint16_t interval_ms);
    bool get_zv_message_interval(zv_message id, uint16_t &interval_ms) const;
    uint16_t get_interval_for_stream(streams s) const;
    bool get_default_interval_for_zv_message(zv_message id, uint16_t &interval) const;
    static zv_message mavlink_id_to_zv_message_id(uint32_t mavlink_id);

    // Link state bits.
    bool is_active() const { return (mavlink_active & (1U << chan)) != 0; }
    bool is_streaming() const { return sending_bucket_id != no_bucket_to_send; }
    bool is_private() const { return is_private(chan); }
    static bool is_private(mavlink_channel_t c) { return (mavlink_private & (1U << c)) != 0; }
    static uint8_t active_channel_mask() { return mavlink_active; }
    static uint8_t streaming_channel_mask() { return chan_is_streaming; }
    static uint8_t private_channel_mask() { return mavlink_private; }
    static void set_channel_private(mavlink_channel_t c);

    // Serial control takes the link's port for itself while locked.
    bool locked() const { return _locked; }
    void lock(bool locked) { _locked = locked; }

    // Signing.
    void load_signing_key();
    bool signing_enabled() const;
    static void save_signing_timestamp(bool force_save_now);
    static void update_signing_timestamp(uint64_t timestamp_usec);
    static bool signing_key_save(const SigningKey &key);
    static bool signing_key_load(SigningKey &key);

    static MAV_PARAM_TYPE mav_param_type(zv_var_type t);

    // BATTERY_STATUS cell voltages (mV) from a monitor's num_cells cells (null without cell
    // data) and its pack voltage: a pack surplus is shared out over the valid cells.
    static void battery_cell_voltages(const uint16_t *cells, uint8_t num_cells, float pack_voltage,
                                      uint16_t voltages[10], uint16_t voltages_ext[4]);

    uint8_t telemetry_radio_rssi() const { return 0; }
    uint8_t receiver_rssi() const { return 255; }

    // The IO-thread side of single parameter reads.
    void param_io_timer();
    // The parameter count as the IO thread last found it.
    static uint16_t cached_param_count();

    // Guard values of commands that a stray packet must not trigger: the boot-loader rewrite
    // (in x), a reboot while armed (in y) and forced arming (param2). They pass exactly
    // through a COMMAND_LONG float.
    static constexpr int32_t FLASH_BOOTLOADER_MAGIC = 5870265;
    static constexpr int32_t REBOOT_WHILE_ARMED_MAGIC = 1203957;
    static constexpr int32_t FORCE_ARM_MAGIC = 3146219;
    // Forced disarming (param2), decimal.
    static constexpr int32_t FORCE_DISARM_MAGIC = 414;

    // The commands whose COMMAND_LONG param5 and param6 are a latitude and longitude.
    static bool command_long_stores_location(uint16_t command);
    // The location of a location-bearing command; false for a bad position, altitude or frame.
    static bool location_from_command_t(const mavlink_command_int_t &in, Location &out);

    // Routes between the links and this system's components, shared by every link.
    static MAVLink_routing routing;

    static constexpr uint8_t no_bucket_to_send = 255;
    static constexpr uint32_t ALTERNATIVE_PROTOCOL_MS = 4000;

protected:
    GCS_MAVLINK_Parameters &streamRates;
    ZV_HAL::UARTDriver *_port;
    // The serial manager's record of this link's port.
    const ZV_SerialManager::UARTState *_uart_state = nullptr;
    mavlink_channel_t chan = MAVLINK_COMM_0;

    // Handlers of the common dispatcher.
    void handle_heartbeat(const mavlink_message_t &msg) const;
    void handle_system_time_message(const mavlink_message_t &msg);
    void handle_set_mode(const mavlink_message_t &msg);
    MAV_RESULT _set_mode_common(uint8_t base_mode, uint32_t custom_mode);
    void handle_request_data_stream(const mavlink_message_t &msg);
    void handle_common_param_message(const mavlink_message_t &msg);
    void handle_param_request_list(const mavlink_message_t &msg);
    void handle_param_request_read(const mavlink_message_t &msg);
    void handle_param_set(const mavlink_message_t &msg);
    void handle_manual_control(const mavlink_message_t &msg);
    void handle_rc_channels_override(const mavlink_message_t &msg);
    void handle_command_long(const mavlink_message_t &msg);
    void handle_command_int(const mavlink_message_t &msg);
    MAV_RESULT try_command_long_as_command_int(const mavlink_command_long_t &packet, const mavlink_message_t &msg);
    // Command-table handlers.
    MAV_RESULT handle_command_do_set_home(const mavlink_command_int_t &packet);
    MAV_RESULT handle_servorelay_message(const mavlink_command_int_t &packet);
    void handle_device_op_read(const mavlink_message_t &msg);
    void handle_device_op_write(const mavlink_message_t &msg);
    void handle_serial_control(const mavlink_message_t &msg);
    void handle_common_rally_message(const mavlink_message_t &msg);
    void handle_rally_point(ZV_Rally &r, const mavlink_message_t &msg) const;
    void handle_rally_fetch_point(ZV_Rally &r, const mavlink_message_t &msg);
public:
    // Gives back a port taken exclusively by SERIAL_CONTROL once its ground station has been
    // silent for a while, so that a lost ground station cannot keep it from its owner.
    static void expire_serial_control_lock();
protected:
    MAV_RESULT handle_command_do_set_roi_packet(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_aux_function(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_preflight_storage(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_run_prearm_checks(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_get_home_position(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_start_rx_pair(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_request_autopilot_capabilities(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_storage_format(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    MAV_RESULT handle_command_fixed_mag_cal_yaw(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_set_ekf_source_set(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_flash_bootloader(const mavlink_command_int_t &packet);
    // Commands that reboot, erase, calibrate, arm or rewrite the boot loader are taken only
    // from the own ground station (SYSID_MYGCS) and this system's own components.
    static bool command_needs_trusted_sender(uint16_t command);
    MAV_RESULT handle_command_from(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    bool command_sender_trusted(const mavlink_message_t &msg) const;
    // Reboots the vehicle; returns only when the reboot did not happen.
    void reboot(bool hold_in_bootloader);
    MAV_RESULT handle_command_set_message_interval(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_get_message_interval(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_request_message(const mavlink_command_int_t &packet);
    void handle_timesync(const mavlink_message_t &msg);
    void handle_set_gps_global_origin(const mavlink_message_t &msg);
    // The link's MAV log record, at most once a second.
    void write_mav_record(uint32_t now_ms);
    void handle_named_value(const mavlink_message_t &msg) const;
    void handle_statustext(const mavlink_message_t &msg) const;
    void handle_setup_signing(const mavlink_message_t &msg) const;
    void handle_landing_target_message(const mavlink_message_t &msg);
    void handle_external_position_message(const mavlink_message_t &msg);
    // The mission item protocols' messages.
    void handle_common_mission_message(const mavlink_message_t &msg);
    void handle_mission_request_list(const mavlink_message_t &msg);
    void handle_mission_request(const mavlink_message_t &msg);
    void handle_mission_request_int(const mavlink_message_t &msg);
    void handle_mission_count(const mavlink_message_t &msg);
    void handle_mission_clear_all(const mavlink_message_t &msg);
    void handle_mission_write_partial_list(const mavlink_message_t &msg);
    void handle_mission_item(const mavlink_message_t &msg);
    MAV_RESULT handle_command_do_jump_tag(const mavlink_command_int_t &packet);

    // Message senders for the scheduler.
    void send_heartbeat() const;
    void send_sys_status();
    void send_power_status();
    void send_meminfo();
    void send_system_time() const;
    void send_hwstatus();
    void send_extended_sys_state() const;
    void send_autopilot_version() const;
    static void copy_revision(uint8_t out[8], const char *revision);
    void send_mission_item_reached_message();
    void send_mission_current(const ZV_Mission &mission, uint16_t seq);
    void send_battery_status();
    MAV_RESULT handle_command_battery_reset(const mavlink_command_int_t &packet);
    void send_battery_status(const ZV_BattMonitor &battery, uint8_t instance);
    void send_battery2();
    void send_esc_telemetry();
    // Telemetry from the sensor front ends and the AHRS; each sends nothing while its
    // source does not exist.
    void send_vfr_hud();
    void send_servo_output_raw();
    void send_rc_channels() const;
    void send_rc_channels_raw() const;
    void send_raw_imu();
    void send_scaled_imu(uint8_t instance);
    void send_scaled_pressure(uint8_t instance);
    void send_gps_message(zv_message id);
    void send_ahrs();
    void send_ahrs2();
    void send_ekf_status_report();
    void send_local_position() const;
    void send_vibration() const;
    void send_home_position() const;
    void send_gps_global_origin() const;
    // One MAG_CAL_PROGRESS or MAG_CAL_REPORT per call, rotating over the compass positions;
    // false when the link has no room.
    bool send_mag_cal_progress();
    bool send_mag_cal_report();
    void send_timesync();
    void queued_param_send();
    uint8_t send_parameter_async_replies();

    uint32_t correct_offboard_timestamp_usec_to_ms(uint64_t offboard_usec, uint16_t payload_size);

    // Last location sent in GLOBAL_POSITION_INT or VFR_HUD.
    Location global_position_current_loc;
    uint16_t mission_item_reached_index = UINT16_MAX;
    uint8_t _last_mag_cal_progress_position = 0;
    uint8_t _last_mag_cal_report_position = 0;

    // The parameter download of PARAM_REQUEST_LIST.
    ZV_Param *_queued_parameter = nullptr;
    ZV_Param::ParamToken _queued_parameter_token{};
    zv_var_type _queued_parameter_type = ZV_PARAM_NONE;
    uint16_t _queued_parameter_index = 0;
    uint16_t _queued_parameter_count = 0;
    uint32_t _queued_parameter_send_time_ms = 0;

    // File transfer, served by the "FTP" thread.
    void handle_file_transfer_protocol(const mavlink_message_t &msg);
    bool ftp_init();
    void ftp_worker();
    static bool send_ftp_reply(const pending_ftp &reply);
    static void ftp_push_replies(pending_ftp &reply);
    static void ftp_error(pending_ftp &response, FTP_ERROR error);
    // The request's path, terminated in its data, of the size it gives and without a ".."
    // component; null with the error in reply.
    static const char *ftp_request_path(const pending_ftp &request, pending_ftp &reply);
    // The open file ready to read at offset; false with the error in reply.
    static bool ftp_seek_for_read(ZV_Filesystem &fs, uint32_t offset, pending_ftp &reply);
    static void ftp_list_dir(pending_ftp &request, pending_ftp &response);
    static int gen_dir_entry(char *dest, size_t space, const char *path, const zv_dirent *entry);
    static void ftp_serve(pending_ftp &request, pending_ftp &reply, bool &sent);

private:
    struct deferred_message_t {
        zv_message id;
        uint16_t interval_ms;
        uint16_t last_sent_ms;
    };
    struct deferred_message_bucket_t {
        Bitmask<MSG_LAST> zv_message_ids;
        uint16_t interval_ms = 0;  // 0: a free bucket
        uint16_t last_sent_ms = 0;
    };
    static constexpr uint8_t num_deferred_messages = 2;
    static constexpr uint8_t num_deferred_message_buckets = 10;

    // Channel bit masks shared by every link.
    static uint8_t mavlink_active;
    static uint8_t chan_is_streaming;
    static uint8_t mavlink_private;

    // Shared parameter queues and the reply reserve.
    static ObjectBuffer<pending_param_request> param_requests;
    static ObjectBuffer<pending_param_reply> param_replies;
    static bool param_timer_registered;
    static uint32_t reserve_param_space_start_ms;
    static uint16_t _cached_param_count;

    // Signing shared by every link.
    static mavlink_signing_streams_t signing_streams;
    static uint32_t last_signing_save_ms;

    uint32_t _last_valid_packet_ms = 0;
    Functor<bool, uint8_t, ZV_HAL::UARTDriver *> _alternative_handler;
    uint32_t _alternative_last_claim_ms = 0;

    uint32_t _timesync_last_sent_ms = 0;
    uint32_t _last_mav_log_ms = 0;
    static constexpr uint32_t MAV_RECORD_INTERVAL_MS = 1000;
    uint64_t _timesync_last_ts1 = 0;
    static constexpr uint32_t TIMESYNC_INTERVAL_MS = 10000;

    uint16_t _packets_sent = 0;
    uint8_t _last_tx_seq = 0;
    uint16_t _out_of_space_count = 0;
    uint32_t _last_heartbeat_time_ms = 0;
    bool _locked = false;

    JitterCorrection _lag_correction{500, 100};
    mavlink_signing_t _signing{};

    deferred_message_t deferred_message[num_deferred_messages] = {
        {MSG_HEARTBEAT, 0, 0},
        {MSG_NEXT_PARAM, 0, 0},
    };
    uint8_t next_deferred_message_to_send_cache = UINT8_MAX;
    deferred_message_bucket_t deferred_message_bucket[num_deferred_message_buckets];
    uint8_t sending_bucket_id = no_bucket_to_send;
    Bitmask<MSG_LAST> bucket_message_ids_to_send;
    Bitmask<MSG_LAST> pending_message;
    bool deferred_messages_initialised = false;
    uint8_t last_battery_status_idx = 0;

    // Stream scheduling.
    void initialise_message_intervals_from_streamrates();
    void initialise_message_intervals_for_stream(streams id);
    bool do_try_send_message(zv_message id);
    int8_t deferred_message_to_send_index(uint16_t now16_ms);
    uint16_t get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const;
    void find_next_bucket_to_send(uint16_t now16_ms);
    void remove_message_from_bucket(int8_t bucket, zv_message id);
    bool send_unknown_message(zv_message id);

    // Status texts.
    void service_statustext();

    // Parameter protocol helpers.
    static bool param_space_probe(mavlink_channel_t reply_chan);
    static void refresh_param_count();

    bool accept_packet(const mavlink_status_t &status, const mavlink_message_t &msg) const;
    void handle_packet(const mavlink_status_t &status, const mavlink_message_t &msg);
    void send_ack(uint16_t command, MAV_RESULT result, const mavlink_message_t &msg);
    static bool accept_unsigned_callback(const mavlink_status_t *status, uint32_t msgid);
};

// One parameter name copied from a fixed field that may lack its terminator.
void gcs_copy_param_name(char (&dest)[ZV_MAX_NAME_SIZE + 1], const char *src);
