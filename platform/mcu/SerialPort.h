/*
 * Serial peripherals of the chip: the USARTs and the USB CDC device, each seen as a pair of
 * byte queues like a chip driver's input and output queues. The board's serial driver moves
 * bytes between these queues and its own rings; this layer paces them at the line rate.
 *
 * Thread or interrupt context may call every function; the callback runs in interrupt context.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

enum class SerialId : uint8_t { USB_OTG1, USART1, USART2, USART3, UART4, UART5, USART6 };
constexpr unsigned SERIAL_ID_COUNT = 7;

// Size of each input and output queue.
constexpr size_t SERIAL_QUEUE_BYTES = 256;

enum class Parity : uint8_t { NONE, ODD, EVEN };

struct SerialConfig {
    uint32_t baud = 57600;         // 0 keeps the current rate; the USB device ignores it
    Parity parity = Parity::NONE;  // always 8 data bits; parity adds a ninth bit to the frame
    uint8_t stop_bits = 1;         // 1 or 2
    bool half_duplex = false;      // one wire: the receiver is deaf while the transmitter sends
};

// Event bits handed to the callback.
constexpr uint32_t SERIAL_EVENT_RX = 1u << 0;        // bytes were added to the input queue
constexpr uint32_t SERIAL_EVENT_TX_SPACE = 1u << 1;  // bytes left the output queue
constexpr uint32_t SERIAL_EVENT_TX_DONE = 1u << 2;   // output queue empty, the last byte is out
constexpr uint32_t SERIAL_EVENT_OVERRUN = 1u << 3;   // bytes arrived with the input queue full and were lost
constexpr uint32_t SERIAL_EVENT_LINK = 1u << 4;      // connected state or line coding changed

using SerialCallback = void (*)(void *arg, uint32_t events);

class SerialPort {
public:
    // Starts the port, or applies new settings to a started one (queued bytes are kept).
    virtual void start(const SerialConfig &config) = 0;
    // Stops the port and discards both queues.
    virtual void stop() = 0;
    virtual bool is_started() const = 0;
    virtual SerialConfig config() const = 0;

    // Takes up to n bytes into the output queue without waiting; returns how many it took.
    virtual size_t write(const uint8_t *data, size_t n) = 0;
    virtual size_t tx_space() const = 0;
    // Bytes written and not yet out on the line (queued, or held back by the far end).
    virtual size_t tx_pending() const = 0;

    // Moves up to n received bytes out of the input queue without waiting. arrival_us, when
    // given, receives the time (µs, kernel clock) at which the last byte returned arrived.
    virtual size_t read(uint8_t *buf, size_t n, uint64_t *arrival_us = nullptr) = 0;
    virtual size_t rx_available() const = 0;
    // Bytes lost since start because the input queue was full (a UART has no flow control).
    virtual uint32_t rx_overruns() const = 0;

    // Called in interrupt context with SERIAL_EVENT_* bits; null removes it.
    virtual void set_callback(SerialCallback cb, void *arg) = 0;

protected:
    ~SerialPort() = default;
};

// The USB CDC device: a serial port whose pace the bus sets and which is only served while a
// host has it configured. Its input never overruns: the bus holds back what does not fit.
class UsbSerial : public SerialPort {
public:
    virtual bool connected() const = 0;
    // Baud rate of the host's line coding (0 before the host set one).
    virtual uint32_t line_coding_baud() const = 0;

protected:
    ~UsbSerial() = default;
};

SerialPort &serial_port(SerialId id);
UsbSerial &usb_serial();

} // namespace mcu
