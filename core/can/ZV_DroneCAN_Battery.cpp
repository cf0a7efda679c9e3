/*
 * Links the battery messages of one CAN bus to the battery monitor code. An incoming broadcast
 * reaches a static handler, which gets the object back from its context pointer, repacks the
 * message fields into a plain struct and passes it on with the sender's node id. In the other
 * direction, request_mppt_output sends a switch command, and the node's reply comes back later
 * through handle_mppt_output.
 */
#include "core/can/ZV_DroneCAN_Battery.h"

// The subscribers and the client get this as their context, so the object must outlive them and
// stay at one address.
ZV_DroneCAN_Battery::ZV_DroneCAN_Battery(CanardInterface &iface, uint8_t driver_index)
    : _driver_index(driver_index), _battery_info_sub(driver_index, handle_battery_info, this),
      _battery_info_aux_sub(driver_index, handle_battery_info_aux, this),
      _mppt_stream_sub(driver_index, handle_mppt_stream, this),
      _mppt_output_client(iface, handle_mppt_output, this)
{
}

bool ZV_DroneCAN_Battery::request_mppt_output(uint8_t node_id, bool on)
{
    dsdl::mppt_OutputEnable_Request req = {};
    // The two flags are set as opposites, so a request names exactly one action: on = false gives
    // enable = false and disable = true.
    req.enable = on;
    req.disable = !on;
    // The result concerns the request alone; the output state reported by the node arrives later
    // in handle_mppt_output.
    return _mppt_output_client.request(node_id, req);
}

void ZV_DroneCAN_Battery::handle_battery_info(void *ctx, const CanardRxTransfer &t,
                                              const dsdl::uavcan_equipment_power_BatteryInfo &msg)
{
    // Filled by position, so the order here must follow the struct's declaration. Swapping two
    // fields of compatible types would still build and mix up the readings.
    const ZV_BattMonitor_DroneCAN::BatteryInfo info{msg.temperature,
                                                    msg.voltage,
                                                    msg.current,
                                                    msg.remaining_capacity_wh,
                                                    msg.full_charge_capacity_wh,
                                                    msg.state_of_health_pct,
                                                    msg.state_of_charge_pct,
                                                    msg.battery_id};
    ZV_BattMonitor_DroneCAN::handle_battery_info(static_cast<ZV_DroneCAN_Battery *>(ctx), t.source_node_id, info);
}

void ZV_DroneCAN_Battery::handle_battery_info_aux(void *ctx, const CanardRxTransfer &t,
                                                  const dsdl::zavik_equipment_power_BatteryInfoAux &msg)
{
    // The cell array travels with its length, as the number of cells varies from message to
    // message.
    const ZV_BattMonitor_DroneCAN::BatteryInfoAux aux{msg.voltage_cell.data, msg.voltage_cell.len, msg.cycle_count,
                                                      msg.nominal_voltage, msg.is_powering_off, msg.battery_id};
    ZV_BattMonitor_DroneCAN::handle_battery_info_aux(static_cast<ZV_DroneCAN_Battery *>(ctx), t.source_node_id, aux);
}

void ZV_DroneCAN_Battery::handle_mppt_stream(void *ctx, const CanardRxTransfer &t, const dsdl::mppt_Stream &msg)
{
    const ZV_BattMonitor_DroneCAN::MpptStream stream{msg.fault_flags,   msg.temperature,    msg.input_voltage,
                                                     msg.input_current, msg.output_voltage, msg.output_current};
    ZV_BattMonitor_DroneCAN::handle_mppt_stream(static_cast<ZV_DroneCAN_Battery *>(ctx), t.source_node_id, stream);
}

void ZV_DroneCAN_Battery::handle_mppt_output(void *ctx, const CanardRxTransfer &t,
                                             const dsdl::mppt_OutputEnable_Response &rsp)
{
    ZV_BattMonitor_DroneCAN::handle_mppt_output_response(static_cast<ZV_DroneCAN_Battery *>(ctx), t.source_node_id,
                                                         rsp.enabled);
}
