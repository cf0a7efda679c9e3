/*
 * Keeps the parachute's enabled and released state and decides whether that state allows arming.
 * release() works only while enabled, and it tells the ground station, the log and the notify
 * flags as well as setting the state. arming_checks reads the same state and also wants an output
 * assigned for the chosen release type.
 */
#include "platform/peripherals/ZV_Parachute.h"

#include <stdio.h>

#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"
#include "link/logger/ZV_Logger.h"
#include "platform/notify/ZV_Notify.h"
#include "platform/peripherals/ZV_Relay.h"

ZV_Parachute *ZV_Parachute::_singleton;

namespace {

void log_event(LogEvent id)
{
    ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger != nullptr) {
        logger->Write_Event(id);
    }
}

} // namespace

ZV_Parachute::ZV_Parachute()
{
    _singleton = this;
}

ZV_Parachute::~ZV_Parachute()
{
    // Clears the pointer only if no newer object has taken it over.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_Parachute::enabled(bool on)
{
    _enabled = on ? 1 : 0;
    // Cleared when switching either way, so the next release records a new time.
    _release_time_ms = 0;
    log_event(on ? LogEvent::PARACHUTE_ENABLED : LogEvent::PARACHUTE_DISABLED);
}

void ZV_Parachute::release()
{
    if (!enabled()) {
        return;
    }
    GCS *g = GCS::get_singleton();
    if (g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "Parachute: Released");
    }
    log_event(LogEvent::PARACHUTE_RELEASED);
    // Repeated calls announce and log again but keep the first time: released at 5000 ms and again
    // at 7000 ms, it stays 5000.
    if (_release_time_ms == 0) {
        // Never 0 once released, even in the first millisecond after boot.
        const uint32_t now_ms = ZV_HAL::millis();
        _release_time_ms = now_ms != 0 ? now_ms : 1;
    }
    _released = true;
    ZV_Notify::flags.parachute_release = 1;
}

bool ZV_Parachute::arming_checks(size_t buflen, char *buffer) const
{
    if (!enabled()) {
        return true;
    }
    // Any type other than the servo value is checked as a relay.
    if (_release_type == RELEASE_TYPE_SERVO) {
        const bool assigned =
            SRV_Channels::get_singleton() != nullptr &&
            SRV_Channels::function_assigned(SRV_Channel::Aux_servo_function_t(SERVO_FUNCTION_PARACHUTE));
        if (!assigned) {
            snprintf(buffer, buflen, "Chute has no channel");
            return false;
        }
    } else {
        const ZV_Relay *relay = ZV::relay();
        if (relay == nullptr || !relay->function_enabled(ZV_Relay_Params::FUNCTION_PARACHUTE)) {
            snprintf(buffer, buflen, "Chute has no relay");
            return false;
        }
    }
    // Nothing here clears _released, so once released an enabled parachute keeps failing this
    // check.
    if (_released) {
        snprintf(buffer, buflen, "Chute is released");
        return false;
    }
    return true;
}

ZV_Parachute *ZV::parachute()
{
    return ZV_Parachute::get_singleton();
}
