#pragma once

#include <stdint.h>

#include "core/hal/BetterStream.h"

/*
 * A serial port. The unkeyed operations are the normal user's; an owner that takes the port
 * away (ESC pass-through, serial control, the receiver scanner) locks it with a key and uses
 * the keyed forms while the normal calls return 0 or do nothing.
 */
class ZV_HAL::UARTDriver : public ZV_HAL::BetterStream {
public:
    UARTDriver() {}
    UARTDriver(const UARTDriver &) = delete;
    UARTDriver &operator=(const UARTDriver &) = delete;

    enum flow_control : uint8_t {
        FLOW_CONTROL_DISABLE = 0,
        FLOW_CONTROL_ENABLE = 1,
        FLOW_CONTROL_AUTO = 2,
    };

    // Option bits of set_options (the SERIALn_OPTIONS parameter).
    enum {
        OPTION_RXINV = (1U << 0),
        OPTION_TXINV = (1U << 1),
        OPTION_HDPLEX = (1U << 2),
        OPTION_SWAP = (1U << 3),
        OPTION_PULLDOWN_RX = (1U << 4),
        OPTION_PULLUP_RX = (1U << 5),
        OPTION_PULLDOWN_TX = (1U << 6),
        OPTION_PULLUP_TX = (1U << 7),
        OPTION_NODMA_RX = (1U << 8),
        OPTION_NODMA_TX = (1U << 9),
        OPTION_MAVLINK_NO_FORWARD = (1U << 10),
        OPTION_NOFIFO = (1U << 11),
        OPTION_NOSTREAMOVERRIDE = (1U << 12),
    };

    // The eleven stream operations; eight take the locks into account.
    void printf(const char *fmt, ...) override ZV_FORMAT_PRINTF(2, 3);
    void vprintf(const char *fmt, va_list ap) override;
    size_t write(uint8_t c) override;
    size_t write(const uint8_t *buffer, size_t size) override;
    using BetterStream::write;
    uint32_t available() override;
    using BetterStream::read;
    bool read(uint8_t &b) override;
    bool discard_input() override;
    ssize_t read(uint8_t *buffer, uint16_t count) override;

    virtual bool is_initialized() = 0;
    virtual bool tx_pending() = 0;
    // Stores the word; a port without options accepts only 0.
    virtual bool set_options(uint16_t options)
    {
        _last_options = options;
        return options == 0;
    }
    virtual uint16_t get_options() const { return _last_options; }
    virtual void set_flow_control(enum flow_control flow_control_setting) {}
    virtual enum flow_control get_flow_control(void) { return FLOW_CONTROL_DISABLE; }
    virtual void configure_parity(uint8_t v) {}
    virtual void set_stop_bits(int n) {}
    // True when writes go straight to the hardware.
    virtual bool set_unbuffered_writes(bool on) { return false; }
    // Waits up to timeout_ms for n bytes to be readable.
    virtual bool wait_timeout(uint16_t n, uint32_t timeout_ms) { return false; }
    virtual void _timer_tick(void) {}
    // Time (us) at which the last nbytes received began to arrive.
    virtual uint64_t receive_time_constraint_us(uint16_t nbytes);
    virtual uint32_t bw_in_bytes_per_second() const { return 5760; }
    virtual uint32_t get_baud_rate() const { return 0; }
    virtual bool is_dma_enabled() const { return false; }
    // Appends this port's line of the serial ports system text.
    virtual void uart_info(ExpandingString &str) = 0;
    virtual bool set_RTS_pin(bool high) { return false; }
    virtual bool set_CTS_pin(bool high) { return false; }
    virtual uint32_t get_usb_baud() const { return 0; }
    virtual void disable_rxtx(void) const {}

    // Non-virtual port operations, identical for every port.
    void begin(uint32_t baud);
    // Buffer sizes of 0 take the driver's defaults.
    void begin(uint32_t baud, uint16_t rxSpace, uint16_t txSpace);
    void begin_locked(uint32_t baud, uint16_t rxSpace, uint16_t txSpace, uint32_t write_key);
    void end();
    void flush();

    // Keys of 0 release the locks. Refused when another key holds either lock.
    bool lock_port(uint32_t write_key, uint32_t read_key);
    size_t write_locked(const uint8_t *buffer, size_t size, uint32_t key);
    ssize_t read_locked(uint8_t *buf, size_t count, uint32_t key);

    bool is_write_locked() const { return _lock_write_key != 0; }
    bool is_read_locked() const { return _lock_read_key != 0; }

protected:
    // The board implements these.
    virtual void _begin(uint32_t baud, uint16_t rxSpace, uint16_t txSpace) = 0;
    virtual size_t _write(const uint8_t *buffer, size_t size) = 0;
    virtual ssize_t _read(uint8_t *buffer, uint16_t count) = 0;
    virtual void _end() = 0;
    virtual void _flush() = 0;
    virtual uint32_t _available() = 0;
    virtual bool _discard_input() = 0;

    uint32_t _lock_write_key = 0;
    uint32_t _lock_read_key = 0;
    uint16_t _last_options = 0;
};
