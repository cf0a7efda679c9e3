/*
 * A smart battery on an I2C bus, as the Smart Battery commands show it: voltage, current,
 * temperature, capacities, serial number, cycle count, the SpecificationInfo version, the maker's
 * name and the cell voltages, each answered from the pack it holds (a world battery, drawn
 * down as kernel time passes). With a SpecificationInfo version above 2 every answer carries the
 * packet error code. A pack that stops answering does not acknowledge its address.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/mcu/sim/bus_sim.h"
#include "sim/world/Battery.h"

namespace zavik {
namespace chips {

class SmartBattery : public mcu::sim::I2cTarget {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x0B;

    explicit SmartBattery(const world::BatterySettings &pack);

    void set_answering(bool on) { _answering = on; }
    bool answering() const { return _answering; }
    void set_temperature_c(double c) { _temperature_c = c; }
    void set_serial_number(uint16_t serial) { _serial = serial; }
    void set_manufacturer(const std::string &name) { _manufacturer = name; }

    // The pack as of now (drawn down to the current kernel time).
    world::Battery &pack();
    uint32_t commands_answered() const { return _answered; }

    // The packet error code of an answer: CRC-8 (polynomial 0x07) over the address with the
    // write bit, the command, the address with the read bit and the data.
    static uint8_t pec(uint8_t address, uint8_t command, const uint8_t *data, size_t n);

private:
    bool write(const uint8_t *data, size_t n) override;
    void read(uint8_t *data, size_t n) override;

    // The answer to a command without its error code; empty for an unknown command.
    std::vector<uint8_t> answer(uint8_t command);

    world::Battery _pack;
    uint64_t _pack_time_us = 0;
    bool _answering = true;
    double _temperature_c = 25;
    uint16_t _serial = 4242;
    uint16_t _cycles = 17;
    std::string _manufacturer = "Zavik Power";
    uint8_t _command = 0;
    uint32_t _answered = 0;
};

} // namespace chips
} // namespace zavik
