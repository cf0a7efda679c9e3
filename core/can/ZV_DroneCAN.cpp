#include "core/can/ZV_DroneCAN.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/can/ZV_CANManager.h"
#include "core/hal/HAL.h"
#include "core/hal/Scheduler.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"

namespace {
constexpr uint32_t NODE_STATUS_PERIOD_MS = 1000;
constexpr uint32_t THREAD_STACK = 4096;
}

const ZV_Param::GroupInfo ZV_DroneCAN::var_info[] = {
    ZV_GROUPINFO("NODE", 1, ZV_DroneCAN, _dronecan_node, 10),
    ZV_GROUPINFO("POOL", 8, ZV_DroneCAN, _pool_size, 8192),
    ZV_GROUPEND,
};

ZV_DroneCAN::ZV_DroneCAN(uint8_t driver_index)
    : _driver_index(driver_index), canard_iface(driver_index), node_status_pub(canard_iface),
      node_info_server(canard_iface, handle_node_info_request, this)
{
    ZV_Param::setup_object_defaults(this, var_info);
    node_status_pub.set_priority(CANARD_TRANSFER_PRIORITY_LOWEST);
    node_status_pub.set_timeout_ms(1000);
    node_info_server.set_timeout_ms(20);
}

ZV_DroneCAN::~ZV_DroneCAN()
{
    free(_pool);
}

ZV_DroneCAN *ZV_DroneCAN::get_dronecan(uint8_t driver_index)
{
    ZV_CANManager &mgr = ZV::can();
    if (driver_index >= mgr.get_num_drivers() || mgr.get_driver_type(driver_index) != ZV_CANManager::Driver_Type_DroneCAN) {
        return nullptr;
    }
    return static_cast<ZV_DroneCAN *>(mgr.get_driver(driver_index));
}

bool ZV_DroneCAN::add_interface(ZV_HAL::CANIface *can_iface)
{
    return canard_iface.add_interface(can_iface);
}

void ZV_DroneCAN::init(uint8_t driver_index, bool)
{
    ZV_CANManager &mgr = ZV::can();
    if (driver_index != _driver_index) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCAN", "DroneCAN: init called with wrong driver_index");
        return;
    }
    if (_initialized) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCAN", "DroneCAN: init called more than once\n\r");
        return;
    }
    node_info_rsp.software_version.major = 1;
    node_info_rsp.software_version.minor = 0;
    node_info_rsp.hardware_version.major = 1;
    node_info_rsp.hardware_version.minor = 0;
    uint8_t uid[16] = {};
    uint8_t uid_len = sizeof(uid);
    if (hal.util->get_system_id_unformatted(uid, uid_len)) {
        memcpy(node_info_rsp.hardware_version.unique_id, uid, uid_len < 16 ? uid_len : 16);
    }
    char name[81];
    const int n = snprintf(name, sizeof(name), "org.zavik:%u", unsigned(driver_index));
    node_info_rsp.name.len = uint8_t(n > 80 ? 80 : n);
    memcpy(node_info_rsp.name.data, name, node_info_rsp.name.len);

    // The pool in whole words.
    const size_t pool_bytes = size_t(_pool_size.get() > 0 ? _pool_size.get() : 0) & ~size_t(3);
    _pool = calloc(pool_bytes, 1);
    if (_pool == nullptr) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCAN", "DroneCAN: couldn't allocate pool");
        return;
    }
    canard_iface.init(_pool, pool_bytes, uint8_t(_dronecan_node.get()));

    snprintf(_thread_name, sizeof(_thread_name), "dronecan_%u", unsigned(driver_index));
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&ZV_DroneCAN::loop, void), _thread_name, THREAD_STACK,
                                      ZV_HAL::Scheduler::PRIORITY_CAN, 0)) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCAN", "DroneCAN: couldn't create thread\n\r");
        return;
    }
    _initialized = true;
    mgr.log_text(ZV_CANManager::LOG_INFO, "DroneCAN", "DroneCAN: init done\n\r");
}

void ZV_DroneCAN::loop()
{
    for (;;) {
        canard_iface.process(1);
        if (ZV_HAL::millis() - _last_node_status_ms >= NODE_STATUS_PERIOD_MS) {
            _last_node_status_ms = ZV_HAL::millis();
            send_node_status();
        }
    }
}

void ZV_DroneCAN::send_node_status()
{
    node_status_msg.uptime_sec = ZV_HAL::millis() / 1000;
    node_status_msg.health = dsdl::uavcan_protocol_NodeStatus::HEALTH_OK;
    node_status_msg.mode = dsdl::uavcan_protocol_NodeStatus::MODE_OPERATIONAL;
    node_status_pub.broadcast(node_status_msg);
}

bool ZV_DroneCAN::handle_node_info_request(void *context, const CanardRxTransfer &,
                                           const dsdl::uavcan_protocol_GetNodeInfo_Request &,
                                           dsdl::uavcan_protocol_GetNodeInfo_Response &rsp)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(context);
    self->node_info_rsp.status = self->node_status_msg;
    self->node_info_rsp.status.uptime_sec = ZV_HAL::millis() / 1000;
    rsp = self->node_info_rsp;
    return true;
}
