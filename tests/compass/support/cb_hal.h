#pragma once

// A board for the compass and barometer tests: a clock the test moves, I2C and SPI devices
// wired to chip fakes or models, the bus callbacks run as the bus threads would (in time
// order while the clock moves), the console and the status texts kept.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"

namespace cb_test {

// The chip end of a device: one bus transaction (send, then receive).
class Target {
public:
    virtual ~Target() {}
    virtual bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) = 0;
};

// A chip as a register file: the first byte sent selects the register, the rest are written
// from there on; reads run on from the selected register. On SPI bit 7 of the first byte
// marks a read (data sent with it is ignored) and the other seven bits, plus spi_base, are
// the register.
class RegisterFake : public Target {
public:
    uint8_t regs[256] = {};
    bool spi = false;
    uint8_t spi_base = 0;
    bool present = true;
    // Called before a read from reg (to refresh data) and after every register write.
    std::function<void(uint8_t reg)> on_read;
    std::function<void(uint8_t reg, uint8_t value)> on_write;
    // The first byte of every transfer (for chips driven by commands).
    std::function<void(uint8_t command)> on_command;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    uint32_t reads = 0;

    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override;
    void set16le(uint8_t reg, int32_t v);
    bool was_written(uint8_t reg, uint8_t value) const;
};

// An I2C bus target model in its own byte protocol (write, then read, then stop).
class I2cModelTarget : public Target {
public:
    struct Model {
        virtual ~Model() {}
        virtual bool write(const uint8_t *data, size_t n) = 0;
        virtual void read(uint8_t *data, size_t n) = 0;
        virtual void stop() {}
    };
    explicit I2cModelTarget(Model *model) : _model(model) {}
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override;

private:
    Model *_model;
};

void reset();
uint64_t now_us();
// Moves the clock, running every bus callback that falls due on the way.
void advance_us(uint64_t us);
inline void advance_ms(uint32_t ms) { advance_us(uint64_t(ms) * 1000U); }

void set_i2c_buses(uint32_t external_mask, uint32_t internal_mask);
void attach_i2c(uint8_t bus, uint8_t address, Target *target);
void attach_spi(const char *name, Target *target);
// Bus callbacks registered and not yet removed.
size_t periodic_count();

void set_armed(bool armed);
void set_watchdog_reset(bool reset);
std::string &console();
std::vector<std::string> &texts();
bool has_text(const std::string &text);

} // namespace cb_test
