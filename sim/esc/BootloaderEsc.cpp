/*
 * Acts as the loader's end of a half-duplex command protocol. The line hands each decoded byte to
 * on_byte, which waits for the connect sequence, then cuts the stream into messages, checks their
 * CRC and passes the bodies to handle. Commands build on state left by earlier ones: one sets
 * _address, another announces a data block that lands in _buffer, and program and verify use both.
 * The board therefore has to send address and buffer before it programs or verifies.
 */
#include "sim/esc/BootloaderEsc.h"

#include <string.h>

namespace zavik {
namespace esc {

namespace {

const uint8_t CONNECT_TAIL[] = {0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
constexpr uint8_t OK = 0x30;
constexpr uint8_t BAD_COMMAND = 0xC1;
constexpr uint8_t BAD_CRC = 0xC2;
constexpr uint8_t VERIFY_FAILED = 0xC0;

// The two Atmel values lie above the ARM range, so the tests cannot overlap: 0x1F with 0x06 is
// Arm, while 0x1F with any other low byte is SiLabs.
BootloaderEsc::Kind kind_of(uint8_t high, uint8_t low)
{
    if (high == 0x93 || high == 0x94) {
        return BootloaderEsc::Kind::Atmel;
    }
    if (low == 0x06 && high >= 0x01 && high <= 0x8F) {
        return BootloaderEsc::Kind::Arm;
    }
    return BootloaderEsc::Kind::SiLabs;
}

// Bitwise CRC-16 with the reflected polynomial 0xA001, starting from zero and taking the low bit
// of each byte first.
uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = p[i];
        for (uint8_t k = 0; k < 8; k++) {
            const bool x = ((b ^ crc) & 1u) != 0;
            crc = uint16_t(crc >> 1);
            if (x) {
                crc ^= 0xA001u;
            }
            b = uint8_t(b >> 1);
        }
    }
    return crc;
}

} // namespace

BootloaderEsc::BootloaderEsc(uint8_t output, uint32_t baud, uint8_t device_high, uint8_t device_low)
    : _line(output, baud), _dev_high(device_high), _dev_low(device_low), _kind(kind_of(device_high, device_low)),
      _flash(FLASH_SIZE, 0xFF), _eeprom(EEPROM_SIZE, 0xFF)
{
    _line.set_on_byte([this](uint8_t b) { on_byte(b); });
}

size_t BootloaderEsc::message_length() const
{
    // This has to come before the look at the first byte: a data block may begin with 0xFF or 0xFE
    // and would otherwise be measured as a command.
    if (_buffer_expect != 0) {
        return size_t(_buffer_expect) + 2;
    }
    switch (_rx[0]) {
    case 0xFF:
    case 0xFE:
        return 4 + 2;
    default:
        return 2 + 2;
    }
}

void BootloaderEsc::on_byte(uint8_t b)
{
    _rx.push_back(b);
    if (!_connected) {
        const size_t n = sizeof(CONNECT_TAIL);
        // Only the latest bytes are compared, so whatever came before the sequence does not
        // matter.
        if (_rx.size() >= n && memcmp(&_rx[_rx.size() - n], CONNECT_TAIL, n) == 0) {
            _rx.clear();
            _connected = true;
            // The signature carries no CRC; reply still adds the closing 0x30.
            reply({'4', '7', '1', 0x64, _dev_high, _dev_low, 0x01}, false);
        }
        return;
    }
    const size_t len = message_length();
    if (_rx.size() < len) {
        return;
    }
    std::vector<uint8_t> msg(_rx.begin(), _rx.begin() + long(len));
    _rx.clear();
    const uint16_t crc = uint16_t(msg[len - 2] | (msg[len - 1] << 8));
    msg.resize(len - 2);
    if (crc16(msg.data(), msg.size()) != crc) {
        _bad_crcs++;
        // A damaged data block ends the wait for data, so the board must announce it again.
        // Otherwise its next command would be swallowed as data.
        _buffer_expect = 0;
        _line.answer_after_frame({BAD_CRC});
        return;
    }
    handle(msg);
}

void BootloaderEsc::handle(const std::vector<uint8_t> &msg)
{
    if (_buffer_expect != 0) {
        _buffer = msg;
        _buffer_expect = 0;
        _line.answer_after_frame({OK});
        return;
    }
    const uint8_t n = msg[1];
    switch (msg[0]) {
    case 0xFF:
        _address = uint16_t((msg[2] << 8) | msg[3]);
        _line.answer_after_frame({OK});
        break;
    case 0xFE:
        // The data follows without an answer in between.
        _buffer_expect = uint16_t((msg[2] << 8) | msg[3]);
        break;
    case 0x03:
    case 0x07:
        read(_flash, n);
        break;
    case 0x04:
        if (_kind == Kind::Atmel) {
            read(_eeprom, n);
        } else if (_kind == Kind::Arm) {
            _line.answer_after_frame({verify()});
        } else {
            _line.answer_after_frame({BAD_COMMAND});
        }
        break;
    case 0x01:
        program(_flash);
        break;
    case 0x05:
        if (_kind == Kind::Atmel) {
            program(_eeprom);
        } else {
            _line.answer_after_frame({BAD_COMMAND});
        }
        break;
    case 0x02: {
        // Erasing starts at _address as it stands, not at a page boundary, and wraps at the end of
        // the flash.
        const size_t page = _kind == Kind::Arm ? 1024 : 512;
        for (size_t i = 0; i < page; i++) {
            _flash[(_address + i) % FLASH_SIZE] = 0xFF;
        }
        _line.answer_after_frame({OK});
        break;
    }
    case 0x00:
        // No answer is sent. Memory, address and buffer survive, but the board must connect again
        // before its next command.
        _restarts++;
        _connected = false;
        break;
    default:
        _line.answer_after_frame({BAD_COMMAND});
        break;
    }
}

void BootloaderEsc::read(const std::vector<uint8_t> &memory, uint8_t count)
{
    // One byte cannot hold 256, so a count of 0 stands for it.
    const size_t len = count == 0 ? 256 : count;
    std::vector<uint8_t> data(len, 0);
    for (size_t i = 0; i < len; i++) {
        // _address is not moved on by a read or a program. The wrap follows the memory's own size:
        // address 0x210 is byte 0x10 of the EEPROM.
        data[i] = memory[(_address + i) % memory.size()];
    }
    reply(data, true);
}

void BootloaderEsc::program(std::vector<uint8_t> &memory)
{
    for (size_t i = 0; i < _buffer.size(); i++) {
        memory[(_address + i) % memory.size()] = _buffer[i];
    }
    _line.answer_after_frame({OK});
}

uint8_t BootloaderEsc::verify() const
{
    for (size_t i = 0; i < _buffer.size(); i++) {
        if (_flash[(_address + i) % FLASH_SIZE] != _buffer[i]) {
            return VERIFY_FAILED;
        }
    }
    return OK;
}

void BootloaderEsc::reply(std::vector<uint8_t> data, bool with_crc)
{
    if (with_crc) {
        const uint16_t crc = crc16(data.data(), data.size());
        data.push_back(uint8_t(crc));
        data.push_back(uint8_t(crc >> 8));
    }
    // The status byte comes after the CRC and is not covered by it.
    data.push_back(OK);
    _line.answer_after_frame(data);
}

} // namespace esc
} // namespace zavik
