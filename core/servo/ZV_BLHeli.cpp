/*
 * Lets a configuration tool on a serial link reach the ESCs through the motor outputs, and polls
 * the ESCs for telemetry. Incoming bytes pass through process_input to one of two frame parsers,
 * MSP or the 4-way interface, and a complete frame is executed at once. The 4-way commands drive
 * the BL_ methods, which talk to one ESC's boot loader over its output; blheli.chan selects the
 * motor and blheli.ack collects the result for the reply. A session takes the port's lock and may
 * take over the outputs, and update gives both back when the tool falls silent. init must run
 * first, because it fills the motor map used throughout.
 */
#include "core/servo/ZV_BLHeli.h"

#include <stdarg.h>
#include <string.h>

#include "core/frame/ZV_SerialManager.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/crc.h"
#include "core/servo/SRV_Channels.h"

namespace {

constexpr uint32_t BL_BAUD = 19200;
constexpr uint32_t TELEM_BAUD = 115200;
constexpr uint16_t BL_DELAY_MS = 1000;
constexpr uint16_t TEST_DELAY_MS = 3000;

enum MspCommand : uint8_t {
    MSP_API_VERSION = 1,
    MSP_FC_VARIANT = 2,
    MSP_FC_VERSION = 3,
    MSP_BOARD_INFO = 4,
    MSP_BUILD_INFO = 5,
    MSP_FEATURE_CONFIG = 36,
    MSP_REBOOT = 68,
    MSP_ADVANCED_CONFIG = 90,
    MSP_STATUS = 101,
    MSP_MOTOR = 104,
    MSP_MOTOR_3D_CONFIG = 124,
    MSP_BATTERY_STATE = 130,
    MSP_MOTOR_CONFIG = 131,
    MSP_UID = 160,
    MSP_SET_MOTOR = 214,
    MSP_SET_PASSTHROUGH = 245,
    MSP_SET_PASSTHROUGH_FAILED = 15,
};

enum FourWayCommand : uint8_t {
    cmd_InterfaceTestAlive = 0x30,
    cmd_ProtocolGetVersion = 0x31,
    cmd_InterfaceGetName = 0x32,
    cmd_InterfaceGetVersion = 0x33,
    cmd_InterfaceExit = 0x34,
    cmd_DeviceReset = 0x35,
    cmd_DeviceInitFlash = 0x37,
    cmd_DevicePageErase = 0x39,
    cmd_DeviceRead = 0x3A,
    cmd_DeviceWrite = 0x3B,
    cmd_DeviceReadEEprom = 0x3D,
    cmd_DeviceWriteEEprom = 0x3E,
    cmd_InterfaceSetMode = 0x3F,
    cmd_DeviceVerify = 0x40,
};

enum InterfaceMode : uint8_t {
    imSIL_BLB = 1,
    imATM_BLB = 2,
    imSK = 3,
    imARM_BLB = 4,
};

enum Ack : uint8_t {
    ACK_OK = 0x00,
    ACK_I_INVALID_CMD = 0x02,
    ACK_D_GENERAL_ERROR = 0x0F,
    ACK_I_VERIFY_ERROR = 0x04,
    ACK_I_INVALID_CHANNEL = 0x08,
};

// Some values stand for two commands, and the interface mode of the ESC decides which is meant:
// 0x04 is sent as verify only to imARM_BLB and as EEPROM read only to imATM_BLB. Flash reads use
// 0x07 for imATM_BLB and 0x03 for the others.
enum BootLoader : uint8_t {
    RestartBootloader = 0x00,
    CMD_PROG_FLASH = 0x01,
    CMD_ERASE_FLASH = 0x02,
    CMD_READ_FLASH_SIL = 0x03,
    CMD_VERIFY_FLASH = 0x03,
    CMD_VERIFY_FLASH_ARM = 0x04,
    CMD_READ_EEPROM = 0x04,
    CMD_PROG_EEPROM = 0x05,
    CMD_READ_FLASH_ATM = 0x07,
    CMD_KEEP_ALIVE = 0xFD,
    CMD_SET_BUFFER = 0xFE,
    CMD_SET_ADDRESS = 0xFF,
};

constexpr uint8_t BR_SUCCESS = 0x30;
constexpr uint8_t BR_ERRORVERIFY = 0xC0;
constexpr uint8_t BR_ERRORCOMMAND = 0xC1;
constexpr uint8_t ESC_MODE_NONE = 0xFE;
constexpr uint8_t ESC_MODE_4WAY = 0xFF;

constexpr char BUILD_INFO[] = "Dec 27 202604:00:000000000";
// The MSP reply sends exactly 26 characters; the 27th byte is the terminator. A text of another
// length would shift the fields the tool reads at fixed places.
static_assert(sizeof(BUILD_INFO) == 27, "11 + 8 + 7 characters");

// Boot-loader CRC: reflected polynomial 0xA001, initial 0.
uint16_t bl_crc_update(uint16_t crc, uint8_t b)
{
    // Bits are taken lowest first. Starting from 0, the single byte 0x01 gives 0xC0C1.
    for (uint8_t i = 0; i < 8; i++) {
        const bool xor_flag = ((b ^ crc) & 1u) != 0;
        crc = uint16_t(crc >> 1);
        if (xor_flag) {
            crc ^= 0xA001u;
        }
        b = uint8_t(b >> 1);
    }
    return crc;
}

uint16_t bl_crc(const uint8_t *buf, uint16_t len, uint16_t crc = 0)
{
    for (uint16_t i = 0; i < len; i++) {
        crc = bl_crc_update(crc, buf[i]);
    }
    return crc;
}

// MSP values travel low byte first: 1500 is 0x05DC and goes out as DC 05.
void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

constexpr uint8_t TEXT_SEVERITY = 6;

} // namespace

ZV_BLHeli::ProtocolInstaller ZV_BLHeli::_installer;

const ZV_Param::GroupInfo ZV_BLHeli::var_info[] = {
    // Outputs (bit n = output n + 1) with ESCs for pass-through and telemetry; none by default.
    // Non-zero opens the pass-through on link SERVO_BLH_PORT: it reads that port's raw bytes
    // ahead of MAVLink, so MAVLink signing does not cover it, and whoever reaches the port
    // while the outputs are disarmed can flash the ESCs and drive these outputs.
    ZV_GROUPINFO("MASK", 1, ZV_BLHeli, _channel_mask, 0),
    // n > 0 tests the boot-loader connection to motor n - 1 once, then reads 0 again.
    ZV_GROUPINFO("TEST", 3, ZV_BLHeli, _run_test, 0),
    // Seconds of silence that end a pass-through session; 0: only the tool ends it.
    ZV_GROUPINFO("TMOUT", 4, ZV_BLHeli, _timeout_sec, 0),
    // Telemetry requests per ESC per second; 0: no telemetry.
    ZV_GROUPINFO("TRATE", 5, ZV_BLHeli, _telem_rate, 10),
    // 1: protocol texts; 2 and above: telemetry lines on the console too.
    ZV_GROUPINFO("DEBUG", 6, ZV_BLHeli, _debug_level, 0),
    // Output type when the servo set-up gives none: output mode OTYPE + 1.
    ZV_GROUPINFO("OTYPE", 7, ZV_BLHeli, _output_type, 0),
    // MAVLink link of the pass-through. Its bytes bypass MAVLink signing on that link: see MASK.
    ZV_GROUPINFO("PORT", 8, ZV_BLHeli, _control_port, 0),
    // Motor poles, for RPM from electrical RPM.
    ZV_GROUPINFO("POLES", 9, ZV_BLHeli, _motor_poles, 14),
    // Reversible (3-D) outputs.
    ZV_GROUPINFO("3DMASK", 10, ZV_BLHeli, _channel_reversible_mask, 0),
    // Outputs with reversed spin.
    ZV_GROUPINFO("RVMASK", 12, ZV_BLHeli, _channel_reversed_mask, 0),
    ZV_GROUPEND,
};

