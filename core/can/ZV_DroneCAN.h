/*
 * Binds one CAN driver slot to a DroneCAN node. Raw frames and 11-bit sensors go straight to the
 * CanardInterface transport, while typed publishers, subscribers, clients and one server carry the
 * DroneCAN traffic. Received messages end in static handlers that get their object through a
 * context pointer. Servo output crosses from the main thread to the node's own thread through the
 * _outputs array and its semaphore. Requests to read or save a parameter on another node are
 * parked in a single slot each, and the answer comes back later through a callback.
 */
#pragma once

#include <stdint.h>

#include "core/can/CanardInterface.h"
#include "core/can/ZV_CANDriver.h"
#include "core/can/ZV_CANManager.h"
#include "core/can/ZV_DroneCAN_Battery.h"
#include "core/can/ZV_DroneCAN_DNA_Server.h"
#include "core/can/ZV_DroneCAN_OtherSensors.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"
#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/object.h"

// A forward declaration is enough because only a pointer is held here; code that calls through or
// deletes it needs the full type.
class ZV_DroneCAN_EscTelem;

/*
 * The unit's DroneCAN node on the bus: its own thread runs the transport, announces the node,
 * sends servo, ESC, safety, arming and notification state, allocates node ids, reads and
 * writes other nodes' parameters and takes in their ESC, actuator, log and button messages.
 */
class ZV_DroneCAN : public ZV_CANDriver {
public:
    // Sizes _outputs, so valid indexes are 0..15. The output masks are 32 bits wide, and their
    // bits 16..31 have no slot in the array.
    static constexpr uint8_t NUM_OUTPUTS = 16;
    // 2^13 - 1, the largest value of the signed 14-bit field that carries an ESC command in
    // RawCommand.
    static constexpr int16_t ESC_VALUE_MAX = 8191;

    // These bits make up the stored value of the _options parameter, so renumbering one changes
    // the meaning of settings already saved. Bits 2 and 5..7 have no name here. Options combine by
    // OR: bits 0 and 4 together are stored as 17.
    enum Option : uint16_t {
        OPTION_DNA_CLEAR_DATABASE = 1U << 0,
        OPTION_DNA_IGNORE_DUPLICATE_NODE = 1U << 1,
        OPTION_DNA_IGNORE_UNHEALTHY_NODE = 1U << 3,
        OPTION_USE_ACTUATOR_PWM = 1U << 4,
        OPTION_SEND_STATS = 1U << 8,
    };

    explicit ZV_DroneCAN(uint8_t driver_index);
    ~ZV_DroneCAN() override;
    // Copying is ruled out because a copy would share the raw _pool and _esc_telem pointers with
    // the original.
    ZV_DroneCAN(const ZV_DroneCAN &) = delete;
    ZV_DroneCAN &operator=(const ZV_DroneCAN &) = delete;

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(ZV_HAL::CANIface *can_iface) override;
    // 11-bit sensors share the bus with DroneCAN, whose own frames use 29-bit ids, so both go
    // through the same transport.
    bool add_11bit_driver(CANSensor *sensor) override { return canard_iface.add_11bit_driver(sensor); }
    bool write_aux_frame(ZV_HAL::CANFrame &out_frame, const uint64_t timeout_us) override
    {
        return canard_iface.write_aux_frame(out_frame, timeout_us);
    }

    static ZV_DroneCAN *get_dronecan(uint8_t driver_index);
    CanardInterface &transport() { return canard_iface; }
    uint8_t get_driver_index() const { return _driver_index; }
    // Refers to the live message, not a snapshot; copy it if the fields must stay consistent with
    // each other.
    const dsdl::uavcan_protocol_NodeStatus &node_status() const { return node_status_msg; }
    ZV_DroneCAN_DNA_Server &dna_server() { return _dna_server; }
    bool initialized() const { return _initialized; }

    // Servo channels' push, main thread.
    void SRV_push_servos();
    bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const;

    using ParamGetSetIntCb = bool (*)(ZV_DroneCAN *driver, uint8_t node_id, const char *name, int32_t &value);
    using ParamSaveCb = void (*)(ZV_DroneCAN *driver, uint8_t node_id, bool success);
    // Only one request fits at a time, since node, name, value and callback are single fields. The
    // answer arrives later through cb, whose value is a non-const reference it can change.
    bool get_parameter_on_node(uint8_t node_id, const char *name, ParamGetSetIntCb cb);
    // Has its own slot and semaphore, so it does not compete with a parameter read for the same
    // state.
    bool save_parameters_on_node(uint8_t node_id, ParamSaveCb cb);
    void send_reboot_request(uint8_t node_id);

