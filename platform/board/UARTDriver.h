/*
 * The board's serial ports: the USB CDC device and the USARTs behind the abstract port.
 *
 * Each port keeps a receive and a transmit ring. One shared "UART_RX" thread moves received
 * bytes from the chip's input queues into the rings every millisecond; ports with an RX DMA
 * stream copy from the chip in interrupt context through two 64-byte bounce buffers instead.
 * One transmit thread per port drains its ring into the chip, in 64-byte DMA bursts where the
 * port has a TX stream. Reads belong to the owner thread, the one that last called begin.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/common/ByteBuffer.h"
#include "core/hal/UARTDriver.h"
#include "platform/board/serial_table.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/SerialPort.h"

namespace ChibiOS {

class UARTDriver : public ZV_HAL::UARTDriver {
public:
    // def is one row of serial_table; it must outlive the driver.
    explicit UARTDriver(const SerialDef &def);
    ~UARTDriver() override;

    static constexpr uint32_t DEFAULT_BAUD = 57600;
    static constexpr uint32_t BOUNCE_BYTES = 64;
    static constexpr uint32_t MIN_RX_BUFFER = 512;
    static constexpr uint32_t MIN_TX_BUFFER = 512;
    static constexpr uint32_t MIN_TX_BUFFER_USB = 1024;
    static constexpr uint32_t USB_BYTES_PER_SECOND = 204800;
    static constexpr zk::prio_t THREAD_PRIORITY = 60;
    static constexpr zk::prio_t THREAD_PRIORITY_UNBUFFERED = 181;
    static constexpr size_t RX_THREAD_STACK = 1264;
    static constexpr size_t TX_THREAD_STACK = 816;

    bool is_initialized() override { return _rx_initialised && _tx_initialised; }
    bool tx_pending() override;
    uint32_t txspace() override;

    bool set_options(uint16_t options) override;
    void set_flow_control(enum flow_control flow_control_setting) override;
    enum flow_control get_flow_control(void) override { return _flow_control; }
    void configure_parity(uint8_t v) override;
    void set_stop_bits(int n) override;
    bool set_unbuffered_writes(bool on) override;
    bool wait_timeout(uint16_t n, uint32_t timeout_ms) override;
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;
    uint32_t bw_in_bytes_per_second() const override;
    uint32_t get_baud_rate() const override { return _baudrate; }
    bool is_dma_enabled() const override { return _rx_dma_enabled && _tx_dma_enabled; }
    void uart_info(ExpandingString &str) override;
    bool set_RTS_pin(bool high) override;
    bool set_CTS_pin(bool high) override;
    uint32_t get_usb_baud() const override;
    void disable_rxtx(void) const override;

    bool rx_dma_enabled() const { return _rx_dma_enabled; }
    bool tx_dma_enabled() const { return _tx_dma_enabled; }
    bool half_duplex() const { return _half_duplex; }
    uint32_t rx_buffer_size() const { return _rx_buf.get_size(); }
    uint32_t tx_buffer_size() const { return _tx_buf.get_size(); }
    uint16_t contention_counter() const { return _contention_counter; }
    const SerialDef &def() const { return _def; }

    // Totals since construction.
    uint64_t total_tx_bytes() const { return _total_tx_bytes; }
    uint64_t total_rx_bytes() const { return _total_rx_bytes; }
    // Received bytes lost because the receive ring was full.
    uint32_t rx_dropped() const { return _rx_dropped; }

    // Starts the USB CDC device, once.
    static void usb_initialise();
    // True once the USB device was seen active (for the GPIO service); never cleared.
    static bool usb_connected() { return _usb_seen_active; }
    // The console port once it has begun with a transmit ring, else null: the board's
    // printf writes there.
    static ZV_HAL::UARTDriver *console_port();
    // Drivers by serial number (null where none was built).
    static UARTDriver *serial_driver(uint8_t serial_num);

protected:
    void _begin(uint32_t b, uint16_t rxS, uint16_t txS) override;
    size_t _write(const uint8_t *buffer, size_t size) override;
    ssize_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override;
    void _flush() override;
    uint32_t _available() override;
    bool _discard_input() override;

private:
    // Transmit thread events.
    static constexpr zk::eventmask_t EVT_TRANSMIT_DATA_READY = 1u << 0;
    static constexpr zk::eventmask_t EVT_TRANSMIT_END = 1u << 1;
    static constexpr zk::eventmask_t EVT_TRANSMIT_UNBUFFERED = 1u << 2;
    static constexpr zk::eventmask_t EVT_TX_SPACE = 1u << 3;
    static constexpr zk::eventmask_t EVT_ALL = EVT_TRANSMIT_DATA_READY | EVT_TRANSMIT_END |
                                               EVT_TRANSMIT_UNBUFFERED | EVT_TX_SPACE;

    // RTS raised (far end stops) at or below this many free bytes, lowered above the second.
    static constexpr uint32_t RTS_STOP_SPACE = 16;
    static constexpr uint32_t RTS_GO_SPACE = 32;
    static constexpr uint64_t AUTO_FLOW_TIMEOUT_US = 500000;
    static constexpr uint32_t CONTENTION_LIMIT = 1000;

    static void rx_thread_start();
    static void rx_thread_body(void *arg);
    static void tx_thread_body(void *arg);
    static void chip_event(void *arg, uint32_t events);

    mcu::SerialPort &chip() const;
    bool usb_active() const;
    bool is_console() const { return _def.serial_num == 0; }
    bool caller_owns() const { return zk::self() == _owner_thread; }
    void pause_io();
    void setup_dma();
    void start_chip();
    void start_tx_thread();
    mcu::SerialConfig chip_config() const;

    // Receive side.
    void _rx_timer_tick();
    void rx_dma_copy_i();
    void read_bytes_nodma();
    uint32_t store_received(const uint8_t *data, uint32_t n, uint64_t arrival_us);
    void wake_waiter_i();
    void update_rts_line();

    // Transmit side.
    void tx_thread();
    void _tx_timer_tick();
    void write_pending_bytes();
    uint32_t write_pending_bytes_dma();
    uint32_t write_pending_bytes_nodma();
    size_t dma_transfer(const uint8_t *data, size_t n);
    void dma_lock();
    void dma_unlock();
    void check_auto_flow(bool dma_completed);
    bool cts_blocked() const { return false; }

    const SerialDef &_def;

    ByteBuffer _rx_buf{0};
    ByteBuffer _tx_buf{0};
    uint32_t _rx_size_requested = 0;
    uint32_t _tx_size_requested = 0;
    uint8_t _rx_bounce[2][BOUNCE_BYTES] = {};
    uint8_t _tx_bounce[BOUNCE_BYTES] = {};
    bool _have_rx_bounce = false;
    bool _have_tx_bounce = false;
    uint8_t _rx_bounce_idx = 0;
    bool _rx_dma_enabled = false;
    bool _tx_dma_enabled = false;

    uint32_t _baudrate = DEFAULT_BAUD;
    enum flow_control _flow_control = FLOW_CONTROL_DISABLE;
    uint8_t _parity = 0;
    uint8_t _stop_bits = 1;
    bool _unbuffered_writes = false;
    bool _half_duplex = false;
    bool _hd_tx_active = false;
    bool _rts_is_active = false;
    volatile bool _rx_initialised = false;
    volatile bool _tx_initialised = false;
    volatile bool _in_rx_timer = false;
    volatile bool _in_tx_timer = false;

    zk::Thread *_owner_thread = nullptr;
    zk::ThreadReference _waiting_thread;
    uint32_t _waiting_count = 0;
    uint16_t _contention_counter = 0;

    // Double-buffered so a reader never sees half an update from the interrupt.
    uint64_t _receive_timestamp[2] = {};
    volatile uint8_t _receive_timestamp_idx = 0;

    // Automatic flow control counts from the first write.
    bool _flow_started = false;
    uint64_t _flow_start_us = 0;
    uint32_t _bytes_since_flow_start = 0;

    // uart_info counters, restarted by each call.
    uint32_t _tx_stats_bytes = 0;
    uint32_t _rx_stats_bytes = 0;
    uint32_t _last_stats_ms = 0;
    uint64_t _total_tx_bytes = 0;
    uint64_t _total_rx_bytes = 0;
    uint32_t _rx_dropped = 0;

    zk::Mutex _write_mutex;
    zk::Thread *_tx_thread = nullptr;
    char _tx_thread_name[8] = {};
    volatile bool _tx_dma_waiting = false;
    size_t _tx_dma_need = 0;
    bool _dma_locked = false;

    static UARTDriver *_serial_drivers[NUM_BOARD_SERIAL];
    static bool _usb_initialised;
    static volatile bool _usb_seen_active;
};

} // namespace ChibiOS