ZV_BLHeli::ZV_BLHeli()
{
    ZV_Param::setup_object_defaults(this, var_info);
    // A new object begins in MSP mode; a '/' byte switches it to 4-way mode later.
    msp.escMode = ESC_MODE_NONE;
}

void ZV_BLHeli::debug(const char *fmt, ...) const
{
    if (_debug_level.get() == 0) {
        return;
    }
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    // Longer texts are cut to the 63 characters that fit. The result is then sent through "%s", so
    // a percent sign in it is not taken as a format again.
    hal.util->vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ZV_HAL::send_status_text(TEXT_SEVERITY, "%s", text);
}

// ---- set-up ----

void ZV_BLHeli::init(uint32_t mask, ZV_HAL::RCOutput::output_mode mode)
{
    _initialised = true;
    // A test number left over from before is dropped, so a connection test cannot start by itself
    // at boot.
    _run_test.set(0);

    if (_channel_mask.get() != 0) {
        const int8_t port = _control_port.get();
        // When the port parameter has changed, the handler is taken off the old port before the
        // new one is tried. _installed_port is -1 while no port has it, and calling init again
        // with the same port installs nothing twice.
        if (_installed_port >= 0 && _installed_port != port && _installer != nullptr) {
            _installer(uint8_t(_installed_port), nullptr);
            _installed_port = -1;
        }
        if (_installed_port != port && port >= 0 && _installer != nullptr &&
            _installer(uint8_t(port),
                       FUNCTOR_BIND_MEMBER(&ZV_BLHeli::protocol_handler, bool, uint8_t, ZV_HAL::UARTDriver *))) {
            _installed_port = port;
            debug("ESC: BLHeli installed on port %u", unsigned(port));
        }
    }

    // The parameter counts from 0 and the modes from 1, so OTYPE 4 selects mode 5. It is consulted
    // only when the caller gave no mode.
    if (mode == ZV_HAL::RCOutput::MODE_PWM_NONE && _output_type.get() >= 0 && _output_type.get() <= 7) {
        mode = ZV_HAL::RCOutput::output_mode(_output_type.get() + 1);
    }
    mask |= uint32_t(_channel_mask.get());
    const uint32_t reversible = uint32_t(_channel_reversible_mask.get());
    if (mode >= ZV_HAL::RCOutput::MODE_PWM_ONESHOT && mode <= ZV_HAL::RCOutput::MODE_PWM_DSHOT1200) {
        hal.rcout->set_output_mode(mask, mode);
    }
    const bool dshot = mode >= ZV_HAL::RCOutput::MODE_PWM_DSHOT150 && mode <= ZV_HAL::RCOutput::MODE_PWM_DSHOT1200;
    // Only DShot modes count as digital. For other modes the digital, reversible and reversed
    // masks all go out as 0, and without digital outputs update_telemetry does nothing.
    const uint32_t digital = dshot ? mask : 0;
    SRV_Channels::set_digital_outputs(digital, digital & reversible);
    hal.rcout->set_reversible_mask(digital & reversible);
    hal.rcout->set_reversed_mask(digital & uint32_t(_channel_reversed_mask.get()));

    _num_motors = 0;
    for (uint8_t i = 0; i < 16 && _num_motors < MAX_MOTORS; i++) {
        if ((mask & (1u << i)) != 0) {
            // Motors are numbered by rising output: a mask of 0b110010 gives motor 0 on output 1,
            // motor 1 on output 4 and motor 2 on output 5. The tool's motor numbers and
            // blheli.chan are indexes into this map, not output numbers.
            _motor_map[_num_motors++] = i;
        }
    }
    _motor_mask = mask;
    debug("ESC: %u motors mask=0x%08lx", unsigned(_num_motors), (unsigned long)mask);
    // True when some outputs are reversible and others are not. The MSP motor commands describe
    // all motors with one type, so they report zero and refuse to drive motors in this case.
    _mixed_type = reversible != 0 && (mask & ~reversible) != 0;

    if (_num_motors != 0 && _telem_rate.get() > 0) {
        ZV_SerialManager *serial = ZV_SerialManager::get_singleton();
        if (serial != nullptr) {
            _telem_uart = serial->find_serial(ZV_SerialManager::SerialProtocol_ESCTelemetry, 0);
        }
    }
}

// ---- link ----

bool ZV_BLHeli::protocol_handler(uint8_t b, ZV_HAL::UARTDriver *uart)
{
    _uart = uart;
    // While armed, bytes are refused before they reach a parser, so no command can touch the
    // outputs. The port is remembered even then, since replies go to the port that last delivered
    // a byte.
    if (hal.util->get_soft_armed()) {
        return false;
    }
    return process_input(b);
}

void ZV_BLHeli::lock_uart()
{
    // The lock is taken once per session. If it is refused, _uart_locked stays false and the next
    // command tries again.
    if (_uart != nullptr && !_uart_locked && _uart->lock_port(LOCK_KEY, 0)) {
        _uart_locked = true;
    }
}

void ZV_BLHeli::unlock_uart()
{
    if (_uart_locked && _uart != nullptr) {
        // Locking with key 0 gives the port back. The flag is cleared in either case, so repeated
        // calls do no harm.
        _uart->lock_port(0, 0);
        debug("ESC: Unlocked UART");
    }
    _uart_locked = false;
}

void ZV_BLHeli::end_serial()
{
    hal.rcout->serial_end();
    // Zero marks the ESC link as closed, which makes the next BL_SendBuf wait out the start-up
    // delay again.
    _serial_start_ms = 0;
}

void ZV_BLHeli::restore_motors()
{
    if (_motors_disabled) {
        _motors_disabled = false;
        // Puts back the mask saved by MSP_SET_MOTOR, so outputs that were disabled before the
        // session stay disabled. Without a takeover there is nothing to restore.
        SRV_Channels::set_disabled_channel_mask(_motors_disabled_mask);
    }
}

