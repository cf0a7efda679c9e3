#pragma once

#include <stdint.h>

#include "core/common/ByteBuffer.h"
#include "core/hal/Semaphores.h"
#include "sensors/gps/RTCM3_Parser.h"
#include "sensors/gps/ZV_GPS_Backend.h"

class ZV_DroneCAN;

/*
 * A GNSS receiver on the CAN bus: its fix (Fix2, Auxiliary), its dual-antenna or moving-baseline
 * heading and its health (the vendor Heading, RelPosHeading and Status messages). The DroneCAN
 * node hands each message to the handlers from its own thread; nodes heard there become
 * receivers when the front end's detection probes for a DroneCAN type. Corrections from the
 * ground station go back to the node as RTCMStream broadcasts. A moving-baseline base's
 * MovingBaselineData bytes are framed into RTCMv3 frames for its rover.
 */
class ZV_GPS_DroneCAN : public ZV_GPS_Backend {
public:
    static constexpr uint8_t MAX_NODES = 2;
    static constexpr uint16_t RTCM_RING_SIZE = 2400;
    static constexpr uint8_t RTCM_STREAM_MAX = 128;
    static constexpr uint32_t RTCM_SEND_PERIOD_MS = 20;
    // While the first receiver of a bus injects, the second one on it is left alone this long.
    static constexpr uint32_t INJECT_SHARE_MS = 2000;
    // A base's MovingBaselineData bytes wait here for the main thread's framing: a burst of
    // several frames arrives between two reads, and each frame is handed over on its own.
    static constexpr uint16_t MB_RING_SIZE = 2400;

    struct Fix {
        uint64_t timestamp_us;      // the node's time of the solution, 0 when it keeps none
        uint64_t received_us;       // local time of the transfer's reception
        uint64_t gnss_timestamp_us;
        uint8_t gnss_time_standard;  // 2: UTC
        int64_t longitude_deg_1e8;
        int64_t latitude_deg_1e8;
        int32_t height_ellipsoid_mm;
        int32_t height_msl_mm;
        float ned_velocity[3];
        uint8_t sats_used;
        uint8_t status;  // 0 no fix, 1 time only, 2 2D, 3 3D
        uint8_t mode;    // 0 single, 1 DGPS, 2 RTK
        uint8_t sub_mode;  // with RTK: 0 float, 1 fixed
        uint8_t covariance_len;
        const float *covariance;
        float pdop;
    };
    struct Heading {
        bool valid;
        bool accuracy_valid;
        float heading_rad;
        float accuracy_rad;
    };
    struct Status {
        uint32_t error_codes;
        bool healthy;
        uint32_t status;  // STATUS_LOGGING, STATUS_ARMABLE
    };
    static constexpr uint32_t STATUS_LOGGING = 1U << 0;
    static constexpr uint32_t STATUS_ARMABLE = 1U << 1;
    struct RelPosHeading {
        bool accuracy_available;
        float heading_deg;
        float accuracy_deg;
        float distance_m;
        float down_m;
    };
    static void handle_fix2(ZV_DroneCAN *node, uint8_t node_id, const Fix &fix);
    static void handle_aux(ZV_DroneCAN *node, uint8_t node_id, float hdop, float vdop);
    static void handle_heading(ZV_DroneCAN *node, uint8_t node_id, const Heading &msg);
    static void handle_status(ZV_DroneCAN *node, uint8_t node_id, const Status &msg);
    static void handle_relposheading(ZV_DroneCAN *node, uint8_t node_id, const RelPosHeading &msg);
    static void handle_moving_baseline(ZV_DroneCAN *node, uint8_t node_id, const uint8_t *data, uint16_t len);

    // Puts one RTCMStream (protocol RTCMv3) from the node on its bus; false when not queued.
    using RtcmSender = bool (*)(ZV_DroneCAN *node, const uint8_t *data, uint8_t len);
    static void set_rtcm_sender(RtcmSender sender) { _rtcm_sender = sender; }

    // The node's remote parameter, save and restart exchanges, for configuring the receiver
    // node (GPS_AUTO_CONFIG 2); installed by the DroneCAN node.
    using ParamCb = bool (*)(ZV_DroneCAN *driver, uint8_t node_id, const char *name, int32_t &value);
    using SaveCb = void (*)(ZV_DroneCAN *driver, uint8_t node_id, bool success);
    struct NodeAccess {
        bool (*get_parameter)(ZV_DroneCAN *driver, uint8_t node_id, const char *name, ParamCb cb);
        bool (*save_parameters)(ZV_DroneCAN *driver, uint8_t node_id, SaveCb cb);
        void (*reboot)(ZV_DroneCAN *driver, uint8_t node_id);
    };
    static void set_node_access(const NodeAccess *access) { _node_access = access; }

