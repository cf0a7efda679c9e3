// PiccoloCAN packets against bytes worked out by hand: identifiers, big-endian payloads.
#include <gtest/gtest.h>

#include <vector>

#include "lib/piccolocan/packets.h"

namespace {

// Copies just the first len bytes, so comparing the result checks the payload's length together
// with its content.
std::vector<uint8_t> bytes(const piccolo::Packet &p)
{
    return std::vector<uint8_t>(p.data, p.data + p.len);
}

// Builds a received packet. The loop does not check the size, so the data must fit p.data; the
// longest payload used here is 8 bytes.
piccolo::Packet in(uint32_t id, std::vector<uint8_t> data)
{
    piccolo::Packet p = {};
    p.id = id;
    p.len = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        p.data[i] = data[i];
    }
    return p;
}

} // namespace

TEST(PiccoloPackets, OutgoingIdentifiersAndPayloads)
{
    // ESC group 1 (ESCs 4..7) to all: 0x07 | type 0x01 | ESC 0x20 | 0xFF.
    const uint16_t cmds[4] = {1500, 0x7FFF, 1000, 2000};
    // Values go out high byte first: 1500 is 0x05DC and 2000 is 0x07D0. 0x7FFF passes through
    // unchanged.
    const piccolo::Packet esc = piccolo::esc_command_group(1, cmds);
    EXPECT_EQ(esc.id, 0x070120FFu);
    EXPECT_EQ(bytes(esc), (std::vector<uint8_t>{0x05, 0xDC, 0x7F, 0xFF, 0x03, 0xE8, 0x07, 0xD0}));

    // Disable and enable differ in the type byte, 0x20 against 0x21, and the last byte is the
    // address: 0xFF here, 3 below. The command is all in the identifier, so the payload is empty.
    const piccolo::Packet off = piccolo::esc_disable(0xFF);
    EXPECT_EQ(off.id, 0x072020FFu);
    EXPECT_EQ(off.len, 0);
    EXPECT_EQ(piccolo::esc_enable(3).id, 0x07212003u);

    // Servo group 0, signed positions: -2 is 0xFFFE.
    const int16_t pos[4] = {-2, 1500, 0x7FFF, -32768};
    const piccolo::Packet srv = piccolo::servo_multi_position(0, pos);
    EXPECT_EQ(srv.id, 0x070000FFu);
    EXPECT_EQ(bytes(srv), (std::vector<uint8_t>{0xFF, 0xFE, 0x05, 0xDC, 0x7F, 0xFF, 0x80, 0x00}));
    // Servo 16 is address 0x10. The type byte 0x21 is the same as for enabling an ESC; the device
    // byte, 0x00 instead of 0x20, tells the two apart.
    const piccolo::Packet en = piccolo::servo_enable(16);
    EXPECT_EQ(en.id, 0x07210010u);
    EXPECT_EQ(en.len, 0);
}

TEST(PiccoloPackets, EscStatusDecoding)
{
    piccolo::EscStatusA a = {};
    // The last four bytes are two big-endian values: 0x05DC is command 1500 and 0x1F40 is 8000
    // rpm.
    ASSERT_TRUE(piccolo::decode(in(0x07802002, {0x03, 0x40, 0x00, 0x05, 0xDC, 0x1F, 0x40}), a));
    EXPECT_EQ(a.mode, 3);
    EXPECT_FALSE(a.hw_inhibit());
    EXPECT_TRUE(a.sw_inhibit());
    EXPECT_EQ(a.command, 1500);
    EXPECT_EQ(a.rpm, 8000);

    // 25.2 V, -1.5 A (tenths), duty, ESC 45 C, motor 60 C.
    piccolo::EscStatusB b = {};
    // Voltage 0x00FC is 252 tenths. Current 0xFFF1 has to be read as signed to give -15; unsigned
    // it would be 65521. The last two bytes are the temperatures, 0x2D = 45 and 0x3C = 60.
    ASSERT_TRUE(piccolo::decode(in(0x07812002, {0x00, 0xFC, 0xFF, 0xF1, 0x00, 0x10, 0x2D, 0x3C}), b));
    EXPECT_EQ(b.voltage, 252);
    EXPECT_EQ(b.current, -15);
    EXPECT_EQ(b.esc_temperature, 45);
    EXPECT_EQ(b.motor_temperature, 60);

    piccolo::EscStatusC c = {};
    ASSERT_TRUE(piccolo::decode(in(0x07822002, {0, 0, 0x5A, 0, 1, 0, 2}), c));
    // The raw byte is 0x5A = 90, and the accessor gives 50 less.
    EXPECT_EQ(c.temperature_c(), 40);

    // Another packet type, or a short payload, is not the packet.
    EXPECT_FALSE(piccolo::decode(in(0x07812002, {0x03, 0x40, 0x00, 0x05, 0xDC, 0x1F, 0x40}), a));
    EXPECT_FALSE(piccolo::decode(in(0x07802002, {0x03, 0x40}), a));
}

TEST(PiccoloPackets, ServoStatusDecoding)
{
    piccolo::ServoStatusA a = {};
    // Position 0xFF9C is signed and gives -100; command 0x0064 is 100.
    ASSERT_TRUE(piccolo::decode(in(0x07600005, {0x80, 0x00, 0x01, 0xFF, 0x9C, 0x00, 0x64}), a));
    EXPECT_TRUE(a.enabled());
    EXPECT_EQ(a.errors, 1);
    EXPECT_EQ(a.position, -100);
    EXPECT_EQ(a.command, 100);

    piccolo::ServoStatusB b = {};
    // Current 0x0096 is 150 and voltage 0x04B0 is 1200. Temperature and duty cycle are single
    // signed bytes, 0xE2 = -30 and 0xCE = -50, and speed 0x0100 is 256.
    ASSERT_TRUE(piccolo::decode(in(0x07610005, {0x00, 0x96, 0x04, 0xB0, 0xE2, 0xCE, 0x01, 0x00}), b));
    EXPECT_EQ(b.current, 150);
    EXPECT_EQ(b.voltage, 1200);
    EXPECT_EQ(b.temperature, -30);
    EXPECT_EQ(b.duty_cycle, -50);
    EXPECT_EQ(b.speed, 256);
}

TEST(PiccoloPackets, IdentifierFields)
{
    EXPECT_TRUE(piccolo::is_piccolo_id(0x07802001));
    EXPECT_FALSE(piccolo::is_piccolo_id(0x06802001));
    // The low bits of the top byte are 7 here as well, so the group test has to compare the bits
    // above them too.
    EXPECT_FALSE(piccolo::is_piccolo_id(0x17802001));
    // The three bytes below the group are, from high to low, packet type, device type and address.
    EXPECT_EQ(piccolo::packet_type_of(0x07802001), 0x80);
    EXPECT_EQ(piccolo::device_type_of(0x07802001), 0x20);
    EXPECT_EQ(piccolo::address_of(0x07802001), 0x01);
}
