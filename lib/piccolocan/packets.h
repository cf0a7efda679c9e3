/*
 * The PiccoloCAN ESC and servo packets this firmware sends and reads: 29-bit identifiers and
 * payloads, numbers big-endian. Decoders return false for a frame that is not the packet
 * (another packet type, or too short).
 */
#pragma once

#include <stdint.h>

namespace piccolo {

constexpr uint8_t FRAME_GROUP = 7;  // identifier bits 24-28 of every frame
constexpr uint8_t DEVICE_SERVO = 0x00;
constexpr uint8_t DEVICE_ESC = 0x20;
constexpr uint8_t ADDRESS_BROADCAST = 0xFF;
constexpr uint16_t COMMAND_NONE = 0x7FFF;  // a command slot that leaves its device alone
constexpr uint8_t MAX_PAYLOAD = 8;

enum EscPacket : uint8_t {
    ESC_COMMAND_GROUP_0 = 0,  // groups 0..3: ESCs 4g..4g+3
    ESC_DISABLE = 32,
    ESC_ENABLE = 33,
    ESC_STATUS_A = 128,
    ESC_STATUS_B = 129,
    ESC_STATUS_C = 130,
    ESC_WARNINGS_ERRORS = 134,
    ESC_ADDRESS = 144,
    ESC_FIRMWARE = 146,
    ESC_SETTINGS = 149,
};

enum ServoPacket : uint8_t {
    SERVO_MULTI_POSITION_GROUP_0 = 0,
    SERVO_ENABLE = 33,
    SERVO_STATUS_A = 96,
    SERVO_STATUS_B = 97,
    SERVO_ADDRESS = 112,
    SERVO_FIRMWARE = 114,
    SERVO_SETTINGS_INFO = 117,
};

// A frame as the driver sees it: 29-bit identifier, payload.
struct Packet {
    uint32_t id;
    uint8_t len;
    uint8_t data[MAX_PAYLOAD];
};

uint32_t frame_id(uint8_t packet_type, uint8_t device_type, uint8_t address);
bool is_piccolo_id(uint32_t id);
inline uint8_t packet_type_of(uint32_t id) { return uint8_t(id >> 16); }
inline uint8_t device_type_of(uint32_t id) { return uint8_t(id >> 8); }
inline uint8_t address_of(uint32_t id) { return uint8_t(id); }

// Out.
Packet esc_command_group(uint8_t group, const uint16_t commands[4]);
// Disable and enable carry no payload.
Packet esc_disable(uint8_t address);
Packet esc_enable(uint8_t address);
Packet servo_multi_position(uint8_t group, const int16_t positions[4]);
Packet servo_enable(uint8_t address);

// In.
struct EscStatusA {
    uint8_t mode;
    uint8_t status[2];  // first byte: bit 7 hardware inhibit, bit 6 software inhibit
    uint16_t command;
    uint16_t rpm;
    bool hw_inhibit() const { return (status[0] & 0x80) != 0; }
    bool sw_inhibit() const { return (status[0] & 0x40) != 0; }
};
struct EscStatusB {
    uint16_t voltage;  // 0.1 V
    int16_t current;   // 0.1 A
    uint16_t duty_cycle;
    int8_t esc_temperature;  // deg C
    uint8_t motor_temperature;  // deg C
};
struct EscStatusC {
    uint8_t reserved[2];
    uint8_t temperature;  // deg C + 50
    uint16_t values[2];
    int16_t temperature_c() const { return int16_t(int16_t(temperature) - 50); }
};
struct ServoStatusA {
    uint8_t status;  // bit 7: enabled
    uint8_t warnings;
    uint8_t errors;
    int16_t position;
    int16_t command;
    bool enabled() const { return (status & 0x80) != 0; }
};
struct ServoStatusB {
    uint16_t current;  // 0.01 A
    uint16_t voltage;  // 0.01 V
    int8_t temperature;  // deg C
    int8_t duty_cycle;   // %
    int16_t speed;
};
// Packets kept as they came (warnings, address, firmware, settings).
struct RawPacket {
    uint8_t len;
    uint8_t data[MAX_PAYLOAD];
};

bool decode(const Packet &p, EscStatusA &out);
bool decode(const Packet &p, EscStatusB &out);
bool decode(const Packet &p, EscStatusC &out);
bool decode(const Packet &p, ServoStatusA &out);
bool decode(const Packet &p, ServoStatusB &out);
// Any packet of the given type, stored whole.
bool decode_raw(const Packet &p, uint8_t packet_type, RawPacket &out);

} // namespace piccolo
