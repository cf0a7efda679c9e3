#pragma once

#include <stdint.h>

#include "core/can/CanardInterface.h"
#include "core/can/ZV_CANDriver.h"
#include "core/param/ZV_Param.h"
#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/object.h"

/*
 * The unit's DroneCAN node on the bus: its own thread runs the transport, announces the node
 * (status once a second, information on request). The node's services build on this.
 */
class ZV_DroneCAN : public ZV_CANDriver {
public:
    explicit ZV_DroneCAN(uint8_t driver_index);
    ~ZV_DroneCAN() override;
    ZV_DroneCAN(const ZV_DroneCAN &) = delete;
    ZV_DroneCAN &operator=(const ZV_DroneCAN &) = delete;

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(ZV_HAL::CANIface *can_iface) override;
    bool add_11bit_driver(CANSensor *sensor) override { return canard_iface.add_11bit_driver(sensor); }
    bool write_aux_frame(ZV_HAL::CANFrame &out_frame, const uint64_t timeout_us) override
    {
        return canard_iface.write_aux_frame(out_frame, timeout_us);
    }

    static ZV_DroneCAN *get_dronecan(uint8_t driver_index);
    CanardInterface &transport() { return canard_iface; }
    const dsdl::uavcan_protocol_NodeStatus &node_status() const { return node_status_msg; }

    static const ZV_Param::GroupInfo var_info[];

private:
    void loop();
    void send_node_status();
    static bool handle_node_info_request(void *context, const CanardRxTransfer &transfer,
                                         const dsdl::uavcan_protocol_GetNodeInfo_Request &req,
                                         dsdl::uavcan_protocol_GetNodeInfo_Response &rsp);

    ZV_Int8 _dronecan_node;
    ZV_Int16 _pool_size;

    uint8_t _driver_index;
    bool _initialized = false;
    char _thread_name[13];
    void *_pool = nullptr;
    CanardInterface canard_iface;
    dsdl::uavcan_protocol_NodeStatus node_status_msg = {};
    dsdl::uavcan_protocol_GetNodeInfo_Response node_info_rsp = {};
    Canard::Publisher<dsdl::uavcan_protocol_NodeStatus> node_status_pub;
    Canard::Server<dsdl::uavcan_protocol_GetNodeInfo_Request, dsdl::uavcan_protocol_GetNodeInfo_Response> node_info_server;
    uint32_t _last_node_status_ms = 0;
};