bool ZV_BLHeli::process_input(uint8_t b)
{
    const bool valid_packet = false;
    // The mode switches only between frames: inside a frame, '$' or '/' may be ordinary data. The
    // byte that causes the switch is not consumed, but goes on below as the first byte of its own
    // frame.
    if (msp.escMode == ESC_MODE_4WAY && blheli.state == BLHELI_IDLE && b == '$') {
        debug("ESC: Change to MSP mode");
        msp.escMode = ESC_MODE_NONE;
        end_serial();
    }
    if (msp.escMode != ESC_MODE_4WAY && msp.state == MSP_IDLE && b == '/') {
        debug("ESC: Change to BLHeli mode");
        // A new 4-way session trusts no earlier boot-loader connection. Each ESC must be connected
        // again by cmd_DeviceInitFlash.
        memset(blheli.connected, 0, sizeof(blheli.connected));
        msp.escMode = ESC_MODE_4WAY;
    }
    if (msp.escMode == ESC_MODE_4WAY) {
        blheli_process_byte(b);
    } else {
        msp_process_byte(b);
    }
    if (blheli.state == BLHELI_COMMAND_RECEIVED) {
        _last_valid_ms = ZV_HAL::millis();
        // The port is locked before the command runs because replies are written with the lock's
        // key. Both parsers return to idle afterwards, so the next byte starts a fresh frame in
        // either protocol.
        lock_uart();
        blheli_process_command();
        blheli.state = BLHELI_IDLE;
        msp.state = MSP_IDLE;
        return true;
    }
    if (msp.state == MSP_COMMAND_RECEIVED) {
        // Only '<' frames are requests. A valid '>' frame is dropped without renewing the
        // session's time-out, and false is returned for it.
        const bool command = msp.packet_type == '<';
        if (command) {
            _last_valid_ms = ZV_HAL::millis();
            lock_uart();
            msp_process_command();
        }
        msp.state = MSP_IDLE;
        blheli.state = BLHELI_IDLE;
        return command;
    }
    return valid_packet;
}

void ZV_BLHeli::msp_process_byte(uint8_t c)
{
    // Frame: '$', 'M', direction, size, command, payload, checksum. Each state is named after the
    // last part received. Any mismatch drops back to idle, and the parser then waits for the next
    // '$'.
    switch (msp.state) {
    case MSP_IDLE:
        msp.escMode = ESC_MODE_NONE;
        if (c == '$') {
            msp.state = MSP_HEADER_START;
        }
        break;
    case MSP_HEADER_START:
        msp.state = c == 'M' ? MSP_HEADER_M : MSP_IDLE;
        break;
    case MSP_HEADER_M:
        if (c == '<' || c == '>') {
            msp.packet_type = c;
            msp.state = MSP_HEADER_ARROW;
        } else {
            msp.state = MSP_IDLE;
        }
        break;
    case MSP_HEADER_ARROW:
        // The size is checked before any payload is stored, so the payload cannot run past the
        // length the buffer is meant for.
        if (c > MSP_MAX_PAYLOAD) {
            msp.state = MSP_IDLE;
        } else {
            msp.data_size = c;
            msp.offset = 0;
            msp.checksum = c;
            msp.state = MSP_HEADER_SIZE;
        }
        break;
    case MSP_HEADER_SIZE:
        msp.cmd = c;
        msp.checksum ^= c;
        msp.state = MSP_HEADER_CMD;
        break;
    case MSP_HEADER_CMD:
        if (msp.offset < msp.data_size) {
            msp.checksum ^= c;
            msp.buf[msp.offset++] = c;
        } else {
            // The checksum is the XOR of size, command and payload. A request for command 1
            // without payload has 0 ^ 1 = 1 as its last byte.
            msp.state = msp.checksum == c ? MSP_COMMAND_RECEIVED : MSP_IDLE;
        }
        break;
    case MSP_COMMAND_RECEIVED:
        break;
    }
}

void ZV_BLHeli::blheli_process_byte(uint8_t c)
{
    if (blheli.state == BLHELI_IDLE) {
        if (c == 0x2F) {
            blheli.state = BLHELI_HEADER_START;
            blheli.crc = crc_xmodem_update(0, c);
        }
        return;
    }
    // The CRC covers everything from the 0x2F up to the last parameter byte, but not the two CRC
    // bytes. The comparison relies on the state values rising in frame order.
    if (blheli.state < BLHELI_CRC1) {
        blheli.crc = crc_xmodem_update(blheli.crc, c);
    }
    switch (blheli.state) {
    case BLHELI_HEADER_START:
        blheli.command = c;
        blheli.state = BLHELI_HEADER_CMD;
        break;
    case BLHELI_HEADER_CMD:
        blheli.address = uint16_t(c << 8);
        blheli.state = BLHELI_HEADER_ADDR_HIGH;
        break;
    case BLHELI_HEADER_ADDR_HIGH:
        blheli.address |= c;
        blheli.state = BLHELI_HEADER_ADDR_LOW;
        break;
    case BLHELI_HEADER_ADDR_LOW:
        // A length byte of 0 means 256, since a frame carries at least one parameter byte and the
        // byte cannot hold 256. That is why param_len is wider than a byte.
        blheli.param_len = c != 0 ? c : 256;
        blheli.offset = 0;
        blheli.state = BLHELI_HEADER_LEN;
        break;
    case BLHELI_HEADER_LEN:
        blheli.buf[blheli.offset++] = c;
        if (blheli.offset == blheli.param_len) {
            blheli.state = BLHELI_CRC1;
        }
        break;
    case BLHELI_CRC1:
        blheli.crc1 = c;
        blheli.state = BLHELI_CRC2;
        break;
    case BLHELI_CRC2:
        // The CRC arrives high byte first. A frame that fails is dropped without a reply, and the
        // tool has to send it again.
        blheli.state = uint16_t((blheli.crc1 << 8) | c) == blheli.crc ? BLHELI_COMMAND_RECEIVED : BLHELI_IDLE;
        break;
    case BLHELI_IDLE:
    case BLHELI_COMMAND_RECEIVED:
        break;
    }
}

// ---- MSP ----

void ZV_BLHeli::msp_send_reply(uint8_t cmd, const uint8_t *buf, uint8_t len)
{
    // Six bytes surround the payload: five of header and one checksum. len must not exceed
    // MSP_MAX_PAYLOAD.
    uint8_t b[MSP_MAX_PAYLOAD + 6];
    b[0] = '$';
    b[1] = 'M';
    b[2] = '>';
    b[3] = len;
    b[4] = cmd;
    if (len != 0) {
        memcpy(&b[5], buf, len);
    }
    uint8_t c = 0;
    // The checksum runs over len + 2 bytes from b[3] on: size, command and payload, the same span
    // that msp_process_byte checks.
    for (uint8_t i = 0; i < len + 2; i++) {
        c ^= b[i + 3];
    }
    b[5 + len] = c;
    if (_uart != nullptr) {
        _uart->write_locked(b, uint16_t(len + 6), LOCK_KEY);
    }
}

uint16_t ZV_BLHeli::motor_output(uint8_t i) const
{
    // This is the width the servo channel has stored, which is not what MSP_SET_MOTOR writes
    // directly to the board. i must be below _num_motors.
    const SRV_Channel *c = SRV_Channels::srv_channel(_motor_map[i]);
    return c != nullptr ? c->get_output_pwm() : 0;
}

