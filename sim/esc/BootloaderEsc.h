/*
 * An ESC's boot loader on the serial side of its signal wire: it answers the connect
 * sequence with its signature, then keeps a flash image that the board reads, writes and
 * erases with address, buffer, read and program commands, each checked by its CRC.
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

    // output counts from 1; signature: the device word (high byte, low byte) after "471".
    BootloaderEsc(uint8_t output, uint32_t baud, uint8_t device_high, uint8_t device_low);

    std::vector<uint8_t> &flash() { return _flash; }
    bool connected() const { return _connected; }
    uint32_t bad_crcs() const { return _bad_crcs; }
    uint32_t restarts() const { return _restarts; }

private:
    EscSerialLine _line;
    uint8_t _dev_high;
    uint8_t _dev_low;
    std::vector<uint8_t> _flash;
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
};

} // namespace esc
} // namespace zavik
