/*
 * Converts between typed ESC and servo values and CAN frames. Builders start from a zeroed packet
 * with its identifier set, then add big-endian payload words where there are some. Decoders check
 * the packet type and length before they touch the output, so a refused frame leaves it unchanged.
 * Nothing here keeps state between calls.
 */
#include "lib/piccolocan/packets.h"

#include <string.h>

namespace piccolo {

namespace {

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}

// The length is a minimum, so a longer frame passes. Device type and address are not compared.
bool is(const Packet &p, uint8_t type, uint8_t min_len)
{
    return packet_type_of(p.id) == type && p.len >= min_len;
}

Packet packet(uint8_t type, uint8_t device, uint8_t address)
{
    // Zeroing makes len 0, so the enable and disable packets can return this as it stands.
    Packet p = {};
    p.id = frame_id(type, device, address);
    return p;
}

} // namespace

uint32_t frame_id(uint8_t packet_type, uint8_t device_type, uint8_t address)
{
    // For example, ESC_ENABLE (33) to ESC address 5 gives 0x07212005.
    return (uint32_t(FRAME_GROUP) << 24) | (uint32_t(packet_type) << 16) | (uint32_t(device_type) << 8) | address;
}

bool is_piccolo_id(uint32_t id)
{
    // The mask keeps bits 24-28, so anything above the 29-bit identifier does not affect the
    // answer.
    return ((id >> 24) & 0x1F) == FRAME_GROUP;
}

Packet esc_command_group(uint8_t group, const uint16_t commands[4])
{
    // The group number is added to the packet type, and the frame is broadcast because its four
    // slots belong to four devices. Group 1 carries ESCs 4 to 7.
    Packet p = packet(uint8_t(ESC_COMMAND_GROUP_0 + group), DEVICE_ESC, ADDRESS_BROADCAST);
    for (uint8_t i = 0; i < 4; i++) {
        put_u16(&p.data[2 * i], commands[i]);
    }
    p.len = 8;
    return p;
}

Packet esc_disable(uint8_t address)
{
    return packet(ESC_DISABLE, DEVICE_ESC, address);
}

Packet esc_enable(uint8_t address)
{
    return packet(ESC_ENABLE, DEVICE_ESC, address);
}

Packet servo_multi_position(uint8_t group, const int16_t positions[4])
{
    Packet p = packet(uint8_t(SERVO_MULTI_POSITION_GROUP_0 + group), DEVICE_SERVO, ADDRESS_BROADCAST);
    for (uint8_t i = 0; i < 4; i++) {
        // The cast keeps the two's complement bits: -2 goes out as FF FE.
        put_u16(&p.data[2 * i], uint16_t(positions[i]));
    }
    p.len = 8;
    return p;
}

Packet servo_enable(uint8_t address)
{
    return packet(SERVO_ENABLE, DEVICE_SERVO, address);
}

bool decode(const Packet &p, EscStatusA &out)
{
    if (!is(p, ESC_STATUS_A, 7)) {
        return false;
    }
    out.mode = p.data[0];
    out.status[0] = p.data[1];
    out.status[1] = p.data[2];
    // Words start at odd offsets here, so they are built from bytes and need no alignment.
    out.command = get_u16(&p.data[3]);
    out.rpm = get_u16(&p.data[5]);
    return true;
}

bool decode(const Packet &p, EscStatusB &out)
{
    if (!is(p, ESC_STATUS_B, 8)) {
        return false;
    }
    out.voltage = get_u16(&p.data[0]);
    // The cast restores the sign: FF F6 becomes -10, which is -1.0 A.
    out.current = int16_t(get_u16(&p.data[2]));
    out.duty_cycle = get_u16(&p.data[4]);
    out.esc_temperature = int8_t(p.data[6]);
    out.motor_temperature = p.data[7];
    return true;
}

bool decode(const Packet &p, EscStatusC &out)
{
    if (!is(p, ESC_STATUS_C, 7)) {
        return false;
    }
    out.reserved[0] = p.data[0];
    out.reserved[1] = p.data[1];
    out.temperature = p.data[2];
    out.values[0] = get_u16(&p.data[3]);
    out.values[1] = get_u16(&p.data[5]);
    return true;
}

bool decode(const Packet &p, ServoStatusA &out)
{
    if (!is(p, SERVO_STATUS_A, 7)) {
        return false;
    }
    out.status = p.data[0];
    out.warnings = p.data[1];
    out.errors = p.data[2];
    out.position = int16_t(get_u16(&p.data[3]));
    out.command = int16_t(get_u16(&p.data[5]));
    return true;
}

bool decode(const Packet &p, ServoStatusB &out)
{
    if (!is(p, SERVO_STATUS_B, 8)) {
        return false;
    }
    out.current = get_u16(&p.data[0]);
    out.voltage = get_u16(&p.data[2]);
    out.temperature = int8_t(p.data[4]);
    out.duty_cycle = int8_t(p.data[5]);
    out.speed = int16_t(get_u16(&p.data[6]));
    return true;
}

bool decode_raw(const Packet &p, uint8_t packet_type, RawPacket &out)
{
    // The length is bounded before the copy, since both data arrays hold MAX_PAYLOAD bytes.
    if (packet_type_of(p.id) != packet_type || p.len > MAX_PAYLOAD) {
        return false;
    }
    out.len = p.len;
    // Bytes of out.data beyond len keep their former contents, so readers must go by len.
    memcpy(out.data, p.data, p.len);
    return true;
}

} // namespace piccolo
