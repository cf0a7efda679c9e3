/*
 * Turns pressure and temperature messages from CAN nodes into front-end samples. A pressure
 * message from an unknown node enters it in a shared registry, and probe() later makes a driver
 * for it. From then on messages add to that driver's sum, which update() averages and clears.
 * registry_sem() guards the table and each driver's _sem guards its own sums.
 */
#include "sensors/baro/ZV_Baro_DroneCAN.h"

#include <new>

#include "sensors/baro/ZV_Baro.h"

// A null node marks a free entry; a null driver marks a node that was heard but has no driver yet.
ZV_Baro_DroneCAN::Entry ZV_Baro_DroneCAN::_registry[MAX_NODES];

namespace {
// CAN manager text levels.
constexpr uint8_t LOG_ERROR = 3;
constexpr uint8_t LOG_INFO = 2;
constexpr uint32_t SUM_WRAP = 32;
} // namespace

// The function-local static is built on first use, so it does not depend on the order in which
// global objects are constructed.
HAL_Semaphore &ZV_Baro_DroneCAN::registry_sem()
{
    static HAL_Semaphore sem;
    return sem;
}

void ZV_Baro_DroneCAN::reset_registry()
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        e = Entry{};
    }
}

ZV_Baro_Backend *ZV_Baro_DroneCAN::probe(ZV_Baro &baro)
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        // Skips free entries and nodes already served. One call makes at most one driver, so the
        // caller repeats it to pick up several nodes.
        if (e.node == nullptr || e.driver != nullptr) {
            continue;
        }
        char text[64];
        ZV_Baro_DroneCAN *driver = new (std::nothrow) ZV_Baro_DroneCAN(baro);
        if (driver == nullptr) {
            ZV_HAL::Util::snprintf(text, sizeof(text), "Failed register DroneCAN Baro Node %d on Bus %d\n",
                                   int(e.node_id), int(e.driver_index));
            baro.hooks().can_log_text(LOG_ERROR, "Baro", text);
            return nullptr;
        }
        driver->_instance = baro.register_sensor();
        driver->set_bus_id(driver->_instance,
                           ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_DRONECAN, e.driver_index, e.node_id, 0));
        e.driver = driver;
        ZV_HAL::Util::snprintf(text, sizeof(text), "Registered DroneCAN Baro Node %d on Bus %d\n", int(e.node_id),
                               int(e.driver_index));
        baro.hooks().can_log_text(LOG_INFO, "Baro", text);
        return driver;
    }
    return nullptr;
}

ZV_Baro_DroneCAN *ZV_Baro_DroneCAN::find_driver(ZV_DroneCAN *node, uint8_t node_id, bool create,
                                                uint8_t driver_index)
{
    WITH_SEMAPHORE(registry_sem());
    for (Entry &e : _registry) {
        if (e.node == node && e.node_id == node_id) {
            return e.driver;
        }
    }
    // A new node is recorded but null is still returned, so its pressure is dropped until probe()
    // has made a driver. With the table full, the node is not recorded.
    if (create) {
        for (Entry &e : _registry) {
            if (e.node == nullptr) {
                e = Entry{node, driver_index, node_id, nullptr};
                break;
            }
        }
    }
    return nullptr;
}

void ZV_Baro_DroneCAN::handle_pressure(ZV_DroneCAN *node, uint8_t driver_index, uint8_t node_id, float pressure_pa)
{
    ZV_Baro_DroneCAN *driver = find_driver(node, node_id, true, driver_index);
    if (driver == nullptr) {
        return;
    }
    WITH_SEMAPHORE(driver->_sem);
    driver->_pressure_sum += pressure_pa;
    driver->_pressure_count++;
    // Halving both keeps the average and bounds the count: a sum of 3200000 over 32 becomes
    // 1600000 over 16. Older samples then weigh less than new ones.
    if (driver->_pressure_count >= SUM_WRAP) {
        driver->_pressure_sum *= 0.5f;
        driver->_pressure_count /= 2;
    }
    driver->_new_data = true;
}

void ZV_Baro_DroneCAN::handle_temperature(ZV_DroneCAN *node, uint8_t node_id, float temperature_k)
{
    // Passes false, so a node that sends only temperature never gets an entry; the bus index of 0
    // goes unused.
    ZV_Baro_DroneCAN *driver = find_driver(node, node_id, false, 0);
    if (driver == nullptr) {
        return;
    }
    WITH_SEMAPHORE(driver->_sem);
    driver->_temperature = temperature_k - 273.15f;
}

void ZV_Baro_DroneCAN::update()
{
    WITH_SEMAPHORE(_sem);
    // Set by pressure messages alone; a new temperature waits for the next pressure.
    if (!_new_data) {
        return;
    }
    const float pressure = _pressure_count != 0 ? _pressure_sum / float(_pressure_count) : 0.0f;
    _copy_to_frontend(_instance, pressure, _temperature);
    _frontend.set_external_temperature(_temperature);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
    _new_data = false;
}
