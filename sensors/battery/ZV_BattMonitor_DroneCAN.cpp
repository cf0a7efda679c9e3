#include "sensors/battery/ZV_BattMonitor_DroneCAN.h"

#include <math.h>

#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "sensors/battery/ZV_BattMonitor_Params.h"

ZV_BattMonitor_DroneCAN::ZV_BattMonitor_DroneCAN(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                                 ZV_BattMonitor_Params &params, uint8_t instance)
    : ZV_BattMonitor_Backend(mon, mon_state, params), _instance(instance)
{
    if (instance < ZV_BattMonitor::MAX_INSTANCES) {
        __atomic_store_n(&_slots[instance], this, __ATOMIC_RELEASE);
    }
}

ZV_BattMonitor_DroneCAN::~ZV_BattMonitor_DroneCAN()
{
    if (_instance < ZV_BattMonitor::MAX_INSTANCES) {
        __atomic_store_n(&_slots[_instance], nullptr, __ATOMIC_RELEASE);
    }
}

ZV_BattMonitor_DroneCAN *ZV_BattMonitor_DroneCAN::_slots[ZV_BattMonitor::MAX_INSTANCES];

ZV_BattMonitor_DroneCAN *ZV_BattMonitor_DroneCAN::get_dronecan_backend(ZV_DroneCAN *node, uint8_t node_id,
                                                                       uint8_t battery_id)
{
    ZV_BattMonitor_DroneCAN *free_slot = nullptr;
    for (uint8_t i = 0; i < ZV_BattMonitor::MAX_INSTANCES; i++) {
        ZV_BattMonitor_DroneCAN *b = __atomic_load_n(&_slots[i], __ATOMIC_ACQUIRE);
        if (b == nullptr) {
            continue;
        }
        const int32_t serial = b->_params._serial_number.get();
        if (serial >= 0 && serial != int32_t(battery_id)) {
            continue;
        }
        WITH_SEMAPHORE(b->_sem_battmon);
        if (b->_node == node && b->_node_id == node_id) {
            return b;
        }
        if (b->_node == nullptr && free_slot == nullptr) {
            free_slot = b;
        }
    }
    if (free_slot != nullptr) {
        {
            WITH_SEMAPHORE(free_slot->_sem_battmon);
            free_slot->_node = node;
            free_slot->_node_id = node_id;
        }
        free_slot->init();
        char text[48];
        ZV_HAL::Util::snprintf(text, sizeof(text), "Registered BattMonitor Node %d on Bus %d\n", int(node_id), 0);
        free_slot->_mon.hooks().can_log_text(3, "BattMon", text);
    }
    return free_slot;
}

void ZV_BattMonitor_DroneCAN::handle_battery_info(ZV_DroneCAN *node, uint8_t node_id, const BatteryInfo &msg)
{
    ZV_BattMonitor_DroneCAN *b = get_dronecan_backend(node, node_id, msg.battery_id);
    if (b != nullptr) {
        b->update_interim(msg);
    }
}

void ZV_BattMonitor_DroneCAN::update_interim(const BatteryInfo &msg)
{
    WITH_SEMAPHORE(_sem_battmon);
    _interim.voltage = msg.voltage;
    _interim.current = msg.current;
    _interim.temperature_c = msg.temperature_k - 273.15f;
    _interim.last_update_us = ZV_HAL::micros();
    _interim.healthy = true;
    _have_temperature = !isnan(msg.temperature_k) && msg.temperature_k > 0.0f;
    _soc = msg.state_of_charge_pct;
    if (msg.state_of_health_pct != SOC_UNKNOWN) {
        _interim.state_of_health_pct = msg.state_of_health_pct;
        _interim.has_state_of_health = true;
    }
    _remaining_wh = msg.remaining_wh;
    _full_wh = msg.full_wh;
}

void ZV_BattMonitor_DroneCAN::read()
{
    WITH_SEMAPHORE(_sem_battmon);
    const uint32_t now = ZV_HAL::micros();
    // Readings older than 5 s leave the slot unhealthy.
    if (_interim.last_update_us == 0 || now - _interim.last_update_us > 5000000U) {
        _state.healthy = false;
        return;
    }
    if (_interim.last_update_us == _last_read_us) {
        return;
    }
    const uint32_t dt_us = _last_read_us != 0 ? _interim.last_update_us - _last_read_us : 0;
    _last_read_us = _interim.last_update_us;
    _state.voltage = _interim.voltage;
    _state.current_amps = _interim.current;
    _state.temperature = _interim.temperature_c;
    _state.temperature_time = ZV_HAL::millis();
    _state.healthy = _interim.healthy;
    _state.state_of_health_pct = _interim.state_of_health_pct;
    _state.has_state_of_health_pct = _interim.has_state_of_health;
    update_consumed(_state, dt_us);
    _state.last_time_micros = _interim.last_update_us;
}

bool ZV_BattMonitor_DroneCAN::capacity_remaining_pct(uint8_t &percentage) const
{
    if (_soc == SOC_UNKNOWN || _params.option_is_set(ZV_BattMonitor_Params::Options::Ignore_UAVCAN_SoC)) {
        return ZV_BattMonitor_Backend::capacity_remaining_pct(percentage);
    }
    percentage = _soc;
    return _state.healthy;
}

bool ZV_BattMonitor_DroneCAN::get_temperature(float &temperature) const
{
    if (!_have_temperature) {
        return false;
    }
    temperature = _state.temperature;
    return true;
}
