/*
 * Forwards MAVLink messages to a flow backend, starts and stops the calibrator, and ties the
 * DroneCAN driver to a single node.
 */
#include "sensors/other/ZV_OpticalFlow.h"

#include <new>

#include "core/hal/ZV_HAL.h"

namespace {

constexpr uint8_t MAV_SEVERITY_CRITICAL = 2;
constexpr uint8_t MAV_SEVERITY_INFO = 6;

} // namespace

ZV_OpticalFlow_DroneCAN *ZV_OpticalFlow_DroneCAN::_driver;

ZV_OpticalFlow::~ZV_OpticalFlow()
{
    // The calibrator is owned here; the backend is not deleted.
    delete _calibrator;
}

void ZV_OpticalFlow::handle_msg(const mavlink_message_t &msg)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_msg(msg);
    }
}

void ZV_OpticalFlow::start_calibration()
{
    if (_calibrator == nullptr) {
        // The non-throwing form returns null on failure, so it can be reported. The object is kept
        // and reused by later starts.
        _calibrator = new (std::nothrow) ZV_OpticalFlow_Calibrator();
        if (_calibrator == nullptr) {
            ZV_HAL::send_status_text(MAV_SEVERITY_CRITICAL, "FlowCal: failed to start");
            return;
        }
    }
    // Starting again during a run changes nothing and sends no message.
    if (!_calibrator->running()) {
        _calibrator->start();
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "FlowCal: Started");
    }
}

void ZV_OpticalFlow::stop_calibration()
{
    if (_calibrator != nullptr) {
        _calibrator->stop();
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "FlowCal: Stopped");
    }
}

void ZV_OpticalFlow_DroneCAN::handle_measurement(uint8_t iface, uint8_t node_id, const Measurement &msg)
{
    ZV_OpticalFlow_DroneCAN *driver = _driver;
    if (driver == nullptr) {
        return;
    }
    // The first node heard claims the driver; messages from any other interface or node id are
    // then dropped.
    if (!driver->_bound) {
        driver->_iface = iface;
        driver->_node_id = node_id;
        driver->_bound = true;
    }
    if (driver->_iface != iface || driver->_node_id != node_id) {
        return;
    }
    driver->_last = msg;
}

ZV_OpticalFlow *ZV::opticalflow()
{
    return ZV_OpticalFlow::get_singleton();
}
