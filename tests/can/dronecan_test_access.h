// Reaches the node's parameters, which the vehicle's parameter table would otherwise set.
#pragma once

#include "core/can/ZV_DroneCAN.h"

struct DroneCANTestAccess {
    static void set_options(ZV_DroneCAN &n, int16_t options) { n._options.set(options); }
    static void set_node(ZV_DroneCAN &n, int8_t id) { n._dronecan_node.set(id); }
    static void set_pool(ZV_DroneCAN &n, int16_t bytes) { n._pool_size.set(bytes); }
    static void set_esc(ZV_DroneCAN &n, int32_t mask, int8_t offset, int32_t reversible)
    {
        n._esc_bm.set(mask);
        n._esc_offset.set(offset);
        n._esc_rv.set(reversible);
    }
    static int16_t options(const ZV_DroneCAN &n) { return n._options.get(); }
    // The transport started on a pool of the test's, without the node's thread.
    static void start_transport(ZV_DroneCAN &n, void *pool, size_t size, uint8_t node_id)
    {
        n.canard_iface.init(pool, size, node_id);
    }
    // The thread's remote-parameter steps and a millisecond of the transport.
    static void pass(ZV_DroneCAN &n)
    {
        n.send_parameter_request();
        n.canard_iface.process(1);
    }
};
