#pragma once

#include <stddef.h>
#include <stdint.h>

/*
 * Parachute release on a servo output or a relay. The vehicle does not create one, so
 * ZV::parachute() is null and the arming checks and missions skip it.
 */
class ZV_Parachute {
public:
    static constexpr int8_t RELEASE_TYPE_SERVO = 10;
    static constexpr int8_t RELEASE_TYPE_RELAY = 0;
    static constexpr int16_t SERVO_FUNCTION_PARACHUTE = 27;

    ZV_Parachute();
    ~ZV_Parachute();
    ZV_Parachute(const ZV_Parachute &) = delete;
    ZV_Parachute &operator=(const ZV_Parachute &) = delete;

    static ZV_Parachute *get_singleton() { return _singleton; }

    void enabled(bool on);
    bool enabled() const { return _enabled != 0; }
    void set_release_type(int8_t type) { _release_type = type; }
    int8_t release_type() const { return _release_type; }

    void release();
    bool released() const { return _released; }
    // When it was first released since last enabled (ms); 0: not released.
    uint32_t release_time_ms() const { return _release_time_ms; }

    bool arming_checks(size_t buflen, char *buffer) const;

private:
    static ZV_Parachute *_singleton;

    int8_t _enabled = 0;
    int8_t _release_type = RELEASE_TYPE_RELAY;
    uint32_t _release_time_ms = 0;
    bool _released = false;
};

namespace ZV {
ZV_Parachute *parachute();
}
