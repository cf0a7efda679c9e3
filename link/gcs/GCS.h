#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/common/ObjectArray.h"
#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"
#include "link/gcs/GCS_MAVLINK.h"

// Progress of a file-system format, as the storage format command sees it.
enum class GCS_FormatStatus : uint8_t {
    NOT_STARTED = 0,
    PENDING = 1,
    IN_PROGRESS = 2,
    SUCCESS = 3,
    FAILURE = 4,
};

/*
 * Answers the link layer needs from services that a build may not have yet (the main-loop
 * scheduler, the board configuration). Each answer keeps its stated default while unset.
 */
struct GCS_Hooks {
    // Nominal main-loop period; 20,000 (50 Hz) while unset.
    uint32_t (*loop_period_us)() = nullptr;
    // Time left in the current main-loop pass; while unset sending is never cut short.
    uint32_t (*time_available_usec)() = nullptr;
    // Main-loop load, 0..1; 0 while unset.
    float (*load_average)() = nullptr;
    // BRD_OPTIONS; 0 while unset.
    uint32_t (*board_options)() = nullptr;
    // The vehicle's mode change for a ground-station request; refused while unset.
    bool (*set_mode)(uint32_t custom_mode) = nullptr;
    // The logger's MSG and NVAL records; nothing is logged while unset.
    void (*log_message)(const char *text) = nullptr;
    void (*log_named_value)(uint32_t time_boot_ms, const char *name, float value, uint8_t sysid,
                            uint8_t compid) = nullptr;
    // The logger's command record (COMMAND_LONG or COMMAND_INT, the sender and the result);
    // nothing is logged while unset.
    void (*write_command)(const mavlink_command_int_t &packet, uint8_t src_system, uint8_t src_component,
                          MAV_RESULT result, bool was_command_long) = nullptr;
    // The logger's PARM record of a changed parameter, a whole record the link layer built
    // (MAV, TSYN), the log transfer messages (LOG_*, REMOTE_LOG_BLOCK_STATUS) and a step of
    // a log download; nothing happens while unset.
    void (*log_parameter)(const char *name, float value) = nullptr;
    void (*write_log_record)(const void *record, uint16_t size) = nullptr;
    void (*handle_log_message)(GCS_MAVLINK &link, const mavlink_message_t &msg) = nullptr;
    void (*log_send)() = nullptr;
    void (*log_tsyn)(uint8_t sysid, uint64_t rtt_us) = nullptr;
    // The logger's rewrite of the whole mission or of every rally point after an upload;
    // nothing is logged while unset.
    void (*write_entire_mission)() = nullptr;
    void (*write_rally)() = nullptr;
    // The vehicle's reboot (outputs, pending saves, then the board); while unset the board
    // reboots after a short wait that lets the acknowledgement go out.
    void (*reboot)(bool hold_in_bootloader) = nullptr;
    // The RC channels' calibration flag, which the calibration command sets with param4.
    void (*set_rc_calibrating)(bool calibrating) = nullptr;
    // The AHRS: whether home is set, and the choice of estimator source set (0..2). Home
    // counts as not set, and source sets as missing, while unset.
    bool (*home_is_set)() = nullptr;
    void (*set_ekf_source_set)(uint8_t source_set) = nullptr;
    // The file system's format: starts it (false when it cannot), and its progress. Without
    // them a format fails.
    bool (*fs_format)() = nullptr;
    GCS_FormatStatus (*fs_format_status)() = nullptr;
    // The CAN manager's MAVLink bridge: a forwarding request (accepted or not), and the raw
    // frames and filter changes of a ground station. Refused or ignored while unset.
    bool (*can_forward)(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                        const mavlink_message_t &msg) = nullptr;
    void (*can_frame)(const mavlink_message_t &msg) = nullptr;
    void (*can_filter_modify)(const mavlink_message_t &msg) = nullptr;
    // The notification hub: LED_CONTROL and PLAY_TUNE, and every status text for a display.
    // Ignored while unset.
    void (*notify_led_control)(const mavlink_message_t &msg) = nullptr;
    void (*notify_play_tune)(const mavlink_message_t &msg) = nullptr;
    void (*notify_text)(const char *text) = nullptr;
};

