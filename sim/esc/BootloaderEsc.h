/*
 * An ESC's boot loader on the serial side of its signal wire: it answers the connect
 * sequence with its signature, then keeps a flash image that the board reads, writes and
 * erases with address, buffer, read and program commands, each checked by its CRC. Its kind
 * follows from the signature, as the board tells it: an Atmel loader also keeps an EEPROM
 * (read with 0x04, programmed with 0x05), an ARM one checks flash against the buffer with
 * 0x04 and erases 1 KiB pages where the others erase 512 bytes.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/esc/EscSerialLine.h"

namespace zavik {
namespace esc {

class BootloaderEsc {
public:
    static constexpr uint32_t FLASH_SIZE = 0x8000;
    static constexpr uint32_t EEPROM_SIZE = 0x200;
    enum class Kind : uint8_t { SiLabs, Atmel, Arm };

    // output counts from 1; signature: the device word (high byte, low byte) after "471".
    BootloaderEsc(uint8_t output, uint32_t baud, uint8_t device_high, uint8_t device_low);

    Kind kind() const { return _kind; }
    std::vector<uint8_t> &flash() { return _flash; }
    std::vector<uint8_t> &eeprom() { return _eeprom; }
    bool connected() const { return _connected; }
    uint32_t bad_crcs() const { return _bad_crcs; }
    uint32_t restarts() const { return _restarts; }

private:
    EscSerialLine _line;
    uint8_t _dev_high;
    uint8_t _dev_low;
    Kind _kind;
    std::vector<uint8_t> _flash;
    std::vector<uint8_t> _eeprom;
    std::vector<uint8_t> _rx;
    std::vector<uint8_t> _buffer;
    uint16_t _address = 0;
    uint16_t _buffer_expect = 0;
    bool _connected = false;
    uint32_t _bad_crcs = 0;
    uint32_t _restarts = 0;

    void on_byte(uint8_t b);
    // Bytes of the message that starts the receive buffer, 0 while unknown.
    size_t message_length() const;
    void handle(const std::vector<uint8_t> &msg);
    void reply(std::vector<uint8_t> data, bool with_crc);
    void read(const std::vector<uint8_t> &memory, uint8_t count);
    void program(std::vector<uint8_t> &memory);
    uint8_t verify() const;
};

} // namespace esc
} // namespace zavik
