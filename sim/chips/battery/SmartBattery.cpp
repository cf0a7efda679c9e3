/*
 * Answers battery commands in two stages: write keeps the command byte, and read builds the answer
 * from the pack and adds the error code if the master asks for more bytes than the answer holds.
 * Pack values are computed on demand, since each answer first calls pack() to draw the battery
 * down to the present.
 */
#include "sim/chips/battery/SmartBattery.h"

#include <string.h>

#include "platform/kernel/host/host_kernel.h"

namespace zavik {
namespace chips {

namespace {

enum Command : uint8_t {
    TEMPERATURE = 0x08,
    VOLTAGE = 0x09,
    CURRENT = 0x0A,
    REMAINING_CAPACITY = 0x0F,
    FULL_CHARGE_CAPACITY = 0x10,
    CYCLE_COUNT = 0x17,
    SPECIFICATION_INFO = 0x1A,
    SERIAL_NUMBER = 0x1C,
    MANUFACTURER_NAME = 0x20,
    CELL_12 = 0x34,
    CELL_1 = 0x3F,
};

// SpecificationInfo with version 3 (bits 4-7): answers carry the error code.
constexpr uint16_t SPECIFICATION_V3 = 0x0031;

std::vector<uint8_t> word(int32_t v)
{
    // Negative values go out in two's complement, low byte first: -1500 mA is 0xFA24, sent as
    // 0x24, 0xFA.
    const uint16_t u = uint16_t(v);
    return {uint8_t(u & 0xFF), uint8_t(u >> 8)};
}

uint16_t clamp_word(double v)
{
    // Clamping stops an overdrawn pack from wrapping round to a large remaining capacity.
    return v <= 0 ? 0 : v >= 65535 ? 65535 : uint16_t(v + 0.5);
}

} // namespace

SmartBattery::SmartBattery(const world::BatterySettings &pack) : _pack(pack) {}

world::Battery &SmartBattery::pack()
{
    const uint64_t now = zk::now_us64();
    // The first call only records the time, so nothing is drawn for the period before it. Later
    // calls draw the elapsed time in one step before the caller can change the pack through the
    // returned reference.
    if (_pack_time_us != 0 && now > _pack_time_us) {
        _pack.step(double(now - _pack_time_us) * 1e-6);
    }
    _pack_time_us = now;
    return _pack;
}

uint8_t SmartBattery::pec(uint8_t address, uint8_t command, const uint8_t *data, size_t n)
{
    uint8_t crc = 0;
    auto add = [&crc](uint8_t byte) {
        crc ^= byte;
        for (int b = 0; b < 8; b++) {
            crc = (crc & 0x80) != 0 ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
        }
    };
    // The address takes part twice, as on the wire: 0x0B enters as 0x16 for the write and 0x17 for
    // the read.
    add(uint8_t(address << 1));
    add(command);
    add(uint8_t((address << 1) | 1));
    for (size_t i = 0; i < n; i++) {
        add(data[i]);
    }
    return crc;
}

std::vector<uint8_t> SmartBattery::answer(uint8_t command)
{
    world::Battery &b = pack();
    const world::BatterySettings &s = b.settings();
    switch (command) {
    case TEMPERATURE:
        return word(clamp_word((_temperature_c + 273.15) * 10.0));
    case VOLTAGE:
        return word(clamp_word(b.voltage() * 1000.0));
    case CURRENT:
        // Discharge is negative.
        return word(int32_t(-b.current() * 1000.0));
    case REMAINING_CAPACITY:
        return word(clamp_word(s.capacity_mah - b.consumed_mah()));
    case FULL_CHARGE_CAPACITY:
        return word(clamp_word(s.capacity_mah));
    case CYCLE_COUNT:
        return word(_cycles);
    case SPECIFICATION_INFO:
        return word(SPECIFICATION_V3);
    case SERIAL_NUMBER:
        return word(_serial);
    case MANUFACTURER_NAME: {
        // A block answer starts with its length, which the error code also covers.
        std::vector<uint8_t> block{uint8_t(_manufacturer.size())};
        block.insert(block.end(), _manufacturer.begin(), _manufacturer.end());
        return block;
    }
    default:
        break;
    }
    if (command >= CELL_12 && command <= CELL_1) {
        // Cell commands count downwards: 0x3F is index 0 and 0x34 is index 11. Cells the pack
        // lacks read 0, and the others share the pack voltage equally.
        const uint8_t cell = uint8_t(CELL_1 - command);
        return word(cell < s.cells ? clamp_word(b.voltage() * 1000.0 / s.cells) : 0);
    }
    return {};
}

bool SmartBattery::write(const uint8_t *data, size_t n)
{
    if (!_answering || n == 0) {
        return false;
    }
    _command = data[0];
    return true;
}

void SmartBattery::read(uint8_t *data, size_t n)
{
    std::vector<uint8_t> a = answer(_command);
    const size_t len = a.size();
    _answered++;
    // A two-byte word read with n = 2 carries no error code, n = 3 adds it, and n = 5 adds two
    // bytes of 0xFF after it. An unknown command has an empty answer, so its error code comes
    // first.
    if (n > len) {
        // The error code follows a whole answer; beyond it the line reads high.
        a.push_back(pec(I2C_ADDRESS, _command, a.data(), len));
        a.resize(n, 0xFF);
    }
    memcpy(data, a.data(), n);
}

} // namespace chips
} // namespace zavik
