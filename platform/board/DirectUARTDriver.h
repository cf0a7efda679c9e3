/*
 * A serial port written straight into the peripheral's queues, without rings or threads of
 * its own: enough for the console and plain byte links until the buffered port driver takes
 * its place. A write waits, a millisecond at a time and for at most WRITE_WAIT_MS, while the
 * line drains; what still does not fit is not taken.
 */
#pragma once

#include "core/hal/UARTDriver.h"
#include "platform/mcu/SerialPort.h"

namespace ChibiOS {

class DirectUARTDriver : public ZV_HAL::UARTDriver {
public:
    static constexpr uint32_t WRITE_WAIT_MS = 50;

    DirectUARTDriver(mcu::SerialId id, uint8_t serial_num) : _id(id), _serial_num(serial_num) {}

    bool is_initialized() override { return _started; }
    bool tx_pending() override;
    uint32_t txspace() override;
    void uart_info(ExpandingString &str) override;
    uint32_t get_baud_rate() const override { return _baud; }
    uint32_t get_usb_baud() const override;

protected:
    void _begin(uint32_t baud, uint16_t rxSpace, uint16_t txSpace) override;
    size_t _write(const uint8_t *buffer, size_t size) override;
    ssize_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override;
    void _flush() override {}
    uint32_t _available() override;
    bool _discard_input() override;

private:
    mcu::SerialPort &port() const;
    bool is_usb() const { return _id == mcu::SerialId::USB_OTG1; }
    // The far end takes bytes: a USB port only while a host has it configured.
    bool line_drains() const;

    const mcu::SerialId _id;
    const uint8_t _serial_num;
    bool _started = false;
    uint32_t _baud = 57600;
};

} // namespace ChibiOS
