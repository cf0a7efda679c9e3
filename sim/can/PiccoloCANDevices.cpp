/*
 * Simulates Piccolo servos and ESCs sharing one port on the CAN bus. Received command packets
 * update small per-device arrays, and a timer reports those arrays back as status packets ten
 * times a second. Commands take effect at once, with no motion or spin-up modelled, so a status
 * shows the last accepted command. Devices are addressed from 1 on the wire and indexed from 0
 * here.
 */
#include "sim/can/PiccoloCANDevices.h"

#include <math.h>

#include "lib/piccolocan/packets.h"

namespace zavik {
namespace can {

namespace {
constexpr uint64_t STATUS_PERIOD_US = 100000;

// Values are big-endian on the wire: bytes 0x05 0xDC give 1500.
int16_t get_i16(const uint8_t *p)
{
    return int16_t(uint16_t((uint16_t(p[0]) << 8) | p[1]));
}
}

// Counts are capped at MAX_DEVICES because they bound the loops over the per-device arrays.
PiccoloCANDevices::PiccoloCANDevices(uint8_t servos, uint8_t escs)
    : _servos(servos < MAX_DEVICES ? servos : MAX_DEVICES), _escs(escs < MAX_DEVICES ? escs : MAX_DEVICES)
{
    _port.on_receive([this](const mcu::sim::CanWireFrame &f) { received(f); });
}

PiccoloCANDevices::~PiccoloCANDevices()
{
    detach();
}

void PiccoloCANDevices::attach(uint64_t first_status_us)
{
    _port.attach();
    zk::host::schedule(_status_event, first_status_us, on_status_timer, this);
}

// The timer holds a raw pointer to this object, so it has to be cancelled before the object goes
// away.
void PiccoloCANDevices::detach()
{
    if (_status_event.pending) {
        zk::host::cancel(_status_event);
    }
    _port.detach();
}

double PiccoloCANDevices::servo_position(uint8_t index) const
{
    return index < MAX_DEVICES ? double(_servo_position[index]) : 0.0;
}

void PiccoloCANDevices::on_status_timer(void *arg)
{
    PiccoloCANDevices *self = static_cast<PiccoloCANDevices *>(arg);
    self->send_status();
    zk::host::schedule(self->_status_event, zk::now_us64() + STATUS_PERIOD_US, on_status_timer, self);
}

void PiccoloCANDevices::send_status()
{
    for (uint8_t i = 0; i < _servos; i++) {
        mcu::sim::CanWireFrame f;
        f.id = piccolo::frame_id(piccolo::SERVO_STATUS_A, piccolo::DEVICE_SERVO, uint8_t(i + 1));
        f.extended = true;
        f.dlc = 7;
        // The cast keeps the bit pattern of a negative position, so -100 travels as 0xFF9C. The
        // same value fills both position fields, as the servo is where it was told to be.
        const uint16_t pos = uint16_t(_servo_position[i]);
        const uint8_t d[7] = {uint8_t(_servo_enabled[i] ? 0x80 : 0x00), 0, 0, uint8_t(pos >> 8), uint8_t(pos),
                              uint8_t(pos >> 8), uint8_t(pos)};
        for (uint8_t k = 0; k < 7; k++) {
            f.data[k] = d[k];
        }
        _port.send(f);
    }
    for (uint8_t i = 0; i < _escs; i++) {
        mcu::sim::CanWireFrame f;
        f.id = piccolo::frame_id(piccolo::ESC_STATUS_A, piccolo::DEVICE_ESC, uint8_t(i + 1));
        f.extended = true;
        f.dlc = 7;
        const uint16_t cmd = _esc_command[i];
        // Speed grows by 10 for each step above 1000, so a command of 1500 reports 5000; 1000 or
        // less reports a stopped motor.
        const uint16_t rpm = cmd > 1000 ? uint16_t((cmd - 1000) * 10) : 0;
        const uint8_t d[7] = {0, 0, 0, uint8_t(cmd >> 8), uint8_t(cmd), uint8_t(rpm >> 8), uint8_t(rpm)};
        for (uint8_t k = 0; k < 7; k++) {
            f.data[k] = d[k];
        }
        _port.send(f);
        send_esc_status_b(i);
    }
}

void PiccoloCANDevices::send_esc_status_b(uint8_t index)
{
    mcu::sim::CanWireFrame f;
    f.id = piccolo::frame_id(piccolo::ESC_STATUS_B, piccolo::DEVICE_ESC, uint8_t(index + 1));
    f.extended = true;
    f.dlc = 8;
    // Voltage and current in tenths; a spinning motor draws more.
    const uint16_t decivolts = uint16_t(lroundf(ESC_VOLTS * 10.0f));
    // Current starts only above 1100, so a command of 1050 reports a speed of 500 but no current.
    // Rounding keeps a float product just below a whole number from losing a tenth.
    const uint16_t deciamps = _esc_command[index] > 1100 ? uint16_t(lroundf(ESC_SPINNING_AMPS * 10.0f)) : 0;
    const uint8_t d[8] = {uint8_t(decivolts >> 8), uint8_t(decivolts), uint8_t(deciamps >> 8), uint8_t(deciamps),
                          0, 0, uint8_t(ESC_TEMPERATURE_C), uint8_t(MOTOR_TEMPERATURE_C)};
    for (uint8_t k = 0; k < 8; k++) {
        f.data[k] = d[k];
    }
    _port.send(f);
}

void PiccoloCANDevices::received(const mcu::sim::CanWireFrame &f)
{
    if (!f.extended || !piccolo::is_piccolo_id(f.id)) {
        return;
    }
    const uint8_t type = piccolo::packet_type_of(f.id);
    const uint8_t device = piccolo::device_type_of(f.id);
    const uint8_t address = piccolo::address_of(f.id);
    if (device == piccolo::DEVICE_SERVO) {
        if (type == piccolo::SERVO_ENABLE && address >= 1 && address <= _servos) {
            _servo_enabled[address - 1] = true;
        } else if (type <= 3 && f.dlc == 8) {
            for (uint8_t k = 0; k < 4; k++) {
                const uint8_t i = uint8_t(type * 4 + k);
                const int16_t pos = get_i16(&f.data[2 * k]);
                // A servo ignores positions until it has been enabled. COMMAND_NONE leaves a
                // device as it was; it is cast because a signed position would otherwise never
                // equal a constant with the top bit set.
                if (i < _servos && _servo_enabled[i] && pos != int16_t(piccolo::COMMAND_NONE)) {
                    _servo_position[i] = pos;
                }
            }
        }
        return;
    }
    if (device == piccolo::DEVICE_ESC) {
        // A disable is only counted; the stored commands stay. Unlike servos, ESCs take commands
        // without being enabled first.
        if (type == piccolo::ESC_DISABLE) {
            _esc_disables++;
        } else if (type <= 3 && f.dlc == 8) {
            for (uint8_t k = 0; k < 4; k++) {
                const uint8_t i = uint8_t(type * 4 + k);
                const uint16_t cmd = uint16_t(get_i16(&f.data[2 * k]));
                if (i < _escs && cmd != piccolo::COMMAND_NONE) {
                    _esc_command[i] = cmd;
                }
            }
        }
    }
}

} // namespace can
} // namespace zavik
