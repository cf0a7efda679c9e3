#pragma once

#include <stdint.h>

#include "core/hal/UARTDriver.h"
#include "ZV_Frsky_Backend.h"
#include "ZV_Frsky_Encoding.h"
#include "ZV_Frsky_SPort_Passthrough.h"

class ZV_Frsky_Parameters;

// FrSky telemetry front end: owns the backend chosen by the port protocols and its "FrSky" thread.
class ZV_Frsky_Telem {
public:
    // Fills the unit's state before each pass of the backend.
    typedef void (*StateSource)(ZV_Frsky_State &state);

    explicit ZV_Frsky_Telem(const ZV_Frsky_Parameters &params);
    ~ZV_Frsky_Telem();
    ZV_Frsky_Telem(const ZV_Frsky_Telem &) = delete;
    ZV_Frsky_Telem &operator=(const ZV_Frsky_Telem &) = delete;

    static ZV_Frsky_Telem *get_singleton() { return _singleton; }

    // False when no backend fits the ports or the backend could not start.
    bool init(bool use_external_data = false);

    void queue_message(MAV_SEVERITY severity, const char *text);

    // For FPort/FPort2: created with external data on first use while disarmed.
    static bool get_telem_data(ZV_Frsky_Encoding::sport_packet_t *packets, uint8_t &count, uint8_t max);
    static bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data);

    static void set_state_source(StateSource source) { _state_source = source; }

    ZV_Frsky_Backend *backend() { return _backend; }
    // The passthrough backend when it is the one running.
    ZV_Frsky_SPort_Passthrough *passthrough() { return _passthrough; }

    // One pass of the thread's loop.
    void update(uint32_t now_ms);

private:
    static constexpr uint32_t THREAD_STACK = 1024;
    static bool ensure_external();
    bool create_backend(bool use_external_data);
    bool init_serial_port();
    void loop();
    void refresh_state();

    const ZV_Frsky_Parameters &_params;
    ZV_HAL::UARTDriver *_port = nullptr;
    ZV_Frsky_Backend *_backend = nullptr;
    ZV_Frsky_SPort_Passthrough *_passthrough = nullptr;
    bool _external = false;

    static ZV_Frsky_Telem *_singleton;
    static StateSource _state_source;
};

namespace ZV {
ZV_Frsky_Telem *frsky_telem();
} // namespace ZV
