// ESC pass-through and ESC serial telemetry: the telemetry packet's CRC and fields, and the
// MSP and 4-way exchanges a configuration tool starts with, byte for byte, on the board.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "core/hal/Empty_UARTDriver.h"
#include "core/hal/ZV_HAL.h"
#include "core/servo/ZV_BLHeli.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/board/board_test_support.h"
#include "tests/rc/rc_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The ground-station port as the pass-through sees it: what it writes is kept.
class CaptureUART : public Empty::UARTDriver {
public:
    Bytes written;

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        written.insert(written.end(), buffer, buffer + size);
        return size;
    }
};

ZV_ESC_Telem &esc_telem()
{
    static ZV_ESC_Telem t;
    return t;
}

ZV_BLHeli &blheli()
{
    esc_telem();
    static ZV_BLHeli b;
    return b;
}

ZV_Int16 format_version;
const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP("SERVO_BLH_", 1, blheli(), ZV_BLHeli),
    ZV_ROOT_END,
};

void set_param(const char *name, float value)
{
    static ZV_Param p(root);
    zv_var_type type = ZV_PARAM_NONE;
    ZV_Param *param = ZV_Param::find(name, &type);
    ASSERT_NE(param, nullptr) << name;
    param->set_float(value, type);
}

// Feeds the bytes; true when some byte completed a command the handler claimed.
bool feed(CaptureUART &uart, const Bytes &bytes)
{
    bool claimed = false;
    for (uint8_t b : bytes) {
        claimed = blheli().protocol_handler(b, &uart) || claimed;
    }
    return claimed;
}

// Runs body on the board with two ESCs on outputs 1 and 2, disarmed.
void on_board(const std::function<void(CaptureUART &)> &body)
{
    board_test::run([&] {
        set_param("SERVO_BLH_MASK", 3);
        blheli().init(0, ZV_HAL::RCOutput::MODE_PWM_NONE);
        hal.util->set_soft_armed(false);
        CaptureUART uart;
        body(uart);
        // Leave the link as a tool would, whatever the case did.
        feed(uart, {0x2F, 0x34, 0, 0, 1, 0, 0x46, 0xD2});
    });
}

TEST(BLHeliTelemetry, PacketCrcAndFields)
{
    // 35 degC, 12.34 V, 4.50 A, 120 mAh, 7,000 eRPM; CRC-8 (0x07) worked by hand: 0x3E.
    const uint8_t good[10] = {35, 0x04, 0xD2, 0x01, 0xC2, 0x00, 0x78, 0x00, 0x46, 0x3E};
    ZV_BLHeli::TelemPacket pkt {};
    ASSERT_TRUE(ZV_BLHeli::decode_telem_packet(good, pkt));
    EXPECT_EQ(pkt.temperature_deg, 35);
    EXPECT_EQ(pkt.voltage_cv, 1234);
    EXPECT_EQ(pkt.current_ca, 450);
    EXPECT_EQ(pkt.consumption_mah, 120);
    EXPECT_EQ(pkt.erpm_hundreds, 70);

    for (uint8_t i = 0; i < 10; i++) {
        uint8_t bad[10];
        memcpy(bad, good, sizeof(bad));
        bad[i] ^= 0x10;
        EXPECT_FALSE(ZV_BLHeli::decode_telem_packet(bad, pkt)) << "byte " << unsigned(i);
    }
}

TEST(BLHeliTelemetry, RpmFromPolesSaturatesAndNeedsPoles)
{
    struct Case {
        uint16_t erpm_hundreds;
        int8_t poles;
        uint16_t rpm;
    };
    const Case cases[] = {
        {70, 14, 1000},       // 7,000 eRPM on 7 pole pairs
        {0, 14, 0},
        {70, 0, 0},           // no pole count: no RPM
        {70, -2, 0},
        {65535, 2, 65535},    // 6.5 M eRPM would wrap a 16-bit field
        {4000, 14, 57142},
        {65535, 14, 65535},   // 936,214 kept at the top of the field
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZV_BLHeli::telem_rpm(c.erpm_hundreds, c.poles), c.rpm)
            << c.erpm_hundreds << " / " << int(c.poles);
    }
}

TEST(BLHeliPassThrough, MspApiVersionReply)
{
    on_board([](CaptureUART &uart) {
        EXPECT_TRUE(feed(uart, {0x24, 0x4D, 0x3C, 0x00, 0x01, 0x01}));
        EXPECT_EQ(uart.written, (Bytes {0x24, 0x4D, 0x3E, 0x03, 0x01, 0x00, 0x01, 0x2A, 0x29}));
        EXPECT_TRUE(blheli().uart_locked());
    });
}

TEST(BLHeliPassThrough, ArmedOutputsLeaveEveryByteToMavlink)
{
    on_board([](CaptureUART &uart) {
        hal.util->set_soft_armed(true);
        EXPECT_FALSE(feed(uart, {0x24, 0x4D, 0x3C, 0x00, 0x01, 0x01}));
        EXPECT_TRUE(uart.written.empty());
        EXPECT_FALSE(blheli().uart_locked());
        hal.util->set_soft_armed(false);
    });
}

TEST(BLHeliPassThrough, BadChecksumsGetNoReply)
{
    on_board([](CaptureUART &uart) {
        // MSP with a wrong checksum, then a 4-way frame with a wrong CRC.
        EXPECT_FALSE(feed(uart, {0x24, 0x4D, 0x3C, 0x00, 0x01, 0x02}));
        EXPECT_FALSE(feed(uart, {0x2F, 0x32, 0, 0, 1, 0, 0x8B, 0x58}));
        EXPECT_TRUE(uart.written.empty());
        EXPECT_FALSE(blheli().uart_locked());
    });
}

TEST(BLHeliPassThrough, FourWayNameAndInvalidResetChannel)
{
    on_board([](CaptureUART &uart) {
        // CRC-16/XMODEM of the frames and replies worked out by hand.
        EXPECT_TRUE(feed(uart, {0x2F, 0x32, 0, 0, 1, 0, 0x8B, 0x57}));
        EXPECT_EQ(uart.written, (Bytes {0x2E, 0x32, 0, 0, 5, 4, 'Z', 'A', 'V', 'K', 0, 0x83, 0xFB}));
        uart.written.clear();
        // Channel 2 with two motors: ack 8.
        EXPECT_EQ(blheli().num_motors(), 2);
        EXPECT_TRUE(feed(uart, {0x2F, 0x35, 0, 0, 1, 2, 0xCC, 0xC1}));
        ASSERT_EQ(uart.written.size(), 9u);
        EXPECT_EQ(uart.written[5], 2);
        EXPECT_EQ(uart.written[6], 8);
    });
}

TEST(BLHeliPassThrough, SetMotorBelowStopWritesZero)
{
    on_board([](CaptureUART &uart) {
        // Motor 1 at 999 (below the stop value), motor 2 at 1200.
        const Bytes cmd = {0x24, 0x4D, 0x3C, 4, 214, 0xE7, 0x03, 0xB0, 0x04};
        Bytes frame = cmd;
        uint8_t c = 0;
        for (size_t i = 3; i < cmd.size(); i++) {
            c ^= cmd[i];
        }
        frame.push_back(c);
        hal.rcout->write(0, 1500);
        EXPECT_TRUE(feed(uart, frame));
        EXPECT_EQ(uart.written, (Bytes {0x24, 0x4D, 0x3E, 0, 214, 214}));
        EXPECT_EQ(hal.rcout->read_last_sent(0), 0);
        EXPECT_EQ(hal.rcout->read_last_sent(1), 1200);
    });
}

} // namespace
