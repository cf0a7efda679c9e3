/*
 * Chooses a backend from the configured serial ports and keeps it fed with vehicle state. With a
 * port, init() starts a thread whose loop refreshes the state and calls the backend's send() about
 * every millisecond. Without one, the static get_telem_data() and set_telem_data() create the
 * object on demand and pass packets to and from an external receiver. The singleton pointer is set
 * by the constructor, before init() has chosen a backend, so users check _backend as well.
 */
#include "ZV_Frsky_Telem.h"

#include "core/frame/ZV_SerialManager.h"
#include "core/hal/HAL.h"
#include "core/hal/Scheduler.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/frame/ZV_Vehicle.h"
#include "ZV_Frsky_D.h"
#include "ZV_Frsky_Parameters.h"
#include "ZV_Frsky_SPort.h"

ZV_Frsky_Telem *ZV_Frsky_Telem::_singleton = nullptr;
ZV_Frsky_Telem::StateSource ZV_Frsky_Telem::_state_source = nullptr;

ZV_Frsky_Telem::ZV_Frsky_Telem(const ZV_Frsky_Parameters &params) : _params(params)
{
    _singleton = this;
}

ZV_Frsky_Telem::~ZV_Frsky_Telem()
{
    // Only the registered object clears the pointer, so destroying an older one leaves a newer one
    // registered.
    if (_singleton == this) {
        _singleton = nullptr;
    }
    // _passthrough points to the same object as _backend and must not be deleted separately.
    delete _backend;
}

bool ZV_Frsky_Telem::create_backend(bool use_external_data)
{
    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    if (sm != nullptr) {
        // The first match wins: D, then SPort, then passthrough. This holds for external data too,
        // so a configured port takes precedence over it.
        if ((_port = sm->find_serial(ZV_SerialManager::SerialProtocol_FrSky_D, 0)) != nullptr) {
            _backend = new ZV_Frsky_D(_port);
            return _backend != nullptr;
        }
        if ((_port = sm->find_serial(ZV_SerialManager::SerialProtocol_FrSky_SPort, 0)) != nullptr) {
            _backend = new ZV_Frsky_SPort(_port);
            return _backend != nullptr;
        }
        _port = sm->find_serial(ZV_SerialManager::SerialProtocol_FrSky_SPort_Passthrough, 0);
    }
    if (!use_external_data && _port == nullptr) {
        return false;
    }
    // External mode applies only when no port was found; it makes init() skip the thread and hands
    // the passthrough backend a null port.
    _external = use_external_data && _port == nullptr;

    ZV_Frsky_SPort_Passthrough::SensorIds ids;
    ids.uplink = _params._uplink_id.get();
    ids.downlink1 = _params._dnlink1_id.get();
    ids.downlink2 = _params._dnlink2_id.get();
    ids.downlink = _params._dnlink_id.get();
    _passthrough = new ZV_Frsky_SPort_Passthrough(_external ? nullptr : _port, ids);
    if (_passthrough == nullptr) {
        return false;
    }
    _passthrough->set_options(uint8_t(_params._options.get()));
    _backend = _passthrough;
    return true;
}

bool ZV_Frsky_Telem::init(bool use_external_data)
{
    // the io callback and the thread are set up last: neither can be taken back
    if (!create_backend(use_external_data) || !_backend->init() || (!_external && !init_serial_port())) {
        // Reached from any failed step, including one where no backend was made; deleting null
        // does nothing. Both pointers are cleared because they may name the same object.
        delete _backend;
        _backend = nullptr;
        _passthrough = nullptr;
        return false;
    }
    if (_passthrough != nullptr) {
        hal.scheduler->register_io_process(
            FUNCTOR_BIND(_passthrough, &ZV_Frsky_SPort_Passthrough::process_rx_queue, void));
    }
    return true;
}

bool ZV_Frsky_Telem::init_serial_port()
{
    // one above the receiver class, as the receivers it talks to
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&ZV_Frsky_Telem::loop, void), "FrSky", THREAD_STACK,
                                      ZV_HAL::Scheduler::PRIORITY_RCIN, 1)) {
        return false;
    }
    _port->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    return true;
}

void ZV_Frsky_Telem::loop()
{
    // The backend must exist before the thread starts, since its baud rate opens the port here.
    _port->begin(_backend->initial_baud());
    while (true) {
        hal.scheduler->delay(1);
        update(ZV_HAL::millis());
    }
}

void ZV_Frsky_Telem::refresh_state()
{
    if (_state_source == nullptr || _backend == nullptr) {
        return;
    }
    // Zeroed on each pass, so a field the source leaves alone reads as 0 rather than keeping its
    // last value.
    ZV_Frsky_State state{};
    _state_source(state);
    _backend->set_state(state);
}

void ZV_Frsky_Telem::update(uint32_t now_ms)
{
    if (_backend == nullptr) {
        return;
    }
    refresh_state();
    _backend->send(now_ms);
}

void ZV_Frsky_Telem::queue_message(MAV_SEVERITY severity, const char *text)
{
    if (_backend != nullptr) {
        _backend->queue_text_message(severity, text);
    }
}

bool ZV_Frsky_Telem::ensure_external()
{
    // The arming check below blocks only creation; an existing object goes on serving while armed.
    if (_singleton != nullptr) {
        return true;
    }
    ZV_Vehicle *vehicle = ZV_Vehicle::get_singleton();
    if (vehicle == nullptr || hal.util->get_soft_armed()) {
        return false;
    }
    ZV_Frsky_Telem *telem = new ZV_Frsky_Telem(vehicle->frsky_parameters);
    if (telem == nullptr) {
        return false;
    }
    if (!telem->init(true)) {
        // The destructor also clears _singleton, so a later call can try again.
        delete telem;
        return false;
    }
    return true;
}

bool ZV_Frsky_Telem::get_telem_data(ZV_Frsky_Encoding::sport_packet_t *packets, uint8_t &count, uint8_t max)
{
    // Set first so that the caller sees no packets on the early failure paths.
    count = 0;
    if (!ensure_external() || _singleton->_backend == nullptr) {
        return false;
    }
    _singleton->refresh_state();
    return _singleton->_backend->get_telem_data(packets, count, max, ZV_HAL::millis());
}

bool ZV_Frsky_Telem::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (!ensure_external() || _singleton->_backend == nullptr) {
        return false;
    }
    return _singleton->_backend->set_telem_data(frame, appid, data);
}

namespace ZV {
ZV_Frsky_Telem *frsky_telem()
{
    return ZV_Frsky_Telem::get_singleton();
}
} // namespace ZV
