/*
 * Records which DroneCAN nodes send air data and passes their samples to a driver when one is
 * attached. Entries are keyed by interface and node id together, and the registry functions hold
 * _registry_sem while they touch the table. The getters report a value only once a sample has
 * supplied it.
 */
#include "sensors/other/ZV_Airspeed_DroneCAN.h"

#include "core/hal/ZV_HAL.h"

namespace {

constexpr float KELVIN_OFFSET = 273.15f;

} // namespace

ZV_Airspeed_DroneCAN::DetectedModule ZV_Airspeed_DroneCAN::_detected_modules[MAX_NODES];
HAL_Semaphore ZV_Airspeed_DroneCAN::_registry_sem;

void ZV_Airspeed_DroneCAN::handle_airspeed(uint8_t iface, uint8_t node_id, const RawAirData &msg)
{
    WITH_SEMAPHORE(_registry_sem);
    DetectedModule *module = nullptr;
    for (DetectedModule &m : _detected_modules) {
        if (m.used && m.iface == iface && m.node_id == node_id) {
            module = &m;
            break;
        }
    }
    // The whole table is searched for a match before a free entry is claimed, so a node never
    // takes two. With both entries taken, a third node is ignored until clear_registry runs.
    if (module == nullptr) {
        for (DetectedModule &m : _detected_modules) {
            if (!m.used) {
                m = DetectedModule{true, iface, node_id, nullptr};
                module = &m;
                break;
            }
        }
    }
    if (module == nullptr || module->driver == nullptr) {
        return;
    }
    ZV_Airspeed_DroneCAN *driver = module->driver;
    driver->_pressure = msg.differential_pressure;
    // Only readings above 0 °C are stored: 288.15 K becomes 15, while 0 K leaves the previous
    // temperature in place.
    if (msg.static_air_temperature - KELVIN_OFFSET > 0.0f) {
        driver->_temperature = msg.static_air_temperature - KELVIN_OFFSET;
        driver->_have_temperature = true;
    }
    driver->_last_sample_time_ms = ZV_HAL::millis();
}

bool ZV_Airspeed_DroneCAN::registered_node(uint8_t i, uint8_t &iface, uint8_t &node_id)
{
    WITH_SEMAPHORE(_registry_sem);
    if (i >= MAX_NODES || !_detected_modules[i].used) {
        return false;
    }
    iface = _detected_modules[i].iface;
    node_id = _detected_modules[i].node_id;
    return true;
}

void ZV_Airspeed_DroneCAN::clear_registry()
{
    WITH_SEMAPHORE(_registry_sem);
    for (DetectedModule &m : _detected_modules) {
        m = DetectedModule{false, 0, 0, nullptr};
    }
}

bool ZV_Airspeed_DroneCAN::get_differential_pressure(float &pressure) const
{
    // Zero stands for no sample received yet; pressure is then left untouched.
    if (_last_sample_time_ms == 0) {
        return false;
    }
    pressure = _pressure;
    return true;
}

bool ZV_Airspeed_DroneCAN::get_temperature(float &temperature) const
{
    if (!_have_temperature) {
        return false;
    }
    temperature = _temperature;
    return true;
}
