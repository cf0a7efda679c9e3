/*
 * Keeps a small table of magnetometers heard on CAN and routes their messages to drivers. The
 * first message from an unknown module only creates a table entry; a later probe() turns that
 * entry into a driver, and from then on messages reach the accumulator that read() drains. The
 * table is shared between the CAN thread and the callers of probe(), so access goes through
 * registry_sem(). A module is identified by its node object, node ID and sensor ID together.
 */
#include "sensors/compass/ZV_Compass_DroneCAN.h"

#include "sensors/compass/Compass.h"

// A null node marks a free slot; a null driver marks a module that has been heard but not probed
// successfully.
ZV_Compass_DroneCAN::Module ZV_Compass_DroneCAN::_modules[MAX_MODULES];

namespace {
// CAN manager text levels.
constexpr uint8_t LOG_INFO = 2;
} // namespace

HAL_Semaphore &ZV_Compass_DroneCAN::registry_sem()
{
    // A function-local static is constructed on first use, so the lock does not depend on the
    // initialisation order of globals.
    static HAL_Semaphore sem;
    return sem;
}

// Clears the driver pointers without deleting the drivers; samples stop reaching them until a new
// probe.
void ZV_Compass_DroneCAN::reset_registry()
{
    WITH_SEMAPHORE(registry_sem());
    for (Module &m : _modules) {
        m = Module{};
    }
}

uint32_t ZV_Compass_DroneCAN::module_dev_id(uint8_t index)
{
    WITH_SEMAPHORE(registry_sem());
    return index < MAX_MODULES && _modules[index].node != nullptr ? _modules[index].devid : 0;
}

bool ZV_Compass_DroneCAN::module_has_driver(uint8_t index)
{
    WITH_SEMAPHORE(registry_sem());
    return index < MAX_MODULES && _modules[index].driver != nullptr;
}

ZV_Compass_Backend *ZV_Compass_DroneCAN::probe(uint8_t index)
{
    WITH_SEMAPHORE(registry_sem());
    if (index >= MAX_MODULES || _modules[index].node == nullptr || _modules[index].driver != nullptr) {
        return nullptr;
    }
    Module &m = _modules[index];
    ZV_Compass_DroneCAN *driver = new (std::nothrow) ZV_Compass_DroneCAN(m.devid);
    if (driver == nullptr) {
        return nullptr;
    }
    // On failure the slot keeps its null driver, so the same module can be probed again later.
    if (!driver->register_compass(int32_t(m.devid), driver->_instance)) {
        delete driver;
        return nullptr;
    }
    driver->set_dev_id(driver->_instance, m.devid);
    driver->set_external(driver->_instance, true);
    // Set once the instance and ID are in place; from here handle_magnetic_field() can deliver
    // samples to the driver.
    m.driver = driver;

    ZV_Compass_Hooks &hooks = driver->_compass.hooks();
    hooks.can_log_text(LOG_INFO, "COMPASS", "ZV_Compass_DroneCAN loaded\n\r");
    char text[64];
    ZV_HAL::Util::snprintf(text, sizeof(text), "Found Mag Node %d on Bus %d Sensor ID %d\n", int(m.node_id),
                           int(ZV_HAL::Device::devid_get_bus(m.devid)), int(m.sensor_id));
    hooks.can_log_text(LOG_INFO, "COMPASS", text);
    return driver;
}

// The field in a module's first message is dropped, as there is no driver yet. With all slots
// taken, messages from further modules are ignored.
void ZV_Compass_DroneCAN::handle_magnetic_field(ZV_DroneCAN *node, uint8_t driver_index, uint8_t node_id,
                                                uint8_t sensor_id, const Vector3f &field_ga)
{
    ZV_Compass_DroneCAN *driver = nullptr;
    {
        WITH_SEMAPHORE(registry_sem());
        int8_t found = -1;
        for (uint8_t i = 0; i < MAX_MODULES && found < 0; i++) {
            const Module &m = _modules[i];
            if (m.node == node && m.node_id == node_id && m.sensor_id == sensor_id) {
                found = int8_t(i);
            }
        }
        if (found < 0) {
            for (uint8_t i = 0; i < MAX_MODULES && found < 0; i++) {
                if (_modules[i].node == nullptr) {
                    // The last ID field is sensor_id + 1, so sensor 0 is stored as 1 and not as 0.
                    _modules[i] = Module{node, node_id, sensor_id, nullptr,
                                         ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_DRONECAN, driver_index,
                                                                     node_id, uint8_t(sensor_id + 1))};
                    found = int8_t(i);
                }
            }
            // Keep the table in node order so that probing is independent of arrival order.
            for (uint8_t i = 1; i < MAX_MODULES; i++) {
                // Insertion sort with free slots last: node 42 followed by node 10 is swapped to
                // 10, 42. Equal node IDs keep their arrival order. An index can thus refer to
                // another module after a new one appears, while the driver pointer moves along
                // with its entry.
                for (uint8_t j = i; j > 0 && _modules[j].node != nullptr &&
                                    (_modules[j - 1].node == nullptr || _modules[j - 1].node_id > _modules[j].node_id);
                     j--) {
                    const Module t = _modules[j];
                    _modules[j] = _modules[j - 1];
                    _modules[j - 1] = t;
                }
            }
            return;
        }
        driver = _modules[found].driver;
    }
    if (driver != nullptr) {
        // Runs after the registry lock is released, so sample processing does not hold up other
        // users of the table. Gauss becomes milligauss: 0.5 is passed on as 500.
        driver->handle_sample(field_ga * 1000.0f);
    }
}

void ZV_Compass_DroneCAN::handle_sample(const Vector3f &field_mgauss)
{
    // A local copy, because accumulate_sample() modifies its argument.
    Vector3f field = field_mgauss;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_DroneCAN::read()
{
    drain_accumulated_samples(_instance);
}
