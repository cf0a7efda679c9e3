/*
 * I2C peripherals in master mode, transfers by DMA. A transfer blocks the calling thread
 * until it ends, fails, or its time limit passes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {
namespace i2c {

enum class Bus : uint8_t { I2C1, I2C2, I2C3 };
constexpr unsigned BUS_COUNT = 3;

enum class OpMode : uint8_t { I2C = 1, SMBUS_DEVICE = 2, SMBUS_HOST = 3 };
enum class DutyCycle : uint8_t { STANDARD = 1, FAST_2 = 2, FAST_16_9 = 3 };

struct Config {
    OpMode op_mode = OpMode::I2C;
    uint32_t clock_speed = 100000;
    DutyCycle duty_cycle = DutyCycle::STANDARD;
    uint8_t dma_tx = 0xFF;  // stream ids of mcu/dma.h
    uint8_t dma_rx = 0xFF;
};

// Error bits of the last transfer.
constexpr uint32_t ERROR_BUS = 1u << 0;
constexpr uint32_t ERROR_ARBITRATION_LOST = 1u << 1;
constexpr uint32_t ERROR_ACK_FAILURE = 1u << 2;
constexpr uint32_t ERROR_OVERRUN = 1u << 3;
constexpr uint32_t ERROR_PEC = 1u << 4;
constexpr uint32_t ERROR_TIMEOUT = 1u << 5;
constexpr uint32_t ERROR_SMB_ALERT = 1u << 6;
// The driver cut the transfer off after too many interrupts (a babbling bus).
constexpr uint32_t ERROR_ISR_LIMIT = 1u << 7;

enum class Result : uint8_t { OK, ERROR, TIMEOUT };

// Start claims the configuration's DMA streams; stop and soft_stop release them (a soft stop
// leaves the peripheral's settings for the next start).
void start(Bus bus, const Config &config);
void stop(Bus bus);
void soft_stop(Bus bus);
bool is_started(Bus bus);

// Serialises users of the peripheral (thread context).
void acquire_bus(Bus bus);
void release_bus(Bus bus);

// A write of tx_n bytes to the 7-bit address, then, when rx_n > 0, a repeated start and a
// read of rx_n bytes. Thread context; the peripheral must be started.
Result master_transmit(Bus bus, uint8_t address, const uint8_t *tx, size_t tx_n, uint8_t *rx, size_t rx_n,
                       uint32_t timeout_us);
Result master_receive(Bus bus, uint8_t address, uint8_t *rx, size_t rx_n, uint32_t timeout_us);

// Of the last transfer: its error bits and how many interrupts it took.
uint32_t errors(Bus bus);
uint32_t interrupt_count(Bus bus);

} // namespace i2c
} // namespace mcu
