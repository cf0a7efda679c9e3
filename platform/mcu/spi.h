/*
 * SPI peripherals in master mode, transfers by DMA. The driver does not drive chip
 * selects: the board does that on its own pads. A transfer is started with the system lock
 * held and waited for under it, so a thread can start it and sleep until the DMA completes
 * without an interrupt slipping in between.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/gpio.h"

namespace mcu {
namespace spi {

enum class Bus : uint8_t { SPI1, SPI2, SPI3 };
constexpr unsigned BUS_COUNT = 3;

// Control word 1 fields.
constexpr uint16_t CR1_CPHA = 1u << 0;
constexpr uint16_t CR1_CPOL = 1u << 1;
constexpr uint16_t CR1_MODE_MASK = CR1_CPHA | CR1_CPOL;
constexpr uint16_t CR1_BR_SHIFT = 3;
constexpr uint16_t CR1_BR_MASK = 7u << CR1_BR_SHIFT;

struct Config {
    gpio::Line cs = gpio::LINE_NONE;  // for the record; the board drives it
    uint16_t cr1 = 0;                 // clock mode (CPOL, CPHA) and baud prescaler
    uint16_t cr2 = 0;
    uint8_t dma_tx = 0xFF;            // stream ids of mcu/dma.h
    uint8_t dma_rx = 0xFF;
};

// Clock of the peripheral's bus; the SPI clock is this divided by 2 << BR.
uint32_t peripheral_clock_hz(Bus bus);
uint32_t clock_hz(Bus bus, uint16_t cr1);

// Start claims the configuration's DMA streams; stop releases them.
void start(Bus bus, const Config &config);
void stop(Bus bus);
bool is_started(Bus bus);

// Serialises users of the peripheral (thread context).
void acquire_bus(Bus bus);
void release_bus(Bus bus);

// Starts a transfer of n bytes: both ways, send only (received bytes dropped), receive only
// (0xFF sent), or clock only. One transfer at a time; call with the system lock held.
void start_exchange_s(Bus bus, size_t n, const uint8_t *tx, uint8_t *rx);
void start_send_s(Bus bus, size_t n, const uint8_t *tx);
void start_receive_s(Bus bus, size_t n, uint8_t *rx);
void start_ignore_s(Bus bus, size_t n);
// Waits, with the system lock held, until the transfer completes; false on timeout (the
// transfer is then still running until aborted).
bool wait_s(Bus bus, uint32_t timeout_us);
// Stops a running transfer; what it received so far is undefined.
void abort(Bus bus);

} // namespace spi
} // namespace mcu