    // A receiver for a DroneCAN type, from a node heard and not yet taken; null when none.
    static ZV_GPS_Backend *probe(ZV_GPS &gps, ZV_GPS::GPS_State &state);
    static void reset_registry();
    // Pre-arm: a receiver bound to a node (GPSn_CAN_OVRIDE) must have that node as its receiver.
    static bool backends_healthy(const ZV_GPS &gps, char *failure_msg, uint16_t failure_msg_len);
    // The types a node becomes a receiver for: plain, moving-baseline base and rover.
    static bool is_receiver_type(int8_t type);

    ~ZV_GPS_DroneCAN() override;
    bool read() override;
    const char *name() const override { return _name; }
    void inject_data(const uint8_t *data, uint16_t len) override;
    bool is_healthy() const override;
    bool logging_healthy() const override;
    bool is_configured() override;
    bool get_error_codes(uint32_t &error_codes) const override;
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;

    // The fix status for a Fix2's status, mode and sub-mode.
    static ZV_GPS::GPS_FixStatus fix_status(uint8_t status, uint8_t mode, uint8_t sub_mode);
    // A Fix2's position, velocity, accuracies and time into a solution record.
    void fill_from_fix(ZV_GPS::GPS_State &s, const Fix &fix);

private:
    struct Entry {
        ZV_DroneCAN *node;
        uint8_t node_id;
        uint8_t instance;
        uint32_t last_inject_ms;
        ZV_GPS_DroneCAN *gps;
    };

    enum class Role : uint8_t { NORMAL, BASE, ROVER };
    // Steps of the node's configuration.
    enum ConfigStep : uint8_t { CONFIG_TYPE, CONFIG_MB_ONLY_PORT, CONFIG_SAVE, CONFIGURED };

    ZV_GPS_DroneCAN(ZV_GPS &gps, ZV_GPS::GPS_State &state, ZV_DroneCAN *node, uint8_t node_id, Role role);
    // The base's framing; false when it could not be made.
    bool make_rtcm3_parser();
    bool do_config();
    static bool handle_config_param(ZV_DroneCAN *driver, uint8_t node_id, const char *name, int32_t &value);
    static void handle_config_save(ZV_DroneCAN *driver, uint8_t node_id, bool success);
    static ZV_GPS_DroneCAN *find(ZV_DroneCAN *node, uint8_t node_id);
    // Runs fn on the node's receiver under the registry's lock and its own.
    template <typename F>
    static void with_receiver(ZV_DroneCAN *node, uint8_t node_id, F fn);
    static void take_entry(ZV_DroneCAN *node, uint8_t node_id);
    static Entry *entry_of(const ZV_GPS_DroneCAN *gps);
    void send_rtcm();

    static Entry _registry[MAX_NODES];
    static HAL_Semaphore &registry_sem();
    static RtcmSender _rtcm_sender;
    // GPS_CAN_NODEIDn set in the node's thread, announced from the main thread (bit n-1).
    static uint8_t _node_ids_to_announce;
    static void announce_node_ids(ZV_GPS &gps);
    static const NodeAccess *_node_access;

    mutable HAL_Semaphore _sem;
    ZV_DroneCAN *_node;
    uint8_t _node_id;
    Role _role;
    uint8_t _config_step = CONFIG_TYPE;
    bool _config_save_needed = false;
    bool _config_requested = false;
    uint32_t _config_request_ms = 0;
    ZV_GPS::GPS_State _interim;
    bool _new_data = false;
    bool _seen_message = false;
    bool _seen_status = false;
    bool _seen_aux = false;
    bool _seen_relposheading = false;
    bool _healthy = true;
    uint32_t _status_flags = 0;
    uint32_t _error_codes = 0;
    char _name[16];

    // Corrections waiting for the bus; made at the first injection.
    ByteBuffer *_rtcm_buffer = nullptr;
    uint32_t _last_rtcm_send_ms = 0;

    // Base role only.
    RTCM3_Parser *_rtcm3_parser = nullptr;
    ByteBuffer *_mb_bytes = nullptr;
};