/*
 * The front end of the MAVLink layer: owns the links (one per MAVLink serial port), runs
 * their receive and send steps, fans status texts out to them, reports sensor presence and
 * health, and relays bytes between two ports in serial pass-through. The vehicle derives
 * its own class and answers the pure operations.
 */
class MissionItemProtocol;

class GCS {
public:
    friend class GCS_MAVLINK;

    // One chunk of a status text waiting for the links in its mask.
    struct statustext_t {
        uint8_t severity;
        char text[50];
        uint16_t id;
        uint8_t chunk_seq;
        uint16_t entry_created_ms;
        uint8_t bitmask;
    };

    static constexpr uint8_t STATUSTEXT_QUEUE_LENGTH = 7;
    static constexpr uint8_t STATUSTEXT_CHUNK_LEN = 50;
    static constexpr uint8_t STATUSTEXT_MAX_CHUNKS = 7;
    static constexpr uint16_t STATUSTEXT_MAX_AGE_MS = 5000;

    // Bit 0 of MAV_OPTIONS: accept packets only from the own ground station (SYSID_MYGCS),
    // this system, and radio status reports.
    static constexpr uint16_t MAV_OPTION_ENFORCE_SYSID = 1U << 0;

    GCS();
    GCS(const GCS &) = delete;
    GCS &operator=(const GCS &) = delete;

    static GCS *get_singleton() { return _singleton; }

    // Virtual operations; the vehicle supplies the pure ones.
    virtual uint32_t custom_mode() const = 0;
    virtual MAV_TYPE frame_type() const = 0;
    virtual const char *frame_string() const { return nullptr; }
    virtual void send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask);
    virtual GCS_MAVLINK *chan(uint8_t ofs) = 0;
    virtual const GCS_MAVLINK *chan(uint8_t ofs) const = 0;
    virtual uint32_t min_loop_time_remaining_for_message_send_us() const { return 200; }
    virtual bool vehicle_initialised() const { return true; }
    virtual bool simple_input_active() const { return false; }
    virtual bool supersimple_input_active() const { return false; }
    virtual uint8_t sysid_this_mav() const = 0;
    virtual GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart) = 0;
    virtual void update_vehicle_sensor_status_flags() {}
    virtual uint8_t min_status_for_gps_healthy() const { return 1; }

    void init();
    void setup_console();
    void setup_uarts();

    void update_receive();
    void update_send();

    void send_text(MAV_SEVERITY severity, const char *fmt, ...) ZV_FORMAT_PRINTF(3, 4);
    void send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list);
    void send_message(zv_message id);
    // An already packed payload to every active, public link with room for it.
    void send_to_active_channels(uint32_t msgid, const char *pkt);
    // The PARAM_VALUE of a saved or announced parameter, to every active, public link.
    void send_parameter_value(const char *param_name, zv_var_type param_type, float param_value);

    // Installs a byte handler for a foreign protocol on a link; a null handler removes it.
    bool install_alternative_protocol(mavlink_channel_t chan, Functor<bool, uint8_t, ZV_HAL::UARTDriver *> handler);

    void get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &health);
    bool out_of_time() const;

    uint8_t num_gcs() const { return _num_gcs; }

    // When the own ground station (SYSID_MYGCS) was last heard from.
    void sysid_mygcs_seen(uint32_t now_ms) { _sysid_mygcs_last_seen_time_ms = now_ms; }
    uint32_t sysid_mygcs_last_seen_time_ms() const { return _sysid_mygcs_last_seen_time_ms; }
    bool sysid_enforce() const { return (uint16_t(_mav_options.get()) & MAV_OPTION_ENFORCE_SYSID) != 0; }

    void set_hooks(const GCS_Hooks &hooks) { _hooks = hooks; }
    const GCS_Hooks &hooks() const { return _hooks; }
    uint32_t loop_period_us() const;
    uint32_t board_options() const { return _hooks.board_options != nullptr ? _hooks.board_options() : 0; }

    // Status texts waiting to go out, oldest first.
    uint16_t statustext_queue_count();

    // The mission item protocol of a mission type (0 mission, 1 fence, 2 rally); null when
    // that store does not exist.
    static MissionItemProtocol *get_prot_for_mission_type(uint8_t mission_type);
    // The pending next-request message of an upload was served.
    void try_send_queued_message_for_type(MAV_MISSION_TYPE type) const;

    // Serial pass-through, from the receive task and from a 1 kHz timer.
    void update_passthru();

    // One group per link: SR0_ .. SR4_.
    GCS_MAVLINK_Parameters chan_parameters[MAVLINK_COMM_NUM_BUFFERS];

    // The MAV_ group: OPTIONS.
    static const ZV_Param::GroupInfo var_info[];

