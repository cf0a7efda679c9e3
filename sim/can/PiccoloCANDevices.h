/*
 * PiccoloCAN servos and ESCs in the world, on the simulated bus: each servo takes its position
 * from the multi-position packets once it has been enabled, each ESC its command from the
 * group packets unless disabled, and every device reports its status A ten times a second, each
 * ESC its status B (supply, current, temperatures) with it.
 */
#pragma once

#include <stdint.h>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/can_sim.h"

namespace zavik {
namespace can {

class PiccoloCANDevices {
public:
    static constexpr uint8_t MAX_DEVICES = 16;
    // What each ESC's status B reports: its supply, the current of a spinning motor (above
    // 1,100 us of command; none below) and its own and the motor's temperature.
    static constexpr float ESC_VOLTS = 15.2f;
    static constexpr float ESC_SPINNING_AMPS = 1.5f;
    static constexpr int8_t ESC_TEMPERATURE_C = 35;
    static constexpr uint8_t MOTOR_TEMPERATURE_C = 41;

    // Servos at addresses 1..servos, ESCs at 1..escs.
    PiccoloCANDevices(uint8_t servos, uint8_t escs);
    ~PiccoloCANDevices();
    PiccoloCANDevices(const PiccoloCANDevices &) = delete;
    PiccoloCANDevices &operator=(const PiccoloCANDevices &) = delete;

    void attach(uint64_t first_status_us);
    void detach();

    // The servo's position (the commanded pulse, us), 0 before any command; index from 0.
    double servo_position(uint8_t index) const;
    bool servo_enabled(uint8_t index) const { return index < MAX_DEVICES && _servo_enabled[index]; }
    uint16_t esc_command(uint8_t index) const { return index < MAX_DEVICES ? _esc_command[index] : 0; }
    uint32_t esc_disables() const { return _esc_disables; }

private:
    static void on_status_timer(void *arg);
    void received(const mcu::sim::CanWireFrame &f);
    void send_status();
    void send_esc_status_b(uint8_t index);

    uint8_t _servos;
    uint8_t _escs;
    mcu::sim::CanTestNode _port;
    zk::host::Event _status_event;
    int16_t _servo_position[MAX_DEVICES] = {};
    bool _servo_enabled[MAX_DEVICES] = {};
    uint16_t _esc_command[MAX_DEVICES] = {};
    uint32_t _esc_disables = 0;
};

} // namespace can
} // namespace zavik
