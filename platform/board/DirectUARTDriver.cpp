/*
 * Passes serial calls directly to the port chosen by the driver's id, either USB or a hardware
 * UART. Until _begin() has started the port, and again after _end(), transfers move no bytes and
 * the queue queries report zero.
 */
#include "platform/board/DirectUARTDriver.h"

#include "core/common/ExpandingString.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

mcu::SerialPort &DirectUARTDriver::port() const
{
    return is_usb() ? mcu::usb_serial() : mcu::serial_port(_id);
}

bool DirectUARTDriver::line_drains() const
{
    return !is_usb() || mcu::usb_serial().connected();
}

void DirectUARTDriver::_begin(uint32_t baud, uint16_t rxSpace, uint16_t txSpace)
{
    // Zero leaves the rate reported by get_baud_rate() unchanged.
    if (baud != 0) {
        _baud = baud;
    }
    // Starts from the port's present configuration, so settings other than the baud rate are kept.
    mcu::SerialConfig config = port().config();
    config.baud = baud;
    port().start(config);
    _started = true;
}

size_t DirectUARTDriver::_write(const uint8_t *buffer, size_t size)
{
    if (!_started) {
        return 0;
    }
    size_t done = port().write(buffer, size);
    // Only a thread may wait; an interrupt gets what fits.
    const bool may_wait = zk::self() != nullptr && !zk::is_isr_context();
    // Retries the remainder after each 1 ms sleep, at most 50 times. The line is checked on every
    // round, so a USB host that goes away ends the wait early and the short count is returned.
    for (uint32_t waited = 0; done < size && may_wait && line_drains() && waited < WRITE_WAIT_MS; waited++) {
        zk::sleep_us(1000);
        done += port().write(buffer + done, size - done);
    }
    return done;
}

ssize_t DirectUARTDriver::_read(uint8_t *buffer, uint16_t count)
{
    if (!_started) {
        return 0;
    }
    return ssize_t(port().read(buffer, count));
}

void DirectUARTDriver::_end()
{
    port().stop();
    _started = false;
}

uint32_t DirectUARTDriver::_available()
{
    return _started ? uint32_t(port().rx_available()) : 0;
}

bool DirectUARTDriver::_discard_input()
{
    if (!_started) {
        return false;
    }
    uint8_t scratch[64];
    while (port().read(scratch, sizeof(scratch)) > 0) {
    }
    return true;
}

bool DirectUARTDriver::tx_pending()
{
    return _started && port().tx_pending() > 0;
}

uint32_t DirectUARTDriver::txspace()
{
    return _started ? uint32_t(port().tx_space()) : 0;
}

uint32_t DirectUARTDriver::get_usb_baud() const
{
    return is_usb() ? mcu::usb_serial().line_coding_baud() : 0;
}

void DirectUARTDriver::uart_info(ExpandingString &str)
{
    str.printf("%s%u DIRECT\n", is_usb() ? "OTG" : "UART", unsigned(_serial_num));
}

} // namespace ChibiOS