    // The parameter is stored signed; the cast treats it as a plain bit pattern. With 17 stored,
    // asking for 16 gives true and for 256 false. An argument with several bits is true as soon as
    // one of them is set.
    bool option_is_set(uint16_t option) const { return (uint16_t(_options.get()) & option) != 0; }
    bool check_and_reset_option(uint16_t option);

    // A CAN-log text of this node.
    void log(ZV_CANManager::LogLevel level, const char *fmt, ...) ZV_FORMAT_PRINTF(3, 4);

    // One output as an ESC value: reversible -8191..8191, otherwise 0..8191; never outside.
    static int16_t scale_esc_output(float unity, bool reversible);
    // An actuator command's unitless value from a pulse, -1..1.
    static float scale_actuator_output(uint16_t pulse);

    // The counters wrap to 0 after 4294967295, so compare two readings by unsigned difference: 5
    // after 4294967290 still gives 11.
    uint32_t esc_sent() const { return _esc_send_count; }
    uint32_t actuator_sent() const { return _srv_send_count; }
    uint32_t sends_failed() const { return _fail_send_count; }

    static const ZV_Param::GroupInfo var_info[];

private:
    friend struct DroneCANTestAccess;
    // The two flags are separate so that the ESC path and the actuator path can each track whether
    // the same pulse is still to be sent.
    struct OutputState {
        uint16_t pulse;
        bool esc_pending;
        bool servo_pending;
    };

    void loop();
    void send_node_status();
    void send_safety_and_arming();
    void send_notify_state();
    void send_parameter_request();
    void send_parameter_save_request();
    void send_actuator_commands();
    void send_relay_hardpoints();
    // Static and without a node argument, so there is no object to work on; a node can only be
    // reached through a static route such as get_dronecan(). The same holds for send_lights and
    // send_beep.
    static bool send_hardpoint(uint8_t hardpoint_id, uint8_t command);
    void SRV_send_esc();
    void log_statistics();
    bool node_id_valid() const;

    // The receive handlers are static so that they fit a plain function pointer; ctx stands in for
    // the missing object. The transfer record t holds the sender's node id, which the message
    // itself lacks.
    static void handle_mag(void *ctx, const CanardRxTransfer &t, const dsdl::uavcan_equipment_ahrs_MagneticFieldStrength &msg);
    static void handle_mag2(void *ctx, const CanardRxTransfer &t,
                            const dsdl::uavcan_equipment_ahrs_MagneticFieldStrength2 &msg);
    static void handle_static_pressure(void *ctx, const CanardRxTransfer &t,
                                       const dsdl::uavcan_equipment_air_data_StaticPressure &msg);
    static void handle_static_temperature(void *ctx, const CanardRxTransfer &t,
                                          const dsdl::uavcan_equipment_air_data_StaticTemperature &msg);
    static bool send_lights(uint8_t red5, uint8_t green6, uint8_t blue5);
    static bool send_beep(float frequency_hz, float duration_s);
    static void handle_fix2(void *ctx, const CanardRxTransfer &t, const dsdl::uavcan_equipment_gnss_Fix2 &msg);
    static void handle_gnss_aux(void *ctx, const CanardRxTransfer &t, const dsdl::uavcan_equipment_gnss_Auxiliary &msg);
    static void handle_gnss_heading(void *ctx, const CanardRxTransfer &t, const dsdl::zavik_gnss_Heading &msg);
    static void handle_gnss_status(void *ctx, const CanardRxTransfer &t, const dsdl::zavik_gnss_Status &msg);
    static void handle_gnss_relposheading(void *ctx, const CanardRxTransfer &t,
                                          const dsdl::zavik_gnss_RelPosHeading &msg);
    static void handle_gnss_moving_baseline(void *ctx, const CanardRxTransfer &t,
                                            const dsdl::zavik_gnss_MovingBaselineData &msg);
    // Unlike the other static senders this one is told its node, so the caller picks the bus the
    // corrections go out on.
    static bool send_rtcm(ZV_DroneCAN *node, const uint8_t *data, uint8_t len);
    static void handle_rcinput(void *ctx, const CanardRxTransfer &t, const dsdl::dronecan_sensors_rc_RCInput &msg);
    static bool handle_node_info_request(void *context, const CanardRxTransfer &transfer,
                                         const dsdl::uavcan_protocol_GetNodeInfo_Request &req,
                                         dsdl::uavcan_protocol_GetNodeInfo_Response &rsp);
    static void handle_button(void *ctx, const CanardRxTransfer &t, const dsdl::zavik_indication_Button &msg);
    static void handle_traffic_report(void *ctx, const CanardRxTransfer &t,
                                      const dsdl::zavik_equipment_trafficmonitor_TrafficReport &msg);
    static void handle_actuator_status(void *ctx, const CanardRxTransfer &t,
                                       const dsdl::uavcan_equipment_actuator_Status &msg);
    static void handle_esc_status(void *ctx, const CanardRxTransfer &t, const dsdl::uavcan_equipment_esc_Status &msg);
    static void handle_log_message(void *ctx, const CanardRxTransfer &t,
                                   const dsdl::uavcan_protocol_debug_LogMessage &msg);
    static void handle_param_get_set_response(void *ctx, const CanardRxTransfer &t,
                                              const dsdl::uavcan_protocol_param_GetSet_Response &rsp);
    // A save reply carries no parameter name, so the sender's node id is all that can be matched
    // against _save_node.
    static void handle_param_save_response(void *ctx, const CanardRxTransfer &t,
                                           const dsdl::uavcan_protocol_param_ExecuteOpcode_Response &rsp);
    static void handle_restart_response(void *ctx, const CanardRxTransfer &t,
                                        const dsdl::uavcan_protocol_RestartNode_Response &rsp);

