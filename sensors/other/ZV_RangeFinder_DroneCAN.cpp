/*
 * Feeds range measurements from DroneCAN nodes into range-finder instances. handle_measurement()
 * finds or creates the driver for the message's sensor id and leaves the reading in the driver's
 * private fields; update() later moves it into the shared state. The driver's semaphore guards
 * that handover between the two callers. An instance belongs to the first interface and node that
 * claimed it, and messages from others are dropped.
 */
#include "sensors/other/ZV_RangeFinder_DroneCAN.h"

#include <new>

namespace {

constexpr uint32_t READING_TIMEOUT_MS = 500;
constexpr uint8_t MAV_SEVERITY_INFO = 6;

// The two numberings differ, so the value cannot be passed straight through: 2 on the bus becomes
// 0 here, and an unlisted value becomes 4.
uint8_t mav_type_of(uint8_t sensor_type)
{
    switch (sensor_type) {
    case 1:
        return 1;  // ultrasound
    case 2:
        return 0;  // laser
    case 3:
        return 3;  // radar
    default:
        return 4;  // unknown
    }
}

} // namespace

ZV_RangeFinder_DroneCAN::ZV_RangeFinder_DroneCAN(RangeFinder::RangeFinder_State &state,
                                                 ZV_RangeFinder_Params &params)
    : ZV_RangeFinder_Backend(state, params)
{
}

ZV_RangeFinder_DroneCAN *ZV_RangeFinder_DroneCAN::get_dronecan_backend(RangeFinder &frontend, uint8_t iface,
                                                                       uint8_t node_id, uint8_t address)
{
    for (uint8_t i = 0; i < RangeFinder::RANGEFINDER_MAX_INSTANCES; i++) {
        ZV_RangeFinder_Params &params = frontend.params(i);
        // The setting is a signed byte while bus ids are unsigned: id 200 is held as -56, and the
        // cast turns it back into 200 for the comparison.
        if (params.type.get() != int8_t(RangeFinder::Type::DRONECAN) || uint8_t(params.address.get()) != address) {
            continue;
        }
        ZV_RangeFinder_Backend *existing = frontend.get_backend(i);
        // This test must come before the static_cast, which does not check that the existing
        // driver really is a DroneCAN one. The search ends here: the first instance with a
        // matching type and address decides.
        if (existing != nullptr && existing->allocated_type() != RangeFinder::Type::DRONECAN) {
            return nullptr;
        }
        ZV_RangeFinder_DroneCAN *driver = static_cast<ZV_RangeFinder_DroneCAN *>(existing);
        if (driver == nullptr) {
            driver = new (std::nothrow) ZV_RangeFinder_DroneCAN(frontend.state(i), params);
            // Ownership passes to the frontend only if it accepts the driver; otherwise it is
            // deleted here. Deleting null after a failed allocation is harmless.
            if (driver == nullptr || !frontend.add_dronecan_backend(i, driver)) {
                delete driver;
                return nullptr;
            }
            driver->_iface = iface;
            driver->_node_id = node_id;
            driver->_bound = true;
            ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "RangeFinder[%u]: added DroneCAN node %u addr %u",
                                     unsigned(i), unsigned(node_id), unsigned(address));
        }
        // A driver that already existed but has not heard from a node yet is claimed by this
        // sender.
        if (!driver->_bound) {
            driver->_iface = iface;
            driver->_node_id = node_id;
            driver->_bound = true;
        }
        if (driver->_iface != iface || driver->_node_id != node_id) {
            // Another node with the same address: the first one keeps the instance.
            return nullptr;
        }
        return driver;
    }
    return nullptr;
}

void ZV_RangeFinder_DroneCAN::handle_measurement(RangeFinder &frontend, uint8_t iface, uint8_t node_id,
                                                 const Measurement &msg)
{
    // The frontend lock covers the lookup and creation, so two messages cannot both add a driver
    // for one instance. It is taken before the driver's lock; taking them in the opposite order
    // elsewhere could deadlock.
    WITH_SEMAPHORE(frontend.get_semaphore());
    ZV_RangeFinder_DroneCAN *driver = get_dronecan_backend(frontend, iface, node_id, msg.sensor_id);
    if (driver == nullptr) {
        return;
    }
    WITH_SEMAPHORE(driver->_sem);
    switch (msg.reading_type) {
    case 1:
        // Kept in cm until update() converts it back: 2.5 m is stored as 250.
        driver->_distance_cm = msg.range * 100.0f;
        driver->_new_data = true;
        break;
    case 2:
        driver->_status = RangeFinder::Status::OutOfRangeLow;
        break;
    case 3:
        driver->_status = RangeFinder::Status::OutOfRangeHigh;
        break;
    default:
        driver->_status = RangeFinder::Status::NoData;
        break;
    }
    driver->_sensor_type = mav_type_of(msg.sensor_type);
    driver->_last_reading_ms = ZV_HAL::millis();
}

void ZV_RangeFinder_DroneCAN::update()
{
    WITH_SEMAPHORE(_sem);
    // More than 500 ms without a message turns the status into NoData, whatever the last reading
    // was.
    if (ZV_HAL::millis() - _last_reading_ms > READING_TIMEOUT_MS) {
        set_status(_state, RangeFinder::Status::NoData);
        return;
    }
    // Each distance is consumed once, so calling update() faster than messages arrive does not
    // raise the count of valid readings.
    if (_new_data) {
        _state.distance_m = _distance_cm * 0.01f;
        _state.last_reading_ms = _last_reading_ms;
        update_status(_state);
        _new_data = false;
        // Remembers the graded status. If it is Good, later calls without new data leave the state
        // alone; if it is out of range, the branch below applies it again.
        _status = _state.status;
    } else if (_status != RangeFinder::Status::Good) {
        set_status(_state, _status);
    }
}
