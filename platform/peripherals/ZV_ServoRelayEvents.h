#pragma once

#include <stdint.h>

/*
 * The set-servo, set-relay and repeat commands from the ground station and missions. A repeat
 * toggles its output every half-period; update_events runs from the vehicle's 50 Hz servo
 * output step, so a repeat's whole sequence plays out.
 */
class ZV_ServoRelayEvents {
public:
    ZV_ServoRelayEvents();
    ZV_ServoRelayEvents(const ZV_ServoRelayEvents &) = delete;
    ZV_ServoRelayEvents &operator=(const ZV_ServoRelayEvents &) = delete;

    static ZV_ServoRelayEvents *get_singleton() { return _singleton; }

    // channel counts from 1.
    bool do_set_servo(uint8_t channel, uint16_t pulse);
    bool do_set_relay(uint8_t relay, uint8_t state);
    bool do_repeat_servo(uint8_t channel, uint16_t pulse, int16_t count, uint16_t cycle_ms);
    bool do_repeat_relay(uint8_t relay, int16_t count, uint32_t cycle_ms);

    void update_events();

    // A repeat still has half-cycles to go.
    bool repeat_running() const { return _repeat != 0; }

private:
    enum class EventType : uint8_t { RELAY = 0, SERVO = 1 };

    static ZV_ServoRelayEvents *_singleton;

    EventType _type = EventType::RELAY;
    uint32_t _start_time_ms = 0;
    uint16_t _delay_ms = 0;
    int16_t _repeat = 0;
    uint8_t _channel = 0;
    uint16_t _servo_value = 0;

    // The pulse the output takes, or false (with the text) when its function holds it.
    static bool servo_pulse(uint8_t channel, uint16_t pulse, uint16_t &out);
    static void set_output(uint8_t channel, uint16_t pulse);
    static uint16_t half_period(uint32_t cycle_ms);
    static uint32_t first_step_due(uint16_t delay_ms);
    static int16_t half_cycles(int16_t count);
};

namespace ZV {
ZV_ServoRelayEvents *servorelayevents();
}