    // DroneCAN node ids run from 1 to 127, which a signed 8-bit value just holds; 0 means a node
    // without an id.
    ZV_Int8 _dronecan_node;
    ZV_Int32 _servo_bm;
    ZV_Int32 _esc_bm;
    // In hertz, so 50 means an interval of 20000 us; a rate of 0 has no interval and must be
    // handled before dividing.
    ZV_Int16 _servo_rate_hz;
    ZV_Int16 _options;
    ZV_Int16 _notify_state_hz;
    ZV_Int8 _esc_offset;
    ZV_Int16 _pool_size;
    ZV_Int32 _esc_rv;
    ZV_Int16 _relay_rate_hz;

    uint8_t _driver_index;
    bool _initialized = false;
    char _thread_name[13];
    void *_pool = nullptr;
    // Declared ahead of the publishers, subscribers, clients and server below. C++ builds members
    // in declaration order and destroys them in reverse, so the transport exists before them and
    // outlives them; keep this order.
    CanardInterface canard_iface;
    ZV_DroneCAN_DNA_Server _dna_server;
    // Null until set, so check it before use.
    ZV_DroneCAN_EscTelem *_esc_telem = nullptr;
    // On the wire an all-zero status reads as health OK and mode operational.
    dsdl::uavcan_protocol_NodeStatus node_status_msg = {};
    dsdl::uavcan_protocol_GetNodeInfo_Response node_info_rsp = {};

