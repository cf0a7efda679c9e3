/*
 * Keeps up to ten range-finder drivers in fixed slots, each paired by index with its parameters
 * and its state. Drivers enter through add_dronecan_backend, which takes ownership, and are
 * deleted with the front end. Update and message calls walk the slots and skip those whose type is
 * NONE. The orientation queries share one path: find_instance picks a driver through get_backend,
 * and a fixed fallback answers when none faces that way.
 */
#include "sensors/other/RangeFinder.h"

#include "sensors/other/ZV_RangeFinder_Backend.h"

RangeFinder *RangeFinder::_singleton;

RangeFinder::RangeFinder()
{
    // The most recently built object becomes the one ZV::rangefinder() returns.
    _singleton = this;
}

RangeFinder::~RangeFinder()
{
    // The loop variable is a reference to the pointer, so setting it to null clears the slot
    // itself.
    for (ZV_RangeFinder_Backend *&d : _drivers) {
        delete d;
        d = nullptr;
    }
    // An older object being destroyed must not clear the registration of a newer one.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void RangeFinder::init(enum Rotation orientation_default)
{
    // Only DroneCAN drivers exist, and those are created when their first message arrives.
}

void RangeFinder::update()
{
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        if (_drivers[i] == nullptr) {
            continue;
        }
        // The type can go back to NONE after a driver was added. The driver stays in its slot but
        // is no longer updated, so its state is reset here.
        if (_params[i].type.get() == int8_t(Type::NONE)) {
            _state[i].status = Status::NotConnected;
            _state[i].range_valid_count = 0;
            continue;
        }
        _drivers[i]->update();
    }
}

void RangeFinder::handle_msg(const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        if (_drivers[i] != nullptr && _params[i].type.get() != int8_t(Type::NONE)) {
            _drivers[i]->handle_msg(msg);
        }
    }
}

bool RangeFinder::add_dronecan_backend(uint8_t instance, ZV_RangeFinder_Backend *backend)
{
    // The range test comes first because the later tests index the arrays with instance. On false
    // the caller still owns backend; on true this object deletes it.
    if (instance >= RANGEFINDER_MAX_INSTANCES || backend == nullptr || _drivers[instance] != nullptr ||
        _params[instance].type.get() != int8_t(Type::DRONECAN)) {
        return false;
    }
    _drivers[instance] = backend;
    // This is the highest filled index plus one, not a count of drivers: adding instance 3 first
    // gives 4, and adding instance 1 afterwards leaves it at 4.
    if (instance >= _num_instances) {
        _num_instances = uint8_t(instance + 1);
    }
    return true;
}

ZV_RangeFinder_Backend *RangeFinder::get_backend(uint8_t id) const
{
    if (id >= RANGEFINDER_MAX_INSTANCES) {
        return nullptr;
    }
    ZV_RangeFinder_Backend *driver = _drivers[id];
    if (driver == nullptr || driver->type() == Type::NONE) {
        return nullptr;
    }
    return driver;
}

ZV_RangeFinder_Backend *RangeFinder::find_instance(enum Rotation orientation) const
{
    ZV_RangeFinder_Backend *first = nullptr;
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        ZV_RangeFinder_Backend *driver = get_backend(i);
        if (driver == nullptr || driver->orientation() != orientation) {
            continue;
        }
        // A good reading ends the search at once. If slots 0 and 2 both face this way and only
        // slot 2 is Good, slot 2 is returned; if neither is, slot 0 is.
        if (driver->status() == Status::Good) {
            return driver;
        }
        if (first == nullptr) {
            first = driver;
        }
    }
    return first;
}

// A result of 0 can also mean that no driver faces this way, which has_orientation tells apart.
// Each query searches again, so two calls in a row can be answered by different drivers when a
// status changes between them.
float RangeFinder::distance_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->distance() : 0.0f;
}

uint16_t RangeFinder::distance_cm_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->distance_cm() : 0;
}

int16_t RangeFinder::max_distance_cm_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->max_distance_cm() : 0;
}

int16_t RangeFinder::min_distance_cm_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->min_distance_cm() : 0;
}

int16_t RangeFinder::ground_clearance_cm_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->ground_clearance_cm() : 0;
}

RangeFinder::Status RangeFinder::status_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr ? driver->status() : Status::NotConnected;
}

bool RangeFinder::has_data_orient(enum Rotation orientation) const
{
    const ZV_RangeFinder_Backend *driver = find_instance(orientation);
    return driver != nullptr && driver->has_data();
}

// Stops at the first slot that fails, and writes failure_msg only when returning false. The
// out-of-range statuses pass, since they still come from a sensor that is reporting.
bool RangeFinder::prearm_healthy(char *failure_msg, uint8_t failure_msg_len) const
{
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        const Type type = Type(_params[i].type.get());
        if (type == Type::NONE) {
            continue;
        }
        // Messages number instances from 1. Those using %X print the tenth as A, while the pin
        // messages print it as 10.
        const unsigned n = unsigned(i + 1);
        const ZV_RangeFinder_Backend *driver = _drivers[i];
        if (driver == nullptr) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: Not Detected", n);
            return false;
        }
        if (type == Type::ANALOG || type == Type::PX4_PWM || type == Type::PWM) {
            const int8_t pin = _params[i].pin.get();
            if (pin == -1) {
                ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "RNGFND%u_PIN not set", n);
                return false;
            }
            // Analog pins are exempt from the GPIO test. For the others, a pin that belongs to a
            // servo output gets a message naming the output to release.
            if (type != Type::ANALOG && !hal.gpio->valid_pin(uint8_t(pin))) {
                uint8_t servo_ch;
                if (hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
                    ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "RNGFND%u_PIN=%d, set SERVO%u_FUNCTION=-1",
                                           n, int(pin), unsigned(servo_ch + 1));
                } else {
                    ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "RNGFND%u_PIN=%d invalid", n, int(pin));
                }
                return false;
            }
        }
        const Status status = driver->status();
        // Only NoData is excused for this type; NotConnected still fails below.
        if (type == Type::NODATA_WHEN_CLEAR && status == Status::NoData) {
            continue;
        }
        if (status == Status::NotConnected) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: Not Connected", n);
            return false;
        }
        if (status == Status::NoData) {
            ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Rangefinder %X: No Data", n);
            return false;
        }
    }
    return true;
}

RangeFinder *ZV::rangefinder()
{
    return RangeFinder::get_singleton();
}
