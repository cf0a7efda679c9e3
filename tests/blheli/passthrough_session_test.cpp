// A configuration tool's 4-way session through the pass-through to an ESC boot loader on an
// output pin, in lock-step time: connect, read flash, write it, read it back, leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hal/Empty_UARTDriver.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/crc.h"
#include "core/servo/ZV_BLHeli.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "sim/esc/BootloaderEsc.h"
#include "tests/board/board_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zavik::esc::BootloaderEsc;

// Accepts every byte and keeps it, so a reply can be examined whole.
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

ZV_ESC_Telem esc_telem;
ZV_BLHeli blheli;
ZV_Int16 format_version;
const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP("SERVO_BLH_", 1, blheli, ZV_BLHeli),
    ZV_ROOT_END,
};

// The defaults describe a failed exchange: ack 0xEE and crc_ok false are what a test sees when the
// reply is missing or malformed.
struct Reply {
    uint8_t command = 0;
    uint16_t address = 0;
    Bytes params;
    uint8_t ack = 0xEE;
    bool crc_ok = false;
};

// One 4-way command and its reply.
Reply exchange(CaptureUART &uart, uint8_t cmd, uint16_t address, const Bytes &params)
{
    // Address and CRC go high byte first. Reading 16 bytes at 0x1000 sends 2F 3A 10 00 01 10 and
    // then the CRC of those six bytes.
    Bytes f = {0x2F, cmd, uint8_t(address >> 8), uint8_t(address), uint8_t(params.size())};
    f.insert(f.end(), params.begin(), params.end());
    const uint16_t crc = crc_xmodem(f.data(), uint16_t(f.size()));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    // Drops the previous reply, so that what is parsed below belongs to this command alone.
    uart.written.clear();
    for (uint8_t b : f) {
        blheli.protocol_handler(b, &uart);
    }
    Reply r;
    const Bytes &w = uart.written;
    // Eight bytes are the fixed part of a reply: five of header, one ack and two of CRC. Checking
    // this first makes reading the count in w[4] valid.
    if (w.size() < 8 || w[0] != 0x2E) {
        return r;
    }
    // The count is a single byte, so 256 parameters are sent as 0.
    const size_t n = w[4] == 0 ? 256 : w[4];
    if (w.size() != n + 8) {
        return r;
    }
    r.command = w[1];
    r.address = uint16_t((w[2] << 8) | w[3]);
    r.params.assign(w.begin() + 5, w.begin() + 5 + long(n));
    r.ack = w[5 + n];
    // The CRC covers header, parameters and ack. With 16 parameters the ack is byte 21, the CRC
    // runs over 22 bytes and is itself in bytes 22 and 23.
    r.crc_ok = crc_xmodem(w.data(), uint16_t(n + 6)) == uint16_t((w[6 + n] << 8) | w[7 + n]);
    return r;
}

TEST(PassThroughSession, ToolReadsAndWritesTheEscFlash)
{
    mcu::sim::timers_power_up();
    std::string error;
    ASSERT_TRUE(mcu::sim::init("", error)) << error;
    static ZV_Param params(root);
    zv_var_type type = ZV_PARAM_NONE;
    ZV_Param *mask = ZV_Param::find("SERVO_BLH_MASK", &type);
    ASSERT_NE(mask, nullptr);
    // One bit makes one motor, so channel 0 is valid and channel 1 is not. It is set before
    // blheli.init() runs below.
    mask->set_float(1, type);

    // A SiLabs boot loader on output 1.
    BootloaderEsc esc(1, 19200, 0xE8, 0xB2);
    for (size_t i = 0; i < 16; i++) {
        esc.flash()[0x1000 + i] = uint8_t(0xA0 + i);
    }
    // Kept outside the run so that the checks can be made after the board's main thread has ended.
    Reply init, read1, write, read2, bad, exit;
    board_test::run([&] {
        hal.rcout->init();
        for (uint8_t c = 0; c < 8; c++) {
            hal.rcout->enable_ch(c);
        }
        blheli.init(0, ZV_HAL::RCOutput::MODE_PWM_NONE);
        // While armed, the handler claims no bytes and no command would get a reply.
        hal.util->set_soft_armed(false);
        CaptureUART uart;
        // The order matters: 0x37 connects to the ESC before its flash is used. The write at
        // 0x1004 falls inside the range read again afterwards, so read2 shows four old bytes
        // followed by the four new ones. The refused channel comes before the exit, which must
        // still succeed.
        init = exchange(uart, 0x37, 0, {0});
        read1 = exchange(uart, 0x3A, 0x1000, {16});
        write = exchange(uart, 0x3B, 0x1004, {1, 2, 3, 4});
        read2 = exchange(uart, 0x3A, 0x1000, {8});
        bad = exchange(uart, 0x37, 0, {1});
        exit = exchange(uart, 0x34, 0, {0});
    });

    EXPECT_TRUE(init.crc_ok);
    EXPECT_EQ(init.command, 0x37);
    EXPECT_EQ(init.ack, 0);
    // The first two bytes are the last two arguments of esc, in swapped order.
    EXPECT_EQ(init.params, (Bytes {0xB2, 0xE8, 0x64, 1}));  // SiLabs boot loader

    EXPECT_EQ(read1.ack, 0);
    EXPECT_EQ(read1.address, 0x1000);
    Bytes expected;
    for (size_t i = 0; i < 16; i++) {
        expected.push_back(uint8_t(0xA0 + i));
    }
    EXPECT_EQ(read1.params, expected);

    EXPECT_EQ(write.ack, 0);
    // Looks in the ESC's own flash, so the write is proved without trusting the read command.
    EXPECT_EQ(Bytes(esc.flash().begin() + 0x1004, esc.flash().begin() + 0x1008), (Bytes {1, 2, 3, 4}));
    EXPECT_EQ(read2.params, (Bytes {0xA0, 0xA1, 0xA2, 0xA3, 1, 2, 3, 4}));

    EXPECT_EQ(bad.ack, 8);  // only one motor
    EXPECT_TRUE(exit.crc_ok);
    EXPECT_EQ(exit.ack, 0);
    EXPECT_EQ(esc.bad_crcs(), 0u);
    // The exit command has to release the port that the session had locked.
    EXPECT_FALSE(blheli.uart_locked());
}

} // namespace