void ZV_BLHeli::msp_process_command()
{
    debug("ESC: MSP cmd %u len=%u", unsigned(msp.cmd), unsigned(msp.data_size));
    switch (msp.cmd) {
    case MSP_API_VERSION: {
        const uint8_t buf[] = {0x00, 0x01, 0x2A};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_FC_VARIANT:
        msp_send_reply(msp.cmd, reinterpret_cast<const uint8_t *>("ZAVK"), 4);
        break;
    case MSP_FC_VERSION: {
        const uint8_t buf[] = {3, 3, 1};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_BOARD_INFO: {
        const uint8_t buf[] = {'W', 'O', 'P', 'X', 0, 0, 0};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_BUILD_INFO:
        msp_send_reply(msp.cmd, reinterpret_cast<const uint8_t *>(BUILD_INFO), 26);
        break;
    case MSP_FEATURE_CONFIG: {
        // The feature bit tells the tool that reversible motors are in use. 0x1000 goes out low
        // byte first as 00 10 00 00.
        const uint32_t f = _channel_reversible_mask.get() != 0 ? 0x1000u : 0;
        const uint8_t buf[] = {uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16), uint8_t(f >> 24)};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_REBOOT:
        // The vehicle keeps running and no reply is sent; only the ESC link is closed. The
        // selected ESC has to be connected again after that.
        debug("ESC: MSP: ignoring reboot command, end serial comms");
        end_serial();
        blheli.connected[blheli.chan] = false;
        break;
    case MSP_ADVANCED_CONFIG: {
        const uint8_t buf[] = {1, 4, 0, 5, 0xE0, 0x01, 0xC2, 0x01, 0, 0};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_STATUS: {
        const uint8_t buf[] = {0xE8, 0x03, 0, 0, 0x27, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0x12, 0, 0, 0, 0};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_MOTOR: {
        uint8_t buf[16] = {};
        for (uint8_t i = 0; i < MAX_MOTORS; i++) {
            // The reply has a fixed size, so slots without a motor are filled with 0, as are all
            // slots with mixed output types.
            put_u16(&buf[2 * i], (i < _num_motors && !_mixed_type) ? motor_output(i) : 0);
        }
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_MOTOR_3D_CONFIG: {
        uint8_t buf[6];
        put_u16(&buf[0], 1406);
        put_u16(&buf[2], 1514);
        put_u16(&buf[4], 1460);
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_BATTERY_STATE: {
        const uint8_t buf[] = {4, 0xDC, 0x05, 16, 0xDC, 0x05, 1, 0};
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_MOTOR_CONFIG: {
        uint8_t buf[10];
        put_u16(&buf[0], 1030);
        put_u16(&buf[2], 2000);
        put_u16(&buf[4], 1000);
        buf[6] = _num_motors;
        buf[7] = uint8_t(_motor_poles.get());
        buf[8] = 0;
        buf[9] = 0;
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_UID: {
        // The reply has 12 bytes whatever the length of the system id; the zeroed buffer pads a
        // shorter one.
        uint8_t id[50] = {};
        uint8_t len = sizeof(id);
        hal.util->get_system_id_unformatted(id, len);
        msp_send_reply(msp.cmd, id, 12);
        break;
    }
    case MSP_SET_MOTOR: {
        if (_mixed_type) {
            debug("ESC: mixed type, Motors Disabled");
        } else {
            // The takeover happens once per session. Saving the mask on a second command would
            // store the all-disabled value, and restore_motors could then not bring the outputs
            // back. With every channel disabled, output_ch stops writing and the tool's values
            // stay in force.
            if (!_motors_disabled) {
                _motors_disabled = true;
                _motors_disabled_mask = SRV_Channels::get_disabled_mask();
                SRV_Channels::set_disabled_channel_mask(0xFFFFu);
            }
            hal.rcout->cork();
            // The loop stops at the shorter of the motor list and the payload, so a short command
            // leaves the remaining motors as they were. An odd last byte is ignored.
            for (uint8_t i = 0; i < _num_motors && i < msp.data_size / 2; i++) {
                uint16_t v = uint16_t(msp.buf[2 * i] | (msp.buf[2 * i + 1] << 8));
                // Values below 1000 are sent as 0, while 1000 and above go out unchanged.
                if (v < 1000) {
                    v = 0;
                }
                hal.rcout->write(_motor_map[i], v);
            }
            hal.rcout->push();
        }
        msp_send_reply(msp.cmd, nullptr, 0);
        break;
    }
    case MSP_SET_PASSTHROUGH: {
        // An empty request means 4-way mode, two bytes give the mode and a port index, and any
        // other length keeps the current mode. The reply carries the number of motors in 4-way
        // mode and 0 in other modes.
        if (msp.data_size == 0) {
            msp.escMode = ESC_MODE_4WAY;
        } else if (msp.data_size == 2) {
            msp.escMode = msp.buf[0];
            msp.portIndex = msp.buf[1];
        }
        debug("ESC: MSP_SET_PASSTHROUGH %u", unsigned(msp.escMode));
        uint8_t n = 0;
        if (msp.escMode == ESC_MODE_4WAY) {
            n = _num_motors;
        } else {
            end_serial();
        }
        // The first motor's output is opened to find out whether serial output works at all. A
        // failure is answered under a different command number, without payload.
        if (_num_motors == 0 || !hal.rcout->serial_setup_output(_motor_map[0], BL_BAUD, _motor_mask)) {
            msp_send_reply(MSP_SET_PASSTHROUGH_FAILED, nullptr, 0);
            break;
        }
        msp_send_reply(msp.cmd, &n, 1);
        break;
    }
    default:
        debug("ESC: Unknown MSP command %u", unsigned(msp.cmd));
        break;
    }
}

// ---- 4-way interface ----

void ZV_BLHeli::blheli_send_reply(const uint8_t *buf, uint16_t len)
{
    // Eight bytes surround the data: five of header, the ack and two of CRC. len may be 1 to 256,
    // and 256 is sent as a length byte of 0, matching the request format.
    uint8_t b[256 + 8];
    b[0] = 0x2E;
    b[1] = blheli.command;
    b[2] = uint8_t(blheli.address >> 8);
    b[3] = uint8_t(blheli.address);
    b[4] = uint8_t(len);
    memcpy(&b[5], buf, len);
    // The ack left by the command is part of the reply and is covered by its CRC, so a handler
    // must set blheli.ack before it replies.
    b[5 + len] = blheli.ack;
    const uint16_t crc = crc_xmodem(b, uint16_t(len + 6));
    b[6 + len] = uint8_t(crc >> 8);
    b[7 + len] = uint8_t(crc);
    if (_uart != nullptr) {
        _uart->write_locked(b, uint16_t(len + 8), LOCK_KEY);
    }
}

void ZV_BLHeli::blheli_process_command()
{
    debug("ESC: BLHeli cmd 0x%02x len=%u", unsigned(blheli.command), unsigned(blheli.param_len));
    // Each command starts from success. The BL_ methods overwrite this on many failures, and the
    // handlers set it themselves where a method only returns false.
    blheli.ack = ACK_OK;
    const uint8_t zero = 0;
    switch (blheli.command) {
    case cmd_InterfaceTestAlive:
        if (!BL_SendCMDKeepAlive()) {
            blheli.ack = ACK_D_GENERAL_ERROR;
            blheli.connected[blheli.chan] = false;
        }
        blheli_send_reply(&zero, 1);
        break;
    case cmd_ProtocolGetVersion: {
        const uint8_t v = 107;
        blheli_send_reply(&v, 1);
        break;
    }
    case cmd_InterfaceGetName: {
        const uint8_t name[] = {4, 'Z', 'A', 'V', 'K'};
        blheli_send_reply(name, sizeof(name));
        break;
    }
    case cmd_InterfaceGetVersion: {
        const uint8_t v[] = {200, 5};
        blheli_send_reply(v, sizeof(v));
        break;
    }
    case cmd_InterfaceExit:
        msp.escMode = ESC_MODE_NONE;
        // The reply goes out before unlock_uart, because it is written with the key of the lock
        // that is about to be released.
        blheli_send_reply(&zero, 1);
        end_serial();
        restore_motors();
        unlock_uart();
        memset(blheli.connected, 0, sizeof(blheli.connected));
        break;
    case cmd_DeviceReset: {
        // The channel comes from the tool and is checked before it becomes blheli.chan, which then
        // indexes the per-motor arrays in this and later commands.
        if (blheli.buf[0] >= _num_motors) {
            debug("ESC: bad reset channel %u", unsigned(blheli.buf[0]));
            blheli.ack = ACK_I_INVALID_CHANNEL;
            blheli_send_reply(&blheli.buf[0], 1);
            break;
        }
        blheli.chan = blheli.buf[0];
        const uint8_t m = blheli.interface_mode[blheli.chan];
        // The restart goes out while connected is still true, so BL_SendBuf adds the CRC a
        // connected boot loader expects. Clearing the flag afterwards forces a new handshake.
        if (blheli.connected[blheli.chan] && (m == imSIL_BLB || m == imATM_BLB || m == imARM_BLB)) {
            BL_SendCMDRunRestartBootloader();
        }
        blheli.connected[blheli.chan] = false;
        blheli_send_reply(&blheli.chan, 1);
        break;
    }
    case cmd_DeviceInitFlash: {
        if (blheli.buf[0] >= _num_motors) {
            debug("ESC: bad channel %u", unsigned(blheli.buf[0]));
            blheli.ack = ACK_I_INVALID_CHANNEL;
            blheli_send_reply(&blheli.buf[0], 1);
            break;
        }
        blheli.chan = blheli.buf[0];
        blheli.ack = ACK_OK;
        // The return value is not needed here, as a failed connection puts its error in
        // blheli.ack. The four info bytes are sent either way, and the fourth is the interface
        // mode.
        BL_ConnectEx();
        blheli_send_reply(blheli.deviceInfo[blheli.chan], 4);
        break;
    }
    case cmd_DevicePageErase: {
        const uint8_t page = blheli.buf[0];
        const uint8_t m = blheli.interface_mode[blheli.chan];
        if (m == imARM_BLB || m == imSIL_BLB) {
            // The tool sends a page number and the boot loader wants an address. Page 5 becomes 5
            // * 1024 = 0x1400 for imARM_BLB and 5 * 512 = 0x0A00 for imSIL_BLB. The bit masks keep
            // the product within 16 bits.
            blheli.address = m == imARM_BLB ? uint16_t((page & 0x3F) * 1024) : uint16_t((page & 0x7F) * 512);
            debug("ESC: ARM PageErase 0x%04x", unsigned(blheli.address));
            if (!BL_PageErase()) {
                blheli.ack = ACK_D_GENERAL_ERROR;
            }
            // The computed address was for the erase alone. Clearing it here makes the reply carry
            // address 0.
            blheli.address = 0;
        } else {
            blheli.ack = ACK_I_INVALID_CMD;
        }
        blheli_send_reply(&page, 1);
        break;
    }
    case cmd_DeviceRead: {
        // As in the frame length, a count of 0 asks for 256 bytes.
        const uint16_t n = blheli.buf[0] != 0 ? blheli.buf[0] : 256;
        uint8_t buf[256];
        // A failed read answers with this byte alone.
        buf[0] = 0;
        const uint8_t cmd = blheli.interface_mode[blheli.chan] == imATM_BLB ? CMD_READ_FLASH_ATM : CMD_READ_FLASH_SIL;
        if (!BL_ReadA(cmd, buf, n)) {
            blheli_send_reply(buf, 1);
        } else {
            blheli_send_reply(buf, n);
        }
        break;
    }
    case cmd_DeviceWrite: {
        const uint8_t m = blheli.interface_mode[blheli.chan];
        if (m == imSK) {
            debug("ESC: Unsupported flash mode imSK");
        } else if (!BL_WriteA(CMD_PROG_FLASH, blheli.buf, blheli.param_len, 500)) {
            blheli.ack = ACK_D_GENERAL_ERROR;
        }
        blheli_send_reply(&zero, 1);
        break;
    }
    case cmd_DeviceReadEEprom: {
        const uint16_t n = blheli.buf[0] != 0 ? blheli.buf[0] : 256;
        uint8_t buf[256];
        // EEPROM commands are meant for imATM_BLB alone. The other modes are refused before
        // anything is sent to the ESC.
        if (blheli.interface_mode[blheli.chan] != imATM_BLB) {
            blheli.ack = ACK_I_INVALID_CMD;
            blheli_send_reply(&zero, 1);
        } else if (!BL_ReadA(CMD_READ_EEPROM, buf, n)) {
            blheli.ack = ACK_D_GENERAL_ERROR;
            blheli_send_reply(&zero, 1);
        } else {
            blheli_send_reply(buf, n);
        }
        break;
    }
    case cmd_DeviceWriteEEprom:
        if (blheli.interface_mode[blheli.chan] != imATM_BLB) {
            blheli.ack = ACK_D_GENERAL_ERROR;
        } else if (!BL_WriteA(CMD_PROG_EEPROM, blheli.buf, blheli.param_len, 3000)) {
            blheli.ack = ACK_D_GENERAL_ERROR;
        }
        blheli_send_reply(&zero, 1);
        break;
    case cmd_InterfaceSetMode:
        blheli.interface_mode[blheli.chan] = blheli.buf[0];
        blheli_send_reply(&blheli.buf[0], 1);
        break;
    case cmd_DeviceVerify:
        if (blheli.interface_mode[blheli.chan] != imARM_BLB) {
            blheli.ack = ACK_I_INVALID_CMD;
        } else {
            // BL_VerifyFlash returns the ack itself, so the tool can tell a content mismatch from
            // a failed exchange.
            blheli.ack = BL_VerifyFlash(blheli.buf, blheli.param_len);
        }
        blheli_send_reply(&zero, 1);
        break;
    default:
        debug("ESC: Unknown BLHeli protocol 0x%02x", unsigned(blheli.command));
        blheli.ack = ACK_I_INVALID_CMD;
        blheli_send_reply(&zero, 1);
        break;
    }
}

// ---- boot-loader link ----

bool ZV_BLHeli::BL_SendBuf(const uint8_t *buf, uint16_t len)
{
    EXPECT_DELAY_MS(BL_DELAY_MS);
    // The limit of 257 bytes plus two of CRC is exactly the size of the local buffer b.
    if (blheli.chan >= _num_motors || len > 256 + 1) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // The output is set up on every send, because blheli.chan may have changed since the last one.
    if (!hal.rcout->serial_setup_output(_motor_map[blheli.chan], BL_BAUD, _motor_mask)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // The first send after end_serial waits 1100 ms with the line open before any byte goes out.
    // The loop below holds back any other send that comes within the first second.
    if (_serial_start_ms == 0) {
        _serial_start_ms = ZV_HAL::millis();
        hal.scheduler->delay(1100);
    }
    while (ZV_HAL::millis() - _serial_start_ms < 1000) {
        hal.scheduler->delay(5);
    }
    uint8_t b[256 + 3];
    memcpy(b, buf, len);
    uint16_t n = len;
    // The CRC is added only once the handshake has succeeded, low byte first: a two-byte command
    // then takes four bytes on the wire. The handshake itself goes out as given.
    if (blheli.connected[blheli.chan]) {
        const uint16_t crc = bl_crc(buf, len);
        b[n++] = uint8_t(crc);
        b[n++] = uint8_t(crc >> 8);
    }
    if (!hal.rcout->serial_write_bytes(b, n)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    hal.scheduler->delay_microseconds(26);
    return true;
}

bool ZV_BLHeli::BL_ReadBuf(uint8_t *buf, uint16_t len)
{
    EXPECT_DELAY_MS(BL_DELAY_MS);
    const bool check_crc = blheli.connected[blheli.chan] && len > 0;
    // A connected boot loader follows the data with two CRC bytes and an ack, an unconnected one
    // with the ack alone. Reading 256 bytes thus asks for 259, the size of b.
    const uint16_t req = uint16_t(len + (check_crc ? 3 : 1));
    uint8_t b[256 + 3];
    const uint16_t n = hal.rcout->serial_read_bytes(b, req);
    if (n != req) {
        debug("ESC: short read");
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (check_crc) {
        const uint16_t crc = bl_crc(b, len);
        if (uint16_t(b[len] | (b[len + 1] << 8)) != crc) {
            debug("ESC: bad CRC");
            blheli.ack = ACK_D_GENERAL_ERROR;
            return false;
        }
        if (b[len + 2] != BR_SUCCESS) {
            debug("ESC: bad ACK 0x%02x", unsigned(b[len + 2]));
            blheli.ack = ACK_D_GENERAL_ERROR;
            return false;
        }
    } else if (b[len] != BR_SUCCESS) {
        debug("ESC: bad ACK1 0x%02x", unsigned(b[len]));
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // The caller's buffer is written only after every check has passed, so on failure it keeps its
    // old contents.
    memcpy(buf, b, len);
    return true;
}

uint8_t ZV_BLHeli::BL_GetACK(uint16_t timeout_ms)
{
    EXPECT_DELAY_MS(uint32_t(timeout_ms) + BL_DELAY_MS);
    const uint32_t start = ZV_HAL::millis();
    uint8_t ack = 0;
    // A read gives up after about one byte time; keep trying until the time-out.
    do {
        if (hal.rcout->serial_read_bytes(&ack, 1) == 1) {
            return ack;
        }
    } while (ZV_HAL::millis() - start < timeout_ms);
    // 255 stands for silence and differs from the BR_ codes. BL_SendCMDSetBuffer depends on this
    // value, so the two must change together.
    return 255;
}

bool ZV_BLHeli::BL_SendCMDSetAddress()
{
    // Address 0xFFFF sends nothing and counts as success, which leaves the boot loader at the
    // address it already has.
    if (blheli.address == 0xFFFF) {
        return true;
    }
    const uint8_t cmd[] = {CMD_SET_ADDRESS, 0, uint8_t(blheli.address >> 8), uint8_t(blheli.address)};
    if (!BL_SendBuf(cmd, sizeof(cmd))) {
        return false;
    }
    return BL_GetACK(2) == BR_SUCCESS;
}

bool ZV_BLHeli::BL_SendCMDSetBuffer(const uint8_t *buf, uint16_t nbytes)
{
    // The count goes high byte first, so 256 bytes are announced as 01 00.
    const uint8_t cmd[] = {CMD_SET_BUFFER, 0, uint8_t(nbytes >> 8), uint8_t(nbytes)};
    if (!BL_SendBuf(cmd, sizeof(cmd))) {
        return false;
    }
    const uint8_t ack = BL_GetACK(2);
    // Here silence is the good answer: the boot loader says nothing and waits for the data. Any
    // byte received means that it refused the command. After the data, a normal success ack is
    // required.
    if (ack != 255) {
        debug("ESC: BL_SendCMDSetBuffer ack failed 0x%02x", unsigned(ack));
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (!BL_SendBuf(buf, nbytes)) {
        return false;
    }
    if (BL_GetACK(40) != BR_SUCCESS) {
        debug("ESC: BL_SendCMDSetBuffer send failed");
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

bool ZV_BLHeli::BL_ReadA(uint8_t cmd, uint8_t *buf, uint16_t n)
{
    if (!BL_SendCMDSetAddress()) {
        return false;
    }
    // The count has one byte, so 256 is sent as 0.
    const uint8_t sreq[] = {cmd, uint8_t(n == 256 ? 0 : n)};
    if (!BL_SendBuf(sreq, 2)) {
        return false;
    }
    return BL_ReadBuf(buf, n);
}

bool ZV_BLHeli::BL_WriteA(uint8_t cmd, const uint8_t *buf, uint16_t n, uint32_t timeout_ms)
{
    // The order is fixed: set the address, fill the boot loader's buffer, then tell it to program.
    // cmd chooses flash or EEPROM. The time-out is narrowed to 16 bits, so it must stay below
    // 65536 ms.
    if (!BL_SendCMDSetAddress() || !BL_SendCMDSetBuffer(buf, n)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t sreq[] = {cmd, 0x01};
    if (!BL_SendBuf(sreq, 2)) {
        return false;
    }
    return BL_GetACK(uint16_t(timeout_ms)) == BR_SUCCESS;
}

bool ZV_BLHeli::BL_PageErase()
{
    if (!BL_SendCMDSetAddress()) {
        return false;
    }
    const uint8_t sreq[] = {CMD_ERASE_FLASH, 0x01};
    if (!BL_SendBuf(sreq, 2)) {
        return false;
    }
    return BL_GetACK(3000) == BR_SUCCESS;
}

bool ZV_BLHeli::BL_SendCMDKeepAlive()
{
    const uint8_t sreq[] = {CMD_KEEP_ALIVE, 0};
    if (!BL_SendBuf(sreq, 2)) {
        return false;
    }
    // An "unknown command" answer is the expected one: it proves that the boot loader is
    // listening. Silence or any other byte counts as dead.
    return BL_GetACK(1) == BR_ERRORCOMMAND;
}

void ZV_BLHeli::BL_SendCMDRunRestartBootloader()
{
    const uint8_t sreq[] = {RestartBootloader, 0};
    blheli.deviceInfo[blheli.chan][0] = 1;
    // No ack is awaited and the result is ignored, since the ESC leaves this exchange when it
    // restarts.
    BL_SendBuf(sreq, 2);
}

uint8_t ZV_BLHeli::BL_VerifyFlash(const uint8_t *buf, uint16_t n)
{
    if (!BL_SendCMDSetAddress() || !BL_SendCMDSetBuffer(buf, n)) {
        return ACK_D_GENERAL_ERROR;
    }
    const uint8_t sreq[] = {CMD_VERIFY_FLASH_ARM, 0x01};
    if (!BL_SendBuf(sreq, 2)) {
        return ACK_D_GENERAL_ERROR;
    }
    // Only a definite mismatch is reported as a verify error. Silence and other codes become a
    // general error.
    switch (BL_GetACK(40)) {
    case BR_SUCCESS:
        return ACK_OK;
    case BR_ERRORVERIFY:
        return ACK_I_VERIFY_ERROR;
    default:
        return ACK_D_GENERAL_ERROR;
    }
}

bool ZV_BLHeli::BL_ConnectEx()
{
    const uint8_t chan = blheli.chan;
    // A connected ESC keeps its stored mode and info, so repeated calls cost no new handshake.
    if (blheli.connected[chan]) {
        debug("ESC: Using cached interface 0x%x for %u", unsigned(blheli.interface_mode[chan]), unsigned(chan));
        return true;
    }
    debug("ESC: BL_ConnectEx %u/%u at %u", unsigned(chan), unsigned(_num_motors), unsigned(_motor_map[chan]));
    const uint8_t boot_init[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
    if (!BL_SendBuf(boot_init, sizeof(boot_init))) {
        return false;
    }
    uint8_t info[8];
    // connected is still false here, so eight bytes are read: seven of info and one ack, without
    // CRC. The reply must begin with "471" to be accepted.
    if (!BL_ReadBuf(info, 7) || info[0] != '4' || info[1] != '7' || info[2] != '1') {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    blheli.deviceInfo[chan][0] = info[5];
    blheli.deviceInfo[chan][1] = info[4];
    blheli.deviceInfo[chan][2] = info[3];
    // The signature is info[4] and info[5]: 0xF3 and 0x30 give 0xF330, an imSIL_BLB device.
    // deviceInfo holds the same bytes in reverse order, as the tool receives them.
    const uint16_t dev = uint16_t((info[4] << 8) | info[5]);
    uint8_t mode = 0;
    switch (dev) {
    case 0x9307:
    case 0x930A:
    case 0x930F:
    case 0x940B:
        mode = imATM_BLB;
        debug("ESC: Interface type imATM_BLB");
        break;
    case 0xF310:
    case 0xF330:
    case 0xF410:
    case 0xF390:
    case 0xF850:
    case 0xE8B1:
    case 0xE8B2:
        mode = imSIL_BLB;
        debug("ESC: Interface type imSIL_BLB");
        break;
    default:
        // ARM devices are recognised by a pattern instead of a list: low byte 0x06 and high byte
        // 0x01 to 0x8F, so 0x1F06 matches.
        if (info[4] >= 0x01 && info[4] <= 0x8F && info[5] == 0x06) {
            mode = imARM_BLB;
            debug("ESC: Interface type imARM_BLB");
        } else {
            blheli.ack = ACK_D_GENERAL_ERROR;
            debug("ESC: Unknown interface type 0x%04x", unsigned(dev));
        }
        break;
    }
    blheli.deviceInfo[chan][3] = mode;
    blheli.interface_mode[chan] = mode;
    // An unknown device stays unconnected. For a known one, each later send and data read carries
    // a CRC from here on.
    blheli.connected[chan] = mode != 0;
    return mode != 0;
}

// ---- periodic ----

bool ZV_BLHeli::motor_running() const
{
    const uint32_t reversible = uint32_t(_channel_reversible_mask.get());
    for (uint8_t i = 0; i < _num_motors; i++) {
        // Stopped means exactly 1500 on a reversible output and exactly 1000 on others; any other
        // width counts as running.
        const uint16_t idle = (reversible & (1u << _motor_map[i])) != 0 ? 1500 : 1000;
        if (motor_output(i) != idle) {
            return true;
        }
    }
    return false;
}

void ZV_BLHeli::update()
{
    const bool running = motor_running();
    if (!_initialised) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    const uint32_t idle = now - _last_valid_ms;
    // Two limits apply to a locked session. With TMOUT at 10 it ends after more than 10000 ms
    // without a valid command; with a motor running it ends after more than 1000 ms, even if TMOUT
    // is 0.
    if (_uart_locked && ((_timeout_sec.get() > 0 && idle > uint32_t(_timeout_sec.get()) * 1000u) ||
                         (running && idle > 1000))) {
        end_serial();
        restore_motors();
        unlock_uart();
        msp.escMode = ESC_MODE_NONE;
        // If motors were running, each is sent its idle width at once, so that it does not keep
        // the last value until the next regular output.
        if (running) {
            const uint32_t reversible = uint32_t(_channel_reversible_mask.get());
            for (uint8_t i = 0; i < _num_motors; i++) {
                const uint8_t ch = _motor_map[i];
                hal.rcout->write(ch, (reversible & (1u << ch)) != 0 ? 1500 : 1000);
            }
        }
    }
    if (_run_test.get() > 0) {
        // TEST counts motors from 1, so 1 tests motor 0. The parameter is cleared before the test,
        // which makes it run once even if it is refused or fails.
        const uint8_t chan = uint8_t(_run_test.get() - 1);
        _run_test.set(0);
        // The test takes the motor outputs over for seconds: never under armed outputs.
        if (hal.util->get_soft_armed()) {
            ZV_HAL::send_status_text(TEXT_SEVERITY, "ESC: Test refused while armed");
            return;
        }
        run_connection_test(chan);
    }
}

bool ZV_BLHeli::test_connection()
{
    EXPECT_DELAY_MS(TEST_DELAY_MS);
    blheli.ack = ACK_OK;
    if (!BL_ConnectEx()) {
        return false;
    }
    uint8_t buf[256];
    // Besides the handshake, the test needs a real read to succeed: 256 bytes from address 0 on
    // imATM_BLB or 0x7C00 on the others, and on imARM_BLB another 16 bytes from 0xEB00.
    blheli.address = blheli.interface_mode[blheli.chan] == imATM_BLB ? 0 : 0x7C00;
    const uint8_t cmd = blheli.interface_mode[blheli.chan] == imATM_BLB ? CMD_READ_FLASH_ATM : CMD_READ_FLASH_SIL;
    if (!BL_ReadA(cmd, buf, 256)) {
        return false;
    }
    if (blheli.interface_mode[blheli.chan] == imARM_BLB) {
        blheli.address = 0xEB00;
        if (!BL_ReadA(CMD_READ_FLASH_SIL, buf, 16)) {
            return false;
        }
    }
    return true;
}

void ZV_BLHeli::run_connection_test(uint8_t chan)
{
    if (chan >= _num_motors) {
        ZV_HAL::send_status_text(TEXT_SEVERITY, "ESC: bad channel %u", unsigned(chan));
        return;
    }
    blheli.chan = chan;
    ZV_HAL::send_status_text(TEXT_SEVERITY, "ESC: Running test on channel %u", unsigned(chan));
    bool passed = false;
    // Up to five tries are made, ending at the first success. Once the handshake has worked, later
    // tries reuse it and repeat only the reads.
    for (uint8_t tries = 0; tries < 5 && !passed; tries++) {
        passed = test_connection();
    }
    // The restart is sent before connected is cleared, so that it still gets its CRC. After that
    // the link is closed and the address reset, and the next session starts clean of the test's
    // state.
    BL_SendCMDRunRestartBootloader();
    blheli.connected[chan] = false;
    end_serial();
    restore_motors();
    blheli.address = 0;
    ZV_HAL::send_status_text(TEXT_SEVERITY, "ESC: Test %s", passed ? "PASSED" : "FAILED");
}

// ---- telemetry ----

bool ZV_BLHeli::decode_telem_packet(const uint8_t buf[TELEM_PACKET_LEN], TelemPacket &pkt)
{
    uint8_t crc = 0;
    for (uint8_t i = 0; i < TELEM_PACKET_LEN - 1; i++) {
        // The CRC-8 with polynomial 0x07 covers all bytes but the last, which holds it. pkt is
        // written only when they match.
        crc = crc8_dvb(crc, buf[i], 0x07);
    }
    if (crc != buf[TELEM_PACKET_LEN - 1]) {
        return false;
    }
    pkt.temperature_deg = buf[0];
    pkt.voltage_cv = uint16_t((buf[1] << 8) | buf[2]);
    pkt.current_ca = uint16_t((buf[3] << 8) | buf[4]);
    pkt.consumption_mah = uint16_t((buf[5] << 8) | buf[6]);
    pkt.erpm_hundreds = uint16_t((buf[7] << 8) | buf[8]);
    return true;
}

uint16_t ZV_BLHeli::telem_rpm(uint16_t erpm_hundreds, int8_t poles)
{
    if (poles <= 0) {
        return 0;
    }
    // The field counts hundreds of electrical RPM, and one turn takes poles / 2 electrical turns,
    // hence the factor 200 / poles. A value of 700 with 14 poles gives 10000 RPM. Results above
    // 65535 are capped, and a pole count of 0 or less returns 0 and avoids the division.
    const uint32_t rpm = uint32_t(erpm_hundreds) * 200u / uint32_t(poles);
    return rpm > 0xFFFFu ? 0xFFFFu : uint16_t(rpm);
}

void ZV_BLHeli::read_telemetry_packet()
{
    uint8_t buf[TELEM_PACKET_LEN];
    if (_telem_uart->read(buf, TELEM_PACKET_LEN) != TELEM_PACKET_LEN) {
        return;
    }
    TelemPacket pkt;
    if (!decode_telem_packet(buf, pkt)) {
        debug("ESC: Bad CRC on %u", unsigned(_last_telem_esc));
        return;
    }
    // The packet does not say which ESC sent it. It is credited to the one asked last, so
    // _last_telem_esc must not change between a request and the reading of its answer.
    const uint8_t motor_idx = _motor_map[_last_telem_esc];
    hal.rcout->set_active_escs_mask(1u << motor_idx);
    const uint16_t rpm = telem_rpm(pkt.erpm_hundreds, _motor_poles.get());
    update_rpm(motor_idx, float(rpm));

    TelemetryData t {};
    // Whole degrees become hundredths: 25 is stored as 2500, and the largest byte, 255, gives
    // 25500, which still fits in 16 bits.
    t.temperature_cdeg = int16_t(pkt.temperature_deg * 100);
    t.voltage = pkt.voltage_cv * 0.01f;
    t.current = pkt.current_ca * 0.01f;
    t.consumption_mah = float(pkt.consumption_mah);
    update_telem_data(motor_idx, t, TEMPERATURE | VOLTAGE | CURRENT | CONSUMPTION);

    if (_debug_level.get() >= 2 && hal.console != nullptr) {
        hal.console->printf("ESC[%u] T=%u V=%f C=%f con=%f RPM=%u e=%.1f t=%u\n", unsigned(_last_telem_esc),
                            unsigned(pkt.temperature_deg), double(t.voltage), double(t.current),
                            double(t.consumption_mah), unsigned(rpm), double(0.0f), unsigned(ZV_HAL::millis()));
    }
}

void ZV_BLHeli::request_next_telemetry()
{
    const uint32_t digital = SRV_Channels::get_digital_mask();
    // The search starts after the ESC asked last and wraps round, skipping outputs that are not
    // digital. It ends with that same ESC, so a single digital motor is asked every time.
    for (uint8_t n = 1; n <= _num_motors; n++) {
        const uint8_t next = uint8_t((_last_telem_esc + n) % _num_motors);
        if ((digital & (1u << _motor_map[next])) != 0) {
            hal.rcout->set_telem_request_mask(1u << _motor_map[next]);
            _last_telem_esc = next;
            _last_telem_request_us = ZV_HAL::micros();
            return;
        }
    }
}

void ZV_BLHeli::update_telemetry()
{
    if (_telem_uart == nullptr || SRV_Channels::get_digital_mask() == 0 || _num_motors == 0) {
        return;
    }
    // The port is opened at the first poll that has something to do, not in init.
    if (!_telem_uart_started) {
        _telem_uart_started = true;
        _telem_uart->begin(TELEM_BAUD, 0, 0);
    }
    const uint32_t now = ZV_HAL::micros();
    const uint32_t avail = _telem_uart->available();
    // More bytes than one packet means that packet borders are lost, as the packets have no start
    // mark. Everything is thrown away, in pieces of up to 32 bytes, and the next request begins
    // anew.
    if (avail > TELEM_PACKET_LEN) {
        uint8_t junk[32];
        for (uint32_t left = avail; left > 0;) {
            const uint32_t n = left > sizeof(junk) ? sizeof(junk) : left;
            _telem_uart->read(junk, n);
            left -= n;
        }
        _telem_partial_us = 0;
    } else if (avail == TELEM_PACKET_LEN) {
        read_telemetry_packet();
        _telem_partial_us = 0;
    } else if (avail > 0) {
        // A partial packet may still be arriving, so its first sighting is only timed. If it is
        // incomplete 1000 microseconds later, it is discarded, or its bytes would shift the next
        // packet.
        if (_telem_partial_us == 0) {
            _telem_partial_us = now;
        } else if (now - _telem_partial_us > 999) {
            uint8_t junk[TELEM_PACKET_LEN];
            _telem_uart->read(junk, avail);
            _telem_partial_us = 0;
        }
    }
    if (_telem_rate.get() <= 0) {
        return;
    }
    // The rate is per ESC, so the interval is shared among the motors: 10 per second with 4 motors
    // gives 25000 microseconds. The floor of 2000 leaves time for an answer; 100 per second with 8
    // motors would give 1250.
    uint32_t interval = 1000000u / (uint32_t(_telem_rate.get()) * _num_motors);
    if (interval < 2000) {
        interval = 2000;
    }
    // Requests come last, after the answer to the previous one has been read, because
    // request_next_telemetry changes the ESC to which answers are credited.
    if (now - _last_telem_request_us >= interval) {
        request_next_telemetry();
    }
}
