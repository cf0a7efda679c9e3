/*
 * One simulated serial peripheral (USART or USB CDC). Bytes move between its queues and the
 * far end at the line rate, as kernel events: the transmitter puts a stretch of at most
 * CHUNK_US of line time on the wire and hands it to the far end when that time has passed;
 * the receiver takes from the far end only what one such stretch carries, and stamps each
 * byte with the time its last bit arrived. A far end that takes fewer bytes holds the
 * transmitter until it takes the rest.
 */
#pragma once

#include <memory>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/SerialPort.h"
#include "platform/mcu/sim/Endpoint.h"

namespace mcu {
namespace sim {

class SimSerialPort final : public UsbSerial, private EndpointListener {
public:
    static constexpr uint32_t CHUNK_US = 100;
    static constexpr size_t WIRE_MAX = 128;
    static constexpr uint32_t USB_BYTES_PER_SECOND = 1000000;
    static constexpr uint32_t DEFAULT_LINE_CODING = 115200;

    explicit SimSerialPort(bool usb) : _usb(usb) {}

    void start(const SerialConfig &config) override;
    void stop() override;
    bool is_started() const override { return _started; }
    SerialConfig config() const override { return _config; }
    size_t write(const uint8_t *data, size_t n) override;
    size_t tx_space() const override;
    size_t tx_pending() const override;
    size_t read(uint8_t *buf, size_t n, uint64_t *arrival_us) override;
    size_t rx_available() const override { return _rxq_count; }
    uint32_t rx_overruns() const override { return _overruns; }
    void set_callback(SerialCallback cb, void *arg) override;
    bool connected() const override;
    uint32_t line_coding_baud() const override { return connected() ? _line_coding : 0; }

    // Host side.
    void bind(std::unique_ptr<Endpoint> endpoint);
    bool far_end_connected() const { return _endpoint != nullptr && _endpoint->connected(); }
    void set_line_coding(uint32_t baud);
    // Back to the reset state, unbound.
    void power_up();

private:
    enum class Tx : uint8_t { IDLE, SENDING, HELD };
    enum class Rx : uint8_t { IDLE, WAITING, RECEIVING, HELD };

    uint32_t frame_bits() const;
    uint64_t line_us(uint64_t bytes) const;
    size_t chunk_bytes() const;
    bool transmitting() const { return _tx != Tx::IDLE; }

    bool tx_next();
    void tx_hand_over();
    void rx_fetch(bool back_to_back);
    void rx_deliver();
    void notify(uint32_t events);
    void halt_io();

    static void tx_handler(void *arg);
    static void rx_handler(void *arg);
    void endpoint_readable() override;
    void endpoint_writable() override;
    void endpoint_link_changed() override;

    const bool _usb;
    bool _started = false;
    SerialConfig _config;
    std::unique_ptr<Endpoint> _endpoint;
    SerialCallback _callback = nullptr;
    void *_callback_arg = nullptr;
    uint32_t _line_coding = DEFAULT_LINE_CODING;
    bool _link_up = false;
    uint32_t _overruns = 0;

    uint8_t _txq[SERIAL_QUEUE_BYTES] = {};
    size_t _txq_head = 0;
    size_t _txq_count = 0;
    Tx _tx = Tx::IDLE;
    uint8_t _tx_wire[WIRE_MAX] = {};
    size_t _tx_wire_n = 0;
    size_t _tx_wire_done = 0;    // handed to the far end
    uint64_t _tx_epoch_us = 0;   // the line has been busy since then ...
    uint64_t _tx_count = 0;      // ... with this many bytes
    bool _tx_rebase = false;     // the frame time changed
    zk::host::Event _tx_event;

    uint8_t _rxq[SERIAL_QUEUE_BYTES] = {};
    uint64_t _rxq_at[SERIAL_QUEUE_BYTES] = {};
    size_t _rxq_head = 0;
    size_t _rxq_count = 0;
    Rx _rx = Rx::IDLE;
    uint8_t _rx_wire[WIRE_MAX] = {};
    uint64_t _rx_wire_at[WIRE_MAX] = {};
    size_t _rx_wire_n = 0;
    size_t _rx_wire_done = 0;
    uint64_t _rx_epoch_us = 0;
    uint64_t _rx_count = 0;
    bool _rx_rebase = false;
    zk::host::Event _rx_event;
};

} // namespace sim
} // namespace mcu
