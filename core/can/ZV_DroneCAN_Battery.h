/*
 * Declares the adapter between typed CAN subscriptions and the battery monitor's bus interface.
 * Calls from the monitor come in through the virtual methods, while received transfers come in
 * through static callbacks that carry the object as a void pointer.
 */
#pragma once

#include <stdint.h>

#include "core/can/CanardInterface.h"
#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/object.h"
#include "sensors/battery/ZV_BattMonitor_DroneCAN.h"

/*
 * The battery messages of one DroneCAN node's bus: BatteryInfo, its auxiliary figures and
 * the MPPT stream in, the MPPT output switch out. The battery backends see the bus through it.
 */
class ZV_DroneCAN_Battery : public ZV_BattMonitor_DroneCAN_Bus {
public:
    ZV_DroneCAN_Battery(CanardInterface &iface, uint8_t driver_index);
    /* A copy would have callbacks still registered with the address of the first object, so
       copying is ruled out. */
    ZV_DroneCAN_Battery(const ZV_DroneCAN_Battery &) = delete;
    ZV_DroneCAN_Battery &operator=(const ZV_DroneCAN_Battery &) = delete;

    uint8_t bus_index() const override { return _driver_index; }
    bool request_mppt_output(uint8_t node_id, bool on) override;

private:
    /* Static because the subscriber stores a plain function and a context. The context must be the
       ZV_DroneCAN_Battery pointer itself, since the handlers cast it straight back to that type. */
    static void handle_battery_info(void *ctx, const CanardRxTransfer &t,
                                    const dsdl::uavcan_equipment_power_BatteryInfo &msg);
    static void handle_battery_info_aux(void *ctx, const CanardRxTransfer &t,
                                        const dsdl::zavik_equipment_power_BatteryInfoAux &msg);
    static void handle_mppt_stream(void *ctx, const CanardRxTransfer &t, const dsdl::mppt_Stream &msg);
    static void handle_mppt_output(void *ctx, const CanardRxTransfer &t, const dsdl::mppt_OutputEnable_Response &rsp);

    uint8_t _driver_index;
    Canard::Subscriber<dsdl::uavcan_equipment_power_BatteryInfo> _battery_info_sub;
    Canard::Subscriber<dsdl::zavik_equipment_power_BatteryInfoAux> _battery_info_aux_sub;
    Canard::Subscriber<dsdl::mppt_Stream> _mppt_stream_sub;
    Canard::Client<dsdl::mppt_OutputEnable_Request, dsdl::mppt_OutputEnable_Response> _mppt_output_client;
};