protected:
    GCS_MAVLINK *_chan[MAVLINK_COMM_NUM_BUFFERS] = {};
    uint8_t _num_gcs = 0;

    uint32_t control_sensors_present = 0;
    uint32_t control_sensors_enabled = 0;
    uint32_t control_sensors_health = 0;

private:
    static GCS *_singleton;

    class StatusTextQueue : public ObjectArray<statustext_t> {
    public:
        StatusTextQueue() : ObjectArray<statustext_t>(STATUSTEXT_QUEUE_LENGTH) {}
        HAL_Semaphore &semaphore() { return _sem; }
        // Drops record i; the later ones move up.
        void remove(uint16_t i);
        void prune();

    private:
        HAL_Semaphore _sem;
        uint16_t _last_prune_ms = 0;
    };

    struct Passthru {
        bool enabled;
        bool timer_installed;
        bool ports_started;
        ZV_HAL::UARTDriver *port1;
        ZV_HAL::UARTDriver *port2;
        uint32_t start_ms;
        uint32_t last_port1_data_ms;
        uint32_t baud1;
        uint32_t baud2;
        // The last line coding seen from a USB host on each port.
        uint32_t usb_baud1;
        uint32_t usb_baud2;
        uint8_t timeout_s;
    };

    GCS_Hooks _hooks;
    ZV_Int16 _mav_options;

    uint32_t _sysid_mygcs_last_seen_time_ms = 0;
    uint8_t _first_link_to_send = 0;
    bool _send_pass_done = false;
    bool _missionitemprotocols_initialised = false;
    static MissionItemProtocol *missionitemprotocols[3];

    StatusTextQueue _statustext_queue;
    char _statustext_printf_buffer[256 + 1];
    uint16_t _statustext_id = 0;

    Passthru _passthru{};
    HAL_Semaphore _passthru_sem;

    void create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart);
    // One protocol for each item store that exists.
    void create_mission_item_protocols();
    uint8_t statustext_send_channel_mask() const;
    void service_statustext();
    void update_sensor_status_flags();
    void update_ahrs_status_flags();
    void update_sensor_front_end_status_flags();
    void set_sensor_status(uint32_t bit, bool present, bool enabled, bool healthy);
    void passthru_timer();
    void end_passthru();

    static void send_parameter_value_handler(const char *name, zv_var_type type, float value);
};

GCS &gcs();

// The channel tables and output functions the codec calls (see lib/mavlink/mavlink_comm.h).
extern ZV_HAL::UARTDriver *mavlink_comm_port[MAVLINK_COMM_NUM_BUFFERS];
ZV_HAL::Semaphore &comm_chan_lock(mavlink_channel_t chan);
void gcs_out_of_space_to_send(mavlink_channel_t chan);
// Set while a foreign protocol owns the channel's port: no MAVLink goes out there.
void gcs_set_alternative_protocol_active(mavlink_channel_t chan, bool active);