    // One ArrayCommand holds at most 15 commands, so sending all 16 outputs takes at least two
    // messages.
    Canard::Publisher<dsdl::uavcan_equipment_actuator_ArrayCommand> act_out_array;
    // An ESC finds its command by position in the array, so addressing index 3 takes at least four
    // entries, including those for unused lower indexes.
    Canard::Publisher<dsdl::uavcan_equipment_esc_RawCommand> esc_raw;
    Canard::Publisher<dsdl::uavcan_protocol_NodeStatus> node_status_pub;
    Canard::Publisher<dsdl::dronecan_protocol_Stats> protocol_stats_pub;
    Canard::Publisher<dsdl::dronecan_protocol_CanStats> can_stats_pub;
    Canard::Publisher<dsdl::zavik_indication_SafetyState> safety_state_pub;
    Canard::Publisher<dsdl::uavcan_equipment_safety_ArmingStatus> arming_status_pub;
    Canard::Publisher<dsdl::zavik_indication_NotifyState> notify_state_pub;
    Canard::Publisher<dsdl::uavcan_equipment_indication_LightsCommand> lights_pub;
    Canard::Publisher<dsdl::uavcan_equipment_indication_BeepCommand> beep_pub;
    Canard::Publisher<dsdl::uavcan_equipment_hardpoint_Command> relay_hardpoint_pub;
    Canard::Server<dsdl::uavcan_protocol_GetNodeInfo_Request, dsdl::uavcan_protocol_GetNodeInfo_Response>
        node_info_server;
    Canard::Client<dsdl::uavcan_protocol_param_GetSet_Request, dsdl::uavcan_protocol_param_GetSet_Response>
        param_get_set_client;
    Canard::Client<dsdl::uavcan_protocol_param_ExecuteOpcode_Request,
                   dsdl::uavcan_protocol_param_ExecuteOpcode_Response>
        param_save_client;
    Canard::Client<dsdl::uavcan_protocol_RestartNode_Request, dsdl::uavcan_protocol_RestartNode_Response>
        restart_node_client;
    Canard::Subscriber<dsdl::zavik_indication_Button> button_sub;
    Canard::Subscriber<dsdl::zavik_equipment_trafficmonitor_TrafficReport> traffic_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_actuator_Status> actuator_status_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_esc_Status> esc_status_sub;
    Canard::Subscriber<dsdl::uavcan_protocol_debug_LogMessage> log_message_sub;
    // The sensors of other nodes, handed to their front ends' backends.
    Canard::Subscriber<dsdl::uavcan_equipment_ahrs_MagneticFieldStrength> mag_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_ahrs_MagneticFieldStrength2> mag2_sub;
    // Pressure and temperature come as separate messages, each with its own handler, so a full
    // barometer sample is made from two receptions.
    Canard::Subscriber<dsdl::uavcan_equipment_air_data_StaticPressure> pressure_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_air_data_StaticTemperature> temperature_sub;
    ZV_DroneCAN_Battery _battery;
    ZV_DroneCAN_OtherSensors _other_sensors;
    Canard::Subscriber<dsdl::uavcan_equipment_gnss_Fix2> fix2_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_gnss_Auxiliary> gnss_aux_sub;
    Canard::Subscriber<dsdl::zavik_gnss_Heading> gnss_heading_sub;
    Canard::Subscriber<dsdl::zavik_gnss_Status> gnss_status_sub;
    Canard::Subscriber<dsdl::zavik_gnss_RelPosHeading> gnss_relposheading_sub;
    Canard::Subscriber<dsdl::zavik_gnss_MovingBaselineData> gnss_moving_baseline_sub;
    Canard::Publisher<dsdl::uavcan_equipment_gnss_RTCMStream> rtcm_stream_pub;
    Canard::Subscriber<dsdl::dronecan_sensors_rc_RCInput> rcinput_sub;

    OutputState _outputs[NUM_OUTPUTS] = {};
    uint32_t _servo_mask = 0;
    uint32_t _esc_mask = 0;
    // Guards _outputs between the main thread's push and the node thread's sends. Read a pulse and
    // clear its flag under one hold, or a push landing in between could be lost.
    HAL_Semaphore _output_sem;

    uint32_t _esc_send_count = 0;
    uint32_t _srv_send_count = 0;
    uint32_t _fail_send_count = 0;

    // Millisecond stamps wrap after about 49.7 days, so use unsigned subtraction: from 4294967000
    // to 200 is 496 ms.
    uint32_t _last_safety_ms = 0;
    uint32_t _last_notify_ms = 0;
    uint32_t _last_node_status_ms = 0;
    uint32_t _last_stats_log_ms = 0;
    // 64 bits wide because a 32-bit microsecond count would wrap after about 71 minutes.
    uint64_t _last_actuator_us = 0;
    uint32_t _last_relay_ms = 0;
    uint8_t _relay_index = 0;

    // The remote-parameter exchange; a reply counts only from the node and name asked.
    HAL_Semaphore _param_sem;
    // 0 is not the id of a real node, so no reply can match it before a request is made.
    uint8_t _param_node = 0;
    // Room for the protocol's longest parameter name, 92 characters, plus the terminator.
    char _param_name[93] = {};
    // A tagged union whose zero state is the empty value; a GetSet request with an empty value
    // only reads the parameter and leaves it unchanged.
    dsdl::uavcan_protocol_param_Value _param_value = {};
    ParamGetSetIntCb _param_int_cb = nullptr;
    uint32_t _param_request_ms = 0;
    // Starts true so that there is nothing to send until a request is stored; false marks one
    // waiting for the sender.
    bool _param_request_sent = true;

    HAL_Semaphore _save_sem;
    uint8_t _save_node = 0;
    ParamSaveCb _save_cb = nullptr;
    // Same convention as _param_request_sent: true while idle. The node and callback must be in
    // place, under _save_sem, when it turns false.
    bool _save_request_sent = true;
};
